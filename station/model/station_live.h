// What a station tells the factory of itself while it runs, beside its records: filled by the
// program from the line's events and read by the record store's uploader, which writes it to
// the central database's station_status every few seconds. Plain values, no clock, no I/O.
#pragma once

#include <string>
#include <vector>

namespace station {

struct StationLive {
    std::string version;             // the station program's version
    std::string line;                // the line's name; empty when none is set
    std::vector<std::string> plans;  // the plans its slots run, each once
    // The slots: a board under test; waiting for the operator (a prompt, a scan, a board to
    // take off); held by the fixture guard until released; neither (no board, or done).
    int testing = 0, waiting = 0, held = 0, idle = 0;
    // The fixture guard's suspicions and line alarms standing now, one line each.
    struct Suspicion {
        std::string slot;  // empty for a line alarm
        int test = 0;
        std::string test_name;
        int failures = 0, boards = 0;  // the slot's (the line's, for an alarm)
    };
    std::vector<Suspicion> suspicions;
};

}  // namespace station
