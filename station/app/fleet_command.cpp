/*
 * Serves the fleet view from start to stop: the database role is checked before the view exists,
 * then the calling thread waits on a flag set by the signal handler and stops the view itself.
 */
#include "station/app/fleet_command.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <ostream>
#include <thread>

#include "station/os/console.h"
#include "station/records/db.h"

namespace station {

namespace {

// Nothing sets this back to 0, so a second run in the same process would stop right after
// starting.
volatile sig_atomic_t g_fleet_stop = 0;

void on_fleet_stop(int) {
    g_fleet_stop = 1;
}

}  // namespace

int run_fleet(const FleetConfig &config, std::ostream &out, std::ostream &err) {
    const FleetRoleCheck role = check_fleet_role(config.db, config.connect_timeout_s);
    if (role.refused) {
        err << "k5_station: fleet: " << role.message << '\n';
        return 2;
    }
    // A message without a refusal only warns; the start goes on.
    if (!role.message.empty())
        err << "k5_station: fleet: warning: " << role.message << '\n';
    FleetView view(config);
    std::string error;
    if (!view.start(&error)) {
        err << "k5_station: fleet: " << error << '\n';
        return 2;
    }
    out << "k5_station: fleet view of " << mask_url(config.db) << " on " << view.url() << std::endl;
    os::on_stop_request(on_fleet_stop);
    // Polling keeps the handler down to one assignment; a stop is noticed within about 100 ms.
    while (!g_fleet_stop)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    view.stop();
    return 0;
}

}  // namespace station
