// What a line asks of its records, on either database: yield over a period, one board's
// history, runs for export (and their CSV form), each read as a stream of rows; the events kept
// beside the runs.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "station/model/event_record.h"
#include "station/model/record.h"
#include "station/model/yield.h"
#include "station/records/db.h"

namespace station {

struct RecordFilter {
    int64_t since_ms = 0;   // runs started at or after; 0: no bound
    int64_t until_ms = 0;   // runs started before; 0: no bound
    std::string plan;       // plan name; empty: any
    std::string station;    // station name; empty: any
    std::string line = {};  // the line's name (runs.line_name); empty: any
};

// The filter as SQL on the runs aliased `r`, " WHERE …", its values appended to `params` as
// bound parameters: no text of the user goes into the statement.
std::string record_where(const RecordFilter &filter, std::vector<DbValue> *params);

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

// Each slot's health per test over a window, for `records fixtures`: of its production runs
// that tested a test (pass or fail runs; golden boards' runs are checks, in no yield), those that
// passed it at the first attempt, beside the same of the whole line (every slot of its station);
// the fixture guard's suspicions, holds, releases and golden checks in the window; and when a
// golden board last proved the slot (at any time before the window's end).
struct FixtureHealth {
    struct Test {
        int code = 0;
        std::string name;
        int64_t runs = 0, first_pass = 0;            // the slot's
        int64_t line_runs = 0, line_first_pass = 0;  // the line's, this slot's included
        int64_t suspicions = 0;
        std::optional<double> first_pass_yield() const {
            return YieldFigures::ratio(first_pass, runs);
        }
        std::optional<double> line_first_pass_yield() const {
            return YieldFigures::ratio(line_first_pass, line_runs);
        }
    };
    struct Slot {
        std::string station, slot;
        int64_t runs = 0, golden_runs = 0;  // production pass-or-fail runs; golden boards' runs
        int64_t suspicions = 0, holds = 0, releases = 0, golden_passes = 0, golden_failures = 0;
        int64_t last_proven_ms = 0;  // the last golden pass; 0: never
        std::vector<Test> tests;     // by code
    };
    int64_t since_ms = 0, until_ms = 0;
    std::string station;
    std::vector<Slot> slots;  // by station, then slot
    int64_t line_alarms = 0;
};

bool query_fixture_health(Db &db, const RecordFilter &filter, FixtureHealth *health,
                          std::string *error);

// RFC 4180: a header row, then one row per attempt, or one with empty test columns for a run
// without any; CRLF line ends; UTF-8.
const char *csv_header();
void append_csv_rows(const RunRecord &run, std::string *out);
std::string runs_csv(const std::vector<RunRecord> &runs);

}  // namespace station
