// The MES's side of the records in the station's local file (its spool): what `records board`
// and `records status` show of the check-ins and check-outs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "station/records/db.h"

namespace station {

// The MES's side of the records, read from the station's local file: what `records board`
// and `records status` show.
struct MesExchange {
    std::string kind;     // "checkin" or "checkout"
    std::string outcome;  // checkin: allow, deny, skipped; checkout: accepted, queued
    std::string text;
    int64_t time_ms = 0;
    int64_t tries = 0;
};
// The exchanges of a run, check-in first; empty when the run never met the MES (or the file
// has no MES tables).
std::vector<MesExchange> mes_exchanges(Db &local, const std::string &run_id);

struct MesBacklog {
    std::string station;
    std::string target;
    int64_t queued = 0;
    int64_t sent = 0;
    int64_t last_sent_ms = 0;
    std::string last_error;
    int64_t last_error_ms = 0;
};
std::vector<MesBacklog> mes_backlog(Db &local);

}  // namespace station
