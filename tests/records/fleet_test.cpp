// The factory's view of its stations on the private cluster: each station's live state written
// straight to the server by its uploader, the role the view reads with told by the server's own
// privilege functions, and the view's figures and page over real HTTP.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "records_support.h"
#include "station/fleet/fleet.h"
#include "station/fleet/fleet_data.h"
#include "station/os/time.h"
#include "station/records/records_query.h"
#include "station/records/station_status.h"
#include "station/records/store.h"

namespace {

using nlohmann::json;
using station::Outcome;
using namespace std::chrono_literals;

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred())
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return pred();
}

// What a line tells its store, changed by the test as it goes.
struct LiveSource {
    std::mutex mutex;
    station::StationLive live;
    station::StationLive get() {
        std::lock_guard<std::mutex> lock(mutex);
        return live;
    }
};

class Fleet : public ::testing::Test {
protected:
    void SetUp() override {
        url_ = k5rec::fresh_pg_database();
        ASSERT_FALSE(url_.empty());
        admin_ = k5rec::connect(url_);
        ASSERT_TRUE(admin_);
    }

    // A line's store of `station` whose uploader writes its live state every 20 ms.
    std::unique_ptr<station::Store> line(const std::string &station, LiveSource *live) {
        station::StoreOptions o;
        o.db = url_;
        o.station = station;
        o.spool = dir_.file(station + ".db");
        o.status_every_ms = 20;
        std::string error;
        auto store = station::open_store(o, &error);
        EXPECT_TRUE(store) << error;
        if (store && live)
            store->report_status([live] { return live->get(); });
        return store;
    }

    // A closed run of one board, started `ago_ms` before now.
    static void board(station::Store &store, const std::string &station, int n, Outcome outcome,
                      int64_t ago_ms = 1000) {
        char id[40];
        std::snprintf(id, sizeof id, "00000033-0000-4000-8000-%012d", n);
        station::RunRecord run = k5rec::sample_run(id, station, "SN-F-" + std::to_string(n),
                                                   station::os::now_ms() - ago_ms);
        run.slot = "s" + std::to_string(n % 2 + 1);
        store.run_opened(run);
        station::Attempt a = k5rec::sample_attempt(1, 2048, 1, outcome, run.start_ms + 10,
                                                   outcome == Outcome::kFail ? "rtc.stopped" : "");
        a.duration_ms = 100 + n;
        store.attempt_done(run, a);
        run.attempts.push_back(a);
        run.outcome = outcome;
        run.end_ms = run.start_ms + 500;
        store.run_closed(run);
        ASSERT_TRUE(store.flush(10s));
    }

    // A role that logs in and reads every table of the records, and may do `more`.
    std::string role(const std::string &name) {
        const std::string db =
            url_.substr(url_.find("///") + 3, url_.find('?') - url_.find("///") - 3);
        EXPECT_TRUE(admin_->exec_script("CREATE ROLE " + name +
                                        " LOGIN; GRANT CONNECT ON DATABASE " + db + " TO " + name +
                                        "; GRANT USAGE ON SCHEMA public TO " + name +
                                        "; GRANT SELECT ON ALL TABLES IN SCHEMA public TO " + name))
            << admin_->error().message;
        return k5rec::pg_url(k5rec::pg_socket_dir(), db, name);
    }

    std::string unique(const std::string &stem) {
        static int serial = 0;
        return stem + "_" + std::to_string(getpid()) + "_" + std::to_string(++serial);
    }

    std::vector<station::StationStatusRow> rows() {
        std::vector<station::StationStatusRow> out;
        int64_t now = 0;
        std::string error;
        EXPECT_TRUE(station::read_station_status(*admin_, &out, &now, &error)) << error;
        return out;
    }

    k5rec::TempDir dir_;
    std::string url_;
    std::unique_ptr<station::Db> admin_;
};

TEST_F(Fleet, AStationsLiveStateReachesTheServerStraightAndTheLastWriteWins) {
    // Before any station wrote one, there is no table and no row: no error.
    EXPECT_TRUE(rows().empty());
    LiveSource live;
    live.live.version = "1.0";
    live.live.line = "L1";
    live.live.plans = {"all", "short"};
    live.live.testing = 2;
    live.live.waiting = 1;
    live.live.idle = 1;
    live.live.suspicions.push_back({"s2", 2048, "rtc", 4, 10});
    auto store = line("st-a", &live);
    ASSERT_TRUE(store);
    board(*store, "st-a", 1, Outcome::kPass);
    board(*store, "st-a", 2, Outcome::kFail);
    board(*store, "st-a", 3, Outcome::kPass, 2 * 3600 * 1000);  // not in the last hour
    ASSERT_TRUE(eventually([&] {
        auto r = rows();
        return r.size() == 1 && r[0].boards_hour == 2 && r[0].backlog == 0;
    })) << store->status_error();
    station::StationStatusRow row = rows().at(0);
    EXPECT_EQ(row.station, "st-a");
    EXPECT_EQ(row.live.version, "1.0");
    EXPECT_EQ(row.live.line, "L1");
    EXPECT_EQ(row.live.plans, (std::vector<std::string>{"all", "short"}));
    EXPECT_EQ(row.live.testing + 10 * row.live.waiting + 100 * row.live.held + 1000 * row.live.idle,
              1012);
    ASSERT_EQ(row.live.suspicions.size(), 1u);
    EXPECT_EQ(row.live.suspicions[0].slot, "s2");
    EXPECT_EQ(row.live.suspicions[0].failures, 4);
    EXPECT_EQ(row.live.suspicions[0].boards, 10);
    EXPECT_TRUE(row.last_error.empty());
    EXPECT_GT(row.seen_ms, 0);

    // The next write takes the row's place.
    {
        std::lock_guard<std::mutex> lock(live.mutex);
        live.live.testing = 0;
        live.live.held = 1;
        live.live.suspicions.clear();
    }
    ASSERT_TRUE(eventually([&] {
        auto r = rows();
        return r.size() == 1 && r[0].live.held == 1 && r[0].live.suspicions.empty();
    }));
    EXPECT_EQ(k5rec::count(*admin_, "SELECT COUNT(*) FROM station_status"), 1);
    EXPECT_TRUE(store->status_error().empty()) << store->status_error();
    // The state never went through the spool.
    EXPECT_EQ(store->status().backlog.at(0).items, 0);
    EXPECT_FALSE(rows().at(0).closed);

    // The station ends: its last row says so, every slot idle, written at once.
    {
        std::lock_guard<std::mutex> lock(live.mutex);
        live.live.testing = 2;
    }
    store.reset();
    row = rows().at(0);
    EXPECT_TRUE(row.closed);
    EXPECT_EQ(row.live.testing + row.live.waiting + row.live.held, 0);
    EXPECT_EQ(row.live.idle, 5);  // 2 testing, 1 waiting, 1 held and 1 idle before
}

TEST_F(Fleet, TheRoleIsToldByTheServersOwnPrivileges) {
    auto store = line("st-a", nullptr);
    ASSERT_TRUE(store);
    board(*store, "st-a", 1, Outcome::kPass);
    ASSERT_TRUE(store->upload_now(10s));
    std::string error;
    ASSERT_TRUE(station::ensure_station_status_table(*admin_, &error)) << error;
    const std::string reader = unique("k5_reader"), writer = unique("k5_writer");
    const std::string reader_url = role(reader), writer_url = role(writer);
    ASSERT_TRUE(admin_->exec_script("GRANT INSERT ON runs TO " + writer));
    struct Case {
        const char *what;
        std::string url;
        station::RoleWrites writes;
        const char *tables;  // named among those it may write
    };
    const std::vector<Case> cases = {
        {"the superuser", url_, station::RoleWrites::kYes, "attempts"},
        {"a reader", reader_url, station::RoleWrites::kNo, ""},
        {"a reader that may insert runs", writer_url, station::RoleWrites::kYes, "runs"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto db = k5rec::connect(c.url);
        ASSERT_TRUE(db);
        std::string detail;
        EXPECT_EQ(station::role_writes(*db, &detail), c.writes);
        EXPECT_NE(detail.find(c.tables), std::string::npos) << detail;
        const station::FleetRoleCheck check = station::check_fleet_role(c.url, 5);
        EXPECT_EQ(check.refused, c.writes == station::RoleWrites::kYes);
        EXPECT_EQ(check.message.empty(), c.writes == station::RoleWrites::kNo) << check.message;
    }
    // An empty database tells nothing: a warning, not a refusal.
    const std::string empty = k5rec::fresh_pg_database();
    const station::FleetRoleCheck check = station::check_fleet_role(empty, 5);
    EXPECT_FALSE(check.refused);
    EXPECT_NE(check.message.find("cannot tell"), std::string::npos) << check.message;
}

TEST_F(Fleet, TheViewShowsEachStationByLineWithTheRecordsFiguresAndASilentOneAsSilent) {
    LiveSource a, b;
    a.live.line = "L1";
    a.live.testing = 1;
    b.live.line = "L2";
    b.live.waiting = 1;
    b.live.idle = 1;
    auto sa = line("st-a", &a);
    auto sb = line("st-b", &b);
    ASSERT_TRUE(sa && sb);
    board(*sa, "st-a", 1, Outcome::kPass);
    board(*sa, "st-a", 2, Outcome::kFail);
    board(*sa, "st-a", 3, Outcome::kPass);
    board(*sb, "st-b", 4, Outcome::kFail);
    board(*sb, "st-b", 5, Outcome::kPass);
    ASSERT_TRUE(eventually([&] { return rows().size() == 2; }));
    // Every run on the server before the view reads it.
    ASSERT_TRUE(sa->upload_now(10s));
    ASSERT_TRUE(sb->upload_now(10s));
    // Two stations last heard 59 s and 61 s ago: their rows as the server stamped them then.
    // And one that was ended 61 s ago: closed, not silent.
    for (const auto &[name, age] : {std::make_pair("st-c", 61000), std::make_pair("st-d", 59000),
                                    std::make_pair("st-e", 61000)}) {
        station::StationStatusRow row;
        row.station = name;
        row.live.line = "L2";
        row.live.testing = 1;
        row.closed = std::string(name) == "st-e";
        row.station_ms = station::os::now_ms();
        std::string error;
        ASSERT_TRUE(station::write_station_status(*admin_, row, &error)) << error;
        ASSERT_TRUE(admin_->exec(
            "UPDATE station_status SET seen_ms = seen_ms - ? WHERE station = ?", {age, name}));
    }
    station::FleetConfig config;
    config.db = role(unique("k5_fleet"));
    config.poll_ms = 20;
    station::FleetView view(config);
    std::string error;
    ASSERT_TRUE(view.start(&error)) << error;
    httplib::Client http("127.0.0.1", view.port());
    json doc;
    ASSERT_TRUE(eventually([&] {
        auto res = http.Get("/api/fleet");
        if (!res || res->status != 200)
            return false;
        doc = json::parse(res->body);
        size_t n = 0;
        for (const json &l : doc["lines"])
            n += l["stations"].size();
        return n == 5 && !doc.contains("error");
    })) << doc.dump();
    std::map<std::string, json> seen;
    std::vector<std::string> lines;
    for (const json &l : doc["lines"]) {
        lines.push_back(l["line"]);
        for (const json &s : l["stations"])
            seen[s["name"]] = s;
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"L1", "L2"}));
    EXPECT_EQ(seen["st-a"]["state"], "testing");
    EXPECT_EQ(seen["st-b"]["state"], "waiting");
    EXPECT_EQ(seen["st-c"]["state"], "silent");
    EXPECT_EQ(seen["st-d"]["state"], "testing");
    EXPECT_EQ(seen["st-e"]["state"], "closed");
    // The figures are the records' own: those `records yield` gives for each station.
    for (const char *name : {"st-a", "st-b"}) {
        SCOPED_TRACE(name);
        station::RecordFilter filter;
        filter.station = name;
        filter.since_ms = doc["since"]["day"];
        station::YieldReport report;
        ASSERT_TRUE(
            station::query_yield(*admin_, filter, station::YieldBy::kNone, &report, &error));
        EXPECT_EQ(seen[name]["day"]["boards"], report.total.boards);
        EXPECT_EQ(seen[name]["day"]["first_pass"], report.total.first_pass);
        EXPECT_EQ(seen[name]["hour"]["boards"], report.total.boards);
        EXPECT_EQ(seen[name]["boards_hour"], report.total.boards);
    }
    EXPECT_EQ(seen["st-b"]["top"]["code"], 2048);
    EXPECT_EQ(seen["st-b"]["top"]["reason"], "rtc.stopped");

    // The page and its rules: it only shows, to the Host it is bound to.
    EXPECT_EQ(http.Get("/")->status, 200);
    EXPECT_EQ(http.Get("/station?name=st-a")->status, 200);
    EXPECT_EQ(http.Post("/api/fleet", "{}", "application/json")->status, 405);
    EXPECT_EQ(http.Get("/api/fleet", {{"Host", "evil.example"}})->status, 403);
    // A station's page is read only for a station of the database.
    EXPECT_EQ(http.Get("/events?station=st-x")->status, 404);

    // A station's own page: its slots, its last failure with the board's account, its tests.
    json page;
    ASSERT_TRUE(station::read_station_page(*admin_, config.settings, "st-a", station::os::now_ms(),
                                           &page, &error))
        << error;
    ASSERT_EQ(page["slots_day"].size(), 2u);
    EXPECT_EQ(page["day"]["boards"], 3);
    ASSERT_EQ(page["failures"].size(), 1u);
    EXPECT_EQ(page["failures"][0]["test"], 2048);
    EXPECT_EQ(page["failures"][0]["prod_no"], "SN-F-2");
    ASSERT_EQ(page["tests"].size(), 1u);
    EXPECT_EQ(page["tests"][0]["attempts"], 3);
    // Read from its duration's bucket: never below the true 102 ms, at most 1/16 above.
    EXPECT_GE(page["tests"][0]["median_ms"].get<double>(), 102);
    EXPECT_LE(page["tests"][0]["median_ms"].get<double>(), 102 * 17 / 16.0);
    EXPECT_EQ(page["tests"][0]["failure_rate"].get<double>(), 1 / 3.0);
    // What ended the day's failed runs: the test and its reason.
    ASSERT_EQ(page["causes"].size(), 1u);
    EXPECT_EQ(page["causes"][0]["code"], 2048);
    EXPECT_EQ(page["causes"][0]["reason"], "rtc.stopped");
    EXPECT_EQ(page["causes"][0]["runs"], 1);
}

TEST_F(Fleet, AViewWithATokenAsksForIt) {
    station::FleetConfig config;
    config.db = role(unique("k5_fleet"));
    config.token = "fleet-Token";
    station::FleetView view(config);
    std::string error;
    ASSERT_TRUE(view.start(&error)) << error;
    httplib::Client http("127.0.0.1", view.port());
    EXPECT_EQ(http.Get("/")->status, 401);
    EXPECT_EQ(http.Get("/?token=wrong")->status, 401);
    auto set = http.Get("/?token=fleet-Token");
    EXPECT_EQ(set->status, 303);
    EXPECT_NE(set->get_header_value("Set-Cookie").find("k5_fleet=fleet-Token"), std::string::npos);
    EXPECT_EQ(http.Get("/", {{"Authorization", "Bearer fleet-Token"}})->status, 200);
    // Elsewhere than loopback, no view goes without a token.
    config.address = "0.0.0.0";
    config.token.clear();
    station::FleetView open(config);
    EXPECT_FALSE(open.start(&error));
    EXPECT_NE(error.find("token"), std::string::npos);
}

}  // namespace
