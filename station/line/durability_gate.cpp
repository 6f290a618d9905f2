/*
 * Sends each run call and event record to the store first, then queues what the other sinks and
 * the observers are to see. A queued entry carries the store's submitted count as its ticket, and
 * release() hands entries on from the front while their tickets are covered by the durable count.
 * Both kinds share one queue, which keeps their order.
 */
#include "station/line/durability_gate.h"

#include <utility>

namespace station {

DurabilityGate::DurabilityGate(DurableSink &store, std::vector<RecordSink *> sinks,
                               std::function<void(const LineEvent &)> show,
                               std::function<RunSnapshot(const RunRecord &)> share)
    : store_(store), sinks_(std::move(sinks)), show_(std::move(show)), share_(std::move(share)) {}

RunSnapshot DurabilityGate::snapshot(const RunRecord &run) const {
    // A held call may go out long after this returns, so it keeps a snapshot, not a reference to
    // the caller's record.
    return share_ ? share_(run) : RunSnapshot(run);
}

void DurabilityGate::run_opened(const RunRecord &run) {
    // The store call must come before hold(), so that the ticket counts it: if this is the fifth
    // call submitted, the ticket is 5 and waits for a durable count of 5.
    store_.run_opened(run);
    if (!sinks_.empty())
        hold(Opened{snapshot(run)});
}

void DurabilityGate::run_updated(const RunRecord &run) {
    store_.run_updated(run);
    if (!sinks_.empty())
        hold(Updated{snapshot(run)});
}

void DurabilityGate::attempt_done(const RunRecord &run, const Attempt &attempt) {
    store_.attempt_done(run, attempt);
    if (!sinks_.empty())
        hold(AttemptDone{snapshot(run), attempt});
}

void DurabilityGate::run_closed(const RunRecord &run) {
    store_.run_closed(run);
    if (!sinks_.empty())
        hold(Closed{snapshot(run)});
}

void DurabilityGate::record(const LineEventRecord &event) {
    if (!event.event_id.empty()) {
        store_.line_event(event);
        return;
    }
    LineEventRecord named = event;
    // The id goes on a copy because the caller's event is const; the caller doesn't get to see it.
    named.event_id = new_event_id();
    store_.line_event(named);
}

void DurabilityGate::record(const GuardRecord &event) {
    if (!event.event_id.empty()) {
        store_.guard_event(event);
        return;
    }
    GuardRecord named = event;
    named.event_id = new_event_id();
    store_.guard_event(named);
}

void DurabilityGate::show(const LineEvent &event) {
    // An empty queue is required as well as a caught-up store, or this event would overtake
    // entries not yet released.
    if (held_.empty() && store_.durable() >= store_.submitted()) {
        show_(event);
        return;
    }
    hold(event);
}

void DurabilityGate::hold(Call call) {
    held_.push_back({store_.submitted(), std::move(call)});
}

void DurabilityGate::release_up_to(uint64_t durable, bool all) {
    while (!held_.empty() && (all || held_.front().ticket <= durable)) {
        // Taken off first: what it leads to may hold more behind it.
        const Call call = std::move(held_.front().call);
        held_.pop_front();
        std::visit([this](const auto &c) { pass(c); }, call);
    }
}

void DurabilityGate::release() {
    release_up_to(store_.durable(), false);
}

void DurabilityGate::release_all() {
    // With `all` set the tickets are not looked at, so the 0 has no effect.
    release_up_to(0, true);
}

}  // namespace station
