// The records commands only read: an archived copy of the record database (read-only, on a
// folder that cannot be written, with or without its write-ahead log beside it) is queried as it
// is, and left exactly as it was.
#if defined(K5_STATION_PATH)

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "records_support.h"
#include "station/records/db.h"
#include "station/records/store.h"
#include "tests/e2e/process.h"

namespace {

using namespace std::chrono_literals;

// The records of two boards, written as a line writes them; the store closed, so the file is
// whole with nothing beside it.
void make_records(const std::string &path) {
    station::StoreOptions o;
    o.db = path;
    o.station = "st1";
    std::string error;
    auto store = station::open_store(o, &error);
    ASSERT_TRUE(store) << error;
    int n = 0;
    for (const char *board : {"SN-RO-1", "SN-RO-2"}) {
        ++n;
        station::RunRecord run =
            k5rec::sample_run("cccccccc-0000-4000-8000-00000000000" + std::to_string(n), "st1",
                              board, 1766280000000 + n * 10000);
        store->run_opened(run);
        run.attempts.push_back(
            k5rec::sample_attempt(1, 2048, 1, station::Outcome::kPass, run.start_ms + 100));
        store->attempt_done(run, run.attempts.back());
        run.outcome = station::Outcome::kPass;
        run.end_ms = run.start_ms + 500;
        store->run_closed(run);
    }
    ASSERT_TRUE(store->flush(10s));
}

struct Look {
    std::string bytes;
    int64_t mtime_ns = 0;
};
Look look(const std::string &path) {
    struct stat st {};
    Look l;
    l.bytes = k5rec::file_bytes(path);
    if (stat(path.c_str(), &st) == 0)
        l.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return l;
}

bool exists(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// The station's records command on `db`, as `user` when one is named (through runuser).
struct Outcome {
    int status;
    std::string output;
};
Outcome records(const std::vector<std::string> &command, const std::string &db,
                const std::string &user = "") {
    std::vector<std::string> argv;
    if (!user.empty())
        argv = {"/usr/sbin/runuser", "-u", user, "--"};
    argv.push_back(K5_STATION_PATH);
    argv.push_back("records");
    for (const std::string &a : command)
        argv.push_back(a);
    argv.push_back("--db");
    argv.push_back(db);
    k5e2e::ProcessOptions options;
    options.env = {{"XDG_DATA_HOME", "/nonexistent"}, {"XDG_CONFIG_HOME", "/nonexistent"}};
    k5e2e::Process p(argv, options);
    const int status = p.wait(60s);
    return {status, p.output()};
}

const std::vector<std::vector<std::string>> kCommands = {
    {"status"}, {"yield"}, {"export"}, {"board", "SN-RO-2"}, {"status", "--json"}};

// Each read-only command on a chmod 444 copy: it answers, and the file's bytes and time stay,
// with no log or index made beside it. Root writes a 444 file all the same, so this checks that
// nothing was written rather than that nothing could be.
TEST(ReadOnlyRecords, EveryCommandReadsAReadOnlyCopyAndLeavesItAsItWas) {
    k5rec::TempDir dir;
    const std::string original = dir.file("records.db");
    make_records(original);
    const std::string copy = dir.file("archive.db");
    std::filesystem::copy_file(original, copy);
    ASSERT_EQ(chmod(copy.c_str(), 0444), 0);
    const Look before = look(copy);
    for (const auto &command : kCommands) {
        SCOPED_TRACE(command[0]);
        const Outcome r = records(command, copy);
        EXPECT_EQ(r.status, 0) << r.output;
        if (command[0] == "board") {
            EXPECT_NE(r.output.find("SN-RO-2"), std::string::npos) << r.output;
        }
        if (command[0] == "export") {
            EXPECT_NE(r.output.find("SN-RO-1"), std::string::npos) << r.output;
        }
        const Look after = look(copy);
        EXPECT_EQ(after.bytes, before.bytes);
        EXPECT_EQ(after.mtime_ns, before.mtime_ns);
        EXPECT_FALSE(exists(copy + "-wal"));
        EXPECT_FALSE(exists(copy + "-shm"));
    }
    // A missing file is not made.
    const Outcome missing = records({"status"}, dir.file("none.db"));
    EXPECT_EQ(missing.status, 2) << missing.output;
    EXPECT_NE(missing.output.find("no such record database"), std::string::npos) << missing.output;
    EXPECT_FALSE(exists(dir.file("none.db")));
}

// On a folder that cannot be written, as a user who cannot write it: a copy with its log and
// index beside it is read with what its log holds; one without them cannot be read in place
// (SQLite needs the index of a file in WAL mode, and never reading it as immutable keeps a log
// from being passed over), which the command says.
TEST(ReadOnlyRecords, AFolderThatCannotBeWrittenIsReadOrTheRefusalSaysWhy) {
    if (getpwnam("postgres") == nullptr || geteuid() != 0 || access("/usr/sbin/runuser", X_OK))
        GTEST_SKIP() << "needs root and an unprivileged user (postgres) to run the command as";
    k5rec::TempDir dir;
    const std::string live = dir.file("live.db");
    make_records(live);
    // A live store's file with its log: the second run is in the log alone.
    station::StoreOptions o;
    o.db = live;
    o.station = "st2";
    std::string error;
    auto store = station::open_store(o, &error);
    ASSERT_TRUE(store) << error;
    station::RunRecord run = k5rec::sample_run("dddddddd-0000-4000-8000-000000000001", "st2",
                                               "SN-IN-LOG", 1766290000000);
    run.outcome = station::Outcome::kPass;
    run.end_ms = run.start_ms + 100;
    store->run_closed(run);
    ASSERT_TRUE(store->flush(10s));
    ASSERT_GT(k5rec::file_bytes(live + "-wal").size(), 0u);

    const std::string archive = dir.file("archive");
    ASSERT_EQ(mkdir(archive.c_str(), 0755), 0);
    for (const char *suffix : {"", "-wal", "-shm"})
        std::filesystem::copy_file(live + suffix, archive + "/with-log.db" + suffix);
    make_records(dir.file("alone-src.db"));
    std::filesystem::copy_file(dir.file("alone-src.db"), archive + "/alone.db");
    store.reset();
    for (const char *name : {"with-log.db", "with-log.db-wal", "with-log.db-shm", "alone.db"})
        ASSERT_EQ(chmod((archive + "/" + name).c_str(), 0444), 0);
    ASSERT_EQ(chmod(archive.c_str(), 0555), 0);
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);

    const Look before = look(archive + "/with-log.db");
    const std::string log = k5rec::file_bytes(archive + "/with-log.db-wal");
    const Outcome r = records({"board", "SN-IN-LOG"}, archive + "/with-log.db", "postgres");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("SN-IN-LOG"), std::string::npos) << r.output;
    EXPECT_EQ(look(archive + "/with-log.db").bytes, before.bytes);
    EXPECT_EQ(k5rec::file_bytes(archive + "/with-log.db-wal"), log);

    const Outcome alone = records({"status"}, archive + "/alone.db", "postgres");
    EXPECT_EQ(alone.status, 2) << alone.output;
    EXPECT_NE(alone.output.find("cannot be read in place"), std::string::npos) << alone.output;
    chmod(archive.c_str(), 0755);
}

}  // namespace

#endif
