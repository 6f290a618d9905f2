#include "station/line/line.h"

#include <algorithm>
#include <chrono>

#include "station/line/identity.h"
#include "station/line/judge.h"
#include "station/line/link.h"

namespace station {

namespace {

// The waker's key; a slot's keys are its index and the number of its registration (below).
constexpr uint64_t kWakerKey = ~uint64_t{0};

}  // namespace

LineIo LineIo::real() {
    LineIo io;
    // Wall-clock time at the start, advanced by the steady clock: records get real times,
    // and limits never jump when the system clock is set.
    const int64_t wall0 = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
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
    // Between runs of a continuous line: the slot looks for its next board by connecting now
    // and then. A board that accepts is tested once the slot has seen the last one go away.
    bool probing = false;
    bool seen_gone = false;
    int64_t probe_at = 0;
    os::UniqueSocket probe_fd;  // a probe's connect in flight
    os::UniqueSocket ready_fd;  // the next board's connection, for the next run
    // The next run waits for the record store to write again, with this label.
    bool gated = false;
    std::string gated_label;
    // The socket the poller holds for the slot (fd or probe_fd, or a probe's connection kept
    // for the next run), always an open one: every close of a watched socket removes it
    // first. Its key is new at each registration, so that a ready report made for an earlier
    // socket of the slot is never taken for a later one with the same number.
    os::SocketHandle watched = os::kNoSocket;
    short watched_events = 0;
    uint64_t watched_key = 0;
};

LineScheduler::LineScheduler(std::vector<SlotSpec> slots, LineSettings settings,
                             std::vector<RecordSink *> sinks, LineIo io)
    : settings_(std::move(settings)), sinks_(std::move(sinks)), io_(std::move(io)) {
    for (SlotSpec &s : slots) {
        auto slot = std::make_unique<Slot>();
        slot->config = std::move(s);
        slots_.push_back(std::move(slot));
    }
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
    if (!label_acceptable(label))
        return false;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find(scans_wanted_.begin(), scans_wanted_.end(), slot);
    if (it == scans_wanted_.end())
        return false;
    scans_wanted_.erase(it);
    Request r;
    r.kind = Request::kScan;
    r.slot = slot;
    r.label = label;
    requests_.push_back(std::move(r));
    wake();
    return true;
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
    // The slot's board is known: a scan it waits for is no longer wanted.
    scans_wanted_.erase(std::remove(scans_wanted_.begin(), scans_wanted_.end(), slot),
                        scans_wanted_.end());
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
    if (!fault.empty())
        return;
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
        if (event.kind == LineEvent::kScanWanted)
            scans_wanted_.push_back(event.slot);
        auto &f = in_flight_;
        if (event.kind == LineEvent::kRunStarted)
            f.push_back(event.slot);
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
                    break;
            }
            carry_out(*slot, now);
        }
    }
}

int64_t LineScheduler::probe_interval(const Slot &slot) {
    return 4 * slot.config.run.retry_ms;
}

void LineScheduler::wait_for_board(Slot &slot, int64_t now, bool gone) {
    if (slot.config.run.scan_label) {
        start_run(slot, now);  // its scan is the next board
        return;
    }
    slot.run.reset();
    slot.probing = true;
    slot.seen_gone = false;
    slot.probe_at = now;
    if (gone)
        board_gone(slot, now);
}

// The slot has seen its last board go: the next one that accepts is a new board.
void LineScheduler::board_gone(Slot &slot, int64_t now) {
    if (slot.seen_gone)
        return;
    slot.seen_gone = true;
    LineEvent waiting;
    waiting.kind = LineEvent::kSlotWaiting;
    waiting.slot = slot.config.id;
    waiting.time_ms = now;
    waiting.scan_label = slot.config.run.scan_label;
    if (slot.has_last)
        waiting.run = slot.last;
    on_event(waiting);
}

void LineScheduler::probe(Slot &slot, int64_t now, short revents) {
    if (!slot.probe_fd) {
        if (now < slot.probe_at)
            return;
        std::string error;
        slot.probe_fd = io_.connect(slot.config.host, slot.config.port, &error);
        if (!slot.probe_fd) {
            board_gone(slot, now);
            slot.probe_at = now + probe_interval(slot);
        }
        return;
    }
    if ((revents & (os::kPollOut | os::kPollErr | os::kPollHup)) == 0)
        return;
    const bool refused = static_cast<bool>(os::connect_result(slot.probe_fd.get()));
    if (refused || !slot.seen_gone) {
        // Nothing there yet, or still the board just tested (its server started again).
        drop(slot, slot.probe_fd);
        if (refused)
            board_gone(slot, now);
        slot.probe_at = now + probe_interval(slot);
        return;
    }
    slot.probing = false;
    drop(slot, slot.ready_fd);
    slot.ready_fd = std::move(slot.probe_fd);
    start_run(slot, now);
}

// The slot's last board again, whether the slot idles after its run or looks for its next board.
void LineScheduler::retest_slot(Slot &slot, int64_t now) {
    if (stop_.load() || !slot.has_last ||
        (slot.run && !slot.run->closed() && !slot.run->wants_scan()))
        return;
    drop(slot, slot.probe_fd);
    slot.probing = false;
    start_run(slot, now, slot.last->board.label);
}

void LineScheduler::start_run(Slot &slot, int64_t now, const std::string &label) {
    if (store_) {
        check_store(now);
        if (!store_fault_.empty()) {
            // No new board while its record could not be written.
            slot.run.reset();
            slot.gated = true;
            slot.gated_label = label;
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
    slot.run = std::make_unique<Run>(std::move(context), std::move(config));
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
    if (slot.probe_fd) {
        wanted = slot.probe_fd.get();
        events = os::kPollOut;
    } else if (slot.fd) {
        wanted = slot.fd.get();
        if (slot.connecting || slot.out_done < slot.out.size())
            events |= os::kPollOut;
        if (!slot.connecting)
            events |= os::kPollIn;
    }
    if (wanted == slot.watched && events == slot.watched_events)
        return true;
    if (slot.watched != os::kNoSocket && wanted != slot.watched)
        unwatch(slot);  // still open (see Slot::watched): a probe's connection kept for later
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
    if (slot.probe_fd) {
        drop(slot, slot.probe_fd);
        slot.probe_at = now + probe_interval(slot);
        return false;
    }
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
                    if (slot.ready_fd) {
                        // The probe that found the board already holds its connection.
                        slot.fd = std::move(slot.ready_fd);
                        slot.run->connected(now);
                        break;
                    }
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
    }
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
    for (auto &slot : slots_) {
        if (settings_.continuous)
            wait_for_board(*slot, now, true);
        else
            start_run(*slot, now);
    }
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
                slot->probing = false;
                if (slot->run) {
                    slot->run->interrupt(now);
                    carry_out(*slot, now);
                }
            }
        }
        int64_t next = kNever;
        bool all_done = true;
        for (auto &slot : slots_) {
            if (slot->gated) {
                all_done = all_done && interrupted;
                continue;
            }
            if (slot->probing) {
                probe(*slot, now, 0);
                all_done = false;
                if (!slot->probe_fd)
                    next = std::min(next, slot->probe_at);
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
                const Outcome o = slot->has_last ? slot->last->outcome : Outcome::kError;
                // An aborted board is still there: the next board is one that comes after it.
                const bool aborted = slot->has_last && slot->last->reason_code == reason::kAborted;
                wait_for_board(*slot, now, o == Outcome::kError && !aborted);
                all_done = false;
                if (slot->probing)
                    next = std::min(next, slot->probe_at);
                else if (slot->run)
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
            if (slot.probe_fd && slot.probe_fd.get() == slot.watched) {
                if (slot.probing)
                    probe(slot, now, r.events);
            } else if (slot.fd && slot.fd.get() == slot.watched) {
                service(slot, r.events, now);
            }
        }
    }
    return exit_status(results());
}

std::vector<RunRecord> LineScheduler::results() const {
    std::vector<RunRecord> out;
    for (const auto &slot : slots_) {
        if (slot->run && slot->run->closed()) {
            out.push_back(slot->run->record());
        } else if (slot->has_last) {
            out.push_back(*slot->last);
        } else if (slot->run && slot->run->record().start_ms != 0) {
            out.push_back(slot->run->record());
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
