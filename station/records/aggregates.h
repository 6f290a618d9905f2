// The figures of many stations, kept on the central PostgreSQL server beside the rows: counts
// per UTC hour that the upload adds in the same transaction as the rows of a run, once, when
// the run has reached its final outcome. They answer the fleet's and the quality engineer's
// questions in a time that depends on the window asked for, never on the history.
//
//   agg_hours         per hour, station, line, plan, model and operator: the runs by outcome
//                     (where they started), golden boards' runs and label mismatches apart; and
//                     the boards counted there with all their runs, tested boards, first and
//                     final passes, retested boards and boards with a failed or error run;
//   agg_boards        each board: its first run (which puts the board in an hour, station,
//                     line, plan, model and operator), its runs by outcome, its first and last
//                     tested runs (by start, then run id);
//   agg_tests         per hour, station, line, plan, model and test code: attempts, retries and
//                     failures of every attempt (records yield's), and of the attempts that ran
//                     (pass, fail, error: the quality figures), the board's time and the
//                     operator's wait;
//   agg_durations     the same per duration bucket (duration_buckets()): percentiles;
//   agg_causes        per hour, station, line, plan, model, test and reason: the failed or error
//                     runs that test and reason ended (code 0: the run's own reason), and the
//                     boards counted there that had one (agg_board_causes: which they had);
//   agg_reasons       failed attempts by test and reason, for records yield's Pareto.
// A board counts once, where its first run is, with the outcome of its first and last tested
// runs: over a window that holds every run of its boards (the whole history, always) the
// figures equal those computed from the rows. A board retested after the window's end counts
// there with its later outcome; one first run before the window counts in none of its boards
// (the rows of the window alone take it as a board of the window).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "station/model/yield.h"
#include "station/records/db.h"
#include "station/records/records_query.h"

namespace station {
namespace aggregates {

// The server's tables of the aggregates, and the column of the runs that tells which were
// counted (the transaction that counted them): version 6's (the column, and the tables that
// version 7 makes again) and as they are now.
extern const char *const kServerSchemaV6;
extern const char *const kServerSchema;

// The statements that count the runs named by a PostgreSQL text array (`?`, see run_id_array)
// that have reached their final outcome and were never counted: first one that takes their
// boards' locks (two stations uploading runs of one board wait for each other), then the
// counting itself. Run in the transaction that upserted the runs' rows, after them.
const std::vector<std::string> &count_listed_sql();
// The text array of run ids for count_listed_sql's parameter.
std::string run_id_array(const std::vector<std::string> &run_ids);

// Counts every run of the server that has reached its final outcome and was never counted: the
// aggregates built from the rows once, when a schema with them is first made over runs
// uploaded before. The same counting statement as the upload's; run alone (the schema's lock
// keeps uploads out meanwhile). The number of runs counted, or -1 with the error.
int64_t count_uncounted(Db &db, std::string *error);

// The duration buckets: bucket i holds [bounds[i], bounds[i + 1]) ms, the last one every
// duration from its bound on. Below 16 ms one bucket per millisecond, from 16 ms on 16 per
// octave ([2^e, 2^(e+1)) in steps of 2^(e-4)), the last one open from 2^40 ms. A percentile is
// read as the longest duration of the bucket that holds its rank: never below the exact
// percentile and at most 1/16 (6.25 %) above it (exact below 16 ms).
const std::vector<int64_t> &duration_buckets();

// A histogram of durations: count per bucket index.
struct Histogram {
    std::map<int, int64_t> buckets;
    int64_t count() const;
    // The duration at rank ceil(p * count) (nearest rank, p in (0, 1]) read from its bucket
    // (its longest); -1 when empty.
    double percentile(double p) const;
    // The duration at rank `rank` (1-based) read from its bucket; -1 past the end.
    double at_rank(int64_t rank) const;
};

// The window of a query: whole UTC hours. A bound inside an hour moves to that hour's start
// (in a time zone whose offset is not a whole number of hours, a local day's or shift's bound
// moves 30 or 45 minutes earlier).
int64_t hour_floor(int64_t ms);

// The filter over a table of hours aliased `g` (its window in whole hours, its plan, station
// and line), " WHERE …", its values appended to `params` as bound parameters.
std::string window_where(const RecordFilter &filter, std::vector<DbValue> *params);

// While it lives, the connection reads a window of hours by its index: the hours' tables are in
// the order of their hours, so a window is a range of pages, which the planner (at its default
// costs) may price above a parallel scan of every page once the history is long, a scan that
// would grow with the history.
class WindowScan {
public:
    WindowScan(Db &db, const RecordFilter &filter);
    ~WindowScan();
    WindowScan(const WindowScan &) = delete;
    WindowScan &operator=(const WindowScan &) = delete;

private:
    Db &db_;
    bool set_;
};

// Yield over the filter's window from the aggregates, broken down by station, plan, hour or
// day (local hour and date of the UTC hours; not by slot, which they do not keep): the same
// report query_yield makes from the rows, but for the runs still running (counted at their
// final outcome) and the Pareto's boards, which count the failing runs (a board failing a test
// twice counts twice); the first and last starts stay 0. Scans refused come from the events,
// as for the rows.
bool query_yield(Db &db, const RecordFilter &filter, YieldBy by, YieldReport *report,
                 std::string *error);

// The statements of query_yield (of the hours, the tests and the reasons) and of
// query_durations with their parameters, for showing their plans.
std::vector<std::pair<std::string, std::vector<DbValue>>> yield_statements(
    const RecordFilter &filter, YieldBy by);
std::pair<std::string, std::vector<DbValue>> durations_statement(const RecordFilter &filter);

// Each test's durations over the filter's window, by code.
bool query_durations(Db &db, const RecordFilter &filter, std::map<int, Histogram> *by_code,
                     std::string *error);

// The shift that holds `now_ms`: shifts start at the given local times of day (minutes after
// midnight, in any order; empty: the local day), each lasting until the next. Its bounds in ms.
void shift_window(int64_t now_ms, std::vector<int> starts, int64_t *since_ms, int64_t *until_ms);

}  // namespace aggregates
}  // namespace station
