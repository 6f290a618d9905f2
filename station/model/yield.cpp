/*
 * Adds up yield figures over many runs, in total and, if asked, per slot, station, plan, hour or
 * day. YieldTally::add() sorts out golden and mislabelled runs, gives each board a number and
 * passes the run to the total's Counter and to that of its group. Counters gather raw counts and
 * sets of boards, and report() has each of them derive its figures. A board's first and last
 * result follow the order of the add() calls, not the start times, so runs should be added in the
 * order they were made.
 */
#include "station/model/yield.h"

#include <algorithm>
#include <ctime>
#include <set>

#include "station/model/reasons.h"
#include "station/model/record_view.h"
#include "station/os/time.h"

namespace station {

namespace {

// Indexed by the value of YieldBy, so the entries must stay in the order of the enumerators.
const char *const kByNames[] = {"", "slot", "station", "plan", "hour", "day"};

// Runs without a value still get a group of their own, under a visible name.
std::string or_dash(const std::string &text) {
    return text.empty() ? "-" : text;
}

}  // namespace

const char *yield_by_name(YieldBy by) {
    return kByNames[static_cast<int>(by)];
}

bool yield_by_from_name(const std::string &name, YieldBy *by) {
    // Starts at 1 so that an empty name is not taken for kNone. On failure *by is left as it was.
    for (int i = 1; i < static_cast<int>(sizeof kByNames / sizeof kByNames[0]); ++i) {
        if (name == kByNames[i]) {
            *by = static_cast<YieldBy>(i);
            return true;
        }
    }
    return false;
}

std::string yield_group(const RunRecord &run, YieldBy by) {
    switch (by) {
        case YieldBy::kNone:
            return "";
        case YieldBy::kSlot:
            return or_dash(run.slot);
        case YieldBy::kStation:
            return or_dash(run.station);
        case YieldBy::kPlan:
            return or_dash(run.plan_name);
        case YieldBy::kHour:
            // Hours and days are in local time, so the same run may fall into another group on a
            // machine in another time zone.
            return os::local_hour(run.start_ms);
        case YieldBy::kDay:
            return os::local_date(run.start_ms);
    }
    return "";
}

std::string yield_group(const LineEventRecord &event, YieldBy by) {
    switch (by) {
        case YieldBy::kNone:
            return "";
        case YieldBy::kSlot:
            return or_dash(event.slot);
        case YieldBy::kStation:
            return or_dash(event.station);
        case YieldBy::kPlan:
            // Events are not grouped by plan, so they share the dash with runs that have no plan
            // name.
            return "-";
        case YieldBy::kHour:
            return os::local_hour(event.time_ms);
        case YieldBy::kDay:
            return os::local_date(event.time_ms);
    }
    return "";
}

// The figures of one group while its runs come in.
struct YieldTally::Counter {
    YieldFigures figures;  // the run counts; the rest is made by result()
    struct Board {
        int tested = 0;  // pass-or-fail runs
        bool first_pass = false, last_pass = false;
    };
    std::unordered_map<int, Board> boards;
    struct Test {
        std::string name;
        int64_t runs = 0, attempts = 0, retries = 0, failed = 0;
        std::set<int> failing;  // boards
        std::map<std::string, int64_t> reasons;
    };
    std::map<int, Test> tests;
    struct RunReason {
        std::set<int> boards;
        int64_t runs = 0;
    };
    std::map<std::string, RunReason> run_reasons;

    void add(const RunRecord &run, int board) {
        YieldFigures &f = figures;
        // Comes before any counting: such a run adds to its own figure alone, and the board number
        // passed with it is not used.
        if (run.reason_code == reason::kLabelMismatch) {
            ++f.label_mismatch_runs;  // the operator's, not the board's
            return;
        }
        ++f.runs;
        switch (run.outcome) {
            case Outcome::kPass:
                ++f.passed;
                break;
            case Outcome::kFail:
                ++f.failed;
                break;
            case Outcome::kError:
                ++f.errors;
                break;
            case Outcome::kInterrupted:
                ++f.interrupted;
                break;
            case Outcome::kRunning:
                ++f.running;
                break;
            case Outcome::kSkipped:
                break;
        }
        bool retried = false;
        // Codes already seen in this run. A test attempted three times adds 3 to its attempts, 2
        // to its retries if they are numbered 1 to 3, but only 1 to its runs.
        std::set<int> codes;
        std::set<std::string> failed_reasons;
        for (const Attempt &a : run.attempts) {
            // A test stopped before it ran is no attempt, and no run of it.
            if (a.outcome == Outcome::kSkipped)
                continue;
            Test &t = tests[a.code];
            if (t.name.empty())
                t.name = a.name;
            ++t.attempts;
            if (a.attempt > 1) {
                ++t.retries;
                retried = true;
            }
            if (codes.insert(a.code).second)
                ++t.runs;
            if (a.outcome == Outcome::kFail) {
                // Counts failed attempts, even those a later retry made good; `failing` below
                // looks at the last attempt only. A test that failed once and then passed thus has
                // count 1 and no failing board from this run.
                ++t.failed;
                ++t.reasons[a.reason_code];
                failed_reasons.insert(a.reason_code);
            }
        }
        // A test failed in the run when its last attempt did.
        for (const TestRow &row : test_rows(run)) {
            if (row.outcome == Outcome::kFail)
                tests[row.code].failing.insert(board);
        }
        // Runs that ended in an error or were interrupted say nothing about the board, so they
        // touch neither its first nor its last result.
        const bool tested = run.outcome == Outcome::kPass || run.outcome == Outcome::kFail;
        if (tested) {
            Board &b = boards[board];
            // Only the first tested run can set first_pass, and a retry within it is enough to
            // lose it. A board that fails and then passes in a second run ends with first_pass
            // false, last_pass true and tested 2, so it counts as retested.
            if (b.tested++ == 0)
                b.first_pass = run.outcome == Outcome::kPass && !retried;
            b.last_pass = run.outcome == Outcome::kPass;
        }
        // A run's reason is counted here only if no failed attempt gave the same one, as it would
        // otherwise appear twice in the pareto. Reasons of attempts that ended in an error are not
        // in failed_reasons, so they can still come in through the run.
        if ((run.outcome == Outcome::kFail || run.outcome == Outcome::kError) &&
            !run.reason_code.empty() && !failed_reasons.count(run.reason_code)) {
            RunReason &r = run_reasons[run.reason_code];
            r.boards.insert(board);
            ++r.runs;
        }
    }

    // Works on a copy of the figures, so it can be called repeatedly and between two calls of
    // add().
    YieldFigures result() const {
        YieldFigures f = figures;
        for (const auto &entry : boards) {
            const Board &b = entry.second;
            ++f.boards;
            f.first_pass += b.first_pass;
            f.final_passed += b.last_pass;
            f.retested += b.tested > 1;
        }
        for (const auto &[code, t] : tests) {
            f.tests.push_back({code, t.name, t.runs, t.attempts, t.retries});
            if (t.failed == 0 && t.failing.empty())
                continue;
            YieldFigures::Failure row;
            row.code = code;
            row.name = t.name;
            row.boards = static_cast<int64_t>(t.failing.size());
            row.count = t.failed;
            row.reasons.assign(t.reasons.begin(), t.reasons.end());
            // Most frequent first; the sort is stable and the map was in order of reason, so equal
            // counts stay in that order.
            std::stable_sort(row.reasons.begin(), row.reasons.end(),
                             [](const auto &a, const auto &b) { return a.second > b.second; });
            f.pareto.push_back(std::move(row));
        }
        for (const auto &[reason, r] : run_reasons) {
            YieldFigures::Failure row;
            row.reason = reason;
            row.boards = static_cast<int64_t>(r.boards.size());
            row.count = r.runs;
            f.pareto.push_back(std::move(row));
        }
        // Tests before run-level rows of the same weight, each in code order.
        std::stable_sort(f.pareto.begin(), f.pareto.end(), [](const auto &a, const auto &b) {
            // Boards weigh more than failures: a test failing on 2 boards with 2 failures goes
            // before one with 5 failures on a single board.
            return a.boards != b.boards ? a.boards > b.boards : a.count > b.count;
        });
        return f;
    }
};

YieldTally::YieldTally(YieldBy by) : by_(by), total_(std::make_unique<Counter>()) {}

// Defined here because destroying a unique_ptr needs the complete Counter, which is known only in
// this file.
YieldTally::~YieldTally() = default;

YieldTally::Counter &YieldTally::group(const std::string &value) {
    // The lookup inserts a null pointer for a new value, which is filled at once; report() calls
    // through every pointer unchecked.
    std::unique_ptr<Counter> &group = groups_[value];
    if (!group)
        group = std::make_unique<Counter>();
    return *group;
}

void YieldTally::add_refused_scan(const LineEventRecord &event) {
    ++total_->figures.refused_scans;
    // A group may come into being through a refused scan alone and then has no runs.
    if (by_ != YieldBy::kNone)
        ++group(yield_group(event, by_)).figures.refused_scans;
}

void YieldTally::add(const RunRecord &run, const std::string &board) {
    // Golden runs are only counted: they stay out of the yield, the boards and the time span of
    // the report.
    if (run.purpose == kPurposeGolden) {
        ++total_->figures.golden_runs;
        if (by_ != YieldBy::kNone)
            ++group(yield_group(run, by_)).figures.golden_runs;
        return;
    }
    if (run.reason_code == reason::kLabelMismatch) {
        // The -1 stands for no board; Counter::add() returns before it would store it. These runs
        // use up no number and do not widen the time span.
        total_->add(run, -1);
        if (by_ != YieldBy::kNone)
            group(yield_group(run, by_)).add(run, -1);
        return;
    }
    int id = next_id_;
    // emplace keeps the number of a known key and otherwise stores next_id_. With next_id_ at 4,
    // new board A gets 4 and next_id_ becomes 5; A again gets 4 and next_id_ stays. A run without
    // a key takes the fresh number, so it counts as a board of its own.
    if (!board.empty())
        id = board_ids_.emplace(board, next_id_).first->second;
    if (id == next_id_)
        ++next_id_;
    // A first time of 0 means that no run has been added yet; the minimum and maximum hold in
    // whatever order runs arrive.
    if (first_ms_ == 0 || run.start_ms < first_ms_)
        first_ms_ = run.start_ms;
    last_ms_ = std::max(last_ms_, run.start_ms);
    // The total and the groups share board numbers but keep separate sets, so a board tested in
    // two slots is one board in the total and one in each slot. The groups' boards may therefore
    // add up to more than the total.
    total_->add(run, id);
    if (by_ != YieldBy::kNone)
        group(yield_group(run, by_)).add(run, id);
}

YieldReport YieldTally::report() const {
    YieldReport r;
    r.by = by_;
    r.total = total_->result();
    for (const auto &[value, counter] : groups_)
        r.groups.emplace_back(value, counter->result());
    r.first_start_ms = first_ms_;
    r.last_start_ms = last_ms_;
    return r;
}

}  // namespace station
