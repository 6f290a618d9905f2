// The spool and its upload: a server that goes away and comes back gets every attempt once and
// in order; two stations write to one server at once without losing or mixing anything.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "records_support.h"
#include "station/records/store.h"

namespace {

using k5rec::count;
using k5rec::sample_attempt;
using k5rec::sample_run;
using station::Outcome;

// The id is fixed by the station number and n, so a pair used twice names the same run. Station 1
// with n 12 gives 00000001-0000-4000-8000-000000000012: 36 characters, which fit the 40-byte
// buffer with its terminator.
std::string run_uuid(int station, int n) {
    char text[40];
    std::snprintf(text, sizeof text, "%08d-0000-4000-8000-%012d", station, n);
    return text;
}

// A run of five attempts, written the way the line writes it.
void line_run(station::Store &store, const std::string &station, int station_no, int n) {
    // Runs start 10 s apart and last 1 s, so one station's attempts never overlap in time. For n =
    // 2 the run starts at 1766280020000, its attempts at +100 to +500 ms. Sorting by start_ms
    // therefore gives the order of writing.
    station::RunRecord run = sample_run(
        run_uuid(station_no, n), station,
        "SN-" + std::to_string(station_no) + "-" + std::to_string(n), 1766280000000 + n * 10000);
    store.run_opened(run);
    for (int i = 1; i <= 5; ++i) {
        station::Attempt a = sample_attempt(i, 2048 + i, 1, Outcome::kPass, run.start_ms + i * 100);
        // The store gets the run before this attempt is added to it: at the first call
        // run.attempts is empty, at the close it holds all five.
        store.attempt_done(run, a);
        run.attempts.push_back(a);
    }
    run.outcome = Outcome::kPass;
    run.end_ms = run.start_ms + 1000;
    store.run_closed(run);
}

std::unique_ptr<station::Store> open(const std::string &url, const std::string &station,
                                     const std::string &spool) {
    station::StoreOptions o;
    o.db = url;
    o.station = station;
    o.spool = spool;
    std::string error;
    auto store = station::open_store(o, &error);
    // ASSERT_TRUE cannot be used in a function that returns a value, so a null store is still
    // returned; callers check it before use.
    EXPECT_TRUE(store) << error;
    return store;
}

// Sums the items over every entry of the backlog; an empty list counts as 0.
int64_t backlog(station::Store &store) {
    int64_t items = 0;
    for (const auto &b : store.status().backlog)
        items += b.items;
    return items;
}

TEST(Upload, AServerStoppedAndStartedAgainGetsEveryAttemptOnceInOrder) {
    k5rec::PrivateCluster cluster;
    ASSERT_TRUE(cluster.start());
    const std::string url = k5rec::pg_url(cluster.socket_dir(), "postgres");
    k5rec::TempDir dir;
    auto store = open(url, "st1", dir.file("spool.db"));
    ASSERT_TRUE(store);
    for (int n = 0; n < 10; ++n)
        line_run(*store, "st1", 1, n);
    ASSERT_TRUE(store->upload_now(std::chrono::seconds(20))) << store->last_error();

    ASSERT_TRUE(cluster.stop());
    for (int n = 10; n < 30; ++n)  // the line goes on: every write lands in the spool
        line_run(*store, "st1", 1, n);
    EXPECT_FALSE(store->upload_now(std::chrono::seconds(20)));
    EXPECT_GT(backlog(*store), 0);
    station::StoreStatus down = store->status();
    // Stops the test here if there is no entry, as the next line reads the first.
    ASSERT_EQ(down.backlog.size(), 1u);
    EXPECT_NE(down.backlog[0].last_error, "");

    ASSERT_TRUE(cluster.start());
    ASSERT_TRUE(store->upload_now(std::chrono::seconds(20))) << store->last_error();
    EXPECT_EQ(backlog(*store), 0);

    auto db = k5rec::connect(url);
    ASSERT_TRUE(db);
    // 10 runs from before the stop and 20 from during it, with five attempts each: 150.
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM runs WHERE outcome = 'pass'"), 30);
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM attempts"), 150);
    // The total alone would miss one attempt lost and another written twice, which still makes
    // 150.
    EXPECT_EQ(count(*db,
                    "SELECT COUNT(*) FROM (SELECT run_id, position, attempt FROM attempts "
                    "GROUP BY run_id, position, attempt HAVING COUNT(*) > 1) d"),
              0);
    // In order: the transaction that wrote each attempt never precedes that of an earlier one.
    std::vector<station::DbRow> rows;
    // xmin is PostgreSQL's id of the transaction that wrote the row version; it goes through text
    // because xid has no direct cast to bigint.
    ASSERT_TRUE(
        db->exec("SELECT xmin::text::bigint FROM attempts ORDER BY start_ms, position", {}, &rows));
    ASSERT_EQ(rows.size(), 150u);
    // Equal ids pass, since one transaction may write several attempts.
    for (size_t i = 1; i < rows.size(); ++i)
        EXPECT_LE(std::stoll(*rows[i - 1][0]), std::stoll(*rows[i][0])) << "attempt " << i;
}

TEST(Upload, TwoStationsWriteToOneServerAtOnce) {
    const std::string url = k5rec::fresh_pg_database();
    k5rec::TempDir dir;
    constexpr int kRuns = 40;
    // A failed ASSERT leaves only this lambda, so the other station still finishes and both
    // threads can be joined.
    auto write = [&](int station_no) {
        const std::string name = "st" + std::to_string(station_no);
        auto store = open(url, name, dir.file("spool.db"));  // one PC, one spool file
        ASSERT_TRUE(store);
        // Both stations count n from 0, so their start times coincide and only the station number
        // keeps ids and board numbers apart.
        for (int n = 0; n < kRuns; ++n)
            line_run(*store, name, station_no, n);
        ASSERT_TRUE(store->upload_now(std::chrono::seconds(30))) << store->last_error();
    };
    std::thread a(write, 1), b(write, 2);
    // Both joins come before the counts, and before url and dir, which the threads use by
    // reference, go out of scope.
    a.join();
    b.join();
    auto db = k5rec::connect(url);
    ASSERT_TRUE(db);
    for (int s : {1, 2}) {
        SCOPED_TRACE(s);
        const std::string st = "'st" + std::to_string(s) + "'";
        EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM runs WHERE station = " + st), kRuns);
        EXPECT_EQ(count(*db,
                        "SELECT COUNT(*) FROM attempts a JOIN runs r ON r.run_id = a.run_id "
                        "WHERE r.station = " +
                            st),
                  kRuns * 5);
        // Each run holds its own board's attempts and nothing of the other station.
        EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM runs WHERE station = " + st +
                                 " AND prod_no NOT LIKE 'SN-" + std::to_string(s) + "-%'"),
                  0);
    }
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM stations"), 2);
}

}  // namespace
