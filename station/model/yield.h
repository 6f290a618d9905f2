// Yield as quality engineers count it: per board (its key: the production number, else the
// MAC, else the label), over the runs of a window. The one type and the one computation behind
// `records yield` and the panel's summary, whatever database the runs come from.
//
// A board is tested by its pass-or-fail runs; error runs (it could not be tested: unreachable,
// aborted, the link lost) and interrupted or running ones count in no denominator.
//   first-pass yield  boards whose first tested run passed with no retry / boards tested
//   final yield       boards whose last tested run passed / boards tested
//   retest rate       boards tested more than once / boards tested
//   run pass rate     pass runs / pass-or-fail runs
// A mis-scan is the operator's, never the board's: a scan refused at once (an event of the line,
// kEventScanRefused), or a run stored as failed for a label that was not its board's
// (label.mismatch, as before scans went to the boards they name). Mis-scans are counted apart
// and in no other figure: no run, no board, no yield, no failure.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "station/model/event_record.h"
#include "station/model/record.h"

namespace station {

// What `--by` breaks the figures down by. A group's figures are those of its runs alone, as
// if the window were filtered to that value.
enum class YieldBy { kNone, kSlot, kStation, kPlan, kHour, kDay };

// "slot", "station", "plan", "hour", "day" (and "" for kNone).
const char *yield_by_name(YieldBy by);
bool yield_by_from_name(const std::string &name, YieldBy *by);

// The group of a run: its slot, station or plan ("-" when it has none), the local hour of its
// start "2026-12-21 09:00" or its local date "2026-12-21".
std::string yield_group(const RunRecord &run, YieldBy by);
// The group of an event of the line: its slot (the one named with it), station, "-" for its
// plan, or the local hour or date of its time.
std::string yield_group(const LineEventRecord &event, YieldBy by);

struct YieldFigures {
    int64_t runs = 0, passed = 0, failed = 0, errors = 0, interrupted = 0, running = 0;
    int64_t boards = 0;        // boards tested: with a pass-or-fail run
    int64_t first_pass = 0;    // boards whose first tested run passed with no retry
    int64_t final_passed = 0;  // boards whose last tested run passed
    int64_t retested = 0;      // boards tested more than once
    // The operator's mis-scans, apart: scans refused and runs failed as label.mismatch.
    int64_t refused_scans = 0, label_mismatch_runs = 0;
    int64_t mis_scans() const { return refused_scans + label_mismatch_runs; }
    // Golden boards' runs: checks of a fixture, not production, left out of every figure.
    int64_t golden_runs = 0;

    // The four ratios; none when there is nothing to divide by.
    std::optional<double> first_pass_yield() const { return ratio(first_pass, boards); }
    std::optional<double> final_yield() const { return ratio(final_passed, boards); }
    std::optional<double> retest_rate() const { return ratio(retested, boards); }
    std::optional<double> run_pass_rate() const { return ratio(passed, passed + failed); }

    // Every test attempted in the window, by code: the runs that attempted it, its attempts
    // and the retries among them (attempts after the first within a run). A test skipped (the
    // run stopped before it) is no attempt.
    struct Test {
        int code = 0;
        std::string name;
        int64_t runs = 0, attempts = 0, retries = 0;
    };
    std::vector<Test> tests;

    // The failure Pareto, most failing boards first. A test's row: the boards whose run ended
    // the test failed (its last attempt in the run), every failed attempt (retried ones too)
    // and the reasons of those attempts. A run-level row (code 0): a run that failed or could
    // not test for a reason no failed attempt carries (label mismatch, duplicate identity,
    // unreachable, time limit, a lost link), its boards and runs.
    struct Failure {
        int code = 0;        // the test; 0 for a run-level reason
        std::string name;    // the test's name
        std::string reason;  // the run-level reason code (code 0)
        int64_t boards = 0;
        int64_t count = 0;                                     // failed attempts, or runs
        std::vector<std::pair<std::string, int64_t>> reasons;  // of a test's failed attempts
    };
    std::vector<Failure> pareto;

    static std::optional<double> ratio(int64_t part, int64_t whole) {
        if (whole == 0)
            return std::nullopt;
        return static_cast<double>(part) / static_cast<double>(whole);
    }
};

struct YieldReport {
    // The window and the filters it covers (0 or empty: no bound), as the query was asked.
    int64_t since_ms = 0, until_ms = 0;
    std::string plan, station;
    YieldBy by = YieldBy::kNone;
    YieldFigures total;
    std::vector<std::pair<std::string, YieldFigures>> groups;  // by value, in order
    int64_t first_start_ms = 0, last_start_ms = 0;             // of the runs counted; 0: none
};

// Counts runs into a report. Runs come in the order of their start; a run needs its outcome,
// reason, start, slot, station, plan and attempts (position, attempt, code, name, outcome,
// reason).
class YieldTally {
public:
    explicit YieldTally(YieldBy by = YieldBy::kNone);
    ~YieldTally();
    YieldTally(const YieldTally &) = delete;
    YieldTally &operator=(const YieldTally &) = delete;

    // `board` is the run's board key; empty: a board of its own. A run failed as label.mismatch
    // is a mis-scan; a golden board's run (purpose golden) is counted apart and nowhere else.
    void add(const RunRecord &run, const std::string &board);
    // A scan refused at the line (kEventScanRefused): a mis-scan.
    void add_refused_scan(const LineEventRecord &event);
    YieldReport report() const;

private:
    struct Counter;
    Counter &group(const std::string &value);
    YieldBy by_;
    std::unordered_map<std::string, int> board_ids_;
    int next_id_ = 0;
    std::unique_ptr<Counter> total_;
    std::map<std::string, std::unique_ptr<Counter>> groups_;
    int64_t first_ms_ = 0, last_ms_ = 0;
};

}  // namespace station
