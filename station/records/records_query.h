// What a line asks of its records, on either database: yield over a period, one board's
// history, runs for export (and their CSV form), each read as a stream of rows; the events kept
// beside the runs.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "station/model/event_record.h"
#include "station/model/record.h"
#include "station/model/yield.h"
#include "station/records/db.h"

namespace station {

struct RecordFilter {
    int64_t since_ms = 0;  // runs started at or after; 0: no bound
    int64_t until_ms = 0;  // runs started before; 0: no bound
    std::string plan;      // plan name; empty: any
    std::string station;   // station name; empty: any
};

// A local date "2026-12-21" or date and time "2026-12-21T08:30[:15]" (also with a space) as
// ms since the epoch. A date alone is its midnight, or with `end_of_day` the next midnight (so
// that --until DATE takes that whole day).
bool parse_local_time(const std::string &text, bool end_of_day, int64_t *ms, std::string *error);

// "2026-12-21 09:43:21" in local time.
std::string local_time_text(int64_t ms);

// Yield over the filter's runs, broken down `by` a field, on either database (the one
// computation of yield.h, fed as the rows arrive).
bool query_yield(Db &db, const RecordFilter &filter, YieldBy by, YieldReport *report,
                 std::string *error);

// Today's yield of one station's runs, for the panel's summary: each call reads the runs of
// this station started since local midnight on a connection of the reader's own (the local
// file, in WAL mode, reads beside the line's writes). A query that fails gives the last
// figures and tries a new connection next time. `now_ms` is the clock (default: the system's).
std::function<YieldReport()> todays_yield(const std::string &db, const std::string &station,
                                          std::function<int64_t()> now_ms = {});

// The statement of the yield query with its parameters, for showing its plan.
std::pair<std::string, std::vector<DbValue>> yield_statement(const RecordFilter &filter);

// Each run of the filter (and of one board when `board` is a production number, MAC or label,
// in any case), oldest first, with its attempts but no frames, handed to `take` one at a time;
// `take` returns false to stop. Memory holds one run, whatever the number of runs.
bool each_run(Db &db, const RecordFilter &filter, const std::string &board,
              const std::function<bool(const RunRecord &)> &take, std::string *error);

// The runs of each_run in a vector; frames only with `frames`.
bool load_runs(Db &db, const RecordFilter &filter, const std::string &board,
               std::vector<RunRecord> *runs, std::string *error, bool frames = false);

// The events of the line (of one kind, when `kind` is given: kEventScanRefused) and the
// fixture guard's events (of one slot, when `slot` is given) of the filter's window and
// station, oldest first; the plan is not looked at (an event belongs to no plan).
bool load_line_events(Db &db, const RecordFilter &filter, const std::string &kind,
                      std::vector<LineEventRecord> *events, std::string *error);
bool load_guard_events(Db &db, const RecordFilter &filter, const std::string &slot,
                       std::vector<GuardRecord> *events, std::string *error);

// RFC 4180: a header row, then one row per attempt, or one with empty test columns for a run
// without any; CRLF line ends; UTF-8.
const char *csv_header();
void append_csv_rows(const RunRecord &run, std::string *out);
std::string runs_csv(const std::vector<RunRecord> &runs);

}  // namespace station
