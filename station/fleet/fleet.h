// The fleet view: every station of the factory on one page, read from the central database (the
// records and each station's live state), served by the panel's HTTP server under the panel's
// access rules. A thread of its own reads the database every few seconds and pushes what
// changed to the open pages as server-sent events. It never writes: its connection is
// read-only, and it refuses a role that may write.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "station/fleet/fleet_data.h"

namespace station {

struct FleetConfig {
    std::string db;  // postgresql://…
    std::string address = "127.0.0.1";
    int port = 0;
    std::string token;  // required when the address is not a loopback one
    FleetSettings settings;
    int64_t poll_ms = 3000;  // how often the database is read
    int connect_timeout_s = 5;
    int max_streams = 256;
};

// What the role may do, as the server tells it: the view starts only with a role that cannot
// write (kNo), warns when it cannot be told (kUnknown) and refuses otherwise.
struct FleetRoleCheck {
    bool refused = false;
    std::string message;  // the refusal or the warning; empty when read-only
};
FleetRoleCheck check_fleet_role(const std::string &url, int timeout_s);

class FleetView {
public:
    explicit FleetView(FleetConfig config);
    ~FleetView();
    FleetView(const FleetView &) = delete;
    FleetView &operator=(const FleetView &) = delete;

    // Binds and starts reading and serving; false with the reason.
    bool start(std::string *error);
    void stop();
    int port() const;
    std::string url() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace station
