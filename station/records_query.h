// What a line asks of its records, on either database: yield over a period, one board's
// history, runs for export (and their CSV form).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "station/db.h"
#include "station/record.h"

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

struct YieldReport {
    int64_t runs = 0;  // every run in the period
    int64_t passed = 0, failed = 0, errors = 0, interrupted = 0, running = 0;
    int64_t boards = 0;      // distinct boards with a finished run (pass, fail or error)
    int64_t first_pass = 0;  // runs that passed with no retry, of passed + failed
    int64_t final_boards = 0, final_passed = 0;  // boards with a pass or fail run; last passed
    struct Retests {
        int code = 0;
        std::string name;
        int64_t attempts = 0, runs = 0, retests = 0;
    };
    std::vector<Retests> tests;  // every test run in the period, by code
    struct Failure {
        int code = 0;
        std::string name;
        int64_t failures = 0;
        std::vector<std::pair<std::string, int64_t>> reasons;  // reason code, count
    };
    std::vector<Failure> pareto;  // failed attempts per test, most first
};

bool query_yield(Db &db, const RecordFilter &filter, YieldReport *report, std::string *error);

// The statements of the yield query with their parameters, for showing their plans.
std::vector<std::pair<std::string, std::vector<DbValue>>> yield_statements(
    const RecordFilter &filter);

// The runs of the filter (and of one board when `board` is a production number, MAC or label),
// oldest first, each with its attempts; frames only with `frames`.
bool load_runs(Db &db, const RecordFilter &filter, const std::string &board,
               std::vector<RunRecord> *runs, std::string *error, bool frames = false);

// RFC 4180: a header row, then one row per attempt; CRLF line ends; UTF-8.
std::string runs_csv(const std::vector<RunRecord> &runs);

}  // namespace station
