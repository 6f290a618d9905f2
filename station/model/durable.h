// A record sink whose writes become durable later, on a thread of its own: the record store's
// writer. The line hands it each call at once and holds back what the operator would see
// (observers, the other sinks) until the call is durable, so that no verdict is shown that
// could still be lost.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "station/model/event_record.h"
#include "station/model/record.h"

namespace station {

class DurableSink : public RecordSink {
public:
    // An event of the line, or one of the fixture guard's, kept apart from the runs: taken like
    // a run's call (counted in submitted() and durable()), written once by its event_id.
    virtual void line_event(const LineEventRecord &event) = 0;
    virtual void guard_event(const GuardRecord &event) = 0;

    // The calls taken so far: the call just made is durable once durable() reaches this.
    virtual uint64_t submitted() const = 0;
    // Every call up to this count is durable.
    virtual uint64_t durable() const = 0;
    // Why the sink cannot write now, naming the cause; empty while it writes.
    virtual std::string fault() const = 0;
    // Called on the writer's thread after every commit, failure or change of fault(); it must
    // return at once (the line writes one byte to its wake-up pipe). Set before the first call.
    virtual void on_progress(std::function<void()> notify) = 0;
};

}  // namespace station
