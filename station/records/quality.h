// The quality engineer's figures over a window of runs: per test its attempts, failure and
// retest rates, the board's time (median, 95th percentile, share of a board's time: the
// bottleneck); yield broken down by model, line, operator or hour with each board counted
// once; and failures by the test and reason that ended each run (a Pareto). Plain values for
// `records`, the fleet's page and any other source of the same figures (kept aggregates): the
// definitions below are the figures, whatever computes them.
//
// The runs counted, for every figure here: production runs (a golden board's run is a check of
// its fixture) that reached a final outcome (pass, fail, error, interrupted; a running one
// counts once it ends), of the filter (records_query.h: its window is of the runs' starts),
// except runs failed as label.mismatch (the operator's mis-scans, yield.h). A board is its key
// (production number, else MAC, else label; a run with none is a board of its own).
//
// An attempt counts when it ran: pass, fail or error. A test stopped before it ran (skipped) is
// no attempt. Its duration is the board's time (record.h: from the command to the report); the
// operator's wait after the report (a confirmation) is summed apart.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "station/records/aggregates.h"
#include "station/records/db.h"
#include "station/records/records_query.h"

namespace station {

// Durations are counted in the fixed buckets of aggregates::duration_buckets(), so that a
// percentile reads the same from the rows as from the server's kept histograms: below 16 ms
// one bucket per millisecond, then 16 per octave. A percentile (nearest rank) is the longest
// duration of the bucket that holds its rank: never below the exact percentile, at most 1/16
// (6.25 %) above it, exact below 16 ms.
int duration_bucket(int64_t ms);  // a negative duration is 0

struct TestFigures {
    int code = 0;
    std::string name;         // of its earliest counted attempt
    int64_t runs = 0;         // runs with an attempt of it
    int64_t attempts = 0;     // pass, fail or error
    int64_t failed = 0;       // attempts that failed (the board's Fail or the station's verdict)
    int64_t errors = 0;       // attempts that ended without a verdict (time limit, link lost)
    int64_t retested = 0;     // runs with more than one attempt of it
    int64_t board_ms = 0;     // the board's time of its attempts, summed
    int64_t operator_ms = 0;  // the operator's wait after their reports, summed
    aggregates::Histogram durations;  // its attempts by the board's time

    // failed / attempts; retested / runs; none when there is nothing to divide by.
    std::optional<double> failure_rate() const;
    std::optional<double> retest_rate() const;
    // The board's time of its attempts, median and 95th percentile; none without attempts.
    std::optional<int64_t> median_ms() const;
    std::optional<int64_t> p95_ms() const;
};

struct TestsReport {
    RecordFilter filter;
    int64_t runs = 0;                // runs counted
    int64_t board_ms = 0;            // every attempt's board time: what each test's share is of
    std::vector<TestFigures> tests;  // by code
    // A test's board time over every test's: its share of a board's time on the station.
    std::optional<double> share(const TestFigures &test) const;
};

bool quality_tests(Db &db, const RecordFilter &filter, TestsReport *report, std::string *error);

// What yield is broken down by. Every run of a board counts in the group of the board's first
// counted run in the window: its model ("-" when unknown), its line ("-": none given), its
// operator ("-": none), or the hour it started in (the UTC hour, shown in local time: a local
// hour where the offset is whole hours). So a board is in one group only, a retest never
// looks like a first pass of another group, and the groups add up to the whole.
enum class QualityBy { kNone, kModel, kLine, kOperator, kHour };
const char *quality_by_name(QualityBy by);  // "model", "line", "operator", "hour"; "" for none
bool quality_by_from_name(const std::string &name, QualityBy *by);

// Yield as yield.h counts it, of a group's runs: boards tested are those with a pass-or-fail
// run; first pass, their first such run passed with no attempt after the first of any test;
// final, their last such run passed; retested, tested more than once.
struct YieldGroup {
    std::string value;     // "" for the whole window; kHour: the hour's start, local
    int64_t start_ms = 0;  // kHour: the hour's start
    int64_t runs = 0, passed = 0, failed = 0, errors = 0, interrupted = 0;
    int64_t boards = 0, first_pass = 0, final_passed = 0, retested = 0;
    std::optional<double> first_pass_yield() const;  // first_pass / boards
    std::optional<double> final_yield() const;       // final_passed / boards
    std::optional<double> retest_rate() const;       // retested / boards
    std::optional<double> run_pass_rate() const;     // passed / (passed + failed)
};

struct YieldBreakdown {
    RecordFilter filter;
    QualityBy by = QualityBy::kNone;
    YieldGroup total;
    std::vector<YieldGroup> groups;  // by value (kHour: in time order)
};

bool quality_yield(Db &db, const RecordFilter &filter, QualityBy by, YieldBreakdown *report,
                   std::string *error);

// Each failed or error run counts once, under what ended it: the first test of the plan whose
// last attempt in the run failed or ended in error, with that attempt's reason; else (no test
// failed: unreachable, refused by the MES, the identity, a lost link between tests) the run's
// own reason with no test (code 0). Interrupted runs (the station stopped) are no failure.
struct FailureCause {
    int code = 0;        // the test; 0 for the run's own reason
    std::string name;    // the test's name
    std::string reason;  // the reason code; "-" when none was given
    int64_t runs = 0;    // runs it ended
    int64_t boards = 0;  // boards of those runs
};

struct FailuresReport {
    RecordFilter filter;
    int64_t runs = 0;                  // failed or error runs
    int64_t boards = 0;                // boards with one
    std::vector<FailureCause> causes;  // most runs first; then by code, then reason
};

bool quality_failures(Db &db, const RecordFilter &filter, FailuresReport *report,
                      std::string *error);

// The reports as `records … --json` gives them (and the fleet's page may): the window
// (`since`, `until`: RFC 3339 UTC or null) and filters (`plan`, `station`, `line`), then the
// figures by their names above; ratios, percentiles and shares null when there is nothing to
// divide by.
nlohmann::json quality_filter_json(const RecordFilter &filter);
nlohmann::json tests_report_json(const TestsReport &report);
nlohmann::json yield_group_json(const YieldGroup &group);
nlohmann::json yield_breakdown_json(const YieldBreakdown &report);
nlohmann::json failures_report_json(const FailuresReport &report);

}  // namespace station
