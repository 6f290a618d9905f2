// Yield per board: small histories of runs, each with its figures worked out by hand.
#include "station/model/yield.h"
#include "station/model/yield_json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "tests/support/env.h"

namespace station {
namespace {

// Feeds hand-made run histories through YieldTally and compares the report with figures worked out
// on paper. History builds the runs, Yield::tally adds them in order and takes the report, and
// figures() and pareto() flatten it to text, so that one string comparison checks many counts at
// once. Refused scans and golden runs are added to see that they stay out of the board figures,
// and one history is broken down by day, hour, station, slot and plan. The fixture pins the time
// zone to UTC, since day and hour groups are compared as text.
constexpr int64_t kHour = 3600000;
// A midnight, so an offset reads straight off as the time of day: kDay1 + 9 * kHour is 09:00 and
// falls in the hour group "2026-12-21 09:00".
constexpr int64_t kDay1 = 1797811200000;  // 2026-12-21 00:00 UTC
constexpr int64_t kDay2 = kDay1 + 24 * kHour;

// One attempt: code, position, attempt number, outcome, reason.
struct Try {
    int code, position, attempt;
    Outcome outcome;
    // Empty by default, so that a passing attempt needs only four values.
    const char *reason = "";
};

// A chainable builder of runs in the order they are to be tallied. The board key is kept beside
// the record because YieldTally::add takes it as a separate argument; an empty key stands for a
// run with no identity.
struct History {
    std::vector<std::pair<std::string, RunRecord>> runs;  // board key, run

    History &run(const std::string &board, Outcome outcome, int64_t start,
                 std::vector<Try> tries = {}, const char *reason = "", const char *station = "st1",
                 const char *slot = "1") {
        RunRecord r;
        // Taken before the run is appended, so numbering starts at 1 and no two runs of a history
        // share an id, even when both have an empty board key.
        r.run_id = "run-" + std::to_string(runs.size() + 1);
        r.station = station;
        r.slot = slot;
        r.plan_name = "all";
        r.start_ms = start;
        r.outcome = outcome;
        r.reason_code = reason;
        for (const Try &t : tries) {
            Attempt a;
            a.code = t.code;
            a.name = "test " + std::to_string(t.code);
            a.position = t.position;
            a.attempt = t.attempt;
            a.outcome = t.outcome;
            a.reason_code = t.reason;
            r.attempts.push_back(a);
        }
        runs.emplace_back(board, r);
        return *this;
    }
};

// The figures as one line, the ratios' parts side by side: what a reader checks by hand.
std::string figures(const YieldFigures &f) {
    // The run counts come in the order passed, failed, errors, interrupted: one pass and one fail
    // give "runs 1p/1f/0e/0i". Golden runs, refused scans and label mismatches are not in the
    // line, so tests that need them check those fields themselves.
    return "boards " + std::to_string(f.boards) + " first " + std::to_string(f.first_pass) +
           " final " + std::to_string(f.final_passed) + " retested " + std::to_string(f.retested) +
           " runs " + std::to_string(f.passed) + "p/" + std::to_string(f.failed) + "f/" +
           std::to_string(f.errors) + "e/" + std::to_string(f.interrupted) + "i";
}

// The Pareto rows: "CODE boards/attempts" for a test, "REASON boards/runs" for a run.
std::vector<std::string> pareto(const YieldFigures &f) {
    // Code 0 marks a run-level row, which is labelled by its reason instead. The report's order is
    // kept, so comparing the lists checks the sorting too. "1024 0/1" reads as one failed attempt
    // at test 1024 that left no board failing.
    std::vector<std::string> rows;
    for (const auto &r : f.pareto)
        rows.push_back((r.code ? std::to_string(r.code) : r.reason) + " " +
                       std::to_string(r.boards) + "/" + std::to_string(r.count));
    return rows;
}

class Yield : public ::testing::Test {
protected:
    // Hours and days in UTC, wherever the test runs.
    void SetUp() override {
        // The value is copied into saved_ before TZ is set, because the pointer from getenv may
        // not survive a change to the environment.
        const char *tz = std::getenv("TZ");
        saved_ = tz ? tz : "";
        // Tells a TZ that was unset from one that was empty, which saved_ alone cannot do.
        had_ = tz != nullptr;
        k5test::set_env("TZ", "UTC");
        // The C runtime keeps the zone it has read, so a new TZ may go unseen by local-time
        // conversions until this call.
        k5test::reread_time_zone();
    }
    void TearDown() override {
        // A TZ that was absent before is removed again rather than left empty, so that later tests
        // find the environment as it was.
        if (had_)
            k5test::set_env("TZ", saved_);
        else
            k5test::unset_env("TZ");
        k5test::reread_time_zone();
    }
    // Without `by` the report has totals and no groups. A History holds runs only, so a test with
    // refused scans drives a YieldTally itself.
    static YieldReport tally(const History &h, YieldBy by = YieldBy::kNone) {
        YieldTally t(by);
        for (const auto &[board, run] : h.runs)
            t.add(run, board);
        return t.report();
    }
    std::string saved_;
    bool had_ = false;
};

const Outcome P = Outcome::kPass, F = Outcome::kFail, E = Outcome::kError;

TEST_F(Yield, SmallHistories) {
    struct Case {
        const char *name;
        History history;
        const char *figures;
        std::vector<std::string> pareto;
    };
    const int64_t t = kDay1 + 9 * kHour;
    // In the Pareto a board counts against a test only if the test still failed at the end of a
    // run; a failure mended by a retry adds to the attempts alone. In the case of failing boards
    // beside failed attempts, test 513 fails twice and then once more for A, once for B and once
    // for C, which is 5 attempts; C's retry passed, so only A and B are failing boards, giving
    // "513 2/5". A run that ended in error adds a row under its own reason but leaves the board
    // untested.
    const Case cases[] = {
        {"a first pass",
         History().run("A", P, t, {{513, 1, 1, P}, {1024, 2, 1, P}}),
         "boards 1 first 1 final 1 retested 0 runs 1p/0f/0e/0i",
         {}},
        {"a retry within the run: passed, but not at first",
         History().run("A", P, t,
                       {{513, 1, 1, P}, {1024, 2, 1, F, "test.failed"}, {1024, 2, 2, P}}),
         "boards 1 first 0 final 1 retested 0 runs 1p/0f/0e/0i",
         {"1024 0/1"}},
        {"a retest after a fail",
         History()
             .run("A", F, t, {{1024, 1, 1, F, "test.failed"}}, "test.failed")
             .run("A", P, t + kHour, {{1024, 1, 1, P}}),
         "boards 1 first 0 final 1 retested 1 runs 1p/1f/0e/0i",
         {"1024 1/1"}},
        {"passed, then failed on a retest",
         History()
             .run("A", P, t, {{1024, 1, 1, P}})
             .run("A", F, t + kHour, {{1024, 1, 1, F, "test.failed"}}, "test.failed"),
         "boards 1 first 1 final 0 retested 1 runs 1p/1f/0e/0i",
         {"1024 1/1"}},
        {"an error run is no test: the pass after it is the first",
         History()
             .run("A", E, t, {}, "board.unreachable")
             .run("A", P, t + kHour, {{1024, 1, 1, P}}),
         "boards 1 first 1 final 1 retested 0 runs 1p/0f/1e/0i",
         {"board.unreachable 1/1"}},
        {"a board never tested counts in no denominator",
         History()
             .run("B", E, t, {}, "board.unreachable")
             .run("B", Outcome::kInterrupted, t + kHour, {{513, 1, 1, P}}, "run.interrupted"),
         "boards 0 first 0 final 0 retested 0 runs 0p/0f/1e/1i",
         {"board.unreachable 1/1"}},
        {"run-level reasons are rows of their own",
         History()
             .run("B", F, t, {}, "identity.duplicate")
             .run("C", F, t, {}, "identity.duplicate")
             .run("D", E, t, {{513, 1, 1, P}, {1024, 2, 1, E, "test.time_limit"}},
                  "test.time_limit")
             .run("E", E, t, {{513, 1, 1, P}, {1024, 2, 1, F, "test.failed"}}, "link.silent"),
         "boards 2 first 0 final 0 retested 0 runs 0p/2f/2e/0i",
         {"identity.duplicate 2/2", "1024 1/1", "link.silent 1/1", "test.time_limit 1/1"}},
        {"failing boards beside failed attempts, most boards first",
         History()
             .run("A", F, t,
                  {{513, 1, 1, F, "test.failed"},
                   {513, 1, 2, F, "test.failed"},
                   {1024, 2, 1, F, "test.failed"}},
                  "test.failed")
             .run("B", F, t, {{513, 1, 1, F, "key.all_high"}, {1024, 2, 1, P}}, "key.all_high")
             .run("A", F, t + kHour, {{513, 1, 1, F, "test.failed"}}, "test.failed")
             .run("C", P, t, {{513, 1, 1, F, "test.failed"}, {513, 1, 2, P}, {1024, 2, 1, P}}),
         "boards 3 first 0 final 1 retested 1 runs 1p/3f/0e/0i",
         {"513 2/5", "1024 1/1"}},
        {"runs without any identity are boards of their own",
         History()
             .run("", P, t, {{513, 1, 1, P}})
             .run("", F, t, {{513, 1, 1, F, "test.failed"}}, "test.failed"),
         "boards 2 first 1 final 1 retested 0 runs 1p/1f/0e/0i",
         {"513 1/1"}},
    };
    for (const Case &c : cases) {
        // Names the row in a failure message, since every case runs through the same assertions.
        SCOPED_TRACE(c.name);
        const YieldReport r = tally(c.history);
        EXPECT_EQ(figures(r.total), c.figures);
        EXPECT_EQ(pareto(r.total), c.pareto);
        EXPECT_TRUE(r.groups.empty());
    }
}

TEST_F(Yield, RatiosAreTheirPartsOverTheBoardsTested) {
    // A: fail, then pass; B: pass; C: pass after a retry; D: unreachable only.
    History h;
    // A's two runs are deliberately not adjacent: its retest has to be matched by board key, not
    // by being the next run.
    h.run("A", F, kDay1, {{513, 1, 1, F}}, "test.failed")
        .run("B", P, kDay1 + 1, {{513, 1, 1, P}})
        .run("C", P, kDay1 + 2, {{513, 1, 1, F}, {513, 1, 2, P}})
        .run("D", E, kDay1 + 3, {}, "board.unreachable")
        .run("A", P, kDay1 + 4, {{513, 1, 1, P}});
    // The denominator is 3 for the board ratios, because D's only run was an error and never
    // tested it.
    const YieldFigures f = tally(h).total;
    EXPECT_DOUBLE_EQ(*f.first_pass_yield(), 1.0 / 3);  // B
    EXPECT_DOUBLE_EQ(*f.final_yield(), 1.0);           // A, B, C
    EXPECT_DOUBLE_EQ(*f.retest_rate(), 1.0 / 3);       // A
    EXPECT_DOUBLE_EQ(*f.run_pass_rate(), 3.0 / 4);     // 3 pass of 4 pass-or-fail runs
    ASSERT_EQ(f.tests.size(), 1u);
    // Test 513 ran in both of A's runs, in B's and in C's. C tried it twice, hence 5 attempts in 4
    // runs and 1 retry.
    EXPECT_EQ(f.tests[0].runs, 4);
    EXPECT_EQ(f.tests[0].attempts, 5);
    EXPECT_EQ(f.tests[0].retries, 1);
    // With no boards and no runs each ratio is empty rather than zero, so a yield of 0 can be told
    // from no data.
    const YieldFigures none = tally(History()).total;
    EXPECT_FALSE(none.first_pass_yield() || none.final_yield() || none.retest_rate() ||
                 none.run_pass_rate());
}

// The panel's summary and `records yield --json` give the same figures under the same names,
// null where there is nothing to divide by.
TEST_F(Yield, ThePanelsSummaryAndTheReportsJsonShareTheirFigures) {
    History h;
    h.run("A", F, kDay1, {{513, 1, 1, F}}, "test.failed")
        .run("B", P, kDay1 + 1, {{513, 1, 1, P}})
        .run("D", E, kDay1 + 3, {}, "board.unreachable");
    // The empty history goes through the same checks, so a key must be present in both documents
    // even when its value is null.
    for (const YieldReport &y : {tally(h), tally(History())}) {
        const nlohmann::json report = yield_report_json(y);
        const nlohmann::json summary = yield_summary_json(y);
        size_t shared = 0;
        for (const auto &[key, value] : summary.items()) {
            // These two keys are skipped because the comparison covers only the figures that both
            // documents hold.
            if (key == "since" || key == "top_failures")
                continue;
            EXPECT_EQ(report.at(key), value) << key;
            ++shared;
        }
        // Keeps the loop from passing because the summary lost some keys. Adding or removing a
        // shared figure means changing this number.
        EXPECT_EQ(shared, 18u);  // golden_runs too
    }
    const nlohmann::json summary = yield_summary_json(tally(h));
    // A failed and B passed at first; D had only an error run and is left out, so the yield is 1
    // of 2.
    EXPECT_EQ(summary["first_pass_yield"], 0.5);
    const nlohmann::json &top = summary["top_failures"];
    // Searched for by reason, so the test does not depend on where the row stands; the default
    // covers rows that have no reason key.
    auto unreachable = std::find_if(top.begin(), top.end(), [](const nlohmann::json &f) {
        return f.value("reason", "") == "board.unreachable";
    });
    // Must stop the test here, as the lines below dereference the iterator.
    ASSERT_NE(unreachable, top.end()) << top;
    EXPECT_EQ((*unreachable)["name"], "无法连接板卡");
    EXPECT_EQ((*unreachable)["name_en"], "the board could not be reached");
    EXPECT_TRUE(yield_summary_json(tally(History()))["final_yield"].is_null());
}

// A mis-scan is the operator's: a scan refused at the line, or a run stored as failed for a
// label that was not its board's (label.mismatch). Counted apart, per group too, and in no
// other figure: the board's first run is the first one that tested it.
TEST_F(Yield, MisScansAreCountedApartAndInNoOtherFigure) {
    // A's mislabelled run comes before its real one on purpose. If it counted, A would lose its
    // first pass and show as retested.
    History h;
    h.run("A", F, kDay1 + 9 * kHour, {}, "label.mismatch", "st1", "1")
        .run("A", P, kDay1 + 10 * kHour, {{513, 1, 1, P}}, "", "st1", "1")
        .run("B", F, kDay1 + 11 * kHour, {{513, 1, 1, F, "test.failed"}}, "test.failed", "st1",
             "2");
    // A refused scan is a line event, not a run: it has a station, a slot and a time but no
    // outcome.
    auto refused = [](const char *slot, int64_t at) {
        LineEventRecord e;
        e.kind = kEventScanRefused;
        e.station = "st1";
        e.slot = slot;
        e.time_ms = at;
        return e;
    };
    // The totals must be the same whatever the grouping, so they are checked in each round; the
    // groups have expectations for slot and plan only.
    for (YieldBy by : {YieldBy::kNone, YieldBy::kSlot, YieldBy::kPlan}) {
        SCOPED_TRACE(yield_by_name(by));
        YieldTally t(by);
        for (const auto &[board, run] : h.runs)
            t.add(run, board);
        t.add_refused_scan(refused("2", kDay1 + 12 * kHour));
        // An empty slot, to show that the scan is still counted and goes to the group "-".
        t.add_refused_scan(refused("", kDay1 + 12 * kHour));
        const YieldReport r = t.report();
        EXPECT_EQ(figures(r.total), "boards 2 first 1 final 1 retested 0 runs 1p/1f/0e/0i");
        // Three runs were added, but the mismatch is not among the runs counted.
        EXPECT_EQ(r.total.runs, 2);
        EXPECT_EQ(pareto(r.total), std::vector<std::string>{"513 1/1"});
        EXPECT_EQ(r.total.refused_scans, 2);
        EXPECT_EQ(r.total.label_mismatch_runs, 1);
        // Two refused scans and one mismatched run.
        EXPECT_EQ(r.total.mis_scans(), 3);
        // The mismatched run at 09:00 does not move the start of the period; A's pass at 10:00
        // does.
        EXPECT_EQ(r.first_start_ms, kDay1 + 10 * kHour);  // of the runs counted
        std::vector<std::string> groups;
        // Each line reads "group refused+mismatched figures": "1 0+1 boards 1 ..." is slot 1 with
        // no refused scan and one mismatched run.
        for (const auto &[value, g] : r.groups)
            groups.push_back(value + " " + std::to_string(g.refused_scans) + "+" +
                             std::to_string(g.label_mismatch_runs) + " " + figures(g));
        // The scan refused at slot 2 joins B's group, while the one without a slot makes a group
        // with no boards at all.
        if (by == YieldBy::kSlot) {
            EXPECT_EQ(groups, (std::vector<std::string>{
                                  "- 1+0 boards 0 first 0 final 0 retested 0 runs 0p/0f/0e/0i",
                                  "1 0+1 boards 1 first 1 final 1 retested 0 runs 1p/0f/0e/0i",
                                  "2 1+0 boards 1 first 0 final 0 retested 0 runs 0p/1f/0e/0i"}));
        }
        // The refused scans name no plan, so both fall under "-"; the mismatched run keeps its
        // plan and is counted under "all".
        if (by == YieldBy::kPlan) {
            EXPECT_EQ(groups, (std::vector<std::string>{
                                  "- 2+0 boards 0 first 0 final 0 retested 0 runs 0p/0f/0e/0i",
                                  "all 0+1 boards 2 first 1 final 1 retested 0 runs 1p/1f/0e/0i"}));
        }
        const nlohmann::json j = yield_report_json(r);
        EXPECT_EQ(j["mis_scans"], 3);
        EXPECT_EQ(j["refused_scans"], 2);
        EXPECT_EQ(j["label_mismatch_runs"], 1);
        EXPECT_EQ(j["runs"], 2);
    }
}

// A golden board's run checks a fixture: counted apart, in no figure of the boards.
TEST_F(Yield, GoldenRunsAreLeftOutOfEveryFigure) {
    History h;
    h.run("GOLD", F, kDay1 + 9 * kHour, {{1024, 1, 1, F, "test.failed"}}, "test.failed", "st1", "3")
        .run("GOLD", P, kDay1 + 10 * kHour, {{1024, 1, 1, P}}, "", "st1", "3")
        .run("A", P, kDay1 + 11 * kHour, {{1024, 1, 1, P}}, "", "st1", "3");
    // Set after building, since History::run takes no purpose. Indexes 0 and 1 are the two GOLD
    // runs; A's run keeps its default.
    h.runs[0].second.purpose = kPurposeGolden;
    h.runs[1].second.purpose = kPurposeGolden;
    YieldTally t(YieldBy::kSlot);
    for (const auto &[board, run] : h.runs)
        t.add(run, board);
    const YieldReport r = t.report();
    // Had the golden runs counted, this would read 2 boards, 1 retested and 2p/1f.
    EXPECT_EQ(figures(r.total), "boards 1 first 1 final 1 retested 0 runs 1p/0f/0e/0i");
    EXPECT_TRUE(pareto(r.total).empty());
    EXPECT_EQ(r.total.golden_runs, 2);
    // All three runs used slot 3, so the golden count has to appear in the same group as A's pass.
    ASSERT_EQ(r.groups.size(), 1u);
    EXPECT_EQ(r.groups[0].second.golden_runs, 2);
    EXPECT_EQ(yield_report_json(r)["golden_runs"], 2);
}

TEST_F(Yield, EveryFigureBrokenDownIsThatOfItsGroupAlone) {
    // Day 1: A fails at station st1 slot 1. Day 2: A passes at st2 (the repair bench), B passes
    // at st1 slot 2 after a retry, C fails at st1 slot 1 at 23:00.
    History h;
    // A moves between days and stations but stays on a slot named "1", so it counts as retested in
    // some breakdowns and not in others.
    h.run("A", F, kDay1 + 9 * kHour, {{1536, 1, 1, F, "test.failed"}}, "test.failed", "st1", "1")
        .run("A", P, kDay2 + 9 * kHour, {{1536, 1, 1, P}}, "", "st2", "1")
        .run("B", P, kDay2 + 9 * kHour + 60000, {{1536, 1, 1, F, "test.failed"}, {1536, 1, 2, P}},
             "", "st1", "2")
        .run("C", F, kDay2 + 23 * kHour, {{1536, 1, 1, F, "test.failed"}}, "test.failed", "st1",
             "1");
    struct Group {
        const char *value, *figures;
        std::vector<std::string> pareto;
    };
    // Groups need not add up to the total. By day, A is a board of both days, so the groups hold 1
    // + 3 boards against 3 in all, and neither sees a retest. By slot, "1" at st1 and "1" at st2
    // are one group, so A's fail and pass meet there and it counts as retested. Hours without runs
    // get no group.
    const struct Case {
        YieldBy by;
        std::vector<Group> groups;
    } cases[] = {
        {YieldBy::kDay,
         {{"2026-12-21", "boards 1 first 0 final 0 retested 0 runs 0p/1f/0e/0i", {"1536 1/1"}},
          // A's first run of day 2 passed: a first pass of that day.
          {"2026-12-22", "boards 3 first 1 final 2 retested 0 runs 2p/1f/0e/0i", {"1536 1/2"}}}},
        {YieldBy::kStation,
         {{"st1", "boards 3 first 0 final 1 retested 0 runs 1p/2f/0e/0i", {"1536 2/3"}},
          {"st2", "boards 1 first 1 final 1 retested 0 runs 1p/0f/0e/0i", {}}}},
        {YieldBy::kSlot,
         {{"1", "boards 2 first 0 final 1 retested 1 runs 1p/2f/0e/0i", {"1536 2/2"}},
          {"2", "boards 1 first 0 final 1 retested 0 runs 1p/0f/0e/0i", {"1536 0/1"}}}},
        {YieldBy::kHour,
         {{"2026-12-21 09:00",
           "boards 1 first 0 final 0 retested 0 runs 0p/1f/0e/0i",
           {"1536 1/1"}},
          {"2026-12-22 09:00",
           "boards 2 first 1 final 2 retested 0 runs 2p/0f/0e/0i",
           {"1536 0/1"}},
          {"2026-12-22 23:00",
           "boards 1 first 0 final 0 retested 0 runs 0p/1f/0e/0i",
           {"1536 1/1"}}}},
        {YieldBy::kPlan,
         {{"all", "boards 3 first 0 final 2 retested 1 runs 2p/2f/0e/0i", {"1536 2/3"}}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(yield_by_name(c.by));
        const YieldReport r = tally(h, c.by);
        // The grouping must not change the total, so every round expects the same line.
        EXPECT_EQ(figures(r.total), "boards 3 first 0 final 2 retested 1 runs 2p/2f/0e/0i");
        // Stops before the loop, which indexes r.groups by the expected size.
        ASSERT_EQ(r.groups.size(), c.groups.size());
        for (size_t i = 0; i < c.groups.size(); ++i) {
            EXPECT_EQ(r.groups[i].first, c.groups[i].value);
            EXPECT_EQ(figures(r.groups[i].second), c.groups[i].figures) << c.groups[i].value;
            EXPECT_EQ(pareto(r.groups[i].second), c.groups[i].pareto) << c.groups[i].value;
        }
        // The period covers the whole report: A's first run to C's at 23:00, whichever way it is
        // grouped.
        EXPECT_EQ(r.first_start_ms, kDay1 + 9 * kHour);
        EXPECT_EQ(r.last_start_ms, kDay2 + 23 * kHour);
    }
    YieldBy by = YieldBy::kNone;
    EXPECT_TRUE(yield_by_from_name("hour", &by));
    EXPECT_EQ(by, YieldBy::kHour);
    // An unknown name and an empty one are both refused, not taken as no grouping.
    EXPECT_FALSE(yield_by_from_name("week", &by));
    EXPECT_FALSE(yield_by_from_name("", &by));
}

}  // namespace
}  // namespace station
