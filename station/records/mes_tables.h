// The MES's tables in the station's local file (its spool), beside the records' schema: their
// definitions and the writes of the MES's client that their keys shape, and what `records
// board` and `records status` show of the check-ins and check-outs.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "station/records/db.h"

namespace station {

// Makes the MES's tables where missing, in the caller's transaction. They belong to the spool
// alone (never uploaded) and are made only by a station with an MES, so that one without it,
// or of an earlier version, sees the same file as before. False with the database's error.
bool make_mes_tables(Db &local);

namespace mes_sql {
// A check-in's answer or an accepted check-out: run_id, kind ("checkin", "checkout"), outcome,
// text, time_ms, tries; the first of each kind for a run is kept.
extern const char *const kExchangeInsert;
// A run's check-out queued: station, run_id, body, queued_ms; a run is queued once.
extern const char *const kQueueInsert;
}  // namespace mes_sql

// The MES's side of the records, read from the station's local file: what `records board`
// and `records status` show.
struct MesExchange {
    std::string kind;  // "checkin" or "checkout"
    // checkin: allow, deny, skipped; checkout: accepted, queued, rejected (refused for good by
    // the MES, with its answer as the text, until `records resend`)
    std::string outcome;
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
    int64_t rejected = 0;  // check-outs the MES refused for good, kept apart from the queue
};
std::vector<MesBacklog> mes_backlog(Db &local);

// The check-outs of `station` that the MES refused for good, waiting for `records resend`; -1
// when the file cannot tell (no MES tables in it).
int64_t mes_rejected_count(Db &local, const std::string &station);

// The number of check-outs of `station` that the MES refused for good, read from the local file
// at `local_path` on a connection of the reader's own, made at the first call (for the panel,
// beside the MES's sender); -1 while the file cannot be read, tried again at the next call.
std::function<int64_t()> mes_refusals_reader(const std::string &local_path,
                                             const std::string &station);

// The check-outs of `station` that the MES refused for good, queued again to be sent (by the
// station's sender, at once when it runs, else at its next start): how many; -1 on an error.
int64_t mes_resend(Db &local, const std::string &station);

}  // namespace station
