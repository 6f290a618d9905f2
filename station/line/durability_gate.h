// The line's durability gate: what the operator would see of a run waits until the record
// store has made it durable, so that no verdict is shown that could still be lost.
//
// Its rule:
// - the store gets each of a run's calls at once, before anything else hears of it, and so
//   each event recorded apart from the runs (record());
// - the other sinks' calls and the observers' events are held from then on, each with the
//   store's count of calls when it was held, and go on once the store's durable count reaches
//   it: nothing after a store call is seen before that call is durable;
// - what is held goes on in the order it came, calls and events alike: nothing overtakes what
//   was held before it, even where it waits for no call of its own;
// - an event that comes while nothing is held and the store has every call durable goes on at
//   once;
// - while the store cannot write, its durable count stands still and so does everything held
//   (its fault is the line's to tell, at once); after the line, once the store has stored or
//   rescued every record, release_all() lets the rest through.
//
// Everything happens on the line's thread; the store's writer only wakes the line, which then
// calls release().
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <variant>
#include <vector>

#include "station/model/durable.h"
#include "station/model/event_record.h"
#include "station/model/events.h"
#include "station/model/record.h"

namespace station {

class DurabilityGate : public RecordSink {
public:
    // `show` hands an event on to the observers. `share` gives the record a call was made
    // with as a snapshot, so that a held call costs a pointer (null: a copy of the record).
    DurabilityGate(DurableSink &store, std::vector<RecordSink *> sinks,
                   std::function<void(const LineEvent &)> show,
                   std::function<RunSnapshot(const RunRecord &)> share = nullptr);

    // A run's calls: to the store now, to the other sinks once durable.
    void run_opened(const RunRecord &run) override;
    void run_updated(const RunRecord &run) override;
    void attempt_done(const RunRecord &run, const Attempt &attempt) override;
    void run_closed(const RunRecord &run) override;

    // An event kept in the records apart from the runs (a refused scan, the fixture guard's):
    // to the store now, like a run's call, so that what is shown after it (its LineEvent)
    // waits until it is durable. An event without an id gets one here.
    void record(const LineEventRecord &event);
    void record(const GuardRecord &event);

    // An event for the observers: at once, or held (see the rule above).
    void show(const LineEvent &event);

    // Hands on, in order, what the store has made durable.
    void release();
    // Hands on everything held, whatever the store says.
    void release_all();
    // Something waits for the store.
    bool holding() const { return !held_.empty(); }

private:
    // The other sinks' calls as they were made.
    struct Opened {
        RunSnapshot run;
        void to(RecordSink &sink) const { sink.run_opened(*run); }
    };
    struct Updated {
        RunSnapshot run;
        void to(RecordSink &sink) const { sink.run_updated(*run); }
    };
    struct AttemptDone {
        RunSnapshot run;
        Attempt attempt;
        void to(RecordSink &sink) const { sink.attempt_done(*run, attempt); }
    };
    struct Closed {
        RunSnapshot run;
        void to(RecordSink &sink) const { sink.run_closed(*run); }
    };
    using Call = std::variant<LineEvent, Opened, Updated, AttemptDone, Closed>;
    struct Held {
        uint64_t ticket = 0;  // the store's count of calls when it was held
        Call call;
    };

    void hold(Call call);
    RunSnapshot snapshot(const RunRecord &run) const;
    void pass(const LineEvent &event) { show_(event); }
    template <class SinkCall>
    void pass(const SinkCall &call) {
        for (RecordSink *sink : sinks_)
            call.to(*sink);
    }
    void release_up_to(uint64_t durable, bool all);

    DurableSink &store_;
    std::vector<RecordSink *> sinks_;
    std::function<void(const LineEvent &)> show_;
    std::function<RunSnapshot(const RunRecord &)> share_;
    std::deque<Held> held_;
};

}  // namespace station
