// `k5_station fleet`: the fleet view served until the process is asked to stop.
#pragma once

#include <iosfwd>

#include "station/fleet/fleet.h"

namespace station {

// Checks the role (a role that may write: exit 2), starts the view, says where it is on `out`
// and serves until SIGINT or SIGTERM; 0 then, 2 when it cannot start.
int run_fleet(const FleetConfig &config, std::ostream &out, std::ostream &err);

}  // namespace station
