// The store on both databases: what goes in comes out, every write is idempotent, a station's
// open runs are marked interrupted at its next start and never another station's.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "records_support.h"
#include "station/model/record_json.h"
#include "station/records/records_query.h"
#include "station/records/store.h"

namespace {

using k5rec::count;
using k5rec::sample_attempt;
using k5rec::sample_run;
using station::Outcome;

// Where the records end up, once the backlog went to the server.
station::Db &stored_in(station::Store &store, bool server) {
    if (server) {
        EXPECT_TRUE(store.upload_now(std::chrono::seconds(20))) << store.last_error();
    }
    std::string error;
    station::Db *db = store.query_db(&error);
    EXPECT_TRUE(db) << error;
    return *db;
}

class StoreTest : public ::testing::TestWithParam<std::string> {
protected:
    // Only the exact name "postgres" chooses the server; another name would fall through to a
    // SQLite file.
    bool postgres() const { return GetParam() == "postgres"; }
    void SetUp() override {
        // db_ holds a URL on PostgreSQL and a plain file path on SQLite; open_store takes either
        // in the same field.
        db_ = postgres() ? k5rec::fresh_pg_database() : dir_.file("records.db");
    }

    // Opens a store the way a station process would. The spool path is set for both databases and
    // is the same for every station in a test, so stores opened one after another or side by side
    // share that file. The helper returns a value, where GoogleTest's ASSERT macros cannot be
    // used, so a failure is recorded with its reason and the null pointer is handed on.
    std::unique_ptr<station::Store> open(const std::string &station, bool line = true) {
        station::StoreOptions o;
        o.db = db_;
        o.station = station;
        o.spool = dir_.file("spool.db");
        o.for_line = line;
        std::string error;
        auto store = station::open_store(o, &error);
        EXPECT_TRUE(store) << error;
        return store;
    }

    station::Db &stored(station::Store &store) { return stored_in(store, postgres()); }

    // Outlives the stores, which are locals of the test bodies, so every store is gone before the
    // folder and its files are removed.
    k5rec::TempDir dir_;
    std::string db_;
};

station::RunRecord closed_run() {
    station::RunRecord run =
        sample_run("11111111-2222-4333-8444-555555555555", "st1", "SN-0001", 1766280000000);
    run.board.mac[0] = "02:AB:00:00:00:01";  // stored in lower case
    run.board.label = "SN-0001";
    run.attempts = {sample_attempt(1, 2048, 1, Outcome::kPass, run.start_ms + 100),
                    sample_attempt(2, 2304, 1, Outcome::kFail, run.start_ms + 400, "test.failed"),
                    sample_attempt(2, 2304, 2, Outcome::kPass, run.start_ms + 700),
                    sample_attempt(3, 4096, 1, Outcome::kPass, run.start_ms + 1000)};
    run.attempts[3].values = {"1", "0", "0", "1", "1"};
    run.attempts[1].name = "名称, with \"quotes\"";
    run.attempts[1].account = {"RS485测试开始", "", "接收错误次数 : 5", "a \"quoted\", <b>"};
    run.attempts[1].account_state = "read";
    run.attempts[1].account_not_kept = 812;
    run.attempts[1].detail = "接收错误次数 : 5";
    run.frames = {{run.start_ms + 1, false, std::string("<Cmd>2048</Cmd>", 15)},
                  {run.start_ms + 2, true, std::string("\xb2\xe2\xca\xd4\0\xff end", 11)}};
    run.end_ms = run.start_ms + 1300;
    run.outcome = Outcome::kPass;
    return run;
}

// A scan refused at the line, and a slot found suspect, as the line records them.
station::LineEventRecord refused_scan() {
    station::LineEventRecord e;
    e.event_id = "eeeeeeee-0000-4000-8000-000000000001";
    e.kind = station::kEventScanRefused;
    e.operator_id = "op7";
    e.slot = "A03";
    e.label = "SN-0099 \"中\", <x>";
    e.detail = "no waiting board is SN-0099";
    e.time_ms = 1766280001000;
    return e;
}
station::GuardRecord suspect_slot() {
    station::GuardRecord g;
    g.event_id = "99999999-0000-4000-8000-000000000001";
    g.kind = station::GuardKind::kSuspect;
    g.slot = "A03";
    g.test_code = 1024;
    g.slot_failures = 4;
    g.slot_boards = 5;
    g.line_failures = 0;
    g.line_boards = 60;
    g.score = 1.25e-7;
    g.rule = "binomial tail, window 10, p <= 1e-6";
    g.detail = "failed 4 of the last 5 boards here, 0 of the last 60 elsewhere";
    g.time_ms = 1766280002000;
    return g;
}

// Writes a run the way the line does: opened, identity, every attempt, closed.
void write_like_line(station::RecordSink &sink, const station::RunRecord &whole) {
    // The header is the run as known while it is still going: no attempts, no frames, no end. The
    // frames therefore reach the sink only with run_closed.
    station::RunRecord header = whole;
    header.attempts.clear();
    header.frames.clear();
    header.outcome = Outcome::kRunning;
    header.end_ms = 0;
    sink.run_opened(header);
    sink.run_updated(header);
    for (const station::Attempt &a : whole.attempts) {
        // The attempt is passed beside a header that holds only the earlier ones, and joins the
        // header afterwards.
        sink.attempt_done(header, a);
        header.attempts.push_back(a);
    }
    // The closed run carries all its attempts again, so a count of four in the tests also shows
    // that closing a run does not store them a second time.
    sink.run_closed(whole);
}

TEST_P(StoreTest, WhatIsStoredComesBackWhole) {
    auto store = open("st1");
    const station::RunRecord run = closed_run();
    write_like_line(*store, run);
    EXPECT_EQ(store->last_error(), "");

    std::vector<station::RunRecord> runs;
    std::string error;
    ASSERT_TRUE(station::load_runs(stored(*store), {}, "", &runs, &error, true)) << error;
    ASSERT_EQ(runs.size(), 1u);
    const station::RunRecord &back = runs[0];
    EXPECT_EQ(back.run_id, run.run_id);
    EXPECT_EQ(back.station, "st1");
    EXPECT_EQ(back.operator_id, "op7");
    EXPECT_EQ(back.board.mac[0], "02:ab:00:00:00:01");
    EXPECT_EQ(back.board.prod_no, "SN-0001");
    EXPECT_EQ(back.board.label, "SN-0001");
    EXPECT_EQ(back.plan_name, "short");
    EXPECT_EQ(back.planned_codes, (std::vector<int>{2048, 2304, 4096}));
    EXPECT_EQ(back.start_ms, run.start_ms);
    EXPECT_EQ(back.end_ms, run.end_ms);
    EXPECT_EQ(back.outcome, Outcome::kPass);
    ASSERT_EQ(back.attempts.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const station::Attempt &a = back.attempts[i], &b = run.attempts[i];
        EXPECT_EQ(a.position, b.position);
        EXPECT_EQ(a.attempt, b.attempt);
        EXPECT_EQ(a.code, b.code);
        EXPECT_EQ(a.name, b.name);
        EXPECT_EQ(a.outcome, b.outcome);
        EXPECT_EQ(a.values, b.values);
        EXPECT_EQ(a.reason_code, b.reason_code);
        EXPECT_EQ(a.reason_text, b.reason_text);
        EXPECT_EQ(a.start_ms, b.start_ms);
        EXPECT_EQ(a.duration_ms, b.duration_ms);
        EXPECT_EQ(a.account, b.account);
        EXPECT_EQ(a.account_state, b.account_state);
        EXPECT_EQ(a.detail, b.detail);
        EXPECT_EQ(a.account_not_kept, b.account_not_kept);
    }
    ASSERT_EQ(back.frames.size(), 2u);
    EXPECT_EQ(back.frames[1].bytes, run.frames[1].bytes);  // GBK, a NUL and 0xFF kept
    EXPECT_TRUE(back.frames[1].from_board);
    EXPECT_FALSE(back.frames[0].from_board);
}

TEST_P(StoreTest, TheCountOfFramesNotKeptIsStored) {
    station::RunRecord run = closed_run();
    run.frames_not_kept = 4711;
    {
        auto store = open("st1");
        write_like_line(*store, run);
    }
    auto store = open("st1", false);
    EXPECT_EQ(count(stored(*store), "SELECT frames_not_kept FROM runs"), 4711);
    // Read back through the schema's columns, every field of the run's header with it.
    std::vector<station::RunRecord> runs;
    std::string error;
    ASSERT_TRUE(station::load_runs(stored(*store), {}, "", &runs, &error)) << error;
    ASSERT_EQ(runs.size(), 1u);
    station::RunRecord expected = station::run_header(run);
    expected.board.mac[0] = "02:ab:00:00:00:01";
    EXPECT_TRUE(station::same_header(runs[0], expected)) << station::record_json(runs[0]);
    EXPECT_EQ(runs[0].frames_not_kept, 4711);
}

TEST_P(StoreTest, EveryWriteTwiceIsStoredOnce) {
    const station::RunRecord run = closed_run();
    {
        // Two rounds in one process, then a third from a store opened afresh, so the protection
        // cannot rest on what one store object remembers.
        auto store = open("st1");
        write_like_line(*store, run);
        write_like_line(*store, run);
        stored(*store);
    }
    auto store = open("st1");  // a new process writing the same records again
    write_like_line(*store, run);
    // A late header of the open run does not reopen the closed one.
    station::RunRecord late = run;
    late.outcome = Outcome::kRunning;
    late.end_ms = 0;
    // Must change nothing: the query for outcome 'pass' below would count 0 if this header had put
    // the run back to running.
    store->run_updated(late);
    station::Db &db = stored(*store);
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM runs"), 1);
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM attempts"), 4);
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM frames"), 2);
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM stations"), 1);
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM runs WHERE outcome = 'pass'"), 1);
    // Status may list no backlog at all, which counts as nothing waiting; entry 0 is read only
    // when there is one.
    EXPECT_EQ(store->status().backlog.empty() ? 0 : store->status().backlog[0].items, 0);
}

// The events kept beside the runs, a refused scan and the fixture guard's, are each stored once
// however often they are written (a second process of the station writes them again, and
// forwards them to the server again), and come back whole; a golden board's run keeps its
// purpose.
TEST_P(StoreTest, EventsAreStoredOnceBesideTheRunsAndComeBackWhole) {
    const station::LineEventRecord refused = refused_scan();
    const station::GuardRecord suspect = suspect_slot();
    station::GuardRecord alarm;  // of the line: no slot, no score
    alarm.event_id = "99999999-0000-4000-8000-000000000002";
    alarm.kind = station::GuardKind::kLineAlarm;
    alarm.test_code = 1024;
    alarm.line_failures = 10;
    alarm.line_boards = 12;
    alarm.slots = 6;
    alarm.time_ms = suspect.time_ms + 1000;
    station::GuardRecord release;
    release.kind = station::GuardKind::kRelease;  // no id: the store gives it one
    release.slot = "A03";
    release.operator_id = "op9";
    release.time_ms = suspect.time_ms + 2000;
    station::RunRecord golden = closed_run();
    golden.purpose = station::kPurposeGolden;
    {
        auto store = open("st1");
        store->line_event(refused);
        store->line_event(refused);
        store->guard_event(suspect);
        write_like_line(*store, golden);
        store->guard_event(alarm);
        store->guard_event(release);
        stored(*store);
    }
    auto store = open("st1");
    station::LineEventRecord again = refused;
    again.station = "another";  // an event is always its store's station's
    store->line_event(again);
    store->guard_event(suspect);
    station::Db &db = stored(*store);
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM line_events"), 1);
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM guard_events"), 3);
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM stations"), 1);
    EXPECT_EQ(store->status().backlog.empty() ? 0 : store->status().backlog[0].items, 0);

    std::vector<station::LineEventRecord> events;
    std::string error;
    ASSERT_TRUE(station::load_line_events(db, {}, station::kEventScanRefused, &events, &error))
        << error;
    ASSERT_EQ(events.size(), 1u);
    const station::LineEventRecord &e = events[0];
    EXPECT_EQ(e.event_id, refused.event_id);
    EXPECT_EQ(e.kind, "scan.refused");
    EXPECT_EQ(e.station, "st1");
    EXPECT_EQ(e.operator_id, "op7");
    EXPECT_EQ(e.slot, "A03");
    EXPECT_EQ(e.label, refused.label);
    EXPECT_EQ(e.detail, refused.detail);
    EXPECT_EQ(e.time_ms, refused.time_ms);
    ASSERT_TRUE(station::load_line_events(db, {}, "board.left", &events, &error)) << error;
    EXPECT_TRUE(events.empty());

    std::vector<station::GuardRecord> guard;
    ASSERT_TRUE(station::load_guard_events(db, {}, "", &guard, &error)) << error;
    ASSERT_EQ(guard.size(), 3u);
    const station::GuardRecord &s = guard[0];
    EXPECT_EQ(s.event_id, suspect.event_id);
    EXPECT_EQ(s.kind, station::GuardKind::kSuspect);
    EXPECT_EQ(s.station, "st1");
    EXPECT_EQ(s.slot, "A03");
    EXPECT_EQ(s.test_code, 1024);
    EXPECT_EQ(s.slot_failures, 4);
    EXPECT_EQ(s.slot_boards, 5);
    EXPECT_EQ(s.line_failures, 0);
    EXPECT_EQ(s.line_boards, 60);
    ASSERT_TRUE(s.score.has_value());
    EXPECT_DOUBLE_EQ(*s.score, 1.25e-7);
    EXPECT_EQ(s.rule, suspect.rule);
    EXPECT_EQ(s.detail, suspect.detail);
    EXPECT_EQ(s.time_ms, suspect.time_ms);
    const station::GuardRecord &a = guard[1];
    EXPECT_EQ(a.kind, station::GuardKind::kLineAlarm);
    EXPECT_EQ(a.slot, "");
    EXPECT_EQ(a.slots, 6);
    EXPECT_FALSE(a.score.has_value());
    EXPECT_EQ(guard[2].kind, station::GuardKind::kRelease);
    EXPECT_EQ(guard[2].operator_id, "op9");
    EXPECT_EQ(guard[2].event_id.size(), 36u);
    ASSERT_TRUE(station::load_guard_events(db, {}, "A03", &guard, &error)) << error;
    EXPECT_EQ(guard.size(), 2u);
    station::RecordFilter before;
    before.until_ms = suspect.time_ms + 1;
    ASSERT_TRUE(station::load_guard_events(db, before, "", &guard, &error)) << error;
    EXPECT_EQ(guard.size(), 1u);

    std::vector<station::RunRecord> runs;
    ASSERT_TRUE(station::load_runs(db, {}, "", &runs, &error)) << error;
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].purpose, station::kPurposeGolden);
}

// While the file cannot be written, the events wait in memory with the runs, at most so many
// (past that they are let go and counted, never in silence), and what is left at the end is
// rescued, one JSON line each.
TEST(StoreEvents, WhileTheFileCannotBeWrittenEventsWaitBoundedAndAreRescuedAtTheEnd) {
    k5rec::TempDir dir;
    const std::string folder = dir.file("records");
    std::filesystem::create_directory(folder);
    station::StoreOptions o;
    o.db = folder + "/records.db";
    o.station = "st1";
    o.check_ms = 5;
    o.retry_ms = 5;
    o.max_waiting_events = 3;
    std::string error;
    auto store = station::open_store(o, &error);
    ASSERT_TRUE(store) << error;
    station::LineEventRecord refused = refused_scan();
    store->line_event(refused);
    ASSERT_TRUE(store->flush(std::chrono::seconds(10)));

    std::filesystem::remove_all(folder);  // the file and every way to make it again
    for (int i = 0; i < 1000 && store->fault().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_NE(store->fault(), "");
    for (int i = 0; i < 4; ++i) {
        refused.event_id.clear();
        refused.label = "SN-" + std::to_string(i);
        store->line_event(refused);
    }
    store->guard_event(suspect_slot());
    const station::Unstored left = store->finish(std::chrono::milliseconds(0));
    ASSERT_EQ(left.events.size(), 3u);
    EXPECT_EQ(left.events[2].label, "SN-2");
    EXPECT_TRUE(left.guard_events.empty());
    EXPECT_EQ(left.events_not_kept, 2u);
    EXPECT_EQ(left.size(), 3u);

    std::filesystem::create_directory(folder);
    std::string path;
    ASSERT_TRUE(store->rescue(left, &path, &error)) << error;
    EXPECT_EQ(path.rfind(o.db + ".rescue-", 0), 0u) << path;
    const std::string text = k5rec::file_bytes(path);
    std::vector<std::string> labels;
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        const nlohmann::json line = nlohmann::json::parse(text.substr(at, end - at));
        EXPECT_EQ(line["event"], "scan.refused");
        EXPECT_EQ(line["slot"], "A03");
        labels.push_back(line["label"]);
    }
    EXPECT_EQ(labels, (std::vector<std::string>{"SN-0", "SN-1", "SN-2"}));
}

TEST_P(StoreTest, OpenRunsOfThisStationAreMarkedInterruptedAtItsNextStart) {
    station::RunRecord mine =
        sample_run("aaaaaaaa-0000-4000-8000-000000000001", "st1", "SN-1", 1766280000000);
    station::RunRecord theirs =
        sample_run("bbbbbbbb-0000-4000-8000-000000000002", "st2", "SN-2", 1766280000000);
    // Stays open to the end of the test, so st2 counts as alive when st1 starts again.
    auto other = open("st2");  // a live station beside us on the same database
    other->run_opened(theirs);
    {
        auto store = open("st1");
        store->run_opened(mine);
        store->attempt_done(mine, sample_attempt(1, 2048, 1, Outcome::kPass, mine.start_ms + 100));
        store->attempt_done(mine, sample_attempt(2, 2304, 1, Outcome::kFail, mine.start_ms + 500));
        // A second process of the same station, beside the live one, leaves its runs alone.
        auto twin = open("st1");
        // The first st1 store is still open, so its run is live and the second process must not
        // mark it.
        EXPECT_EQ(twin->interrupted_at_start(), 0);
        // Brings the run to the database as still running, so that the next start has something to
        // correct there.
        stored(*store);
        // Gone without closing its run, as when killed.
    }
    auto store = open("st1");
    // Exactly one: the run this station left open, not the one of st2.
    EXPECT_EQ(store->interrupted_at_start(), 1);
    // Called for the upload: on PostgreSQL the run of st2 must have reached the server before both
    // rows are read.
    stored(*other);
    station::Db &db = stored(*store);
    std::vector<station::DbRow> rows;
    ASSERT_TRUE(
        db.exec("SELECT run_id, outcome, reason_code, end_ms FROM runs ORDER BY run_id", {}, &rows))
        << db.error().message;
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(*rows[0][0], mine.run_id);
    EXPECT_EQ(*rows[0][1], "interrupted");
    EXPECT_EQ(*rows[0][2], "run.interrupted");
    // The last attempt started at +500 ms and sample_attempt gives it 250 ms, hence +750. The end
    // comes from the records, not from the clock at the restart.
    EXPECT_EQ(*rows[0][3], std::to_string(mine.start_ms + 750));  // the last attempt's end
    EXPECT_EQ(*rows[1][0], theirs.run_id);
    EXPECT_EQ(*rows[1][1], "running");  // the live station's run is left alone
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM attempts"), 2);
}

// The lock is the file's, not the path's: a station started on a symlink to the live station's
// file, or on another spelling of its path, is the same station's second process.
TEST(StoreLock, ASymlinkOrAnotherSpellingOfTheFileTakesTheSameLock) {
    k5rec::TempDir dir;
    const std::string file = dir.file("records.db");
    const std::string link = dir.file("link.db");
    station::RunRecord live =
        sample_run("cccccccc-0000-4000-8000-000000000003", "st1", "SN-3", 1766280000000);
    station::StoreOptions o;
    o.db = file;
    o.station = "st1";
    std::string error;
    auto store = station::open_store(o, &error);
    ASSERT_TRUE(store) << error;
    store->run_opened(live);
    // The open run must be written before the twins start. Otherwise they could report 0 simply
    // because there was nothing to find.
    ASSERT_TRUE(store->flush(std::chrono::seconds(10)));
    ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
    // Two other names for one file: the symlink, and the real path with a "." folder in it. A lock
    // tied to the text of the path would treat each as a new station and interrupt the live run.
    for (const std::string &path : {link, dir.path() + "/./records.db"}) {
        SCOPED_TRACE(path);
        o.db = path;
        auto twin = station::open_store(o, &error);
        ASSERT_TRUE(twin) << error;
        EXPECT_EQ(twin->interrupted_at_start(), 0);
    }
    station::Db &db = *store->query_db(&error);
    // Looks at the row itself as well as at the twins' own count: the run is still open.
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM runs WHERE outcome = 'running'"), 1);
}

// Files of every older schema as stations of those versions left them after a line of two
// boards, the second failing its RS485 test (data/README.md): each is migrated in place as a
// station opens it, keeps its runs whole, and takes a new run with what the old schema lacked.
struct OldFile {
    std::string database;  // sqlite, or postgres: a dump of the server and the station's spool
    int version;
};

void PrintTo(const OldFile &file, std::ostream *out) {
    *out << file.database << " schema " << file.version;
}

std::vector<OldFile> old_files() {
    std::vector<OldFile> files;
    for (const char *database : {"sqlite", "postgres"})
        for (int version = 1; version < station::kSchemaVersion; ++version)
            files.push_back({database, version});
    return files;
}

std::string data_file(const std::string &name) {
    return std::string(K5_RECORDS_DATA) + "/" + name;
}

// The schema that brought each attempt's account of the board.
constexpr int kAccountSince = 2;

class OldSchemaTest : public ::testing::TestWithParam<OldFile> {};

TEST_P(OldSchemaTest, IsMigratedInPlaceAndKeepsItsRuns) {
    const OldFile &old = GetParam();
    const bool postgres = old.database == "postgres";
    const std::string name = "schema-" + std::to_string(old.version);
    k5rec::TempDir dir;
    station::StoreOptions o;
    o.station = "st1";
    if (postgres) {
        o.db = k5rec::fresh_pg_database();
        o.spool = dir.file("spool.db");
        std::filesystem::copy_file(data_file(name + ".pg-spool.db"), o.spool);
        auto server = k5rec::connect(o.db);
        ASSERT_TRUE(server->exec_script(k5rec::file_bytes(data_file(name + ".pg.sql"))))
            << server->error().message;
    } else {
        o.db = dir.file("records.db");
        std::filesystem::copy_file(data_file(name + ".db"), o.db);
    }
    std::string error;
    auto store = station::open_store(o, &error);
    ASSERT_TRUE(store) << error;
    EXPECT_EQ(store->interrupted_at_start(), 0);
    station::RunRecord fresh = closed_run();
    fresh.frames_not_kept = 7;
    fresh.purpose = station::kPurposeGolden;
    fresh.line_name = "L2";
    fresh.attempts[1].operator_ms = 2700;
    write_like_line(*store, fresh);
    store->line_event(refused_scan());
    store->guard_event(suspect_slot());
    EXPECT_EQ(store->last_error(), "");
    station::Db &db = stored_in(*store, postgres);

    EXPECT_EQ(count(db, postgres ? "SELECT version FROM k5_schema" : "PRAGMA user_version"),
              station::kSchemaVersion);
    if (postgres) {
        auto spool = station::open_sqlite(o.spool, false, &error);
        ASSERT_TRUE(spool) << error;
        EXPECT_EQ(count(*spool, "PRAGMA user_version"), station::kSchemaVersion);
    }
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM runs WHERE frames_not_kept IS NULL"), 2);
    EXPECT_EQ(count(db, "SELECT MAX(frames_not_kept) FROM runs"), 7);
    // The old runs were production; the events have tables of their own.
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM runs WHERE purpose = 'production'"), 2);
    // Nor did they know their line or the operator's share of a test's time.
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM runs WHERE line_name IS NULL"), 2);
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM attempts WHERE operator_ms IS NULL"), 6);
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM line_events"), 1);
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM guard_events"), 1);
    std::vector<station::RunRecord> runs;
    ASSERT_TRUE(station::load_runs(db, {}, "", &runs, &error, true)) << error;
    ASSERT_EQ(runs.size(), 3u);
    std::map<std::string, station::RunRecord> by_board;
    for (const station::RunRecord &run : runs)
        by_board[run.board.prod_no] = run;
    ASSERT_EQ(by_board.size(), 3u);

    for (const char *board : {"K01018CA1", "K01028CA1"}) {
        SCOPED_TRACE(board);
        const station::RunRecord &run = by_board[board];
        EXPECT_EQ(run.station, "st1");
        EXPECT_EQ(run.operator_id, "op7");
        EXPECT_EQ(run.board.address, board == std::string("K01018CA1") ? "127.0.1.1" : "127.0.1.2");
        EXPECT_FALSE(run.frames.empty());
        ASSERT_EQ(run.attempts.size(), 3u);
        EXPECT_EQ(run.attempts[1].code, 1024);
    }
    const station::RunRecord &passed = by_board["K01018CA1"];
    EXPECT_EQ(passed.outcome, Outcome::kPass);
    for (const station::Attempt &a : passed.attempts)
        EXPECT_EQ(a.outcome, Outcome::kPass);
    const station::RunRecord &failed = by_board["K01028CA1"];
    EXPECT_EQ(failed.outcome, Outcome::kFail);
    EXPECT_EQ(failed.reason_code, "test.failed");
    const station::Attempt &rs485 = failed.attempts[1];
    EXPECT_EQ(rs485.outcome, Outcome::kFail);
    EXPECT_EQ(rs485.reason_code, "test.failed");
    if (old.version >= kAccountSince) {
        EXPECT_EQ(rs485.detail, "接收错误次数 : 5");
        EXPECT_EQ(rs485.account_state, "read");
        EXPECT_FALSE(rs485.account.empty());
    } else {
        EXPECT_EQ(rs485.detail, "");
        EXPECT_EQ(rs485.account_state, "");
        EXPECT_TRUE(rs485.account.empty());
    }

    for (const station::Attempt &a : failed.attempts)
        EXPECT_EQ(a.account_not_kept, 0);

    const station::RunRecord &back = by_board[fresh.board.prod_no];
    EXPECT_EQ(back.run_id, fresh.run_id);
    EXPECT_EQ(back.purpose, station::kPurposeGolden);
    EXPECT_EQ(back.line_name, "L2");
    EXPECT_EQ(back.attempts[1].operator_ms, 2700);
    ASSERT_EQ(back.attempts.size(), fresh.attempts.size());
    EXPECT_EQ(back.attempts[1].account, fresh.attempts[1].account);
    EXPECT_EQ(back.attempts[1].detail, fresh.attempts[1].detail);
}

INSTANTIATE_TEST_SUITE_P(Databases, OldSchemaTest, ::testing::ValuesIn(old_files()),
                         [](const auto &p) {
                             return p.param.database + "_schema_" + std::to_string(p.param.version);
                         });

// The names also become the suffix of the test names, where GoogleTest allows only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Databases, StoreTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto &p) { return p.param; });

}  // namespace
