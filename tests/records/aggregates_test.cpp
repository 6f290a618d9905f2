// The server's aggregates against the rows: a generated history of three stations, uploaded by
// their stores, gives from the aggregates the figures records yield computes from the rows
// (exactly; the durations' percentiles within their bound), also when the aggregates are built
// again from the rows at the migration, when a batch is sent again or fails mid-transaction,
// and when a board's runs arrive out of order.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <map>
#include <random>
#include <thread>
#include <tuple>

#include "records_support.h"
#include "station/records/aggregates.h"
#include "station/records/aggregates_quality.h"
#include "station/records/quality.h"
#include "station/records/records_query.h"
#include "station/records/store.h"

namespace {

using station::Outcome;
using station::YieldBy;
using station::YieldFigures;
namespace agg = station::aggregates;

constexpr int64_t kHour = 3600000;
constexpr int64_t kStartHour = 1766278800000;  // a whole UTC hour
const int kCodes[] = {513, 1024, 1536, 2048};

std::string uuid(int station, int n) {
    char text[40];
    std::snprintf(text, sizeof text, "%08d-0000-4000-8000-%012d", station, n);
    return text;
}

std::unique_ptr<station::Store> open(const std::string &url, const std::string &station,
                                     const std::string &spool, bool keep = true) {
    station::StoreOptions o;
    o.db = url;
    o.station = station;
    o.spool = spool;
    o.keep_aggregates = keep;
    std::string error;
    auto store = station::open_store(o, &error);
    EXPECT_TRUE(store) << error;
    return store;
}

// One run as the line writes it: its header, each attempt, its close.
void write_run(station::Store &store, station::RunRecord run) {
    std::vector<station::Attempt> attempts = std::move(run.attempts);
    run.attempts.clear();
    const Outcome outcome = run.outcome;
    run.outcome = Outcome::kRunning;
    store.run_opened(run);
    for (const station::Attempt &a : attempts) {
        store.attempt_done(run, a);
        run.attempts.push_back(a);
    }
    run.outcome = outcome;
    run.end_ms = run.start_ms + 60000;
    store.run_closed(run);
}

// A station's boards over six hours: each board's runs within one hour (a retest a few
// minutes after a failure, sometimes after a pass, and boards that fail the same test twice),
// with retries, skipped tests, failures of several reasons, tests whose time ran out, runs in
// error with a reason of their own, interrupted runs, golden boards' runs, label mismatches,
// refused scans and the operator's waits; two plans, two models, two operators, two lines.
void station_history(station::Store &store, const std::string &name, int number, int boards,
                     unsigned seed) {
    std::mt19937 rng(seed);
    auto chance = [&](int percent) { return static_cast<int>(rng() % 100) < percent; };
    int n = 0;
    for (int b = 0; b < boards; ++b) {
        const std::string prod_no = "SN-" + std::to_string(number) + "-" + std::to_string(b);
        int64_t t = kStartHour + (b % 6) * kHour + static_cast<int64_t>(rng() % 40) * 60000;
        // A board in 13 fails its RS485 test again at its retest.
        const bool stubborn = b % 13 == 0;
        const int runs = stubborn || chance(30) ? 2 : 1;
        for (int r = 0; r < runs; ++r, t += static_cast<int64_t>(5 + rng() % 10) * 60000) {
            station::RunRecord run = k5rec::sample_run(uuid(number, ++n), name, prod_no, t);
            run.plan_name = b % 3 ? "short" : "long";
            run.board.model = b % 4 ? "K5-box" : "K5-dome";
            run.operator_id = b % 2 ? "op7" : "op8";
            run.line_name = number < 3 ? "line-a" : "line-b";
            if (chance(5))
                run.purpose = station::kPurposeGolden;
            run.outcome = Outcome::kPass;
            if (chance(6)) {  // the board never answered
                run.outcome = Outcome::kError;
                run.reason_code = "board.unreachable";
                write_run(store, run);
                continue;
            }
            int position = 0;
            for (int code : kCodes) {
                ++position;
                if (chance(5)) {
                    run.attempts.push_back(
                        k5rec::sample_attempt(position, code, 1, Outcome::kSkipped, t));
                    continue;
                }
                const int tries = chance(10) ? 2 : 1;
                for (int attempt = 1; attempt <= tries; ++attempt) {
                    if (attempt == tries && chance(2)) {  // the test's time ran out
                        run.attempts.push_back(k5rec::sample_attempt(
                            position, code, attempt, Outcome::kError, t, "time.limit"));
                        run.outcome = Outcome::kError;
                        run.reason_code = "time.limit";
                        continue;
                    }
                    const bool fails =
                        (stubborn && code == 1024) || chance(attempt < tries ? 100 : 8);
                    station::Attempt a = k5rec::sample_attempt(
                        position, code, attempt, fails ? Outcome::kFail : Outcome::kPass, t,
                        fails ? (stubborn || chance(50) ? "test.failed" : "value.out_of_range")
                              : "");
                    a.duration_ms = static_cast<int64_t>(
                        std::exp(3.0 + 5.0 * static_cast<double>(rng() % 1000) / 1000.0));
                    if (chance(10))  // a confirmation: the operator's wait after the report
                        a.operator_ms = static_cast<int64_t>(rng() % 30000);
                    if (fails && attempt == tries)
                        run.outcome = Outcome::kFail;
                    if (fails && attempt == tries)
                        run.reason_code = "test.failed";
                    run.attempts.push_back(a);
                }
            }
            if (chance(4)) {
                run.outcome = Outcome::kFail;
                run.reason_code = "label.mismatch";
            } else if (chance(4)) {
                run.outcome = Outcome::kInterrupted;
                run.reason_code = "run.interrupted";
            } else if (run.outcome == Outcome::kPass && chance(3)) {
                run.outcome = Outcome::kFail;
                run.reason_code = "time.limit";
            }
            write_run(store, run);
        }
        if (chance(5)) {
            station::LineEventRecord e;
            e.event_id = uuid(900 + number, b);
            e.kind = station::kEventScanRefused;
            e.station = name;
            e.label = "SN-?";
            e.time_ms = t;
            store.line_event(e);
        }
    }
}

// The figures that the aggregates keep as the rows give them (the Pareto's rows by test and
// reason, with their failed attempts or runs and the reasons' counts).
void expect_same(const YieldFigures &rows, const YieldFigures &kept, const std::string &where) {
    SCOPED_TRACE(where);
    EXPECT_EQ(kept.runs, rows.runs);
    EXPECT_EQ(kept.passed, rows.passed);
    EXPECT_EQ(kept.failed, rows.failed);
    EXPECT_EQ(kept.errors, rows.errors);
    EXPECT_EQ(kept.interrupted, rows.interrupted);
    EXPECT_EQ(kept.boards, rows.boards);
    EXPECT_EQ(kept.first_pass, rows.first_pass);
    EXPECT_EQ(kept.final_passed, rows.final_passed);
    EXPECT_EQ(kept.retested, rows.retested);
    EXPECT_EQ(kept.golden_runs, rows.golden_runs);
    EXPECT_EQ(kept.label_mismatch_runs, rows.label_mismatch_runs);
    EXPECT_EQ(kept.refused_scans, rows.refused_scans);
    ASSERT_EQ(kept.tests.size(), rows.tests.size());
    for (size_t i = 0; i < rows.tests.size(); ++i) {
        EXPECT_EQ(kept.tests[i].code, rows.tests[i].code);
        EXPECT_EQ(kept.tests[i].name, rows.tests[i].name);
        EXPECT_EQ(kept.tests[i].runs, rows.tests[i].runs);
        EXPECT_EQ(kept.tests[i].attempts, rows.tests[i].attempts);
        EXPECT_EQ(kept.tests[i].retries, rows.tests[i].retries);
    }
    using Row = std::pair<int64_t, std::map<std::string, int64_t>>;
    auto pareto = [](const YieldFigures &f) {
        std::map<std::pair<int, std::string>, Row> out;
        for (const auto &row : f.pareto)
            out[{row.code, row.reason}] = {
                row.count, std::map<std::string, int64_t>(row.reasons.begin(), row.reasons.end())};
        return out;
    };
    EXPECT_EQ(pareto(kept), pareto(rows));
}

void expect_same_yield(station::Db &db, const std::string &where,
                       const std::string &station = "st2") {
    for (YieldBy by :
         {YieldBy::kNone, YieldBy::kStation, YieldBy::kPlan, YieldBy::kHour, YieldBy::kDay}) {
        station::RecordFilter filter;
        station::YieldReport rows, kept;
        std::string error;
        ASSERT_TRUE(station::query_yield(db, filter, by, &rows, &error)) << error;
        ASSERT_TRUE(agg::query_yield(db, filter, by, &kept, &error)) << error;
        const std::string what = where + ", by " + station::yield_by_name(by);
        expect_same(rows.total, kept.total, what);
        ASSERT_EQ(kept.groups.size(), rows.groups.size()) << what;
        for (size_t i = 0; i < rows.groups.size(); ++i) {
            EXPECT_EQ(kept.groups[i].first, rows.groups[i].first) << what;
            expect_same(rows.groups[i].second, kept.groups[i].second,
                        what + " " + rows.groups[i].first);
        }
    }
    // One station's third hour, as the fleet page asks for it.
    station::RecordFilter hour;
    hour.station = station;
    hour.since_ms = kStartHour + 2 * kHour;
    hour.until_ms = kStartHour + 3 * kHour;
    station::YieldReport rows, kept;
    std::string error;
    ASSERT_TRUE(station::query_yield(db, hour, YieldBy::kNone, &rows, &error)) << error;
    ASSERT_TRUE(agg::query_yield(db, hour, YieldBy::kNone, &kept, &error)) << error;
    EXPECT_GT(rows.total.boards, 0);
    expect_same(rows.total, kept.total, where + ", " + station + "'s third hour");
}

// The quality figures from the aggregates equal those of the rows: by every breakdown, over
// the whole history and over one station's third hour.
void expect_same_quality(station::Db &db, const station::RecordFilter &filter,
                         const std::string &where) {
    SCOPED_TRACE(where);
    std::string error;
    station::TestsReport rows, kept;
    ASSERT_TRUE(station::quality_tests(db, filter, &rows, &error)) << error;
    ASSERT_TRUE(agg::quality_tests(db, filter, &kept, &error)) << error;
    EXPECT_GT(rows.runs, 0);
    EXPECT_EQ(kept.runs, rows.runs);
    EXPECT_EQ(kept.board_ms, rows.board_ms);
    ASSERT_EQ(kept.tests.size(), rows.tests.size());
    for (size_t i = 0; i < rows.tests.size(); ++i) {
        const station::TestFigures &r = rows.tests[i], &k = kept.tests[i];
        SCOPED_TRACE(r.code);
        EXPECT_EQ(k.code, r.code);
        EXPECT_EQ(k.name, r.name);
        EXPECT_EQ(std::make_tuple(k.runs, k.attempts, k.failed, k.errors, k.retested, k.board_ms,
                                  k.operator_ms),
                  std::make_tuple(r.runs, r.attempts, r.failed, r.errors, r.retested, r.board_ms,
                                  r.operator_ms));
        EXPECT_EQ(k.durations.buckets, r.durations.buckets);
        EXPECT_EQ(k.median_ms(), r.median_ms());
        EXPECT_EQ(k.p95_ms(), r.p95_ms());
    }
    auto same_group = [](const station::YieldGroup &r, const station::YieldGroup &k) {
        EXPECT_EQ(k.value, r.value);
        EXPECT_EQ(k.start_ms, r.start_ms);
        EXPECT_EQ(std::make_tuple(k.runs, k.passed, k.failed, k.errors, k.interrupted),
                  std::make_tuple(r.runs, r.passed, r.failed, r.errors, r.interrupted))
            << r.value;
        EXPECT_EQ(std::make_tuple(k.boards, k.first_pass, k.final_passed, k.retested),
                  std::make_tuple(r.boards, r.first_pass, r.final_passed, r.retested))
            << r.value;
    };
    for (station::QualityBy by :
         {station::QualityBy::kNone, station::QualityBy::kModel, station::QualityBy::kLine,
          station::QualityBy::kOperator, station::QualityBy::kHour}) {
        SCOPED_TRACE(station::quality_by_name(by));
        station::YieldBreakdown r, k;
        ASSERT_TRUE(station::quality_yield(db, filter, by, &r, &error)) << error;
        ASSERT_TRUE(agg::quality_yield(db, filter, by, &k, &error)) << error;
        same_group(r.total, k.total);
        ASSERT_EQ(k.groups.size(), r.groups.size());
        for (size_t i = 0; i < r.groups.size(); ++i)
            same_group(r.groups[i], k.groups[i]);
    }
    station::FailuresReport rf, kf;
    ASSERT_TRUE(station::quality_failures(db, filter, &rf, &error)) << error;
    ASSERT_TRUE(agg::quality_failures(db, filter, &kf, &error)) << error;
    EXPECT_EQ(kf.runs, rf.runs);
    EXPECT_EQ(kf.boards, rf.boards);
    ASSERT_EQ(kf.causes.size(), rf.causes.size());
    for (size_t i = 0; i < rf.causes.size(); ++i) {
        const station::FailureCause &r = rf.causes[i], &k = kf.causes[i];
        EXPECT_EQ(std::make_tuple(k.code, k.name, k.reason, k.runs, k.boards),
                  std::make_tuple(r.code, r.name, r.reason, r.runs, r.boards));
    }
}

void expect_same_quality(station::Db &db, const std::string &where, bool lines = true) {
    expect_same_quality(db, {}, where);
    station::RecordFilter hour;
    hour.station = "st2";
    hour.since_ms = kStartHour + 2 * kHour;
    hour.until_ms = kStartHour + 3 * kHour;
    expect_same_quality(db, hour, where + ", st2's third hour");
    if (!lines)
        return;
    station::RecordFilter line;
    line.line = "line-b";
    expect_same_quality(db, line, where + ", line-b");
}

// Each test's durations from the rows, sorted.
std::map<int, std::vector<int64_t>> row_durations(station::Db &db) {
    std::map<int, std::vector<int64_t>> out;
    db.each(
        "SELECT a.code, a.duration_ms FROM attempts a JOIN runs r ON r.run_id = a.run_id WHERE "
        "a.outcome IN ('pass', 'fail', 'error') AND r.purpose <> 'golden' AND "
        "COALESCE(r.reason_code, '') <> "
        "'label.mismatch' ORDER BY 1, 2",
        {}, [&](const station::DbRow &row) {
            out[std::atoi(row[0]->c_str())].push_back(std::atoll(row[1]->c_str()));
            return true;
        });
    return out;
}

void expect_percentiles_within_bound(station::Db &db) {
    std::map<int, agg::Histogram> kept;
    std::string error;
    ASSERT_TRUE(agg::query_durations(db, {}, &kept, &error)) << error;
    const auto rows = row_durations(db);
    ASSERT_EQ(kept.size(), rows.size());
    for (const auto &[code, durations] : rows) {
        const agg::Histogram &h = kept[code];
        ASSERT_EQ(h.count(), static_cast<int64_t>(durations.size())) << code;
        for (double p : {0.5, 0.95, 0.99, 1.0}) {
            const size_t rank = static_cast<size_t>(std::ceil(p * durations.size()));
            const double truth = static_cast<double>(durations[rank - 1]);
            EXPECT_GE(h.percentile(p), truth) << "test " << code << " p" << p;
            EXPECT_LE(h.percentile(p), truth * (1 + 1.0 / 16))
                << "test " << code << " p" << p << ": " << truth;
        }
    }
}

class AggregatesTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);  // the local hours are the aggregates' own
        tzset();
        url_ = k5rec::fresh_pg_database();
    }
    std::unique_ptr<station::Store> history(const std::string &station, int number, int boards) {
        auto store = open(url_, station, dir_.file(station + ".db"));
        station_history(*store, station, number, boards, 7u * number);
        EXPECT_TRUE(store->upload_now(std::chrono::seconds(30))) << store->last_error();
        return store;
    }
    std::string url_;
    k5rec::TempDir dir_;
};

TEST_F(AggregatesTest, EqualTheRowsAndAreBuiltAgainFromThemAtTheMigration) {
    for (int s = 1; s <= 3; ++s)
        history("st" + std::to_string(s), s, 80);
    auto db = k5rec::connect(url_);
    EXPECT_EQ(k5rec::count(*db, "SELECT COUNT(*) FROM runs WHERE counted_tx IS NULL"), 0);
    expect_same_yield(*db, "kept by the upload");
    expect_same_quality(*db, "kept by the upload");
    expect_percentiles_within_bound(*db);
    // Every hour's figures but its line, which the older schema's rows do not keep.
    const std::string hours =
        "SELECT string_agg(t, ';' ORDER BY t) FROM (SELECT (to_jsonb(h) - 'line')::text AS t FROM "
        "agg_hours h) x";
    std::vector<station::DbRow> before, after;
    ASSERT_TRUE(db->exec(hours, {}, &before));

    // The server as it was before it kept aggregates: the next station builds them once.
    ASSERT_TRUE(db->exec_script(
        "DROP TABLE agg_boards, agg_board_causes, agg_hours, agg_tests, agg_reasons, agg_causes, "
        "agg_durations; ALTER TABLE runs DROP COLUMN counted_tx; ALTER TABLE runs DROP COLUMN "
        "line_name; ALTER TABLE attempts DROP COLUMN operator_ms; UPDATE k5_schema SET version = "
        "5"));
    auto again = open(url_, "st1", dir_.file("st1.db"));
    ASSERT_TRUE(again->upload_now(std::chrono::seconds(10))) << again->last_error();
    EXPECT_EQ(k5rec::count(*db, "SELECT version FROM k5_schema"), station::kSchemaVersion);
    expect_same_yield(*db, "built at the migration");
    expect_same_quality(*db, "built at the migration", false);  // the lines went with it
    ASSERT_TRUE(db->exec(hours, {}, &after));
    EXPECT_EQ(after, before);
}

// A server of the first aggregates (data/README.md: two runs, a pass and a failure) gets the
// present ones, counted again from its rows.
TEST_F(AggregatesTest, OfAnOlderLayoutAreMadeAgainFromTheRows) {
    {
        auto dump = k5rec::connect(url_);  // a dump empties its connection's search path
        ASSERT_TRUE(
            dump->exec_script(k5rec::file_bytes(std::string(K5_RECORDS_DATA) + "/schema-6.pg.sql")))
            << dump->error().message;
    }
    auto db = k5rec::connect(url_);
    ASSERT_EQ(k5rec::count(*db, "SELECT COUNT(*) FROM runs WHERE counted_tx IS NOT NULL"), 2);
    auto store = history("st1", 1, 20);
    EXPECT_EQ(k5rec::count(*db, "SELECT COUNT(*) FROM runs WHERE counted_tx IS NULL"), 0);
    EXPECT_EQ(k5rec::count(*db, "SELECT SUM(boards) FROM agg_hours WHERE station = 'st1'"),
              k5rec::count(*db,
                           "SELECT COUNT(DISTINCT board_key) FROM runs WHERE outcome IN "
                           "('pass', 'fail') AND purpose = 'production' AND "
                           "COALESCE(reason_code, '') <> 'label.mismatch'"));
    expect_same_yield(*db, "made again", "st1");
}

TEST_F(AggregatesTest, CountARunOnceWhenSentAgainOrRetriedAfterAFailureMidTransaction) {
    auto db = k5rec::connect(url_);
    auto store = history("st1", 1, 30);
    // The counting fails once, after the runs of its batch were marked: the transaction takes
    // the marks and the rows with it, and the upload tries again.
    ASSERT_TRUE(db->exec_script(R"(
CREATE SEQUENCE fail_once;
CREATE FUNCTION fail_once() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  IF nextval('fail_once') = 1 THEN RAISE EXCEPTION 'the server failed'; END IF;
  RETURN NEW;
END $$;
CREATE TRIGGER fail_once BEFORE INSERT ON agg_durations FOR EACH ROW EXECUTE FUNCTION fail_once();
)"));
    station_history(*store, "st1", 2, 20, 99);
    bool sent = false;  // by this call or the store's own uploader, which may meet the failure
    for (int tries = 0; !sent && tries < 3; ++tries)
        sent = store->upload_now(std::chrono::seconds(10));
    ASSERT_TRUE(sent) << store->last_error();
    EXPECT_GT(k5rec::count(*db, "SELECT last_value FROM fail_once"), 1);  // failed, then not
    expect_same_yield(*db, "after a failed batch", "st1");

    // Every item forwarded again, as after a station that died before it took them off its
    // queue: the rows are upserted again, the runs not counted again.
    store.reset();
    std::vector<station::DbRow> id;
    ASSERT_TRUE(db->exec("SELECT system_identifier::text FROM pg_control_system()", {}, &id));
    std::string error;
    auto spool = station::open_sqlite(dir_.file("st1.db"), false, &error);
    ASSERT_TRUE(spool) << error;
    ASSERT_TRUE(
        spool->exec("INSERT INTO upload_queue (station, kind, run_id, target, server_id) "
                    "SELECT 'st1', 'close', run_id, ?, ? FROM runs",
                    {station::url_without_password(url_), *id[0][0]}))
        << spool->error().message;
    spool.reset();
    store = open(url_, "st1", dir_.file("st1.db"));
    ASSERT_TRUE(store->upload_now(std::chrono::seconds(10))) << store->last_error();
    EXPECT_EQ(k5rec::count(*db, "SELECT SUM(runs + golden_runs + mismatch_runs) FROM agg_hours"),
              k5rec::count(*db, "SELECT COUNT(*) FROM runs"));
    expect_same_yield(*db, "sent again", "st1");
}

TEST_F(AggregatesTest, ABoardsRunsArrivingOutOfOrderKeepItsFirstAndLast) {
    // st2 retests a board that st1 tested first but uploads later: its first run moves it.
    auto st2 = open(url_, "st2", dir_.file("st2.db"));
    station::RunRecord retest =
        k5rec::sample_run(uuid(2, 1), "st2", "SN-X", kStartHour + 2 * kHour);
    retest.outcome = Outcome::kPass;
    retest.attempts = {k5rec::sample_attempt(1, 513, 1, Outcome::kPass, retest.start_ms)};
    write_run(*st2, retest);
    ASSERT_TRUE(st2->upload_now(std::chrono::seconds(10))) << st2->last_error();
    auto st1 = open(url_, "st1", dir_.file("st1.db"));
    station::RunRecord first = k5rec::sample_run(uuid(1, 1), "st1", "SN-X", kStartHour);
    first.outcome = Outcome::kFail;
    first.reason_code = "test.failed";
    first.attempts = {k5rec::sample_attempt(1, 513, 1, Outcome::kFail, first.start_ms, "x")};
    write_run(*st1, first);
    ASSERT_TRUE(st1->upload_now(std::chrono::seconds(10))) << st1->last_error();

    auto db = k5rec::connect(url_);
    station::YieldReport kept;
    std::string error;
    ASSERT_TRUE(agg::query_yield(*db, {}, YieldBy::kStation, &kept, &error)) << error;
    EXPECT_EQ(kept.total.boards, 1);
    EXPECT_EQ(kept.total.first_pass, 0);
    EXPECT_EQ(kept.total.final_passed, 1);
    EXPECT_EQ(kept.total.retested, 1);
    ASSERT_EQ(kept.groups.size(), 2u);
    EXPECT_EQ(kept.groups[0].first, "st1");  // the board counts where it was first tested
    EXPECT_EQ(kept.groups[0].second.boards, 1);
    EXPECT_EQ(kept.groups[1].second.boards, 0);
    EXPECT_EQ(kept.groups[1].second.runs, 1);
}

// Two stations test the same boards and upload at once: each board's row is changed by one
// transaction at a time, so that none is counted from a row another has just replaced.
TEST_F(AggregatesTest, TwoStationsUploadingRunsOfTheSameBoardsAtOnce) {
    auto st1 = open(url_, "st1", dir_.file("st1.db"));
    auto st2 = open(url_, "st2", dir_.file("st2.db"));
    auto line = [](station::Store &store, const std::string &name, int number) {
        for (int n = 0; n < 150; ++n) {
            station::RunRecord run =
                k5rec::sample_run(uuid(number, n), name, "SN-" + std::to_string(n % 10),
                                  kStartHour + n * 1000 + number);
            run.outcome = (n + number) % 3 ? Outcome::kPass : Outcome::kFail;
            run.attempts = {k5rec::sample_attempt(1, 513, 1, run.outcome, run.start_ms)};
            write_run(store, run);
        }
    };
    std::thread a([&] { line(*st1, "st1", 1); });
    std::thread b([&] { line(*st2, "st2", 2); });
    a.join();
    b.join();
    ASSERT_TRUE(st1->upload_now(std::chrono::seconds(30))) << st1->last_error();
    ASSERT_TRUE(st2->upload_now(std::chrono::seconds(30))) << st2->last_error();
    auto db = k5rec::connect(url_);
    station::YieldBreakdown rows, kept;
    std::string error;
    ASSERT_TRUE(station::quality_yield(*db, {}, station::QualityBy::kNone, &rows, &error));
    ASSERT_TRUE(agg::quality_yield(*db, {}, station::QualityBy::kNone, &kept, &error)) << error;
    EXPECT_EQ(rows.total.runs, 300);
    EXPECT_EQ(std::make_tuple(kept.total.runs, kept.total.boards, kept.total.first_pass,
                              kept.total.final_passed, kept.total.retested),
              std::make_tuple(rows.total.runs, rows.total.boards, rows.total.first_pass,
                              rows.total.final_passed, rows.total.retested));
    EXPECT_EQ(k5rec::count(*db, "SELECT SUM(tested) FROM agg_boards"), 300);
}

TEST(AggregateShifts, AShiftIsTheSpanFromItsStartToTheNext) {
    setenv("TZ", "UTC", 1);
    tzset();
    const int64_t day = 1767571200000;  // 2026-01-05 00:00 UTC
    struct Case {
        int64_t now, since, until;
    } cases[] = {
        {day + 9 * kHour, day + 8 * kHour, day + 20 * kHour},
        {day + 21 * kHour, day + 20 * kHour, day + 32 * kHour},
        {day + 3 * kHour, day - 4 * kHour, day + 8 * kHour},
        {day + 8 * kHour, day + 8 * kHour, day + 20 * kHour},
    };
    for (const Case &c : cases) {
        int64_t since = 0, until = 0;
        agg::shift_window(c.now, {20 * 60, 8 * 60}, &since, &until);
        EXPECT_EQ(since, c.since) << c.now;
        EXPECT_EQ(until, c.until) << c.now;
    }
    int64_t since = 0, until = 0;
    agg::shift_window(day + 9 * kHour, {}, &since, &until);
    EXPECT_EQ(since, day);
    EXPECT_EQ(until, day + 24 * kHour);
    // At +05:30 a shift from 08:00 begins at 02:30 UTC: the aggregates take it from 02:00.
    setenv("TZ", "Asia/Kolkata", 1);
    tzset();
    agg::shift_window(day + 4 * kHour, {8 * 60, 20 * 60}, &since, &until);
    EXPECT_EQ(since, day + 2 * kHour + kHour / 2);
    EXPECT_EQ(agg::hour_floor(since), day + 2 * kHour);
}

}  // namespace
