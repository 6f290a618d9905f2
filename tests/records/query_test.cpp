// The queries of a line on both databases: yield, one board's history, the CSV export.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "records_support.h"
#include "station/records/records_cli.h"
#include "station/records/records_query.h"
#include "station/records/store.h"

namespace {

using k5rec::sample_attempt;
using k5rec::sample_run;
using station::Outcome;

// Writes a handful of runs from two stations into a fresh database and checks what the queries,
// the filters and the printed commands make of them. The fixture stores each run under its own
// station, then opens a separate reader whose connection the tests query; two tests add a third
// station of their own with scan events or guard events. The expected figures follow from
// line_runs() and those additions. The database tests run on both SQLite and PostgreSQL, while the
// help, CSV and date tests need no database, and one test of today's yield creates its own file.
constexpr int64_t kDay = 86400000;
const int64_t kStart = 1766275200000;  // 2025-12-21 00:00 UTC

// Fixed ids let a test name the run it expects: uuid(1) is SN-A's failed run, both in its history
// and in the JUnit suite name.
std::string uuid(int n) {
    char text[40];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
    return text;
}

// Six runs of five boards:
//   SN-A  day 1 fail (2304 failed), day 2 pass
//   SN-B  pass after a retry of 2304 (first attempt: report.bad_value)
//   SN-C  pass at once, plan "other", station st2
//   D     known only by its MAC: unreachable (error, no attempts)
//   SN-E  interrupted after 2304 failed
std::vector<station::RunRecord> line_runs() {
    std::vector<station::RunRecord> runs;
    // Returns a pointer into the vector for the fields that differ from run to run. It holds only
    // until the next call, which may move the elements, so c and d are finished before another run
    // is added.
    auto run = [&](int n, const std::string &prod, int64_t start, Outcome outcome,
                   std::vector<station::Attempt> attempts) {
        station::RunRecord r = sample_run(uuid(n), "st1", prod, start);
        r.attempts = std::move(attempts);
        r.outcome = outcome;
        r.end_ms = start + 5000;
        runs.push_back(r);
        return &runs.back();
    };
    const int64_t t = kStart + 10 * 3600000;
    run(1, "SN-A", t, Outcome::kFail,
        {sample_attempt(1, 2048, 1, Outcome::kPass, t + 1),
         sample_attempt(2, 2304, 1, Outcome::kFail, t + 2, "test.failed")});
    run(2, "SN-A", t + kDay, Outcome::kPass,
        {sample_attempt(1, 2048, 1, Outcome::kPass, t + kDay + 1),
         sample_attempt(2, 2304, 1, Outcome::kPass, t + kDay + 2)});
    // Both attempts of 2304 keep position 2 and differ in the attempt number. The run passes, yet
    // its failed first attempt still counts among the failures and denies the board a first pass.
    run(3, "SN-B", t + kDay + 60000, Outcome::kPass,
        {sample_attempt(1, 2048, 1, Outcome::kPass, t + kDay + 60001),
         sample_attempt(2, 2304, 1, Outcome::kFail, t + kDay + 60002, "report.bad_value"),
         sample_attempt(2, 2304, 2, Outcome::kPass, t + kDay + 60003)});
    station::RunRecord *c = run(4, "SN-C", t + kDay + 120000, Outcome::kPass,
                                {sample_attempt(1, 2048, 1, Outcome::kPass, t + kDay + 120001)});
    // Plan and station change together, so the filter by plan "other" and the filter by station
    // "st2" both lead to this one run.
    c->plan_name = "other";
    c->station = "st2";
    station::RunRecord *d = run(5, "", t + kDay + 180000, Outcome::kError, {});
    // The empty production number leaves the MAC as the board's only key. The history test looks
    // it up with a capital D.
    d->board.mac[0] = "02:00:00:00:00:0d";
    d->reason_code = "board.unreachable";
    run(6, "SN-E", t + kDay + 240000, Outcome::kInterrupted,
        {sample_attempt(2, 2304, 1, Outcome::kFail, t + kDay + 240002, "test.failed")});
    runs.back().board.mac[0] = "02:00:00:00:00:0e";
    return runs;
}

class QueryTest : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        db_ = GetParam() == "postgres" ? k5rec::fresh_pg_database() : dir_.file("records.db");
        // Each station writes through a store of its own, which closes at the end of its turn,
        // before the next one opens the same spool path.
        for (const char *name : {"st1", "st2"}) {
            station::StoreOptions o;
            o.db = db_;
            o.station = name;
            o.spool = dir_.file("spool.db");
            std::string error;
            auto store = station::open_store(o, &error);
            ASSERT_TRUE(store) << error;
            for (const station::RunRecord &run : line_runs()) {
                if (run.station == name)
                    store->run_closed(run);
            }
            // Records go to a server by upload, so without waiting here the reader could query
            // before they have arrived.
            if (store->server()) {
                ASSERT_TRUE(store->upload_now(std::chrono::seconds(20))) << store->last_error();
            }
        }
        station::StoreOptions o;
        o.db = db_;
        o.station = "reader";
        o.spool = dir_.file("spool.db");
        // The reader is opened under a name that owns no runs and not for a line. A query without
        // a station filter therefore has to return the runs of the other stations.
        o.for_line = false;
        std::string error;
        reader_ = station::open_store(o, &error);
        ASSERT_TRUE(reader_) << error;
        db = reader_->query_db(&error);
        ASSERT_TRUE(db) << error;
    }

    // The order matters at the end: members are destroyed last to first, so the reader closes
    // before its directory is dropped. db comes from reader_ and is valid only while that store is
    // open.
    k5rec::TempDir dir_;
    std::string db_;
    std::unique_ptr<station::Store> reader_;
    station::Db *db = nullptr;
};

TEST_P(QueryTest, YieldCountsBoardsRunsRetestsAndFailures) {
    station::YieldReport r;
    std::string error;
    ASSERT_TRUE(station::query_yield(*db, {}, station::YieldBy::kNone, &r, &error)) << error;
    const station::YieldFigures &y = r.total;
    EXPECT_EQ(y.runs, 6);
    EXPECT_EQ(y.passed, 3);
    EXPECT_EQ(y.failed, 1);
    EXPECT_EQ(y.errors, 1);
    EXPECT_EQ(y.interrupted, 1);
    EXPECT_EQ(y.boards, 3);        // A, B and C were tested; D was unreachable, E interrupted
    EXPECT_EQ(y.first_pass, 1);    // C; A failed its first run, B needed a retry
    EXPECT_EQ(y.final_passed, 3);  // A passed on its last run
    EXPECT_EQ(y.retested, 1);      // A
    ASSERT_EQ(y.tests.size(), 2u);
    EXPECT_EQ(y.tests[1].code, 2304);
    // 2304 was tried once in runs 1, 2 and 6 and twice in run 3: five attempts in four runs, so
    // one retry.
    EXPECT_EQ(y.tests[1].attempts, 5);
    EXPECT_EQ(y.tests[1].runs, 4);
    EXPECT_EQ(y.tests[1].retries, 1);
    ASSERT_EQ(y.pareto.size(), 2u);
    EXPECT_EQ(y.pareto[0].code, 2304);
    // Boards and count measure different things. The count takes each failed attempt, B's first
    // one included, while the boards are those left with the failure.
    EXPECT_EQ(y.pareto[0].boards, 2);  // A and E; B passed it on its retry
    EXPECT_EQ(y.pareto[0].count, 3);
    ASSERT_EQ(y.pareto[0].reasons.size(), 2u);
    EXPECT_EQ(y.pareto[0].reasons[0], (std::pair<std::string, int64_t>("test.failed", 2)));
    EXPECT_EQ(y.pareto[0].reasons[1], (std::pair<std::string, int64_t>("report.bad_value", 1)));
    // D failed without a test, so its entry has code 0 and carries the run's own reason.
    EXPECT_EQ(y.pareto[1].code, 0);
    EXPECT_EQ(y.pareto[1].reason, "board.unreachable");
    EXPECT_EQ(y.pareto[1].boards, 1);
    EXPECT_EQ(y.pareto[1].count, 1);
    EXPECT_EQ(r.first_start_ms, kStart + 10 * 3600000);
    // The period spans all runs of the window, so SN-E's interrupted run sets its end although it
    // counts for no board.
    EXPECT_EQ(r.last_start_ms, kStart + 10 * 3600000 + kDay + 240000);
}

// Mis-scans are the operator's: the scans a station refused and its runs stored as failed for a
// label that was not the board's, counted apart by `records yield` (text and JSON), in its
// window and for its station, and in no yield; a refused scan belongs to no plan.
TEST_P(QueryTest, MisScansAreCountedApartFromTheBoardsFailures) {
    {
        station::StoreOptions o;
        o.db = db_;
        o.station = "st3";
        o.spool = dir_.file("spool.db");
        std::string error;
        auto store = station::open_store(o, &error);
        ASSERT_TRUE(store) << error;
        // Two days after the fixture's first day, so these runs and scans come after all others
        // and a start time alone can separate them.
        const int64_t t = kStart + 2 * kDay + 3600000;
        station::RunRecord mismatch = sample_run(uuid(7), "st3", "SN-F", t);
        // The same board is stored twice, first with the wrong label and then with a pass. Since
        // the first run is left out of the yield, the second one is the board's first run and
        // gives 100 %.
        mismatch.outcome = Outcome::kFail;
        mismatch.reason_code = "label.mismatch";
        mismatch.end_ms = t + 100;
        store->run_closed(mismatch);
        station::RunRecord retest = sample_run(uuid(8), "st3", "SN-F", t + 60000);
        retest.attempts = {sample_attempt(1, 2048, 1, Outcome::kPass, t + 60001)};
        retest.outcome = Outcome::kPass;
        retest.end_ms = t + 61000;
        store->run_closed(retest);
        // Two refused scans, at t and t + 120000. The first has no slot and the second names A02,
        // which matters for the breakdown by slot below.
        for (int i = 0; i < 2; ++i) {
            station::LineEventRecord e;
            e.kind = station::kEventScanRefused;
            e.slot = i ? "A02" : "";
            e.label = "SN-X" + std::to_string(i);
            e.detail = "no waiting board is SN-X";
            e.time_ms = t + i * 120000;
            store->line_event(e);
        }
        if (store->server()) {
            ASSERT_TRUE(store->upload_now(std::chrono::seconds(20))) << store->last_error();
        }
    }
    auto records = [&](std::vector<std::string> args) {
        CLI::App app("k5_station");
        std::string dbopt = db_, name = "reader";
        app.add_option("--db", dbopt);
        app.add_option("--station", name);
        auto command = station::add_records_command(app, &dbopt, &name);
        std::reverse(args.begin(), args.end());
        app.parse(args);
        std::ostringstream out, err;
        EXPECT_EQ(station::run_records_command(*command, out, err), 0) << err.str();
        return out.str() + err.str();
    };
    // Given after the subcommand, --station filters the records. The station name held by the
    // application stays "reader".
    const std::string text = records({"records", "yield", "--station", "st3"});
    for (const char *line : {
             "runs              1 (pass 1, fail 0, error 0, interrupted 0, running 0)\n",
             "first-pass yield  100.0 % (1 of 1 boards passed their first run with no retry)\n",
             "mis-scans         3 (the operator's, in no figure above: 2 scans refused, 1 runs "
             "failed as label.mismatch)\n",
         })
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    // Two spaces after the reason would mean a row of the failure table. The mis-scan line has a
    // bracket there, so it does not match.
    EXPECT_EQ(text.find("label.mismatch  "), std::string::npos) << "no failure row\n" << text;
    nlohmann::json j = nlohmann::json::parse(records({"records", "yield", "--json"}));
    EXPECT_EQ(j["runs"], 7);  // the six of the other stations and SN-F's retest
    EXPECT_EQ(j["mis_scans"], 3);
    EXPECT_EQ(j["refused_scans"], 2);
    EXPECT_EQ(j["label_mismatch_runs"], 1);
    j = nlohmann::json::parse(records({"records", "yield", "--json", "--station", "st1"}));
    EXPECT_EQ(j["mis_scans"], 0);
    station::RecordFilter later;  // from the retest on
    // The window opens exactly at the retest's start, which still counts. The mismatch run and the
    // first refused scan, both at t, fall outside it.
    later.since_ms = kStart + 2 * kDay + 3600000 + 60000;
    station::YieldReport r;
    std::string error;
    ASSERT_TRUE(station::query_yield(*db, later, station::YieldBy::kSlot, &r, &error)) << error;
    EXPECT_EQ(r.total.refused_scans, 1);  // the later one
    EXPECT_EQ(r.total.label_mismatch_runs, 0);
    ASSERT_EQ(r.groups.size(), 2u);
    // A02 had no run in this window, only a refused scan, and still gets a group of its own.
    EXPECT_EQ(r.groups[0].first, "A02");
    EXPECT_EQ(r.groups[0].second.refused_scans, 1);
    EXPECT_EQ(r.groups[1].first, "s1");
    EXPECT_EQ(r.groups[1].second.boards, 1);
    // The mismatch run has plan "short" and stays, while both refused scans drop out, so the total
    // falls from 3 to 1 and the text has to say why.
    const std::string plan = records({"records", "yield", "--plan", "short", "--station", "st3"});
    EXPECT_NE(plan.find("mis-scans         1 (the operator's, in no figure above: 0 scans refused, "
                        "1 runs failed as label.mismatch; a refused scan belongs to no plan, so "
                        "none counts with --plan)"),
              std::string::npos)
        << plan;
}

TEST_P(QueryTest, FiltersNarrowThePeriodPlanAndStation) {
    struct Case {
        const char *name;
        // The filter's values are start, end, plan and station, in that order. A 0 or an empty
        // text leaves that side open.
        station::RecordFilter filter;
        int64_t runs, boards, first_pass, final_passed;
    };
    const int64_t day2 = kStart + kDay;
    const Case cases[] = {
        {"since day 2", {day2, 0, "", ""}, 5, 3, 2, 3},  // A's run of day 2 is its first
        {"until day 2", {0, day2, "", ""}, 1, 1, 0, 0},
        {"plan other", {0, 0, "other", ""}, 1, 1, 1, 1},
        {"station st1", {0, 0, "", "st1"}, 5, 2, 0, 2},
        {"nothing", {kStart + 10 * kDay, 0, "", ""}, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        station::YieldReport y;
        std::string error;
        ASSERT_TRUE(station::query_yield(*db, c.filter, station::YieldBy::kNone, &y, &error))
            << error;
        EXPECT_EQ(y.total.runs, c.runs);
        EXPECT_EQ(y.total.boards, c.boards);
        EXPECT_EQ(y.total.first_pass, c.first_pass);
        EXPECT_EQ(y.total.final_passed, c.final_passed);
        // The report repeats the filter it was made with, so whoever prints it can state the
        // window and station.
        EXPECT_EQ(y.since_ms, c.filter.since_ms);
        EXPECT_EQ(y.station, c.filter.station);
    }
    // Broken down by station on the database as in memory: st2 is C alone.
    station::YieldReport y;
    std::string error;
    ASSERT_TRUE(station::query_yield(*db, {}, station::YieldBy::kStation, &y, &error)) << error;
    ASSERT_EQ(y.groups.size(), 2u);
    EXPECT_EQ(y.groups[0].first, "st1");
    EXPECT_EQ(y.groups[0].second.boards, 2);
    EXPECT_EQ(y.groups[1].first, "st2");
    EXPECT_EQ(y.groups[1].second.first_pass, 1);
}

TEST_P(QueryTest, ThePanelsYieldIsTodaysRunsOfThisStation) {
    // Just after the last run of day 2: day 1's run is yesterday's, C is st2's.
    int64_t now = kStart + 10 * 3600000 + kDay + 240001;
    auto today = station::todays_yield(db_, "st1", [&] { return now; });
    station::YieldReport y = today();
    EXPECT_EQ(y.total.runs, 4);
    EXPECT_EQ(y.total.boards, 2);      // A and B
    EXPECT_EQ(y.total.first_pass, 1);  // A: its first run today passed
    EXPECT_EQ(y.total.errors, 1);
    EXPECT_EQ(y.station, "st1");
    EXPECT_EQ(y.until_ms, 0);
    // Today starts at local midnight, which depends on the machine's time zone, so only bounds are
    // checked. The upper bound includes equality because at UTC-10 midnight falls exactly on 10:00
    // UTC, when run 2 starts.
    EXPECT_LE(y.since_ms, kStart + 10 * 3600000 + kDay);
    EXPECT_GT(y.since_ms, kStart + 10 * 3600000);
    // The next day: nothing yet.
    now += kDay;
    EXPECT_EQ(today().total.runs, 0);
}

TEST(TodaysYield, ADatabaseNotThereYetGivesNothingAndIsTriedAgain) {
    k5rec::TempDir dir;
    const std::string db = dir.file("later.db");
    const int64_t start = kStart + 10 * 3600000;
    auto today = station::todays_yield(db, "st1", [&] { return start + 1000; });
    // The file does not exist at this point, and the answer is an empty report rather than an
    // error.
    EXPECT_EQ(today().total.runs, 0);
    station::StoreOptions o;
    o.db = db;
    o.station = "st1";
    std::string error;
    auto store = station::open_store(o, &error);
    ASSERT_TRUE(store) << error;
    station::RunRecord run = sample_run(uuid(1), "st1", "SN-A", start);
    run.outcome = Outcome::kPass;
    run.end_ms = start + 500;
    store->run_closed(run);
    // The writer is closed first, then the function made before the database existed is called
    // again. It has to try opening the file anew instead of keeping its first failure.
    store.reset();
    const station::YieldReport y = today();
    EXPECT_EQ(y.total.runs, 1);
    EXPECT_EQ(y.total.first_pass, 1);
}

TEST_P(QueryTest, BoardHistoryByProductionNumberOrMacInAnyCase) {
    std::vector<station::RunRecord> runs;
    std::string error;
    ASSERT_TRUE(station::load_runs(*db, {}, "SN-A", &runs, &error)) << error;
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].run_id, uuid(1));
    EXPECT_EQ(runs[0].outcome, Outcome::kFail);
    EXPECT_EQ(runs[0].attempts.size(), 2u);
    EXPECT_EQ(runs[1].outcome, Outcome::kPass);
    // The result vector still holds SN-A's two runs, so a size of 1 also shows that loading
    // replaces the content instead of adding to it.
    ASSERT_TRUE(station::load_runs(*db, {}, "02:00:00:00:00:0D", &runs, &error)) << error;
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].reason_code, "board.unreachable");
    // The quotes must remain part of the board's key. Read as SQL, the condition would hold for
    // every run, whereas no board has this name.
    ASSERT_TRUE(station::load_runs(*db, {}, "x' OR '1'='1", &runs, &error)) << error;
    EXPECT_TRUE(runs.empty());
}

TEST_P(QueryTest, CommandsPrintTablesAndJson) {
    // Builds a new application for each call, so no option carries over from one command to the
    // next. The expected exit status is a parameter because an unknown board is a normal outcome
    // with its own status.
    auto records = [&](std::vector<std::string> args, int status = 0) {
        CLI::App app("k5_station");
        std::string dbopt = db_, name = "reader";
        app.add_option("--db", dbopt);
        app.add_option("--station", name);
        auto command = station::add_records_command(app, &dbopt, &name);
        // CLI11 expects a vector of arguments in reverse order.
        std::reverse(args.begin(), args.end());
        app.parse(args);
        std::ostringstream out, err;
        EXPECT_EQ(station::run_records_command(*command, out, err), status) << err.str();
        return out.str() + err.str();
    };
    const std::string yield = records({"records", "yield"});
    // The percentages have different bases. Yields and retests are per tested board (3), while the
    // run pass rate is 3 of the 4 runs that passed or failed, without the error and the
    // interrupted one.
    for (const char *line : {
             "window            every run (local time)\n",
             "filters           none (every plan and station)\n",
             "runs              6 (pass 3, fail 1, error 1, interrupted 1, running 0)\n",
             "boards tested     3 (with a pass or fail run)\n",
             "first-pass yield  33.3 % (1 of 3 boards passed their first run with no retry)\n",
             "final yield       100.0 % (3 of 3 boards passed their last run)\n",
             "retest rate       33.3 % (1 of 3 boards tested more than once)\n",
             "run pass rate     75.0 % (3 of 4 pass-or-fail runs passed)\n",
             "test.failed 2, report.bad_value 1",
             "board.unreachable  the board could not be reached",
         })
        EXPECT_NE(yield.find(line), std::string::npos) << line << "\n" << yield;
    const std::string by_day = records({"records", "yield", "--by", "day", "--station", "st1"});
    EXPECT_NE(by_day.find("filters           station st1\n"), std::string::npos) << by_day;
    EXPECT_NE(by_day.find("\nby day\n"), std::string::npos) << by_day;
    EXPECT_NE(by_day.find("\nfailures by day\n"), std::string::npos) << by_day;
    const std::string json = records({"records", "yield", "--json", "--plan", "short"});
    auto j = nlohmann::json::parse(json);
    EXPECT_EQ(j["filters"]["plan"], "short");
    EXPECT_TRUE(j["window"]["since"].is_null());
    // Plan "short" leaves out C, the one board that passed at once. First-pass yield is therefore
    // 0, one of two boards was retested, and two of the three pass-or-fail runs passed.
    EXPECT_EQ(j["boards"], 2);  // A and B
    EXPECT_EQ(j["first_pass_yield"], 0.0);
    EXPECT_EQ(j["final_yield"], 1.0);
    EXPECT_EQ(j["retest_rate"], 0.5);
    EXPECT_EQ(j["run_pass_rate"], 2.0 / 3);
    EXPECT_EQ(j["pareto"][1]["kind"], "run");
    EXPECT_EQ(j["pareto"][1]["reason"], "board.unreachable");
    // The key is absent, not empty, when no breakdown was asked for.
    EXPECT_FALSE(j.contains("groups"));
    j = nlohmann::json::parse(records({"records", "yield", "--json", "--by", "plan"}));
    ASSERT_EQ(j["groups"].size(), 2u);
    EXPECT_EQ(j["groups"][0]["value"], "other");
    EXPECT_EQ(j["groups"][0]["first_pass"], 1);
    // Production numbers in any case; a board with no runs is an error of its own.
    const std::string board = records({"records", "board", "sn-b"});
    EXPECT_NE(board.find("report.bad_value"), std::string::npos) << board;
    const std::string none = records({"records", "board", "NOPE"}, station::kRecordsNotFound);
    EXPECT_NE(none.find("no runs of board 'NOPE'"), std::string::npos) << none;
    // The output must begin with an empty array even when nothing is found, so a program reading
    // it still gets JSON. The message for people follows from the error stream.
    EXPECT_EQ(
        records({"records", "board", "NOPE", "--json"}, station::kRecordsNotFound).rfind("[]\n", 0),
        0u);
    // Export, streamed: a record per run; a CSV row per attempt and one for D, which made
    // none; a JUnit suite per run, each named apart, under the totals of them all.
    auto lines = [](const std::string &text) {
        return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    };
    EXPECT_EQ(lines(records({"records", "export"})), 6);
    EXPECT_EQ(lines(records({"records", "export", "--format", "json", "--board", "sn-a"})), 2);
    const std::string csv = records({"records", "export", "--format", "csv"});
    // A header and ten rows: 2 + 2 + 3 + 1 attempts for runs 1 to 4, one row for D without
    // attempts, and one for SN-E.
    EXPECT_EQ(lines(csv), 1 + 10) << csv;
    EXPECT_NE(csv.find(",error,board.unreachable,,,,,,,,,,,,,K5-box,,,production\r\n"),
              std::string::npos)
        << csv;
    const std::string junit = records({"records", "export", "--format", "junit"});
    EXPECT_EQ(junit.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites ", 0), 0u);
    EXPECT_NE(junit.find("</testsuites>\n"), std::string::npos);
    std::set<std::string> names;
    size_t suites = 0;
    for (size_t at = junit.find("<testsuite name=\""); at != std::string::npos;
         at = junit.find("<testsuite name=\"", at + 1)) {
        ++suites;
        // 17 is the length of the searched text up to and including the opening quote, so the name
        // starts there and ends at the next quote.
        const size_t begin = at + 17;
        names.insert(junit.substr(begin, junit.find('"', begin) - begin));
    }
    EXPECT_EQ(suites, 6u);
    // SN-A has two runs in the same slot, so the names can only differ because they carry the run
    // id.
    EXPECT_EQ(names.size(), 6u);
    EXPECT_NE(junit.find("<testsuite name=\"s1 127.0.0.1:36001 SN-A run " + uuid(1)),
              std::string::npos)
        << junit;
}

// Each slot's health per test, hand-counted, on station st3 (test 2304 at first attempt):
//   s1  pass; fail; fail then pass on a retry          1 of 3   (2048: 1 of 1)
//   s2  pass; a golden board's pass (a check, no yield); an error run (no test)   1 of 1
//   the line: 2 of 4. Guard events: in the window s1 suspect of 2304, held, a golden failure,
//   released; a line alarm; before it a suspicion of s1 (not counted) and s2's golden pass
//   (its last proof, shown though earlier).
TEST_P(QueryTest, FixturesShowEachSlotsHealthPerTestBesideTheLine) {
    const int64_t t = kStart + 5 * kDay;
    {
        station::StoreOptions o;
        o.db = db_;
        o.station = "st3";
        o.spool = dir_.file("spool3.db");
        std::string error;
        auto store = station::open_store(o, &error);
        ASSERT_TRUE(store) << error;
        int n = 100;
        // Each call makes a new board and a start 1 ms later than the last, from t + 101 on. All
        // these runs lie inside the window that starts at t, and none is a retest of another.
        auto run = [&](const std::string &slot, Outcome outcome,
                       std::vector<station::Attempt> attempts, bool golden = false) {
            ++n;
            station::RunRecord r = sample_run(uuid(n), "st3", "SN-" + std::to_string(n), t + n);
            r.slot = slot;
            r.outcome = outcome;
            r.end_ms = r.start_ms + 1;
            r.attempts = std::move(attempts);
            if (golden)
                r.purpose = station::kPurposeGolden;
            store->run_closed(r);
        };
        run("s1", Outcome::kPass,
            {sample_attempt(1, 2048, 1, Outcome::kPass, t),
             sample_attempt(2, 2304, 1, Outcome::kPass, t)});
        run("s1", Outcome::kFail, {sample_attempt(2, 2304, 1, Outcome::kFail, t, "test.failed")});
        run("s1", Outcome::kPass,
            {sample_attempt(2, 2304, 1, Outcome::kFail, t),
             sample_attempt(2, 2304, 2, Outcome::kPass, t)});
        run("s2", Outcome::kPass, {sample_attempt(2, 2304, 1, Outcome::kPass, t)});
        run("s2", Outcome::kPass, {sample_attempt(2, 2304, 1, Outcome::kPass, t)}, true);
        run("s2", Outcome::kError, {});
        // Takes the time as an argument because the events must fall on both sides of the window's
        // start. An empty slot, as in the line alarm, means that the event belongs to the whole
        // line.
        auto guard = [&](station::GuardKind kind, const std::string &slot, int code, int64_t at) {
            station::GuardRecord g;
            g.kind = kind;
            g.slot = slot;
            g.test_code = code;
            g.time_ms = at;
            store->guard_event(g);
        };
        using station::GuardKind;
        guard(GuardKind::kSuspect, "s1", 2304, t - kDay);
        guard(GuardKind::kGoldenPass, "s2", 0, t - kDay + 5);
        guard(GuardKind::kSuspect, "s1", 2304, t + 200);
        guard(GuardKind::kHold, "s1", 2304, t + 201);
        guard(GuardKind::kGoldenFail, "s1", 2304, t + 202);
        guard(GuardKind::kRelease, "s1", 0, t + 203);
        guard(GuardKind::kLineAlarm, "", 2048, t + 204);
        if (store->server()) {
            ASSERT_TRUE(store->upload_now(std::chrono::seconds(20))) << store->last_error();
        }
    }
    station::RecordFilter f;
    f.station = "st3";
    f.since_ms = t;
    station::FixtureHealth h;
    std::string error;
    ASSERT_TRUE(station::query_fixture_health(*db, f, &h, &error)) << error;
    EXPECT_EQ(h.line_alarms, 1);
    // The slots come from the runs and events of st3 only. The line alarm has no slot and must not
    // add a third entry.
    ASSERT_EQ(h.slots.size(), 2u);
    const station::FixtureHealth::Slot &s1 = h.slots[0], &s2 = h.slots[1];
    EXPECT_EQ(s1.slot, "s1");
    EXPECT_EQ(s1.runs, 3);
    EXPECT_EQ(s1.suspicions, 1);
    EXPECT_EQ(s1.holds, 1);
    EXPECT_EQ(s1.releases, 1);
    EXPECT_EQ(s1.golden_failures, 1);
    // s1 has a golden failure but no golden pass, so it was not proven and the time stays 0.
    EXPECT_EQ(s1.last_proven_ms, 0);
    ASSERT_EQ(s1.tests.size(), 2u);
    EXPECT_EQ(s1.tests[0].code, 2048);
    EXPECT_EQ(s1.tests[0].first_pass, 1);
    EXPECT_EQ(s1.tests[0].line_runs, 1);
    EXPECT_EQ(s1.tests[1].code, 2304);
    EXPECT_EQ(s1.tests[1].runs, 3);
    EXPECT_EQ(s1.tests[1].first_pass, 1);
    // The line's figures include the slot's own: three runs from s1 and one from s2. s2's golden
    // run would make it five if it were counted.
    EXPECT_EQ(s1.tests[1].line_runs, 4);
    EXPECT_EQ(s1.tests[1].line_first_pass, 2);
    EXPECT_EQ(s1.tests[1].suspicions, 1);
    EXPECT_EQ(s2.slot, "s2");
    // Only the production pass counts. The golden run has its own counter, and the error run made
    // no attempt.
    EXPECT_EQ(s2.runs, 1);
    EXPECT_EQ(s2.golden_runs, 1);
    EXPECT_EQ(s2.golden_passes, 0);  // before the window
    EXPECT_EQ(s2.last_proven_ms, t - kDay + 5);
    ASSERT_EQ(s2.tests.size(), 1u);
    EXPECT_EQ(s2.tests[0].first_pass_yield(), 1.0);
    EXPECT_EQ(s2.tests[0].line_first_pass_yield(), 0.5);

    CLI::App app("k5_station");
    std::string dbopt = db_, name = "reader";
    app.add_option("--db", dbopt);
    auto command = station::add_records_command(app, &dbopt, &name);
    // The same command is parsed twice, first for the table and then for JSON, so the two outputs
    // can be compared with the same figures.
    for (bool json : {false, true}) {
        std::vector<std::string> args = {"records", "fixtures", "--station", "st3"};
        if (json)
            args.push_back("--json");
        std::reverse(args.begin(), args.end());
        app.parse(args);
        std::ostringstream out, err;
        ASSERT_EQ(station::run_records_command(*command, out, err), 0) << err.str();
        if (json) {
            auto j = nlohmann::json::parse(out.str());
            EXPECT_EQ(j["line_alarms"], 1);
            EXPECT_EQ(j["slots"][0]["tests"][1]["first_pass_yield"], 1.0 / 3);
            EXPECT_EQ(j["slots"][0]["tests"][1]["line_first_pass_yield"], 0.5);
            // A slot without proof is null in JSON, where the structure holds 0 and the table says
            // "never".
            EXPECT_TRUE(j["slots"][0]["last_proven"].is_null());
            EXPECT_TRUE(j["slots"][1]["last_proven"].is_string());
        } else {
            // Without --since both suspicions of s1 count.
            const std::string text = out.str();
            // Only s1's 2304 has 1 of 3, so this text finds its row. The last character of the row
            // is the number of suspicions, which is 2 because the one a day earlier is now
            // included.
            const size_t at = text.find("33.3 % (1 of 3)");
            ASSERT_NE(at, std::string::npos) << text;
            const std::string row = text.substr(at, text.find('\n', at) - at);
            EXPECT_NE(row.find(" 50.0 % (2 of 4) "), std::string::npos) << row;
            EXPECT_EQ(row.back(), '2') << row;
            EXPECT_NE(out.str().find("never"), std::string::npos) << out.str();
        }
    }
}

TEST(RecordsHelp, NamesTheDatabaseTheFormatsAndTheExitStatuses) {
    CLI::App app("k5_station");
    std::string db, name;
    station::add_records_command(app, &db, &name);
    // The empty name stands for the records command itself. Each page has to carry the database
    // option and the exit statuses, so a reader of one page need not open another.
    for (const char *sub : {"", "yield", "board", "export", "status"}) {
        SCOPED_TRACE(sub);
        CLI::App *records = app.get_subcommand("records");
        const std::string help = (*sub ? records->get_subcommand(sub) : records)->help();
        for (const char *part :
             {"--db", "export writes JSON Lines", "Exit status: 0 done", "3 no runs of the board"})
            EXPECT_NE(help.find(part), std::string::npos) << part << "\n" << help;
    }
}

INSTANTIATE_TEST_SUITE_P(Databases, QueryTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto &p) { return p.param; });

TEST(RecordsCsv, OneQuotedRowPerAttemptOrPerRunWithoutAnyUnderAHeader) {
    station::RunRecord run = sample_run(uuid(9), "st1", "SN-9", 1766280000000);
    run.end_ms = run.start_ms + 1000;
    run.outcome = Outcome::kFail;
    station::Attempt a =
        sample_attempt(1, 2304, 1, Outcome::kFail, run.start_ms + 5, "test.failed");
    // The name has a comma and quotes, so its field is quoted and the inner quotes are doubled.
    // The line break in the values stays as it is inside quotes, with the two values joined by a
    // semicolon.
    a.name = "读取RTC, \"时钟\"";
    a.values = {"Fail", "line\nbreak"};
    a.operator_ms = 27000;
    a.detail = "接收错误次数 : 5";
    run.attempts = {a};
    run.board.dev_type = "0x21001";
    run.line_name = "L2";
    // A board that could not be reached made no attempt: its row has the test columns empty.
    station::RunRecord gone = sample_run(uuid(10), "st1", "", 1766280060000);
    gone.end_ms = gone.start_ms + 2000;
    gone.outcome = Outcome::kError;
    gone.reason_code = "board.unreachable";
    // The full text is compared, so adding, moving or renaming a column fails here. Times are
    // written in UTC with milliseconds: 1766280000000 becomes 01:20:00.000Z. Lines end in a
    // carriage return and a line feed.
    EXPECT_EQ(station::runs_csv({run, gone}),
              "run_id,station,operator,slot,address,port,mac,mac2,prod_no,label,plan,plan_sha256,"
              "run_start,run_end,run_outcome,run_reason,position,code,name,attempt,outcome,values,"
              "reason_code,reason_text,start,duration_ms,operator_ms,detail,model,dev_type,line,"
              "purpose\r\n"
              "00000000-0000-4000-8000-000000000009,st1,op7,s1,127.0.0.1,36001,02:00:00:00:00:01,,"
              "SN-9,,short," +
                  std::string(64, 'a') +
                  ",2025-12-21T01:20:00.000Z,2025-12-21T01:20:01.000Z,fail,,1,2304,"
                  "\"读取RTC, \"\"时钟\"\"\",1,fail,\"Fail;line\nbreak\",test.failed,"
                  "reason test.failed,2025-12-21T01:20:00.005Z,250,27000,接收错误次数 : 5,K5-box,"
                  "0x21001,L2,production\r\n"
                  "00000000-0000-4000-8000-000000000010,st1,op7,s1,127.0.0.1,36001,,,,,short," +
                  std::string(64, 'a') +
                  ",2025-12-21T01:21:00.000Z,2025-12-21T01:21:02.000Z,error,board.unreachable"
                  ",,,,,,,,,,,,,K5-box,,,production\r\n");
}

TEST(RecordsDates, LocalDatesAndTimes) {
    // A fixed zone makes the expected times independent of the machine. It is eight hours ahead of
    // UTC, and tzset makes the C library take up the changed variable.
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
    struct Case {
        const char *text;
        bool end;
        int64_t ms;  // 0: refused
    } cases[] = {
        {"2026-12-21", false, 1797782400000},  // 00:00 +08:00
        {"2026-12-21", true, 1797868800000},   // the next midnight
        {"2026-12-21T08:30", false, 1797813000000},
        {"2026-12-21 08:30:15", true, 1797813015000},
        {"2026-13-01", false, 0},
        {"21.12.2026", false, 0},
        {"2026-12-21T08", false, 0},
        {"2026-12-21x", false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        int64_t ms = 0;
        std::string error;
        EXPECT_EQ(station::parse_local_time(c.text, c.end, &ms, &error), c.ms != 0) << error;
        if (c.ms) {
            EXPECT_EQ(ms, c.ms);
        }
    }
    // The zone applies to the whole process, so it is undone for the tests that run after this
    // one.
    unsetenv("TZ");
    tzset();
}

}  // namespace
