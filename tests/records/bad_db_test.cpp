// A database that cannot be used is refused with a clear message and exit status 2, and is
// left exactly as it was; a password never shows.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <sstream>

#include "records_support.h"
#include "station/records/records_cli.h"
#include "station/records/store.h"

namespace {

// The tests put a database file, a URL or a server into a bad state and then try it along two
// paths. open_error opens a store on it and hands back the refusal, while records runs the records
// command in this process and gathers its exit status and both outputs in a Result. Afterwards the
// tests look for what must not have happened: changed bytes, a new table, or a password in the
// text. The last test is the exception, since an unreachable server must still give a working
// store.
struct Result {
    int status = -1;
    std::string out, err;
};

// k5_station's own options around the records command, as its main has them.
Result records(const std::vector<std::string> &args) {
    CLI::App app("k5_station");
    std::string db, name = "st1";
    app.add_option("--db", db);
    app.add_option("--station", name);
    // The command gets the addresses of db and name before parse has filled them, so both strings
    // and app must outlive the run below.
    auto command = station::add_records_command(app, &db, &name);
    std::vector<std::string> argv = args;
    // CLI11 takes a vector of arguments from its back, so they go in reversed: "--db", path,
    // "records", "status" becomes "status", "records", path, "--db".
    std::reverse(argv.begin(), argv.end());
    app.parse(argv);
    Result r;
    std::ostringstream out, err;
    r.status = station::run_records_command(*command, out, err);
    r.out = out.str();
    r.err = err.str();
    return r;
}

std::string open_error(const std::string &db, const std::string &spool = "") {
    station::StoreOptions o;
    o.db = db;
    o.station = "st1";
    o.spool = spool;
    std::string error;
    auto store = station::open_store(o, &error);
    // An expectation, not an assertion, because this function returns a value; after an unwanted
    // open the caller still gets the error text, to compare.
    EXPECT_FALSE(store) << "opened " << db;
    return error;
}

// Makes an SQLite file with the statements given.
void sqlite_file(const std::string &path, const std::string &script) {
    std::string error;
    auto db = station::open_sqlite(path, true, &error);
    // A failed assertion leaves this helper alone; the calling test carries on.
    ASSERT_TRUE(db) << error;
    ASSERT_TRUE(db->exec_script(script)) << db->error().message;
}

struct BadFile {
    const char *name;
    std::function<void(const std::string &)> make;
    const char *message;
    bool line_only = false;  // refused by a line; the records commands, which only read, read it
};

TEST(BadDatabase, FilesThatAreNotOursOrNotWritableAreLeftAlone) {
    const BadFile cases[] = {
        {"text", [](const std::string &p) { k5rec::write_file(p, "line one\nline two\n"); },
         "is not an SQLite database"},
        {"random bytes",
         [](const std::string &p) { k5rec::write_file(p, std::string(4096, '\xA5')); },
         "is not an SQLite database"},
        {"another program's id",
         [](const std::string &p) {
             // The table is there besides the id, so this is a database with content; the next
             // case has a foreign table and sets no id.
             sqlite_file(p, "PRAGMA application_id = 1234; CREATE TABLE t (x)");
         },
         "belongs to another program"},
        {"another program's tables",
         [](const std::string &p) { sqlite_file(p, "CREATE TABLE notes (body TEXT)"); },
         "belongs to another program"},
        {"newer schema",
         [](const std::string &p) {
             {
                 station::StoreOptions o;
                 o.db = p;
                 o.station = "st1";
                 std::string error;
                 // The store is a temporary, closed when this statement ends. It leaves a valid
                 // database of ours, so the version set next is what is wrong with it.
                 ASSERT_TRUE(station::open_store(o, &error)) << error;
             }
             sqlite_file(p, "PRAGMA user_version = 99");
         },
         "has a newer schema (version 99"},
        {"read-only",
         [](const std::string &p) {
             {
                 station::StoreOptions o;
                 o.db = p;
                 o.station = "st1";
                 std::string error;
                 ASSERT_TRUE(station::open_store(o, &error)) << error;
             }
             // The mode changes after the schema is in place, so the file is a good database that
             // merely cannot be written.
             chmod(p.c_str(), 0444);
         },
         "is read-only", true},
    };
    for (const BadFile &c : cases) {
        SCOPED_TRACE(c.name);
        k5rec::TempDir dir;
        const std::string path = dir.file("records.db");
        c.make(path);
        // Taken after make and before the first open, so the comparison below covers both the
        // store and the records command.
        const std::string before = k5rec::file_bytes(path);
        EXPECT_NE(open_error(path).find(c.message), std::string::npos) << open_error(path);
        Result r = records({"--db", path, "records", "status"});
        if (c.line_only) {
            EXPECT_EQ(r.status, 0) << r.err;  // the records commands only read it
        } else {
            EXPECT_EQ(r.status, 2);
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        }
        EXPECT_EQ(k5rec::file_bytes(path), before);
        // In WAL mode SQLite writes changes to this side file first, so an unchanged main file
        // alone would not prove that nothing was written.
        EXPECT_FALSE(k5rec::file_bytes(path + "-wal").size()) << "a journal was started";
    }
}

TEST(BadDatabase, UrlsThatAreMalformedOrRefusedExitTwoWithoutThePassword) {
    const std::string dir = k5rec::pg_socket_dir();
    ASSERT_FALSE(dir.empty()) << "no PostgreSQL cluster";
    k5rec::TempDir spool;
    const std::string secret = "Sup3r-secret-pw";
    // The password stands in the user part of some URLs and in a query parameter of another, so
    // hiding it in one place is not enough.
    struct Case {
        std::string url;
        const char *message;
    } cases[] = {
        {"postgresql://k5_login:" + secret + "@/postgres?host=" + dir + "&nosuch=1",
         "malformed database URL"},
        {"postgresql://k5_login:" + secret + "@/postgres?host=" + dir, "refused"},
        {"postgresql:///postgres?host=" + dir + "&user=k5_login&password=" + secret, "refused"},
        {"mysql://k5:" + secret + "@localhost/k5", "unknown kind of database URL"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        // A spool is given, yet the open must fail: a refusal by the server is not treated like a
        // server that is out of reach.
        const std::string error = open_error(c.url, spool.file("spool.db"));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        EXPECT_EQ(error.find(secret), std::string::npos) << error;
        // The mask must be present, which shows that the password was replaced and the message did
        // not just omit the URL.
        EXPECT_NE(error.find("***"), std::string::npos) << error;
        Result r = records({"--db", c.url, "records", "yield"});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ((r.out + r.err).find(secret), std::string::npos);
    }
    // The right password opens it.
    Result ok = records({"--db",
                         "postgresql://k5_login:k5-login-password@/"
                         "postgres?host=" +
                             dir,
                         "records", "status"});
    // Any status but 2 will do. Since host and role are those of the refused URLs, this shows that
    // it was the password that was turned down.
    EXPECT_NE(ok.status, 2) << ok.err;
}

TEST(BadDatabase, ServerDatabasesOfAnotherProgramOrNewerAreRefused) {
    // The first script makes a table named runs, a name the records use too, but no k5_schema; a
    // familiar table name does not make the database ours.
    const struct {
        const char *script;
        const char *message;
    } cases[] = {
        {"CREATE TABLE runs (id INTEGER)", "tables of another program"},
        {"CREATE TABLE k5_schema (version INTEGER NOT NULL); INSERT INTO k5_schema VALUES (99)",
         "newer schema (version 99"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        k5rec::TempDir spool;
        const std::string url = k5rec::fresh_pg_database();
        auto admin = k5rec::connect(url);
        ASSERT_TRUE(admin && admin->exec_script(c.script));
        EXPECT_NE(open_error(url, spool.file("spool.db")).find(c.message), std::string::npos);
        // Both scripts create one table, so a count of 1 means that the refused open added none of
        // its own.
        EXPECT_EQ(
            k5rec::count(*admin, "SELECT COUNT(*) FROM pg_tables WHERE schemaname = 'public'"), 1);
    }
}

TEST(BadDatabase, AServerThatCannotBeReachedMeansSpooling) {
    k5rec::TempDir dir;  // a socket folder where no server listens
    station::StoreOptions o;
    // A host that is a folder makes libpq look for a Unix socket in it; the socket file is
    // missing, hence the "No such file" expected below.
    o.db = "postgresql://k5:pw-never-shown@/k5?host=" + dir.path();
    o.station = "st1";
    o.spool = dir.file("spool.db");
    std::string error;
    auto store = station::open_store(o, &error);
    ASSERT_TRUE(store) << error;
    store->run_opened(k5rec::sample_run("cccccccc-0000-4000-8000-000000000003", "st1", "SN-3", 1));
    station::StoreStatus s = store->status();
    // One backlog entry holding one item: the run just opened waits in the spool.
    ASSERT_EQ(s.backlog.size(), 1u);
    EXPECT_EQ(s.backlog[0].items, 1);
    EXPECT_NE(s.backlog[0].last_error.find("No such file"), std::string::npos)
        << s.backlog[0].last_error;
    EXPECT_EQ(s.target.find("pw-never-shown"), std::string::npos);
    // The spool outlives the process on disk, so its raw bytes are searched as well as the status
    // text.
    EXPECT_EQ(k5rec::file_bytes(o.spool).find("pw-never-shown"), std::string::npos);
}

}  // namespace
