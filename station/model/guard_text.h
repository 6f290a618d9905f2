// What the operator is told of the fixture guard's findings (LineEvent::kGuard), in both
// languages: the evidence and what to do. The terminal and the panel show the same text.
#pragma once

#include <string>

#include "station/model/events.h"
#include "station/model/lang.h"

namespace station {

// "slot 3: fixture suspect for rs485: failed 4 of the last 5 boards here, 0 of the last 60
// elsewhere; check the fixture's pins for that test". The slot is left out for a line alarm.
LocalText guard_text(const std::string &slot, const GuardNote &note);

// The note's kind as the panel's JSON and the records name it: "suspect", "line_alarm",
// "alarm_ended", "hold", "release", "golden_pass", "golden_fail", "unproven".
const char *guard_kind_name(GuardNote::Kind kind);

}  // namespace station
