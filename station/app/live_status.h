// The station's live state, followed from the line's events for the central database's
// station_status: each slot testing, waiting for the operator, held by the fixture guard or
// idle, and the guard's suspicions standing now. An observer of the line (called on its
// thread, never blocking); `live()` may be asked from any thread.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "station/model/events.h"
#include "station/model/station_live.h"

namespace station {

class LiveStatus : public LineObserver {
public:
    // The slots of the line (each idle until told otherwise) and what never changes.
    LiveStatus(const std::vector<std::string> &slots, StationLive fixed);
    void on_event(const LineEvent &event) override;
    StationLive live() const;

private:
    enum class State { kIdle, kTesting, kWaiting, kHeld };
    struct Slot {
        State state = State::kIdle;
        bool prompt = false;  // a prompt of the run is open
        bool hold = false;    // the guard holds the slot
    };
    mutable std::mutex mutex_;
    StationLive fixed_;
    std::map<std::string, Slot> slots_;
    // The guard's standing notes by (slot, test): a slot's go with its release or proof, a line
    // alarm with its end.
    std::map<std::pair<std::string, int>, StationLive::Suspicion> suspicions_;
};

}  // namespace station
