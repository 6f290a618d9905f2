// What the fleet view reads of the central database: every station with its live state and its
// figures over the last hour, the shift and the day, grouped by line; and one station's own
// figures. Only reads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "station/records/db.h"

namespace station {

struct FleetSettings {
    // The shifts' first minutes in the local day, ascending ("08:00" is 480).
    std::vector<int> shift_starts = {8 * 60, 20 * 60};
    int64_t silent_ms = 60000;  // a station not heard from for this long is silent
    size_t last_failures = 20;  // a station's page shows this many of its last failures
};

// "HH:MM" as minutes of the day; false when it is not one.
bool parse_shift_start(const std::string &text, int *minutes);

// The start of the shift that `now_ms` falls in (local time), by the shifts' first minutes.
int64_t shift_start_ms(int64_t now_ms, const std::vector<int> &starts);

// The whole factory: {"now", "since": {"hour", "shift", "day"}, "lines": [{"line",
// "stations": [...]}]}, each station with its state, slots, figures, top failure, backlog and
// suspicions. `now_ms` is the clock of the windows (the view's); a station's silence is told by
// the server's clock. False with the error.
bool read_fleet(Db &db, const FleetSettings &settings, int64_t now_ms, nlohmann::json *doc,
                std::string *error);

// One station: its live state, its slots' yield of the day and the shift, its last failures
// with the board's account, its tests' durations. False with the error.
bool read_station_page(Db &db, const FleetSettings &settings, const std::string &station,
                       int64_t now_ms, nlohmann::json *doc, std::string *error);

}  // namespace station
