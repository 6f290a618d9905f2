// The figures of many stations, kept on the central PostgreSQL server beside the rows: counts
// per UTC hour that the upload adds in the same transaction as the rows of a run, once, when
// the run has reached its final outcome. They answer the fleet's and the quality engineer's
// questions in a time that depends on the window asked for, never on the history.
//
// What they hold, and how each figure adds up to what the rows give:
//   agg_hours      per hour, station, line, plan, model and operator: the runs by outcome, the
//                  golden boards' runs and the label mismatches (apart, as records yield counts
//                  them), and the boards, first passes, final passes and retested boards of the
//                  boards whose first tested run started in that hour there;
//   agg_boards     each board's first and last tested runs (by start, then run id), how many
//                  tested runs it had, and where its first run puts it;
//   agg_tests      per hour, station, line, plan, model and test code: the runs that attempted
//                  it, its attempts, retries, skipped and failed attempts, the runs whose last
//                  attempt of it failed, the runs that retried it and its attempts' time;
//   agg_reasons    per hour, station, line, plan, model, test code and reason: the failed
//                  attempts of a test (code 0: the runs failed or in error for a reason that
//                  no failed attempt of theirs carries);
//   agg_durations  per hour, station and test: its attempts' durations as counts in fixed
//                  buckets (duration_buckets()), which the percentiles are read from.
// A board counts once, in the hour, station, line, plan, model and operator of its first
// tested run, with the outcome of its last: over a window that holds every run of its boards
// (the whole history, always) the figures equal those records yield computes from the rows.
// A board retested after the window's end counts there with its later outcome; one first
// tested before the window counts in no board figure of it (records yield, reading only the
// window's rows, takes it as a board of the window).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "station/model/yield.h"
#include "station/records/db.h"
#include "station/records/records_query.h"

namespace station {
namespace aggregates {

// The server's tables of the aggregates, and the column of the runs that tells which were
// counted (the transaction that counted them).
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
// duration from its bound on (24 h). Integer bounds, each at most 9 % above the one before, so
// that a percentile read as the geometric middle of its bucket is within 4.5 % of the true
// duration (exact below 13 ms; a duration over 24 h reads as 24 h).
const std::vector<int64_t> &duration_buckets();

// A histogram of durations: count per bucket index.
struct Histogram {
    std::map<int, int64_t> buckets;
    int64_t count() const;
    // The duration at rank ceil(p * count) (nearest rank, p in (0, 1]) read from its bucket;
    // -1 when empty.
    double percentile(double p) const;
    // The duration at rank `rank` (1-based) read from its bucket; -1 past the end.
    double at_rank(int64_t rank) const;
};

// The window of a query: whole UTC hours. A bound inside an hour moves to that hour's start
// (in a time zone whose offset is not a whole number of hours, a local day's or shift's bound
// moves 30 or 45 minutes earlier).
int64_t hour_floor(int64_t ms);

// Yield over the filter's window from the aggregates, broken down by station, plan, hour or
// day (local hour and date of the UTC hours; not by slot, which they do not keep): the same
// report query_yield makes from the rows, but for the runs still running (counted at their
// final outcome) and the Pareto's boards, which count the failing runs (a board failing a test
// twice counts twice). Scans refused come from the events, as for the rows.
bool query_yield(Db &db, const RecordFilter &filter, YieldBy by, YieldReport *report,
                 std::string *error);

// Each test's durations over the filter's window, by code.
bool query_durations(Db &db, const RecordFilter &filter, std::map<int, Histogram> *by_code,
                     std::string *error);

// The shift that holds `now_ms`: shifts start at the given local times of day (minutes after
// midnight, in any order; empty: the local day), each lasting until the next. Its bounds in ms.
void shift_window(int64_t now_ms, std::vector<int> starts, int64_t *since_ms, int64_t *until_ms);

}  // namespace aggregates
}  // namespace station
