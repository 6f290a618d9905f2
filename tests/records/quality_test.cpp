// The quality engineer's figures on both databases, against a small history counted by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "records_support.h"
#include "station/records/quality.h"
#include "station/records/records_cli.h"
#include "station/records/store.h"

namespace {

using k5rec::sample_attempt;
using k5rec::sample_run;
using station::Outcome;

// Fills a fresh database with a fixed set of runs and checks the reports computed from it, first
// through the query functions and then through the command line that prints them. SetUp writes
// history() and one run left open through a writing store, uploads them if that store has a
// server, then opens a second store for reading, whose connection the tests share. The expected
// numbers are literals worked out from history(), so changing one run there shifts figures in
// several tests. SQLite and PostgreSQL must both give the same results.
const int64_t kHour = 3600000;
const int64_t kH = 1766275200000 + 8 * kHour;  // 2025-12-21 08:00 UTC
const int64_t kMin = 60000;

// Zero padding keeps the id at 36 characters for small numbers, which fits the buffer with its
// terminator, and a different n gives a different run.
std::string uuid(int n) {
    char text[40];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
    return text;
}

// The board's time and the operator's wait go into separate fields, and neither includes the
// other. Run 1's 1792 stores 1200 and 27000, so the test after it starts 28200 ms later.
station::Attempt attempt(int position, int code, int n, Outcome outcome, int64_t start,
                         int64_t board_ms, const std::string &reason = "",
                         int64_t operator_ms = 0) {
    station::Attempt a = sample_attempt(position, code, n, outcome, start, reason);
    a.duration_ms = board_ms;
    a.operator_ms = operator_ms;
    return a;
}

// One station, two lines, two operators; tests 513, 1792 (confirmed by the operator) and 1536:
//   1  K1  L1 op1 M1  h0  pass; 1792's board time 1200 ms, the operator's wait 27 s
//   2  K2  L1 op1 M1  h0  fail: 513 failed twice; 1792 and 1536 skipped (no attempts)
//   3  K2  L1 op2 M1  h1  pass, the retest (its board counts where its first run is: op1, h0);
//                         the operator waited 99 s on 1792
//   4  K3  L2 op2 M2  h1  error: 1792 ran out of time (5 s); no board tested
//   5  -   L1 op2 -   h1  error: unreachable, no attempts (a board of its own)
//   6  K4 golden, 7  K5 label.mismatch, 8  K6 still running: counted nowhere
std::vector<station::RunRecord> history() {
    std::vector<station::RunRecord> runs;
    // Hands back a reference so that a caller can set the few fields that differ, such as the
    // reason or the purpose. The next call may grow the vector and move its elements, so the
    // reference must be used before then.
    auto run = [&](int n, const std::string &prod, int64_t start, Outcome outcome,
                   const std::string &line, const std::string &op, const std::string &model,
                   std::vector<station::Attempt> attempts) -> station::RunRecord & {
        station::RunRecord r = sample_run(uuid(n), "st1", prod, start);
        r.line_name = line;
        r.operator_id = op;
        r.board.model = model;
        r.planned_codes = {513, 1792, 1536};
        r.attempts = std::move(attempts);
        r.outcome = outcome;
        r.end_ms = start + 10000;
        runs.push_back(r);
        return runs.back();
    };
    int64_t t = kH + 10 * kMin;
    run(1, "K1", t, Outcome::kPass, "L1", "op1", "M1",
        {attempt(1, 513, 1, Outcome::kPass, t, 100),
         attempt(2, 1792, 1, Outcome::kPass, t + 100, 1200, "", 27000),
         attempt(3, 1536, 1, Outcome::kPass, t + 28300, 300)});
    t = kH + 20 * kMin;
    // Both attempts of 513 belong to one run, which is what separates a count of attempts from a
    // count of runs. The skipped tests are stored as attempts of 0 ms, so the reports have to
    // leave them out by their outcome.
    run(2, "K2", t, Outcome::kFail, "L1", "op1", "M1",
        {attempt(1, 513, 1, Outcome::kFail, t, 100, "test.failed"),
         attempt(1, 513, 2, Outcome::kFail, t + 100, 100, "test.failed"),
         attempt(2, 1792, 1, Outcome::kSkipped, t + 200, 0, "run.stopped_on_fail"),
         attempt(3, 1536, 1, Outcome::kSkipped, t + 200, 0, "run.stopped_on_fail")})
        .reason_code = "test.failed";
    t = kH + 70 * kMin;
    run(3, "K2", t, Outcome::kPass, "L1", "op2", "M1",
        {attempt(1, 513, 1, Outcome::kPass, t, 100),
         attempt(2, 1792, 1, Outcome::kPass, t + 100, 1000, "", 99000),
         attempt(3, 1536, 1, Outcome::kPass, t + 100100, 300)});
    t = kH + 80 * kMin;
    // The only run on L2 and the only one of model M2, so filters and groups can single it out.
    // Its 5000 ms on 1792 still count as board time although the attempt ended in an error.
    run(4, "K3", t, Outcome::kError, "L2", "op2", "M2",
        {attempt(1, 513, 1, Outcome::kPass, t, 100),
         attempt(2, 1792, 1, Outcome::kError, t + 100, 5000, "test.time_limit")})
        .reason_code = "test.time_limit";
    t = kH + 90 * kMin;
    station::RunRecord &gone = run(5, "", t, Outcome::kError, "L1", "op2", "", {});
    gone.reason_code = "board.unreachable";
    // With neither a production number nor a MAC, nothing ties this run to another board.
    gone.board.mac[0].clear();
    t = kH + 95 * kMin;
    // The failed 513 is here to be noticed: if golden runs were counted, 513 would show three
    // failures instead of two.
    run(6, "K4", t, Outcome::kPass, "L1", "op1", "M1",
        {attempt(1, 513, 1, Outcome::kFail, t, 100, "test.failed")})
        .purpose = station::kPurposeGolden;
    t = kH + 100 * kMin;
    run(7, "K5", t, Outcome::kFail, "L1", "op1", "M1", {attempt(1, 513, 1, Outcome::kPass, t, 100)})
        .reason_code = "label.mismatch";
    return runs;
}

class QualityTest : public ::testing::TestWithParam<std::string> {
protected:
    // A fatal assertion here ends the set-up and keeps the test body from running, so the tests
    // can use db without checking it.
    void SetUp() override {
        db_ = GetParam() == "postgres" ? k5rec::fresh_pg_database() : dir_.file("records.db");
        station::StoreOptions o;
        o.db = db_;
        o.station = "st1";
        o.spool = dir_.file("spool.db");
        std::string error;
        auto store = station::open_store(o, &error);
        ASSERT_TRUE(store) << error;
        for (const station::RunRecord &run : history())
            store->run_closed(run);
        // Still running: its header alone.
        station::RunRecord open = sample_run(uuid(8), "st1", "K6", kH + 110 * kMin);
        store->run_opened(open);
        // The run is opened and gets an attempt but is not closed, so it stays a running one. Its
        // failed 513 would raise that test's attempts from 5 to 6 if open runs were counted.
        store->attempt_done(open, attempt(1, 513, 1, Outcome::kFail, open.start_ms, 100, "x"));
        // With a server the records reach the shared database by upload, so the upload has to
        // finish before the reader looks for them.
        if (store->server()) {
            ASSERT_TRUE(store->upload_now(std::chrono::seconds(20))) << store->last_error();
        }
        // The writer is closed before the reader opens. The options are then reused for the same
        // database, under another station name and not for a line.
        store.reset();
        o.for_line = false;
        o.station = "reader";
        reader_ = station::open_store(o, &error);
        ASSERT_TRUE(reader_) << error;
        db = reader_->query_db(&error);
        ASSERT_TRUE(db) << error;
    }

    // Members are destroyed in reverse order, so reader_ closes its database before dir_ goes. db
    // is obtained from reader_ and must not be used after it.
    k5rec::TempDir dir_;
    std::string db_;
    std::unique_ptr<station::Store> reader_;
    station::Db *db = nullptr;
};

TEST_P(QualityTest, TestsCountRunAttemptsAndTheBoardsTimeApartFromTheOperators) {
    station::TestsReport r;
    std::string error;
    ASSERT_TRUE(station::quality_tests(*db, {}, &r, &error)) << error;
    EXPECT_EQ(r.runs, 5);
    // Board time per test: 513 has five attempts of 100 ms, 1792 has 1200 + 1000 + 5000, and 1536
    // has two of 300, together 8300 ms.
    EXPECT_EQ(r.board_ms, 500 + 7200 + 600);
    ASSERT_EQ(r.tests.size(), 3u);
    std::map<int, station::TestFigures> by_code;
    for (const auto &t : r.tests)
        by_code[t.code] = t;
    // 513: runs 1-4, five attempts (two of them run 2's), two failed; one run retried it.
    const station::TestFigures &a = by_code[513];
    EXPECT_EQ(a.runs, 4);
    EXPECT_EQ(a.attempts, 5);
    EXPECT_EQ(a.failed, 2);
    EXPECT_EQ(a.errors, 0);
    EXPECT_EQ(a.retested, 1);
    // The two rates have different bases: failures are divided by attempts (2 of 5), retests by
    // runs (1 of 4).
    EXPECT_DOUBLE_EQ(*a.failure_rate(), 0.4);
    EXPECT_DOUBLE_EQ(*a.retest_rate(), 0.25);
    EXPECT_EQ(a.board_ms, 500);
    // 100 ms lies in the bucket [100, 104): the percentile is its longest.
    EXPECT_EQ(*a.median_ms(), 103);
    // 1792: skipped in run 2, so three runs and attempts; the operator's 126 s kept apart.
    const station::TestFigures &c = by_code[1792];
    EXPECT_EQ(c.runs, 3);
    EXPECT_EQ(c.attempts, 3);
    EXPECT_EQ(c.failed, 0);
    EXPECT_EQ(c.errors, 1);
    EXPECT_EQ(c.board_ms, 7200);
    EXPECT_EQ(c.operator_ms, 126000);
    EXPECT_EQ(*c.median_ms(), 1215);  // 1200 ms: in [1152, 1216)
    EXPECT_EQ(*c.p95_ms(), 5119);     // 5000 ms: in [4864, 5120)
    // The share is taken of the board time of all tests, so the operator's 126 s do not enter it.
    EXPECT_DOUBLE_EQ(*r.share(c), 7200.0 / 8300.0);
    const station::TestFigures &rtc = by_code[1536];
    EXPECT_EQ(rtc.runs, 2);
    EXPECT_EQ(rtc.attempts, 2);
    // Compared without unwrapping, so a missing rate would fail as well: two runs with no retest
    // give 0, not an absent value.
    EXPECT_EQ(rtc.retest_rate(), 0.0);

    // records yield's retries per test count no skipped test either.
    station::YieldReport y;
    ASSERT_TRUE(station::query_yield(*db, {}, station::YieldBy::kNone, &y, &error)) << error;
    for (const auto &t : y.total.tests) {
        if (t.code == 1792) {
            EXPECT_EQ(std::make_pair(t.runs, t.attempts), std::make_pair(int64_t{3}, int64_t{3}));
        }
    }

    // A window and a line narrow the runs.
    station::RecordFilter l2;
    l2.line = "L2";
    ASSERT_TRUE(station::quality_tests(*db, l2, &r, &error)) << error;
    EXPECT_EQ(r.runs, 1);
    // Only run 4 is on L2: 100 ms for 513 and 5000 ms for 1792. The report object is reused, so
    // each query must replace what the last one left.
    EXPECT_EQ(r.board_ms, 5100);
    station::RecordFilter none;
    none.since_ms = kH + 3 * kHour;
    ASSERT_TRUE(station::quality_tests(*db, none, &r, &error)) << error;
    EXPECT_EQ(r.runs, 0);
    EXPECT_TRUE(r.tests.empty());
}

// Each board counts once, in the group of its first counted run, with all its runs.
TEST_P(QualityTest, YieldByModelLineOperatorAndHourAddsUpToTheWhole) {
    struct Row {
        std::string value;
        int64_t runs, passed, failed, errors, boards, first_pass, final_passed, retested;
    };
    struct Case {
        station::QualityBy by;
        std::vector<Row> rows;
    };
    // K2's retest under op2 counts for op1, which therefore has three runs and both tested boards.
    // op2 keeps the two error runs and no board, since neither ended in a pass or a fail. An empty
    // model is shown as "-".
    const Case cases[] = {
        {station::QualityBy::kOperator,
         {{"op1", 3, 2, 1, 0, 2, 1, 2, 1}, {"op2", 2, 0, 0, 2, 0, 0, 0, 0}}},
        {station::QualityBy::kLine,
         {{"L1", 4, 2, 1, 1, 2, 1, 2, 1}, {"L2", 1, 0, 0, 1, 0, 0, 0, 0}}},
        {station::QualityBy::kModel,
         {{"-", 1, 0, 0, 1, 0, 0, 0, 0},
          {"M1", 3, 2, 1, 0, 2, 1, 2, 1},
          {"M2", 1, 0, 0, 1, 0, 0, 0, 0}}},
        {station::QualityBy::kHour, {{"", 3, 2, 1, 0, 2, 1, 2, 1}, {"", 2, 0, 0, 2, 0, 0, 0, 0}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(station::quality_by_name(c.by));
        station::YieldBreakdown y;
        std::string error;
        ASSERT_TRUE(station::quality_yield(*db, {}, c.by, &y, &error)) << error;
        EXPECT_EQ(y.total.runs, 5);
        EXPECT_EQ(y.total.boards, 2);
        EXPECT_EQ(y.total.first_pass, 1);
        EXPECT_EQ(y.total.final_passed, 2);
        EXPECT_EQ(y.total.retested, 1);
        EXPECT_DOUBLE_EQ(*y.total.first_pass_yield(), 0.5);
        ASSERT_EQ(y.groups.size(), c.rows.size());
        for (size_t i = 0; i < c.rows.size(); ++i) {
            const Row &want = c.rows[i];
            const station::YieldGroup &g = y.groups[i];
            // Hour groups are identified by their start, not by a text, so the rows above leave
            // the value empty and the starts must follow each other by one hour.
            if (c.by == station::QualityBy::kHour)
                EXPECT_EQ(g.start_ms, kH + static_cast<int64_t>(i) * kHour);
            else
                EXPECT_EQ(g.value, want.value);
            EXPECT_EQ(
                std::vector<int64_t>({g.runs, g.passed, g.failed, g.errors, g.boards, g.first_pass,
                                      g.final_passed, g.retested}),
                std::vector<int64_t>({want.runs, want.passed, want.failed, want.errors, want.boards,
                                      want.first_pass, want.final_passed, want.retested}))
                << g.value;
        }
    }
}

// Each failed or error run once, under the test and reason that ended it.
TEST_P(QualityTest, FailuresByTheTestAndReasonThatEndedEachRun) {
    station::FailuresReport f;
    std::string error;
    ASSERT_TRUE(station::quality_failures(*db, {}, &f, &error)) << error;
    EXPECT_EQ(f.runs, 3);
    // Boards here include those whose run was an error: K2, K3 and the unidentified one. K2 stays
    // in although its retest passed.
    EXPECT_EQ(f.boards, 3);
    ASSERT_EQ(f.causes.size(), 3u);
    // The causes tie at one run each and are expected in rising code, where 0 stands for a run
    // that no test ended.
    EXPECT_EQ(f.causes[0].code, 0);
    EXPECT_EQ(f.causes[0].reason, "board.unreachable");
    EXPECT_EQ(f.causes[1].code, 513);
    EXPECT_EQ(f.causes[1].reason, "test.failed");
    EXPECT_EQ(f.causes[1].name, "test 513");
    EXPECT_EQ(f.causes[2].code, 1792);
    EXPECT_EQ(f.causes[2].reason, "test.time_limit");
    for (const auto &c : f.causes)
        EXPECT_EQ(std::make_pair(c.runs, c.boards), std::make_pair(int64_t{1}, int64_t{1}));
}

TEST_P(QualityTest, TheRecordsCommandsShowTheFiguresAsTablesAndJson) {
    auto records = [&](std::vector<std::string> args) {
        CLI::App app("k5_station");
        std::string dbopt = db_, name = "reader";
        app.add_option("--db", dbopt);
        app.add_option("--station", name);
        auto command = station::add_records_command(app, &dbopt, &name);
        // CLI11 takes a vector of arguments last one first, so the readable order has to be
        // reversed before parsing.
        std::reverse(args.begin(), args.end());
        app.parse(args);
        std::ostringstream out, err;
        EXPECT_EQ(station::run_records_command(*command, out, err), 0) << err.str();
        // Both streams are returned together, so any text on the error stream would also break the
        // JSON parsing below.
        return out.str() + err.str();
    };
    auto json = [&](std::vector<std::string> args) {
        args.push_back("--json");
        return nlohmann::json::parse(records(args));
    };
    // The bottleneck first: 1792 holds 7.2 s of the 8.3 s.
    const std::string tests = records({"records", "tests"});
    // The code column is right-aligned, hence the space before 513. The order of the two positions
    // shows which test is listed first.
    const size_t c = tests.find("\n1792 "), a = tests.find("\n 513 ");
    ASSERT_NE(c, std::string::npos) << tests;
    EXPECT_LT(c, a) << tests;
    const std::string row = tests.substr(c + 1, tests.find('\n', c + 1) - c - 1);
    // The cells are the rounded p95 (5119 ms), the share 7200 / 8300 and the operator's total, all
    // looked for in the row of 1792 alone.
    for (const char *cell : {"5.12 s", "86.7 %", "126.00 s"})
        EXPECT_NE(row.find(cell), std::string::npos) << cell << "\n" << tests;
    nlohmann::json j = json({"records", "tests"});
    EXPECT_EQ(j["runs"], 5);
    EXPECT_EQ(j["board_ms"], 8300);
    ASSERT_EQ(j["tests"].size(), 3u);
    // The JSON lists the tests by code, unlike the table, so 1792 comes last here.
    EXPECT_EQ(j["tests"][2]["code"], 1792);
    EXPECT_EQ(j["tests"][2]["median_ms"], 1215);
    EXPECT_EQ(j["tests"][2]["operator_ms"], 126000);
    EXPECT_EQ(json({"records", "tests", "--line-name", "L2"})["runs"], 1);

    const std::string by = records({"records", "yield", "--by", "operator"});
    EXPECT_NE(by.find("by operator (each board counted once"), std::string::npos) << by;
    j = json({"records", "yield", "--by", "operator"});
    EXPECT_EQ(j["by"], "operator");
    ASSERT_EQ(j["groups"].size(), 2u);
    EXPECT_EQ(j["groups"][0]["value"], "op1");
    EXPECT_EQ(j["groups"][0]["boards"], 2);
    EXPECT_EQ(j["groups"][0]["runs"], 3);
    EXPECT_EQ(j["boards"], 2);  // the whole window's figures as ever

    j = json({"records", "failures"});
    EXPECT_EQ(j["runs"], 3);
    EXPECT_EQ(j["causes"][0]["reason"], "board.unreachable");
    // What the report structure holds as code 0 is written as null in JSON.
    EXPECT_TRUE(j["causes"][0]["code"].is_null());
    EXPECT_EQ(j["causes"][1]["code"], 513);
    EXPECT_NE(records({"records", "failures"}).find("test.time_limit"), std::string::npos);

    // A board's runs show the operator's waits apart from the board's time.
    const std::string board = records({"records", "board", "K1"});
    EXPECT_NE(board.find("operator ms"), std::string::npos) << board;
    EXPECT_NE(board.find(" 1200        27000"), std::string::npos) << board;

    j = json({"records", "trend"});
    ASSERT_EQ(j["groups"].size(), 2u);
    EXPECT_EQ(j["groups"][0]["start"], "2025-12-21T08:00:00.000Z");
    EXPECT_EQ(j["groups"][0]["boards"], 2);
    EXPECT_EQ(j["groups"][1]["boards"], 0);
    // Ten of twenty cells filled is the 50 % first-pass yield of the 08:00 hour, where K1 passed
    // at once and K2 did not.
    EXPECT_NE(records({"records", "trend"}).find("##########.........."), std::string::npos);
}

// The lambda makes the parameter the suffix of each test's name. The same string chooses the
// database in SetUp, where anything but "postgres" means a file.
INSTANTIATE_TEST_SUITE_P(Databases, QualityTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto &p) { return p.param; });

}  // namespace
