// A spool's backlog belongs to the server it was written for (its URL and system identifier):
// it goes to that server alone, rows queued before the server was reached are bound to it at
// the first contact, and a query command never writes to a server, only shows what waits.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <sstream>

#include "records_support.h"
#include "station/records/records_cli.h"
#include "station/records/store.h"

namespace {

using k5rec::count;
using station::Outcome;

// A run of two attempts, written the way the line writes it.
void line_run(station::Store &store, int n) {
    char id[40];
    std::snprintf(id, sizeof id, "00000007-0000-4000-8000-%012d", n);
    station::RunRecord run =
        k5rec::sample_run(id, "st1", "SN-T-" + std::to_string(n), 1766280000000 + n * 10000);
    store.run_opened(run);
    for (int i = 1; i <= 2; ++i) {
        station::Attempt a =
            k5rec::sample_attempt(i, 2048 + i, 1, Outcome::kPass, run.start_ms + i * 100);
        store.attempt_done(run, a);
        run.attempts.push_back(a);
    }
    run.outcome = Outcome::kPass;
    run.end_ms = run.start_ms + 1000;
    store.run_closed(run);
    ASSERT_TRUE(store.flush(std::chrono::seconds(10)));
}

class SpoolTarget : public ::testing::Test {
protected:
    // The records commands find the spool where a station of this user keeps it.
    void SetUp() override {
        setenv("XDG_DATA_HOME", dir_.path().c_str(), 1);
        ASSERT_EQ(mkdir(dir_.file("k5").c_str(), 0700), 0);
    }

    std::string spool() const { return dir_.path() + "/k5/records.db"; }

    std::unique_ptr<station::Store> line(const std::string &url) {
        station::StoreOptions o;
        o.db = url;
        o.station = "st1";
        o.spool = spool();
        o.connect_timeout_s = 2;
        std::string error;
        auto store = station::open_store(o, &error);
        EXPECT_TRUE(store) << error;
        return store;
    }

    // k5_station --db URL records ARGS…: its exit status, standard output and error.
    int records(const std::string &url, std::vector<std::string> args, std::string *out) {
        CLI::App app("k5_station");
        std::string db = url, name = "reader";
        app.add_option("--db", db);
        app.add_option("--station", name);
        auto command = station::add_records_command(app, &db, &name);
        args.insert(args.begin(), "records");
        std::reverse(args.begin(), args.end());
        app.parse(args);
        std::ostringstream o, e;
        const int status = station::run_records_command(*command, o, e);
        *out = o.str() + e.str();
        return status;
    }

    nlohmann::json status_json(const std::string &url) {
        std::string out;
        EXPECT_EQ(records(url, {"status", "--json"}, &out), 0) << out;
        return nlohmann::json::parse(out, nullptr, false);
    }

    long long spooled(const std::string &where) {
        std::string error;
        auto db = station::open_sqlite(spool(), false, &error);
        EXPECT_TRUE(db) << error;
        return db ? count(*db, "SELECT COUNT(*) FROM upload_queue WHERE " + where) : -1;
    }

    k5rec::TempDir dir_;
};

std::string identifier(const std::string &url) {
    auto db = k5rec::connect(url);
    std::vector<station::DbRow> rows;
    if (!db || !db->exec("SELECT system_identifier::text FROM pg_control_system()", {}, &rows) ||
        rows.empty())
        return "";
    return rows[0][0].value_or("");
}

// Rows queued while the server was away are bound to it when it is first reached, and only a
// line on that server sends them: neither a line on another server (another cluster, or
// another database of one cluster, whose identifier is the same) nor a query command.
TEST_F(SpoolTarget, ABacklogGoesOnlyToTheServerItWasQueuedFor) {
    k5rec::PrivateCluster cluster;
    ASSERT_TRUE(cluster.start());
    const std::string a = k5rec::pg_url(cluster.socket_dir(), "postgres");
    const std::string a_id = identifier(a);
    ASSERT_TRUE(cluster.stop());
    {
        auto store = line(a);  // the server is away from the start
        ASSERT_TRUE(store);
        for (int n = 0; n < 3; ++n)
            line_run(*store, n);
        EXPECT_FALSE(store->upload_now(std::chrono::seconds(5)));
    }
    const std::string a_key = station::url_without_password(a);
    EXPECT_GT(spooled("server_id IS NULL AND target = '" + a_key + "'"), 0);

    // Another cluster, and another database of it.
    const std::string b = k5rec::fresh_pg_database();
    const std::string c = k5rec::fresh_pg_database();
    ASSERT_NE(identifier(b), a_id);
    ASSERT_EQ(identifier(b), identifier(c));
    const long long for_a = spooled("1");
    {
        auto store = line(b);
        ASSERT_TRUE(store);
        line_run(*store, 10);
        EXPECT_TRUE(store->upload_now(std::chrono::seconds(10))) << store->last_error();
    }
    {
        auto store = line(c);
        ASSERT_TRUE(store);
        EXPECT_TRUE(store->upload_now(std::chrono::seconds(10))) << store->last_error();
    }
    EXPECT_EQ(spooled("1"), for_a);
    auto server_b = k5rec::connect(b);
    ASSERT_TRUE(server_b);
    EXPECT_EQ(count(*server_b, "SELECT COUNT(*) FROM runs"), 1);
    auto server_c = k5rec::connect(c);
    ASSERT_TRUE(server_c);
    EXPECT_EQ(count(*server_c, "SELECT COUNT(*) FROM runs"), 0);

    // records status on B: A's backlog is shown as another server's, with its age, not sent.
    const nlohmann::json s = status_json(b);
    EXPECT_EQ(s.value("backlog", -1), 0) << s.dump(2);
    EXPECT_EQ(s.value("backlog_other_servers", 0), for_a) << s.dump(2);
    EXPECT_EQ(s.value("system_identifier", ""), identifier(b)) << s.dump(2);
    const auto other = std::find_if(s["stations"].begin(), s["stations"].end(),
                                    [](const auto &st) { return !st.value("this_server", true); });
    ASSERT_NE(other, s["stations"].end()) << s.dump(2);
    EXPECT_EQ(other->value("station", ""), "st1");
    EXPECT_EQ(other->value("server", ""), a_key);
    EXPECT_EQ(other->value("backlog", 0), for_a);
    EXPECT_NE(other->value("oldest", ""), "");
    std::string text;
    EXPECT_EQ(records(b, {"status"}, &text), 0) << text;
    EXPECT_NE(text.find(std::to_string(for_a) + " (not sent here"), std::string::npos) << text;
    EXPECT_NE(text.find(a_key), std::string::npos) << text;
    EXPECT_EQ(count(*server_b, "SELECT COUNT(*) FROM runs"), 1);

    // The server comes back: its first contact binds the rows, and the line sends them all.
    ASSERT_TRUE(cluster.start());
    {
        auto store = line(a);
        ASSERT_TRUE(store);
        EXPECT_TRUE(store->upload_now(std::chrono::seconds(10))) << store->last_error();
    }
    EXPECT_EQ(spooled("1"), 0);
    auto server_a = k5rec::connect(a);
    ASSERT_TRUE(server_a);
    EXPECT_EQ(count(*server_a, "SELECT COUNT(*) FROM runs WHERE outcome = 'pass'"), 3);
    EXPECT_EQ(count(*server_a, "SELECT COUNT(*) FROM attempts"), 6);
}

// What a spool keeps of a URL: no password, and of the parameters only those that choose the
// server and its database, in the order written.
TEST(SpoolKey, KeepsWhatChoosesTheServerAndNothingElse) {
    const struct {
        const char *url, *key;
    } cases[] = {
        {"postgresql://k5:secret@db.lan:5433/k5", "postgresql://k5@db.lan:5433/k5"},
        {"postgresql://db.lan/k5?sslmode=verify-full&sslrootcert=ca.crt&connect_timeout=5",
         "postgresql://db.lan/k5"},
        {"postgresql:///k5?host=/run/pg&password=secret&user=k5&application_name=x&port=5433",
         "postgresql:///k5?host=/run/pg&user=k5&port=5433"},
        {"postgresql://h/k5?dbname=other&hostaddr=10.0.0.2&service=s",
         "postgresql://h/k5?dbname=other&hostaddr=10.0.0.2&service=s"},
        {"postgresql://k5:***@h/k5?password=***", "postgresql://k5@h/k5"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(station::url_without_password(c.url), c.key) << c.url;
}

// A station given its server's CA, another sslmode or a longer time-out still sends the
// backlog it queued before, also one that an older station keyed by its whole URL.
TEST_F(SpoolTarget, ASettingThatDoesNotChooseTheServerKeepsTheBacklogItsOwn) {
    k5rec::PrivateCluster cluster;
    ASSERT_TRUE(cluster.start());
    const std::string a = k5rec::pg_url(cluster.socket_dir(), "postgres");
    ASSERT_TRUE(cluster.stop());
    {
        auto store = line(a + "&sslmode=disable");
        ASSERT_TRUE(store);
        for (int n = 0; n < 2; ++n)
            line_run(*store, n);
        EXPECT_FALSE(store->upload_now(std::chrono::seconds(5)));
    }
    const long long queued = spooled("1");
    ASSERT_GT(queued, 0);
    EXPECT_EQ(spooled("target = '" + station::url_without_password(a) + "'"), queued);
    {
        // As an older station kept it: the URL with every parameter but the password.
        std::string error;
        auto db = station::open_sqlite(spool(), false, &error);
        ASSERT_TRUE(db) << error;
        ASSERT_TRUE(db->exec("UPDATE upload_queue SET target = ?", {a + "&sslmode=disable"}));
    }
    ASSERT_TRUE(cluster.start());
    {
        auto store = line(a + "&connect_timeout=5");
        ASSERT_TRUE(store);
        EXPECT_TRUE(store->upload_now(std::chrono::seconds(10))) << store->last_error();
    }
    EXPECT_EQ(spooled("1"), 0);
    auto server = k5rec::connect(a);
    ASSERT_TRUE(server);
    EXPECT_EQ(count(*server, "SELECT COUNT(*) FROM runs"), 2);
    EXPECT_EQ(count(*server, "SELECT COUNT(*) FROM attempts"), 4);
}

// A server at the same URL that is not the one the rows were bound to (a cluster made anew
// there) gets none of them; the backlog waits, shown as the other server's.
TEST_F(SpoolTarget, ANewServerAtTheSameUrlGetsNoneOfTheOldOnesRows) {
    const std::string url = k5rec::fresh_pg_database();
    {
        auto store = line(url);
        ASSERT_TRUE(store);
        line_run(*store, 1);
        EXPECT_TRUE(store->upload_now(std::chrono::seconds(10))) << store->last_error();
    }
    {
        // What a line bound to a server of another identifier left at this URL.
        std::string error;
        auto db = station::open_sqlite(spool(), false, &error);
        ASSERT_TRUE(db) << error;
        ASSERT_TRUE(
            db->exec("INSERT INTO upload_queue (station, kind, run_id, target, server_id) "
                     "SELECT 'st1', 'close', run_id, ?, '4711' FROM runs",
                     {station::url_without_password(url)}));
    }
    {
        auto store = line(url);
        ASSERT_TRUE(store);
        line_run(*store, 2);
        EXPECT_TRUE(store->upload_now(std::chrono::seconds(10))) << store->last_error();
    }
    EXPECT_EQ(spooled("server_id = '4711'"), 1);  // still waiting
    EXPECT_EQ(spooled("server_id <> '4711'"), 0);
    const nlohmann::json s = status_json(url);
    EXPECT_EQ(s.value("backlog", -1), 0) << s.dump(2);
    EXPECT_EQ(s.value("backlog_other_servers", 0), 1) << s.dump(2);
}

// A query command on a brand-new database with another server's leftover spool and a backlog
// of its own URL writes nothing to it: no tables, no runs; a query of its records says why.
TEST_F(SpoolTarget, AQueryCommandWritesNothingToTheServer) {
    k5rec::PrivateCluster cluster;
    ASSERT_TRUE(cluster.start());
    const std::string gone = k5rec::pg_url(cluster.socket_dir(), "postgres");
    ASSERT_TRUE(cluster.stop());
    {
        auto store = line(gone);
        ASSERT_TRUE(store);
        line_run(*store, 1);
    }
    const std::string fresh = k5rec::fresh_pg_database();
    {
        // Rows of the fresh database's own URL, never bound: still only a line sends them.
        std::string error;
        auto db = station::open_sqlite(spool(), false, &error);
        ASSERT_TRUE(db) << error;
        ASSERT_TRUE(
            db->exec("INSERT INTO upload_queue (station, kind, run_id, target) SELECT "
                     "'vm', 'close', run_id, ? FROM runs",
                     {station::url_without_password(fresh)}));
    }
    auto tables = [&] {
        auto db = k5rec::connect(fresh);
        return db ? count(*db, "SELECT COUNT(*) FROM pg_tables WHERE schemaname = 'public'") : -1;
    };
    const long long for_gone = spooled("target <> '" + station::url_without_password(fresh) + "'");
    EXPECT_GT(for_gone, 0);
    const nlohmann::json s = status_json(fresh);
    EXPECT_EQ(s.value("backlog", -1), 1) << s.dump(2);
    EXPECT_EQ(s.value("backlog_other_servers", -1), for_gone) << s.dump(2);
    std::string out;
    for (const char *command : {"yield", "export"}) {
        SCOPED_TRACE(command);
        EXPECT_EQ(records(fresh, {command}, &out), 2) << out;
        EXPECT_NE(out.find("holds no records yet"), std::string::npos) << out;
    }
    EXPECT_EQ(tables(), 0);
    EXPECT_EQ(spooled("1"), for_gone + 1);
}

// A spool of a station that did not yet keep the server with each row: its rows are for the
// server their station last uploaded to, and a line on another server leaves them.
TEST_F(SpoolTarget, RowsSpooledBeforeTheServerWasKeptAreForTheLastServerOfTheirStation) {
    k5rec::write_file(spool(), k5rec::file_bytes(K5_RECORDS_DATA "/schema-1.pg-spool.db"));
    {
        std::string error;
        auto db = station::open_sqlite(spool(), false, &error);
        ASSERT_TRUE(db) << error;
        ASSERT_TRUE(
            db->exec_script("INSERT INTO upload_queue (station, kind, run_id) SELECT "
                            "'st1', 'close', run_id FROM runs"));
    }
    const long long rows = spooled("1");
    ASSERT_GT(rows, 0);
    const std::string url = k5rec::fresh_pg_database();
    {
        auto store = line(url);
        ASSERT_TRUE(store);
        EXPECT_TRUE(store->upload_now(std::chrono::seconds(10))) << store->last_error();
    }
    EXPECT_EQ(spooled("target = 'postgresql:///k5v1?user=postgres' AND server_id IS NULL"), rows);
    auto server = k5rec::connect(url);
    ASSERT_TRUE(server);
    EXPECT_EQ(count(*server, "SELECT COUNT(*) FROM runs"), 0);
}

}  // namespace
