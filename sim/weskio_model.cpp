/*
 * Answers driver requests from in-memory tables of pins, wires and faults. An open file hands each
 * request to State, which locks, starts a log record, lets fault_for() pick a fault for a
 * well-formed request, applies the effect unless that fault's result is -1, and ends in finish(),
 * which settles result and errno. The setup and query methods work on the same State under the
 * same mutex, so a change shows in the next request of a file that is already open. describe()
 * turns a log record into text.
 */
#include "sim/weskio_model.h"

#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>

namespace sim {
namespace {

bool is_pin_request(unsigned long code) {
    return code == WESKIO_GPIO_GET || code == WESKIO_GPIO_SET || code == WESKIO_GPIO_DIR_IN ||
           code == WESKIO_GPIO_DIR_OUT;
}

bool is_motor_request(unsigned long code) {
    return code == WESKIO_ICR_DAY || code == WESKIO_ICR_NIGHT;
}

}  // namespace

// Only ioctl() and ioctl_value() lock the mutex here. The other helpers expect it to be held, and
// since it is not recursive they must not lock it themselves.
struct WeskioModel::State {
    struct Wire {
        uint32_t source;
        bool inverted;
    };
    // A private copy of the injected fault: its times field is counted down in place, and the
    // caller's object stays as it was.
    struct ArmedFault {
        Fault fault;
        int seen = 0;  // matching requests that passed before the fault fired
    };

    Clock clock;
    mutable std::mutex mutex;
    std::map<uint32_t, Pin> pins;
    std::map<uint32_t, Wire> wires;
    std::map<uint32_t, uint32_t> idle;
    std::map<uint32_t, uint32_t> stuck;
    std::map<uint32_t, std::deque<uint32_t>> samples;
    std::vector<ArmedFault> faults;
    boot_parms parms{};
    std::vector<Request> log;
    std::vector<int> open_flags;
    int open_files = 0;

    static uint32_t lookup(const std::map<uint32_t, uint32_t> &levels, uint32_t pin,
                           uint32_t fallback) {
        auto it = levels.find(pin);
        return it == levels.end() ? fallback : it->second;
    }

    // The level a pin puts on its line: stuck, else driven, else idle.
    uint32_t line_level(uint32_t pin) const {
        // Wires and scripted samples are left out on purpose: a source is followed one step only,
        // so a pin wired to itself or two pins wired to each other cannot loop.
        auto s = stuck.find(pin);
        if (s != stuck.end())
            return s->second;
        auto p = pins.find(pin);
        if (p != pins.end() && p->second.driven)
            return *p->second.driven;
        return lookup(idle, pin, 0);
    }

    // Tries stuck level, samples, wire and own line in that order. A stuck pin returns before the
    // samples are touched, so its script is kept until it is unstuck.
    uint32_t read_level(uint32_t pin, bool consume) {
        auto s = stuck.find(pin);
        if (s != stuck.end())
            return s->second;
        auto q = samples.find(pin);
        if (q != samples.end() && !q->second.empty()) {
            uint32_t sample = q->second.front();
            // level() passes false to peek, so looking at a pin does not change what the next
            // request reads.
            if (consume)
                q->second.pop_front();
            return sample;
        }
        auto w = wires.find(pin);
        if (w != wires.end()) {
            uint32_t source = line_level(w->second.source);
            // Inversion yields a clean 0 or 1: a source of 0 reads 1, and a source of 5 reads 0.
            // Without inversion the 5 passes through as it is.
            return w->second.inverted ? (source == 0 ? 1 : 0) : source;
        }
        return line_level(pin);
    }

    // The fault that hits this request, if any; counts the request for every matching fault.
    const Fault *fault_for(unsigned long code, std::optional<uint32_t> pin) {
        const Fault *hit = nullptr;
        for (ArmedFault &armed : faults) {
            const Fault &f = armed.fault;
            // A fault without a pin matches any pin. One with a pin cannot match a motor or
            // parameter request, which arrives here with no pin.
            if (f.code != code || (f.pin && f.pin != pin))
                continue;
            // A spent fault stays in the list but no longer counts or fires. kForever is -1, so it
            // passes this test and is not counted down below.
            if (f.times == 0)
                continue;
            // With after = 2 and times = 1, requests one and two raise seen to 1 and 2, request
            // three fires and brings times to 0, and request four passes.
            if (armed.seen < f.after) {
                ++armed.seen;
                continue;
            }
            // The earliest injected fault that is ready wins. Later ones keep their times for
            // another request, but the loop runs on so that their seen counts still advance.
            if (hit != nullptr)
                continue;
            hit = &f;
            if (armed.fault.times > 0)
                --armed.fault.times;
        }
        return hit;
    }

    // Runs while the mutex is held, so the clock must not call back into this model.
    int64_t now() const { return clock ? clock() : 0; }

    // Carries out a pin request on the record.
    void apply_pin(unsigned long code, gpio_ctl *rec) {
        // Creates the entry on first use, even for a plain read; such a pin has direction kUnset
        // and no driven level.
        Pin &p = pins[rec->gpio_id];
        switch (code) {
            case WESKIO_GPIO_GET:
                rec->value = read_level(rec->gpio_id, true);
                break;
            case WESKIO_GPIO_SET:
                p.driven = rec->value;
                break;
            case WESKIO_GPIO_DIR_IN:
                p.direction = Direction::kInput;
                // The line falls back to its idle level. If output 30 becomes an input with idle
                // level 0, an inverted input wired to it reads 1.
                p.driven.reset();
                break;
            case WESKIO_GPIO_DIR_OUT:
                p.direction = Direction::kOutput;
                p.driven = rec->value;
                break;
            default:
                break;
        }
    }

    // Ends a request: applies the outcome of a fault, logs it, sets errno.
    int finish(Request &r, const Fault *fault, int result, int err) {
        // A request already rejected for its form keeps its own error; a fault replaces only a
        // success.
        if (fault != nullptr && result == 0) {
            result = fault->result;
            err = fault->result == -1 ? fault->err : 0;
        }
        r.result = result;
        r.err = result == -1 ? err : 0;
        log.push_back(r);
        // Set after the log entry is stored, since the allocation there could change errno. A
        // positive result leaves errno alone.
        if (result == -1)
            errno = err;
        return result;
    }

    int ioctl(unsigned long code, void *arg) {
        std::lock_guard<std::mutex> lock(mutex);
        Request r;
        r.at_us = now();
        r.code = code;
        if (is_pin_request(code)) {
            // Rejected before fault_for() is asked, so a null argument does not use up a fault or
            // its after count.
            if (arg == nullptr)
                return finish(r, nullptr, -1, EFAULT);
            auto *rec = static_cast<gpio_ctl *>(arg);
            r.gpio_id = rec->gpio_id;
            r.value_in = rec->value;
            const Fault *fault = fault_for(code, rec->gpio_id);
            // A fault of -1 leaves the record and the pin untouched and keeps any scripted sample
            // for the next read. With a positive result the request is carried out first.
            if (fault == nullptr || fault->result != -1)
                apply_pin(code, rec);
            // Equals value_in unless a read replaced the value, so a read that failed with -1 logs
            // the value passed in.
            r.value_out = rec->value;
            return finish(r, fault, 0, 0);
        }
        if (code == WESKIO_GET_BOOT_PARMS) {
            if (arg == nullptr)
                return finish(r, nullptr, -1, EFAULT);
            const Fault *fault = fault_for(code, std::nullopt);
            // The caller's buffer must hold a whole boot_parms; it is left unwritten when the
            // fault is a -1.
            if (fault == nullptr || fault->result != -1)
                std::memcpy(arg, &parms, sizeof parms);
            return finish(r, fault, 0, 0);
        }
        // The motor requests take the step number itself, not an address.
        r.arg = reinterpret_cast<unsigned long>(arg);
        // A motor request in this form is known but wrongly passed, hence EINVAL; an unknown code
        // gives ENOTTY. Faults are not consulted for either.
        return finish(r, nullptr, -1, is_motor_request(code) ? EINVAL : ENOTTY);
    }

    int ioctl_value(unsigned long code, unsigned long arg) {
        std::lock_guard<std::mutex> lock(mutex);
        Request r;
        r.at_us = now();
        r.code = code;
        r.by_value = true;
        r.arg = arg;
        // The motor has no state of its own here: a step request only leaves its log record, with
        // the step number in arg.
        if (is_motor_request(code))
            return finish(r, fault_for(code, std::nullopt), 0, 0);
        // Pin and parameter requests take an address; a small integer is none.
        bool address_request = is_pin_request(code) || code == WESKIO_GET_BOOT_PARMS;
        return finish(r, nullptr, -1, address_request ? EFAULT : ENOTTY);
    }
};

// Shares ownership of State, so a file can outlive the model that opened it. The two request calls
// lock inside State; locking here too would deadlock.
class WeskioModel::File : public OpenFile {
public:
    explicit File(std::shared_ptr<State> state) : state_(std::move(state)) {}
    ~File() override {
        std::lock_guard<std::mutex> lock(state_->mutex);
        --state_->open_files;
    }
    int ioctl(unsigned long request, void *arg) override { return state_->ioctl(request, arg); }
    int ioctl_value(unsigned long request, unsigned long arg) override {
        return state_->ioctl_value(request, arg);
    }

private:
    std::shared_ptr<State> state_;
};

WeskioModel::WeskioModel(Clock clock) : state_(std::make_shared<State>()) {
    state_->clock = std::move(clock);
}

WeskioModel::~WeskioModel() = default;

std::shared_ptr<WeskioModel> WeskioModel::factory_fixture(Clock clock) {
    auto model = std::make_shared<WeskioModel>(std::move(clock));
    // Output 30 driving 1 makes input 28 read 0. Before anything drives 30 its idle level is 0, so
    // 28 reads 1.
    model->wire(kAlarmIn1, kAlarmOut1, true);
    model->wire(kAlarmIn2, kAlarmOut2, true);
    model->wire(kSensorReset, kSensorReset, false);
    model->set_idle(kKeys, 1);
    return model;
}

void WeskioModel::wire(uint32_t input, uint32_t source, bool inverted) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // An input has one source: wiring it again replaces the earlier wire.
    state_->wires[input] = State::Wire{source, inverted};
}

void WeskioModel::unwire(uint32_t input) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->wires.erase(input);
}

void WeskioModel::set_idle(uint32_t pin, uint32_t level) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->idle[pin] = level;
}

void WeskioModel::stick(uint32_t pin, uint32_t level) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stuck[pin] = level;
}

void WeskioModel::unstick(uint32_t pin) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stuck.erase(pin);
}

void WeskioModel::script(uint32_t pin, std::vector<uint32_t> samples) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Replaces samples still waiting instead of adding to them; an empty list cancels the script.
    state_->samples[pin].assign(samples.begin(), samples.end());
}

uint32_t WeskioModel::level(uint32_t pin) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->read_level(pin, false);
}

void WeskioModel::inject(const Fault &fault) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Faults add up in the order injected, and that order decides which one fires when several are
    // ready.
    state_->faults.push_back(State::ArmedFault{fault});
}

void WeskioModel::clear_faults() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->faults.clear();
}

void WeskioModel::set_boot_parms(const boot_parms &parms) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->parms = parms;
}

void WeskioModel::set_dev_type(uint32_t code) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // A code of 0x00020003 gives devType_high = 2 and devType = 3. The other fields of the block
    // stay as they were.
    state_->parms.devType_high = static_cast<uint16_t>(code >> 16);
    state_->parms.devType = static_cast<uint16_t>(code & 0xFFFFu);
}

boot_parms WeskioModel::parms() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->parms;
}

std::vector<WeskioModel::Request> WeskioModel::requests() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->log;
}

void WeskioModel::clear_requests() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->log.clear();
    // Gives back the capacity that clear() keeps, which matters after a long log.
    state_->log.shrink_to_fit();
}

WeskioModel::Pin WeskioModel::pin(uint32_t id) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    auto it = state_->pins.find(id);
    // Looks up without inserting, so asking about an untouched pin gives the defaults and adds no
    // entry.
    return it == state_->pins.end() ? Pin{} : it->second;
}

std::map<uint32_t, uint32_t> WeskioModel::driven_pins() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    std::map<uint32_t, uint32_t> driven;
    for (const auto &p : state_->pins) {
        // Pins that were only read, or were turned to input, have entries without a level and are
        // left out.
        if (p.second.driven)
            driven[p.first] = *p.second.driven;
    }
    return driven;
}

std::vector<int> WeskioModel::open_flags() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->open_flags;
}

void WeskioModel::clear_open_flags() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->open_flags.clear();
    state_->open_flags.shrink_to_fit();
}

int WeskioModel::open_files() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->open_files;
}

std::unique_ptr<OpenFile> WeskioModel::open(int flags) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->open_flags.push_back(flags);
    // Paired with the decrement in the file's destructor, so the count follows the lifetime of the
    // returned object.
    ++state_->open_files;
    return std::make_unique<File>(state_);
}

std::string describe(const WeskioModel::Request &r) {
    char text[96];
    const unsigned id = r.gpio_id;
    // Any other result counts as a failure, including a positive one. A read that returned 3 shows
    // as "get 28 fails 3", without the level, although value_out holds it.
    const bool ok = r.result == 0;
    switch (r.code) {
        case WESKIO_GPIO_GET:
            if (ok) {
                std::snprintf(text, sizeof text, "get %u -> %u", id, r.value_out);
            } else {
                std::snprintf(text, sizeof text, "get %u", id);
            }
            break;
        case WESKIO_GPIO_SET:
            std::snprintf(text, sizeof text, "set %u = %u", id, r.value_in);
            break;
        case WESKIO_GPIO_DIR_IN:
            std::snprintf(text, sizeof text, "in %u", id);
            break;
        case WESKIO_GPIO_DIR_OUT:
            std::snprintf(text, sizeof text, "out %u = %u", id, r.value_in);
            break;
        case WESKIO_ICR_DAY:
            std::snprintf(text, sizeof text, "day %lu", r.arg);
            break;
        case WESKIO_ICR_NIGHT:
            std::snprintf(text, sizeof text, "night %lu", r.arg);
            break;
        case WESKIO_GET_BOOT_PARMS:
            std::snprintf(text, sizeof text, "parms");
            break;
        default:
            std::snprintf(text, sizeof text, "request 0x%lx", r.code);
            break;
    }
    std::string s = text;
    // Only the unexpected form is marked: motor requests belong by value, the rest by address. An
    // unknown code passed by value is marked too.
    if (r.by_value && !is_motor_request(r.code))
        s += " (by value)";
    if (!r.by_value && is_motor_request(r.code))
        s += " (by address)";
    // Comes last, after the form note: a motor step of 10 sent by address reads "day 10 (by
    // address) fails -1 errno" and then the number of EINVAL.
    if (r.result == -1) {
        s += " fails -1 errno " + std::to_string(r.err);
    } else if (r.result != 0) {
        s += " fails " + std::to_string(r.result);
    }
    return s;
}

}  // namespace sim
