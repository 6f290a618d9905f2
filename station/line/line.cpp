#include "station/line/line.h"

#include <algorithm>
#include <chrono>

#include "common/test_codes.h"
#include "station/line/identity.h"
#include "station/line/judge.h"
#include "station/line/link.h"
#include "station/model/guard_text.h"
#include "station/model/text.h"
#include "station/os/time.h"

namespace station {

namespace {

// The waker's key; a slot's keys are its index and the number of its registration (below).
constexpr uint64_t kWakerKey = ~uint64_t{0};
// The bytes of a refused scan kept in its record: what was scanned, however long it was.
constexpr size_t kMaxStoredLabel = 256;

}  // namespace

LineIo LineIo::real() {
    LineIo io;
    // Wall-clock time at the start, advanced by the steady clock: records get real times,
    // and limits never jump when the system clock is set.
    const int64_t wall0 = os::now_ms();
    const auto steady0 = std::chrono::steady_clock::now();
    io.now_ms = [wall0, steady0] {
        return wall0 + std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - steady0)
                           .count();
    };
    io.wait = [](os::Poller &poller, os::PollReady *ready, size_t n, int timeout) {
        return poller.wait(ready, n, timeout);
    };
    io.connect = os::connect_start;
    return io;
}

struct LineScheduler::Slot {
    SlotSpec config;
    std::unique_ptr<Run> run;
    os::UniqueSocket fd;
    bool connecting = false;  // the connect is in flight
    std::string out;          // bytes still to write
    size_t out_done = 0;
    bool shut_write = false;  // our side ends once the bytes are out
    RunSnapshot last;         // the last closed record
    bool has_last = false;
    SlotWait wait = SlotWait::kNone;  // what the slot waits for, as last told
    // The next run waits for the record store to write again, with this label.
    bool gated = false;
    std::string gated_label;
    // The socket the poller holds for the slot, always an open one: every close of a watched
    // socket removes it first. Its key is new at each registration, so that a ready report made for
    // an earlier socket of the slot is never taken for a later one with the same number.
    os::SocketHandle watched = os::kNoSocket;
    short watched_events = 0;
    uint64_t watched_key = 0;
    // The fixture guard's view of the slot.
    int index = 0;             // the slot's number for the rule
    bool held = false;         // tests no new board until released
    bool retest_next = false;  // the next run is a retest of the last board
    bool retesting = false;    // the run is a retest
    int64_t proven_ms = 0;     // the last golden pass; the line's start before any
    bool unproven_told = false;
};

LineScheduler::LineScheduler(std::vector<SlotSpec> slots, LineSettings settings,
                             std::vector<RecordSink *> sinks, LineIo io)
    : settings_(std::move(settings)), sinks_(std::move(sinks)), io_(std::move(io)) {
    for (SlotSpec &s : slots) {
        auto slot = std::make_unique<Slot>();
        slot->config = std::move(s);
        slot->index = static_cast<int>(slots_.size());
        slots_.push_back(std::move(slot));
    }
    if (settings_.guard.mode != GuardSpec::Mode::kOff)
        rule_ = std::make_unique<guard::Rule>(settings_.guard.rule);
    inbox_ = std::make_shared<Inbox>();
    inbox_->line = this;
}

LineScheduler::~LineScheduler() {
    {
        std::lock_guard<std::mutex> lock(inbox_->mutex);
        inbox_->line = nullptr;
    }
}

void LineScheduler::wake() {
    waker_.wake();
}

void LineScheduler::stop() {
    stop_.store(true);
    wake();
}

bool LineScheduler::answer(const std::string &slot, const std::string &prompt_id, bool yes) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it =
        std::find(open_prompts_.begin(), open_prompts_.end(), std::make_pair(slot, prompt_id));
    if (it == open_prompts_.end())
        return false;
    open_prompts_.erase(it);  // the first answer wins
    Request r;
    r.slot = slot;
    r.prompt_id = prompt_id;
    r.yes = yes;
    requests_.push_back(std::move(r));
    wake();
    return true;
}

bool LineScheduler::scan(const std::string &slot, const std::string &label) {
    return scan_label(label, slot).taken;
}

namespace {

bool same_mac(const std::string &label, const std::string &mac) {
    if (mac.empty() || label.size() != mac.size())
        return false;
    for (size_t i = 0; i < mac.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(label[i])) !=
            std::tolower(static_cast<unsigned char>(mac[i])))
            return false;
    }
    return true;
}

}  // namespace

// A scan is a fact about a board: it goes to the board waiting for a label whose production
// number (case counts) or MAC (any case) it is, whichever field it was typed in. The slot
// named goes only where the board cannot tell who it is. Anything else is refused at once and
// told as the operator's mis-scan, never as a board's failure.
ScanResult LineScheduler::scan_label(const std::string &label, const std::string &hint) {
    const std::string text = trim_blanks(label);
    ScanResult result;
    std::lock_guard<std::mutex> lock(mutex_);
    auto refuse = [&](std::string why) {
        result.why = std::move(why);
        Request r;
        r.kind = Request::kScanRefused;
        r.slot = hint;
        r.label = text;
        r.prompt_id = result.why;
        requests_.push_back(std::move(r));
        wake();
        return result;
    };
    if (!label_acceptable(text))
        return refuse("a label is 1 to 64 printable characters");
    std::vector<const WaitingLabel *> matches;
    const WaitingLabel *named = nullptr;
    for (const WaitingLabel &w : labels_wanted_) {
        if ((!w.prod_no.empty() && w.prod_no == text) || same_mac(text, w.mac[0]) ||
            same_mac(text, w.mac[1]))
            matches.push_back(&w);
        if (w.slot == hint)
            named = &w;
    }
    const WaitingLabel *taker = nullptr;
    if (matches.size() == 1) {
        taker = matches.front();
    } else if (matches.size() > 1) {
        if (named && std::find(matches.begin(), matches.end(), named) != matches.end())
            taker = named;
        else
            return refuse("more than one waiting board has " + text + ": name the slot");
    } else if (named && named->prod_no.empty() && named->mac[0].empty() && named->mac[1].empty()) {
        taker = named;  // a board that cannot tell who it is takes the label it is given
    } else if (labels_wanted_.empty()) {
        return refuse("no board waits for a label");
    } else if (named) {
        return refuse(text + " is not the board in slot " + hint + " (" +
                      (named->prod_no.empty() ? named->mac[0] : named->prod_no) + ")");
    } else {
        return refuse("no waiting board is " + text);
    }
    result.taken = true;
    result.slot = taker->slot;
    Request r;
    r.kind = Request::kScan;
    r.slot = taker->slot;
    r.label = text;
    labels_wanted_.erase(labels_wanted_.begin() + (taker - labels_wanted_.data()));
    requests_.push_back(std::move(r));
    wake();
    return result;
}

bool LineScheduler::retest(const std::string &slot) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ended_ || stop_.load() ||
        std::find(closed_.begin(), closed_.end(), slot) == closed_.end() ||
        std::find(in_flight_.begin(), in_flight_.end(), slot) != in_flight_.end())
        return false;
    for (const Request &q : requests_) {
        if (q.kind == Request::kRetest && q.slot == slot)
            return false;  // asked already
    }
    // In a continuous line, only a board still in place is tested again.
    if (settings_.continuous && std::find(kept_.begin(), kept_.end(), slot) == kept_.end())
        return false;
    Request r;
    r.kind = Request::kRetest;
    r.slot = slot;
    requests_.push_back(std::move(r));
    wake();
    return true;
}

bool LineScheduler::abort(const std::string &slot) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find(in_flight_.begin(), in_flight_.end(), slot);
    if (ended_ || it == in_flight_.end())
        return false;
    in_flight_.erase(it);  // the first abort wins
    Request r;
    r.kind = Request::kAbort;
    r.slot = slot;
    requests_.push_back(std::move(r));
    wake();
    return true;
}

bool LineScheduler::release(const std::string &slot, const std::string &operator_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find(held_.begin(), held_.end(), slot);
    if (ended_ || it == held_.end())
        return false;
    held_.erase(it);  // the first release wins
    Request r;
    r.kind = Request::kRelease;
    r.slot = slot;
    r.label = operator_id.empty() ? settings_.operator_id : operator_id;
    requests_.push_back(std::move(r));
    wake();
    return true;
}

void LineScheduler::restore_holds(const std::vector<std::string> &slots) {
    if (settings_.guard.mode != GuardSpec::Mode::kHold)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto &slot : slots_) {
        if (std::find(slots.begin(), slots.end(), slot->config.id) != slots.end() && !slot->held) {
            slot->held = true;
            held_.push_back(slot->config.id);
        }
    }
}

namespace {

// A test's name for the guard's notes: the station's name of it (as plans write it), else the
// name its attempt was reported under, else its code.
std::string test_name_of(const RunRecord &run, int code) {
    const K5TestCodeInfo *info = k5_find_test_code(code);
    if (info && info->short_name)
        return info->short_name;
    for (const Attempt &a : run.attempts) {
        if (a.code == code && !a.name.empty())
            return a.name;
    }
    return std::to_string(code);
}

}  // namespace

namespace {

// The records' kind of a guard note; false for the notes the records do not keep (an alarm's
// end, a slot unproven: both follow from what they keep).
bool record_kind(GuardNote::Kind note, GuardKind *kind) {
    switch (note) {
        case GuardNote::kSuspect:
            *kind = GuardKind::kSuspect;
            return true;
        case GuardNote::kLineAlarm:
            *kind = GuardKind::kLineAlarm;
            return true;
        case GuardNote::kHold:
            *kind = GuardKind::kHold;
            return true;
        case GuardNote::kRelease:
            *kind = GuardKind::kRelease;
            return true;
        case GuardNote::kGoldenPass:
            *kind = GuardKind::kGoldenPass;
            return true;
        case GuardNote::kGoldenFail:
            *kind = GuardKind::kGoldenFail;
            return true;
        case GuardNote::kAlarmEnded:
        case GuardNote::kUnproven:
            return false;
    }
    return false;
}

}  // namespace

void LineScheduler::tell_guard(Slot *slot, int64_t now, GuardNote note, bool keep) {
    LineEvent e;
    e.kind = LineEvent::kGuard;
    e.time_ms = now;
    if (slot) {
        e.slot = slot->config.id;
        if (slot->has_last)
            e.run = slot->last;
    }
    note.rule = guard::describe(settings_.guard.rule);
    // Each finding and act goes into the records with its evidence before it is shown.
    GuardKind kind = GuardKind::kSuspect;
    const bool stored = record_kind(note.kind, &kind);
    if (gate_ && stored && keep) {
        GuardRecord r;
        r.kind = kind;
        r.station = settings_.station;
        r.slot = e.slot;
        r.test_code = note.test;
        r.slot_failures = note.slot_failures;
        r.slot_boards = note.slot_boards;
        r.line_failures = note.line_failures;
        r.line_boards = note.line_boards;
        r.slots = note.slots;
        if (note.kind == GuardNote::kSuspect)
            r.score = note.p_value;
        r.rule = note.rule;
        r.operator_id = note.operator_id;
        r.run_id = note.run_id;
        r.detail = guard_text(e.slot, note).en;
        r.time_ms = now;
        gate_->record(r);
    }
    e.guard = std::move(note);
    on_event(e);
}

void LineScheduler::hold(Slot &slot, int64_t now) {
    if (settings_.guard.mode != GuardSpec::Mode::kHold || slot.held)
        return;
    slot.held = true;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        held_.push_back(slot.config.id);
    }
    GuardNote n;
    n.kind = GuardNote::kHold;
    tell_guard(&slot, now, n);
}

// The slot was proven good, by its operator or a golden board's pass: its evidence starts
// afresh, and the board waiting for the release is tested.
void LineScheduler::release_slot(Slot &slot, int64_t now, const std::string &operator_id,
                                 const std::string &run_id) {
    if (rule_)
        rule_->clear(slot.index);
    if (!slot.held)
        return;
    slot.held = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        held_.erase(std::remove(held_.begin(), held_.end(), slot.config.id), held_.end());
    }
    GuardNote n;
    n.kind = GuardNote::kRelease;
    n.operator_id = operator_id;
    n.run_id = run_id;
    tell_guard(&slot, now, n);
    if (slot.run && slot.run->release(now))
        carry_out(slot, now);
}

// What the slot's closed run tells the guard. A golden board checks the fixture; a board's
// first run counts each test it passed or failed; a retest counts nothing.
void LineScheduler::guard_run(Slot &slot, int64_t now) {
    if (!rule_)
        return;
    const RunRecord &run = *slot.last;
    const bool retest = slot.retesting;
    slot.retesting = false;
    if (slot.run && slot.run->golden()) {
        GuardNote n;
        n.run_id = run.run_id;
        n.kind = run.outcome == Outcome::kPass ? GuardNote::kGoldenPass : GuardNote::kGoldenFail;
        for (const Attempt &a : run.attempts) {
            if (n.test == 0 && a.outcome != Outcome::kPass) {
                n.test = a.code;
                n.test_name = test_name_of(run, a.code);
            }
        }
        tell_guard(&slot, now, n);
        if (n.kind == GuardNote::kGoldenPass) {
            slot.proven_ms = now;
            slot.unproven_told = false;
            release_slot(slot, now, std::string(), run.run_id);
        }
        return;
    }
    if (retest || (run.outcome != Outcome::kPass && run.outcome != Outcome::kFail))
        return;  // a board that was not tested through says nothing of the fixture
    guard::RunResult result;
    result.slot = slot.index;
    for (const Attempt &a : run.attempts) {
        if (a.outcome != Outcome::kPass && a.outcome != Outcome::kFail)
            continue;
        result.tests.push_back({a.code, a.outcome == Outcome::kFail});
    }
    const guard::Findings found = rule_->observe(result);
    for (const guard::LineAlarm &a : found.alarms) {
        GuardNote n;
        n.kind = GuardNote::kLineAlarm;
        n.test = a.test;
        n.test_name = test_name_of(run, a.test);
        n.line_failures = a.failures;
        n.line_boards = a.boards;
        n.slots = a.slots;
        n.slots_seen = a.slots_seen;
        tell_guard(nullptr, now, n);
    }
    for (int code : found.alarms_ended) {
        GuardNote n;
        n.kind = GuardNote::kAlarmEnded;
        n.test = code;
        n.test_name = test_name_of(run, code);
        tell_guard(nullptr, now, n);
    }
    for (const guard::Suspect &s : found.suspects) {
        for (auto &other : slots_) {
            if (other->index != s.slot)
                continue;
            GuardNote n;
            n.kind = GuardNote::kSuspect;
            n.test = s.test;
            n.test_name = test_name_of(run, s.test);
            n.slot_failures = s.evidence.slot_failures;
            n.slot_boards = s.evidence.slot_boards;
            n.line_failures = s.evidence.line_failures;
            n.line_boards = s.evidence.line_boards;
            n.p_value = s.evidence.p_value;
            tell_guard(other.get(), now, n);
            hold(*other, now);
        }
    }
}

// Slots no golden board has proven for golden_every: told once each time; the next time to
// look, or kNever.
int64_t LineScheduler::check_proofs(int64_t now) {
    const int64_t every = settings_.guard.golden_every_ms;
    if (!rule_ || every <= 0)
        return kNever;
    int64_t next = kNever;
    for (auto &slot : slots_) {
        if (slot->unproven_told)
            continue;
        if (now - slot->proven_ms >= every) {
            slot->unproven_told = true;
            GuardNote n;
            n.kind = GuardNote::kUnproven;
            n.since_ms = slot->proven_ms == start_ms_ ? 0 : slot->proven_ms;
            tell_guard(slot.get(), now, n);
        } else {
            next = std::min(next, slot->proven_ms + every);
        }
    }
    return next;
}

void LineScheduler::hold_for(DurableSink *store) {
    store_ = store;
    gate_ = std::make_unique<DurabilityGate>(
        *store, sinks_, [this](const LineEvent &e) { tell(e); },
        [this](const RunRecord &run) { return snapshot_of(run); });
    store_->on_progress([this] { wake(); });
}

// The record a run hands its sinks, shared rather than copied: it is one of the slots' runs'.
RunSnapshot LineScheduler::snapshot_of(const RunRecord &run) const {
    for (const auto &slot : slots_) {
        if (slot->run && &slot->run->record() == &run)
            return slot->run->snapshot();
    }
    return RunSnapshot(run);
}

void LineScheduler::tell(const LineEvent &event) {
    for (LineObserver *o : observers_)
        o->on_event(event);
}

void LineScheduler::release_all() {
    if (gate_)
        gate_->release_all();
}

// The store's fault, told as it changes; once it writes again the slots it held start.
void LineScheduler::check_store(int64_t now) {
    std::string fault = store_->fault();
    if (fault == store_fault_)
        return;
    store_fault_ = fault;
    LineEvent e;
    e.kind = LineEvent::kRecordsFault;
    e.time_ms = now;
    e.detail = fault;
    tell(e);
    if (!fault.empty()) {
        // A continuous slot still waiting for its next board waits for the store as well.
        for (auto &slot : slots_) {
            if (slot->run && slot->run->waits_for_board())
                start_run(*slot, now);
        }
        return;
    }
    for (auto &slot : slots_) {
        if (slot->gated && !stop_.load()) {
            slot->gated = false;
            start_run(*slot, now, slot->gated_label);
        }
    }
}

void LineScheduler::check_in(Slot &slot, const CheckInRequest &request) {
    if (!settings_.check_in) {
        CheckInAnswer none;
        none.text = "no MES configured";
        slot.run->checked_in(io_.now_ms(), none);
        return;
    }
    std::shared_ptr<Inbox> inbox = inbox_;
    const std::string slot_id = slot.config.id;
    const std::string run_id = request.run_id;
    settings_.check_in->check_in(request, [inbox, slot_id, run_id](const CheckInAnswer &answer) {
        std::lock_guard<std::mutex> hold(inbox->mutex);
        LineScheduler *line = inbox->line;
        if (!line)
            return;
        std::lock_guard<std::mutex> lock(line->mutex_);
        Request r;
        r.kind = Request::kCheckedIn;
        r.slot = slot_id;
        r.run_id = run_id;
        r.check_in = answer;
        line->requests_.push_back(std::move(r));
        line->wake();
    });
}

void LineScheduler::operator_left() {
    std::lock_guard<std::mutex> lock(mutex_);
    Request r;
    r.kind = Request::kLeft;
    requests_.push_back(std::move(r));
    wake();
}

void LineScheduler::on_event(const LineEvent &event) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto &p = open_prompts_;
        if (event.kind == LineEvent::kPromptAsked) {
            p.emplace_back(event.slot, event.prompt_id);
        } else if (event.kind == LineEvent::kPromptAnswered || event.kind == LineEvent::kRunDone) {
            p.erase(std::remove_if(p.begin(), p.end(),
                                   [&](const auto &e) { return e.first == event.slot; }),
                    p.end());
        }
        if (event.kind == LineEvent::kScanWanted) {
            WaitingLabel w;
            w.slot = event.slot;
            w.prod_no = event.run->board.prod_no;
            w.mac[0] = event.run->board.mac[0];
            w.mac[1] = event.run->board.mac[1];
            labels_wanted_.push_back(std::move(w));
        }
        if (event.kind == LineEvent::kSlotWaiting || event.kind == LineEvent::kRunStarted) {
            auto &l = labels_wanted_;
            l.erase(std::remove_if(l.begin(), l.end(),
                                   [&](const WaitingLabel &w) { return w.slot == event.slot; }),
                    l.end());
        }
        auto &f = in_flight_;
        if (event.kind == LineEvent::kRunStarted)
            f.push_back(event.slot);
        // A continuous slot's board stays in place after its verdict: it may be tested again.
        if (event.kind == LineEvent::kRunDone && settings_.continuous) {
            for (const auto &slot : slots_) {
                if (slot->config.id == event.slot && slot->run &&
                    slot->run->presence() == Presence::kKept &&
                    std::find(kept_.begin(), kept_.end(), event.slot) == kept_.end())
                    kept_.push_back(event.slot);
            }
        }
        if (event.kind == LineEvent::kRunDone) {
            f.erase(std::remove(f.begin(), f.end(), event.slot), f.end());
            if (std::find(closed_.begin(), closed_.end(), event.slot) == closed_.end())
                closed_.push_back(event.slot);
        }
    }
    if (gate_)
        gate_->show(event);
    else
        tell(event);
}

void LineScheduler::take_requests(int64_t now) {
    std::vector<Request> requests;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        requests.swap(requests_);
    }
    for (const Request &r : requests) {
        if (r.kind == Request::kScanRefused) {
            // The operator's mis-scan is an event of the records of its own, never a run; its
            // notice waits until that is durable, as a verdict does.
            if (gate_) {
                LineEventRecord refused;
                refused.kind = kEventScanRefused;
                refused.station = settings_.station;
                refused.operator_id = settings_.operator_id;
                refused.slot = r.slot;
                refused.label = cut_utf8(terminal_text(r.label), kMaxStoredLabel);
                refused.detail = r.prompt_id;
                refused.time_ms = now;
                gate_->record(refused);
            }
            LineEvent e;
            e.kind = LineEvent::kScanRefused;
            e.slot = r.slot;
            e.time_ms = now;
            e.label = r.label;
            e.detail = r.prompt_id;
            on_event(e);
            continue;
        }
        if (r.kind == Request::kLeft) {
            operator_left_ = true;
            for (auto &slot : slots_) {
                if (slot->run) {
                    slot->run->operator_left(now);
                    carry_out(*slot, now);
                }
            }
            continue;
        }
        if (r.kind == Request::kRelease) {
            for (auto &slot : slots_) {
                if (slot->config.id == r.slot)
                    release_slot(*slot, now, r.label, std::string());
            }
            continue;
        }
        for (auto &slot : slots_) {
            if (slot->config.id == r.slot && r.kind == Request::kRetest)
                retest_slot(*slot, now);
            if (slot->config.id != r.slot || !slot->run || r.kind == Request::kRetest)
                continue;
            switch (r.kind) {
                case Request::kScan:
                    slot->run->scan(now, r.label);
                    break;
                case Request::kAnswer:
                    slot->run->answer(now, r.prompt_id, r.yes);
                    break;
                case Request::kAbort:
                    slot->run->abort(now);
                    break;
                case Request::kCheckedIn:
                    if (slot->run->record().run_id == r.run_id)
                        slot->run->checked_in(now, r.check_in);
                    break;
                case Request::kRetest:
                case Request::kLeft:
                case Request::kScanRefused:
                case Request::kRelease:
                    break;
            }
            carry_out(*slot, now);
        }
    }
}

// A continuous slot's next session, once the last one is over: after a board taken off (its
// session reset or silent), whoever comes next is a new board; after a session the board
// ended itself (its idle limit), the same identity again is the same board still in place.
void LineScheduler::next_session(Slot &slot, int64_t now) {
    const bool ended = slot.run && slot.run->presence() == Presence::kEnded;
    start_run(slot, now, {}, ended && slot.has_last);
}

// Tells the front ends what a continuous slot waits for, when that changes: a board to be
// placed, its label, or the tested board to be taken off.
void LineScheduler::tell_wait(Slot &slot, int64_t now) {
    if (!settings_.continuous || !slot.run)
        return;
    SlotWait wait = SlotWait::kNone;
    if (slot.run->presence() == Presence::kKept)
        wait = SlotWait::kTakeOff;
    else if (slot.run->wants_label())
        wait = SlotWait::kScan;
    else if (slot.run->waits_for_release())
        wait = SlotWait::kRelease;
    else if (slot.run->waits_for_board())
        wait = SlotWait::kPlace;
    // A session accepted but not yet identified is no board yet: the slot still waits for one
    // (a server that accepts as it ends, then resets, is not told as a board that came and went).
    if (wait == SlotWait::kNone && slot.wait == SlotWait::kPlace && !slot.run->closed() &&
        slot.run->record().run_id.empty())
        return;
    if (wait == slot.wait)
        return;
    slot.wait = wait;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto &k = kept_;
        k.erase(std::remove(k.begin(), k.end(), slot.config.id), k.end());
        if (wait == SlotWait::kTakeOff && !stop_.load())
            k.push_back(slot.config.id);
    }
    if (wait == SlotWait::kNone || wait == SlotWait::kScan)
        return;  // a label is asked by its own event
    LineEvent waiting;
    waiting.kind = LineEvent::kSlotWaiting;
    waiting.slot = slot.config.id;
    waiting.time_ms = now;
    waiting.wait = wait;
    waiting.scan_label = slot.config.run.scan_label;
    if (wait == SlotWait::kRelease)
        waiting.run = slot.run->snapshot();  // the board placed, identified
    else if (slot.has_last)
        waiting.run = slot.last;
    on_event(waiting);
}

// The slot's last board again, on its session where it is still in place.
void LineScheduler::retest_slot(Slot &slot, int64_t now) {
    if (stop_.load() || !slot.has_last ||
        (slot.run && !slot.run->closed() && !slot.run->wants_scan()))
        return;
    // A label refused as the board's own is asked again.
    const std::string label =
        slot.last->reason_code == reason::kLabelMismatch ? std::string() : slot.last->board.label;
    if (settings_.continuous) {
        if (!slot.run || slot.run->presence() != Presence::kKept || !slot.fd)
            return;
        FrameDecoder decoder = slot.run->take_decoder();
        slot.retest_next = true;
        start_run(slot, now, label, false, &decoder);
        return;
    }
    slot.retest_next = true;
    start_run(slot, now, label);
}

void LineScheduler::start_run(Slot &slot, int64_t now, const std::string &label, bool previous,
                              FrameDecoder *session) {
    if (store_) {
        check_store(now);
        if (!store_fault_.empty()) {
            // No new board while its record could not be written.
            slot.run.reset();
            slot.gated = true;
            slot.gated_label = label;
            if (!session)
                close_link(slot);
            LineEvent e;
            e.kind = LineEvent::kRecordsUnavailable;
            e.slot = slot.config.id;
            e.time_ms = now;
            e.scan_label = slot.config.run.scan_label;
            e.detail = store_fault_;
            if (slot.has_last)
                e.run = slot.last;
            tell(e);
            return;
        }
    }
    RunContext context;
    context.station = settings_.station;
    context.line_name = settings_.line_name;
    context.operator_id = settings_.operator_id;
    context.slot = slot.config.id;
    context.host = slot.config.host;
    context.port = slot.config.port;
    context.observer = this;
    if (gate_)
        context.sinks = {gate_.get()};
    else
        context.sinks = sinks_;
    RunSpec config = slot.config.run;
    if (!label.empty())
        config.label = label;
    config.keep_session = settings_.continuous;
    if (previous && slot.has_last) {
        config.has_previous = true;
        config.previous = slot.last->board;
    }
    config.linked = session != nullptr;
    config.golden = settings_.guard.golden;
    config.held = slot.held;
    slot.retesting = slot.retest_next;
    slot.retest_next = false;
    slot.run = std::make_unique<Run>(std::move(context), std::move(config));
    if (session)
        slot.run->adopt_link(std::move(*session), now);
    if (operator_left_)
        slot.run->operator_left(now);
    slot.run->start(now);
    carry_out(slot, now);
}

// Closes one of the slot's sockets, out of the poller first: the system may give its number
// to the next socket opened.
void LineScheduler::drop(Slot &slot, os::UniqueSocket &socket) {
    if (socket && socket.get() == slot.watched)
        unwatch(slot);
    socket.reset();
}

void LineScheduler::unwatch(Slot &slot) {
    poller_.remove(slot.watched);
    slot.watched = os::kNoSocket;
    slot.watched_events = 0;
    slot.watched_key = 0;
}

// Brings the poller up to what the slot waits for now: a system call only when the socket or
// its events changed. A socket the poller refuses ends its connection, as a broken link would:
// false then, and the turn is done again.
bool LineScheduler::watch(Slot &slot, size_t index, int64_t now) {
    os::SocketHandle wanted = os::kNoSocket;
    short events = 0;
    if (slot.fd) {
        wanted = slot.fd.get();
        if (slot.connecting || slot.out_done < slot.out.size())
            events |= os::kPollOut;
        if (!slot.connecting)
            events |= os::kPollIn;
    }
    if (wanted == slot.watched && events == slot.watched_events)
        return true;
    if (slot.watched != os::kNoSocket && wanted != slot.watched)
        unwatch(slot);
    if (wanted == os::kNoSocket)
        return true;
    os::SocketError error;
    bool ok;
    if (wanted == slot.watched) {
        ok = poller_.modify(wanted, events, slot.watched_key, &error);
    } else {
        const uint64_t key = (++registrations_ << 32) | index;
        ok = poller_.add(wanted, events, key, &error);
        if (ok) {
            slot.watched = wanted;
            slot.watched_key = key;
        }
    }
    if (ok) {
        slot.watched_events = events;
        return true;
    }
    const std::string why = "the line cannot wait for the socket: " + os::error_text(error);
    const bool connecting = slot.connecting;
    close_link(slot);
    if (slot.run) {
        if (connecting)
            slot.run->connect_failed(now, why);
        else
            slot.run->link_closed(now, why);
        carry_out(slot, now);
    }
    return false;
}

void LineScheduler::close_link(Slot &slot) {
    drop(slot, slot.fd);
    slot.connecting = false;
    slot.out.clear();
    slot.out_done = 0;
    slot.shut_write = false;
}

// Does what the run asked for. Failures come back to the run at once, which may ask for more.
void LineScheduler::carry_out(Slot &slot, int64_t now) {
    for (;;) {
        std::vector<Run::Action> actions = slot.run->take_actions();
        if (actions.empty())
            break;
        for (Run::Action &a : actions) {
            switch (a.kind) {
                case Run::Action::kConnect: {
                    close_link(slot);
                    std::string error;
                    slot.fd = io_.connect(slot.config.host, slot.config.port, &error);
                    if (!slot.fd) {
                        slot.run->connect_failed(now, error);
                    } else {
                        slot.connecting = true;
                    }
                    break;
                }
                case Run::Action::kSend:
                    slot.out += a.bytes;
                    flush(slot, now);
                    break;
                case Run::Action::kShutdownWrite:
                    slot.shut_write = true;
                    flush(slot, now);
                    break;
                case Run::Action::kClose:
                    close_link(slot);
                    break;
                case Run::Action::kCheckIn:
                    check_in(slot, a.check_in);
                    break;
                case Run::Action::kCheckInSkipped:
                    if (settings_.check_in)
                        settings_.check_in->skipped(a.check_in, a.bytes);
                    break;
            }
        }
    }
    if (slot.run->closed() && (!slot.has_last || slot.last->run_id != slot.run->record().run_id)) {
        slot.last = slot.run->snapshot();
        slot.has_last = true;
        guard_run(slot, now);
    }
    tell_wait(slot, now);
}

void LineScheduler::flush(Slot &slot, int64_t now) {
    (void)now;
    if (!slot.fd || slot.connecting)
        return;
    while (slot.out_done < slot.out.size()) {
        os::SocketError error;
        const std::ptrdiff_t n = os::send_some(slot.fd.get(), slot.out.data() + slot.out_done,
                                               slot.out.size() - slot.out_done, &error);
        if (n < 0 && error.kind == os::NetError::kInterrupted)
            continue;
        if (n < 0)
            return;  // would block: wait for room; else the read side sees the end and says why
        slot.out_done += static_cast<size_t>(n);
    }
    slot.out.clear();
    slot.out_done = 0;
    if (slot.shut_write) {
        os::shutdown_send(slot.fd.get());
        slot.shut_write = false;
    }
}

void LineScheduler::service(Slot &slot, short revents, int64_t now) {
    if (slot.connecting) {
        if ((revents & (os::kPollOut | os::kPollErr | os::kPollHup)) == 0)
            return;
        const os::SocketError err = os::connect_result(slot.fd.get());
        if (err) {
            close_link(slot);
            slot.run->connect_failed(now, os::error_text(err));
        } else {
            slot.connecting = false;
            slot.run->connected(now);
            flush(slot, now);
        }
        carry_out(slot, now);
        return;
    }
    if (revents & os::kPollOut)
        flush(slot, now);
    if ((revents & (os::kPollIn | os::kPollErr | os::kPollHup)) == 0)
        return;
    char buffer[16384];
    // A bounded number of reads, so that one busy board cannot hold up the others.
    for (int i = 0; i < 4 && slot.fd; ++i) {
        os::SocketError error;
        const std::ptrdiff_t n = os::receive_some(slot.fd.get(), buffer, sizeof buffer, &error);
        if (n > 0) {
            slot.run->received(now, buffer, static_cast<size_t>(n));
            carry_out(slot, now);
            if (static_cast<size_t>(n) < sizeof buffer)
                break;
            continue;
        }
        if (n < 0 &&
            (error.kind == os::NetError::kWouldBlock || error.kind == os::NetError::kInterrupted))
            break;
        const std::string why = n == 0 ? std::string() : os::error_text(error);
        close_link(slot);
        slot.run->link_closed(now, why);
        carry_out(slot, now);
        break;
    }
}

// The same board in two slots: both runs fail.
void LineScheduler::check_identity(Slot &slot, int64_t now) {
    const BoardIdentity &me = slot.run->record().board;
    for (auto &other : slots_) {
        if (other.get() == &slot || !other->run || other->run->closed() ||
            other->run->record().run_id.empty())
            continue;
        const BoardIdentity &them = other->run->record().board;
        std::string same;
        for (const std::string &a : me.mac) {
            for (const std::string &b : them.mac) {
                if (same.empty() && !a.empty() && a == b)
                    same = "MAC " + a;
            }
        }
        if (same.empty() && !me.prod_no.empty() && me.prod_no == them.prod_no)
            same = "production number " + me.prod_no;
        if (same.empty())
            continue;
        slot.run->fail_board(now, reason::kDuplicate, same + " also in slot " + other->config.id);
        other->run->fail_board(now, reason::kDuplicate, same + " also in slot " + slot.config.id);
    }
}

int LineScheduler::run() {
    int64_t now = io_.now_ms();
    start_ms_ = now;
    for (auto &slot : slots_) {
        slot->proven_ms = now;
        if (slot->held) {
            GuardNote n;
            n.kind = GuardNote::kHold;  // still held from the line's last run: in its records
            tell_guard(slot.get(), now, n, false);
        }
    }
    for (auto &slot : slots_)
        start_run(*slot, now);
    bool interrupted = false;
    if (waker_.ok())
        poller_.add(waker_.socket(), os::kPollIn, kWakerKey);
    std::vector<os::PollReady> ready(slots_.size() + 1);
    for (;;) {
        now = io_.now_ms();
        if (store_) {
            gate_->release();
            check_store(now);
        }
        take_requests(now);
        if (stop_.load() && !interrupted) {
            interrupted = true;
            for (auto &slot : slots_) {
                if (slot->run) {
                    slot->run->interrupt(now);
                    carry_out(*slot, now);
                }
            }
        }
        int64_t next = check_proofs(now);
        bool all_done = true;
        for (auto &slot : slots_) {
            if (slot->gated) {
                all_done = all_done && interrupted;
                continue;
            }
            if (!slot->run)
                continue;
            Run &run = *slot->run;
            if (run.deadline() <= now) {
                run.tick(now);
                carry_out(*slot, now);
            }
            if (run.take_identity_news())
                check_identity(*slot, now);
            if (run.finished() && run.left_unscanned())
                continue;  // no one scans its next board: the slot is done
            if (run.finished() && settings_.continuous && !interrupted) {
                next_session(*slot, now);
                all_done = false;
                if (slot->run)
                    next = std::min(next, slot->run->deadline());
                continue;
            }
            if (!run.finished())
                all_done = false;
            next = std::min(next, run.deadline());
        }
        // What the store still writes is waited for; what it cannot write is rescued after.
        if (all_done && store_ && gate_->holding() && store_fault_.empty())
            all_done = false;
        if (all_done) {
            // A retest asked for just now still runs before the line ends.
            std::lock_guard<std::mutex> lock(mutex_);
            if (requests_.empty()) {
                ended_ = true;
                break;
            }
            continue;
        }

        bool watched = true;
        for (size_t i = 0; i < slots_.size(); ++i)
            watched = watch(*slots_[i], i, now) && watched;
        if (!watched)
            continue;
        int timeout = -1;
        if (next != kNever)
            timeout = static_cast<int>(std::clamp<int64_t>(next - now, 0, 60000));
        const int count = io_.wait(poller_, ready.data(), ready.size(), timeout);
        now = io_.now_ms();
        for (int i = 0; i < count; ++i) {
            const os::PollReady &r = ready[static_cast<size_t>(i)];
            if (r.key == kWakerKey) {
                waker_.drain();
                continue;
            }
            // A report for a socket the slot no longer holds (closed, or not yet registered
            // anew while this batch is handled) has a key the slot no longer has.
            const size_t index = static_cast<size_t>(r.key & 0xffffffffu);
            if (index >= slots_.size())
                continue;
            Slot &slot = *slots_[index];
            if (r.key != slot.watched_key || r.events == 0)
                continue;
            if (slot.fd && slot.fd.get() == slot.watched)
                service(slot, r.events, now);
        }
    }
    return exit_status(results());
}

std::vector<RunRecord> LineScheduler::results() const {
    // Without frames: the records have them, and a copy of every run's at the line's end is
    // the station's largest moment.
    const auto result = [](const RunRecord &run) {
        RunRecord r = run_header(run);
        r.attempts = run.attempts;
        return r;
    };
    std::vector<RunRecord> out;
    out.reserve(slots_.size());
    for (const auto &slot : slots_) {
        if (slot->run && slot->run->closed()) {
            out.push_back(result(slot->run->record()));
        } else if (slot->has_last) {
            out.push_back(result(*slot->last));
        } else if (slot->run && slot->run->record().start_ms != 0) {
            out.push_back(result(slot->run->record()));
        } else {
            RunRecord never;  // the slot's run never started (no label was scanned)
            never.slot = slot->config.id;
            never.board.address = slot->config.host;
            never.board.port = slot->config.port;
            never.plan_name = slot->config.run.plan_name;
            never.outcome = Outcome::kInterrupted;
            if (slot->run && slot->run->left_unscanned()) {
                never.outcome = Outcome::kError;
                never.reason_code = reason::kOperatorLeft;
                never.reason_text = reason_text(reason::kOperatorLeft);
            }
            out.push_back(never);
        }
    }
    return out;
}

int LineScheduler::exit_status(const std::vector<RunRecord> &records) {
    int status = 0;
    for (const RunRecord &r : records) {
        if (r.outcome == Outcome::kFail)
            status = std::max(status, 1);
        else if (r.outcome != Outcome::kPass)
            status = 3;
    }
    return status;
}

}  // namespace station
