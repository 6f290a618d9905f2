// A run's record as JSON: the one line of JSON Lines that record files, exports and rescue files
// write, and the record's times as RFC 3339; the events kept beside the runs in the same form.
#pragma once

#include <cstdint>
#include <string>

#include "station/model/event_record.h"
#include "station/model/record.h"

namespace station {

// "2026-12-21T01:43:21.123Z": a time in ms since the epoch as RFC 3339, UTC.
std::string rfc3339_utc(int64_t ms);

// A run as one line of JSON, without the newline. Unknown texts are null; the end is null
// while the run is open. The raw frames are not part of it.
std::string record_json(const RunRecord &run);

// An event of the line as one line of JSON: "event" its kind ("scan.refused"), then its fields.
std::string event_json(const LineEventRecord &event);
// One of the fixture guard's events as one line of JSON: "event" "guard", "kind" its kind.
std::string guard_json(const GuardRecord &event);

}  // namespace station
