// A run's record as JSON: the one line of JSON Lines that record files, exports and rescue files
// write, and the record's times as RFC 3339.
#pragma once

#include <cstdint>
#include <string>

#include "station/model/record.h"

namespace station {

// "2026-12-21T01:43:21.123Z": a time in ms since the epoch as RFC 3339, UTC.
std::string rfc3339_utc(int64_t ms);

// A run as one line of JSON, without the newline. Unknown texts are null; the end is null
// while the run is open. The raw frames are not part of it.
std::string record_json(const RunRecord &run);

}  // namespace station
