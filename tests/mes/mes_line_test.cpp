// The line against the project's mock MES, as real processes: k5_sim boards, k5_station, and
// the mock with its ledger, route table and faults to order. Every run that met the MES must
// be in the ledger once: checked in, and checked out by its key with its whole record.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/mes/mes_support.h"

namespace {

using namespace k5mes;
using namespace std::chrono_literals;

// The ledger against the station's records: every record checked in (its board's fields) but
// `skipped` ones (tested without an answer), every record checked out by its run id with the
// record itself, nothing else. A repeat only after a try whose answer was lost: the mock counts
// those its own faults lost, but an answer can also be lost on the way (the mock stopped after
// it took a message), so each key's repeats are held to the station's failed tries.
void expect_ledger_matches(const json &ledger, const std::vector<json> &records,
                           const std::string &db_path, int skipped = 0) {
    const std::map<std::string, int> tries = checkout_tries(db_path);
    std::map<std::string, json> by_id;
    for (const json &r : records)
        by_id[r["run_id"]] = r;
    ASSERT_EQ(by_id.size(), records.size()) << "a run recorded twice";
    std::map<std::string, int> checkins;
    for (const json &c : ledger["checkins"]) {
        const std::string id = c["run_id"];
        ++checkins[id];
        ASSERT_TRUE(by_id.count(id)) << "a check-in of no recorded run: " << c.dump();
        expect_checkin_matches(c, by_id[id]);
    }
    EXPECT_EQ(ledger["checkouts"].size(), records.size());
    int unchecked = 0;
    for (const auto &[id, r] : by_id) {
        unchecked += checkins[id] == 0;
        ASSERT_TRUE(ledger["checkouts"].contains(id)) << "never checked out: " << id;
        for (const json &body : ledger["checkouts"][id])
            EXPECT_EQ(body, r);
        const int repeats = static_cast<int>(ledger["checkouts"][id].size()) - 1;
        EXPECT_LE(repeats, tries.count(id) ? tries.at(id) - 1 : 0) << id;
    }
    EXPECT_EQ(unchecked, skipped);
}

TEST(MesLine, ADeniedBoardIsNotTestedAndTheLedgerEqualsTheRecords) {
    TempDir dir;
    MockMes mes(dir.file("ledger.jsonl"), {serial(2) + "=on hold: rework at step 3"});
    auto boards = start_boards(dir, 1, 4);
    Process station(
        station_args(dir, write_config(dir, mes.url(), "block", "station.toml", kPatient), 1, 4));
    ASSERT_EQ(station.wait(90s), 3) << station.output();  // one board not tested
    EXPECT_NE(station.output().find(
                  "slot 2: ERROR (the MES refused the board: on hold: rework at step 3)"),
              std::string::npos)
        << station.output();

    const std::vector<json> records = json_lines(dir.file("records.jsonl"));
    ASSERT_EQ(records.size(), 4u);
    for (const json &r : records) {
        if (r["slot"] == "2") {
            EXPECT_EQ(r["outcome"], "error");
            EXPECT_EQ(r["reason_code"], "mes.refused");
            EXPECT_EQ(r["reason_text"], "the MES refused the board: on hold: rework at step 3");
            EXPECT_TRUE(r["attempts"].empty());
        } else {
            EXPECT_EQ(r["outcome"], "pass") << r.dump();
            EXPECT_EQ(r["attempts"].size(), kPlan.size());
        }
    }
    const json ledger = ledger_with(mes, 4);
    expect_ledger_matches(ledger, records, dir.file("records.db"));
    EXPECT_EQ(ledger["checkins"].size(), 4u);
    EXPECT_EQ(ledger["repeats"], 0);

    const std::string board = run_records(dir, {"board", serial(2)});
    EXPECT_NE(board.find("MES check-in deny"), std::string::npos) << board;
    EXPECT_NE(board.find("on hold: rework at step 3"), std::string::npos) << board;
    EXPECT_NE(board.find("MES check-out accepted"), std::string::npos) << board;
    const json status = json::parse(run_records(dir, {"status", "--json"}));
    ASSERT_EQ(status["mes"].size(), 1u);
    EXPECT_EQ(status["mes"][0]["backlog"], 0);
    EXPECT_EQ(status["mes"][0]["sent"], 4);
}

TEST(MesFaults, BlockWaitsForTheMesAndAllowTestsWithoutIt) {
    TempDir dir;
    MockMes mes(dir.file("ledger.jsonl"), {});
    auto boards = start_boards(dir, 1, 4);
    // block: the MES is away as the line starts; the boards wait for it, then are tested.
    mes.stop();
    {
        Process station(
            station_args(dir, write_config(dir, mes.url(), "block"), 1, 4, {"--wait", "2400s"}));
        for (int slot = 1; slot <= 4; ++slot)
            ASSERT_TRUE(output_holds(
                station, "slot " + std::to_string(slot) + ": MES unreachable, the board waits"))
                << station.output();
        EXPECT_EQ(station.output().find("Pass"), std::string::npos) << station.output();
        mes.start(mes.port());
        ASSERT_EQ(station.wait(90s), 0) << station.output();
    }
    std::vector<json> records = json_lines(dir.file("records.jsonl"));
    ASSERT_EQ(records.size(), 4u);
    expect_ledger_matches(ledger_with(mes, 4), records, dir.file("records.db"));

    // allow: the MES goes away again; the boards are tested at once, their check-ins skipped,
    // and the check-outs wait in the spool until the MES is back, as the line ends.
    mes.stop();
    boards = start_boards(dir, 1, 4);  // a server serves one station, then ends
    {
        Process station(station_args(dir, write_config(dir, mes.url(), "allow"), 1, 4));
        ASSERT_TRUE(output_holds(station, "line: 4 boards: 4 passed")) << station.output();
        mes.start(mes.port());
        ASSERT_EQ(station.wait(90s), 0) << station.output();
    }
    records = json_lines(dir.file("records.jsonl"));
    ASSERT_EQ(records.size(), 8u);
    const json ledger = ledger_with(mes, 8);
    expect_ledger_matches(ledger, records, dir.file("records.db"),
                          4);  // the four skipped check-ins never reached it
    EXPECT_EQ(ledger["checkins"].size(), 4u);
    const std::string board = run_records(dir, {"board", serial(3)});
    EXPECT_NE(board.find("MES check-in skipped"), std::string::npos) << board;
    EXPECT_NE(board.find("MES check-in allow"), std::string::npos) << board;
}

// 500s, answers after the time-out, a closed link and one that hangs, at check-in and at
// check-out, and the MES stopped in the middle of the line: every run once in the ledger, and a
// repeat only where an answer was lost.
TEST(MesFaults, AnUnsteadyMesLosesNothingAndRepeatsOnlyWhatItsAnswersLost) {
    TempDir dir;
    MockMes mes(dir.file("ledger.jsonl"), {serial(5) + "=scrap"});
    mes.fault("500", 3, "checkin");
    mes.fault("late", 2, "checkin", 600);
    mes.fault("500", 1000, "checkout");  // every check-out waits for the MES's new start
    auto boards = start_boards(dir, 1, 8);
    Process station(
        station_args(dir, write_config(dir, mes.url(), "block"), 1, 8, {"--wait", "2400s"}));
    // The MES goes away once the first board is done, and comes back with faults of its own.
    ASSERT_TRUE(output_holds(station, ": PASS")) << station.output();
    mes.stop();
    std::this_thread::sleep_for(300ms);
    mes.start(mes.port(),
              {"500:3:checkout", "late:2:checkout:600", "close:1:checkout", "hang:1:checkout"});
    ASSERT_EQ(station.wait(120s), 3) << station.output();  // the scrapped board
    const std::vector<json> records = json_lines(dir.file("records.jsonl"));
    ASSERT_EQ(records.size(), 8u);
    const json ledger = ledger_with(mes, 8);
    expect_ledger_matches(ledger, records, dir.file("records.db"));
    EXPECT_GT(ledger["lost"].get<int>(), 0);
    EXPECT_GT(ledger["repeats"].get<int>(), 0);  // the late answers: sent again, dropped by key
    const json status = json::parse(run_records(dir, {"status", "--json"}));
    ASSERT_EQ(status["mes"].size(), 1u);
    EXPECT_EQ(status["mes"][0]["backlog"], 0);
    EXPECT_EQ(status["mes"][0]["sent"], 8);
    EXPECT_NE(status["mes"][0]["last_error"], "");
}

// Killed with SIGKILL after its runs ended and before the MES took them: the next start sends
// them, also those whose check-out had not reached the spool yet.
TEST(MesFaults, AStationKilledBeforeItsCheckOutsSendsThemAtItsNextStart) {
    TempDir dir;
    MockMes mes(dir.file("ledger.jsonl"), {});
    mes.fault("500", 100000, "checkout");
    auto boards = start_boards(dir, 1, 4);
    const std::string config = write_config(dir, mes.url(), "block");
    {
        Process station(station_args(dir, config, 1, 4));
        ASSERT_TRUE(output_holds(station, "line: 4 boards: 4 passed")) << station.output();
        kill(station.pid(), SIGKILL);
        station.wait(10s);
    }
    EXPECT_TRUE(mes.ledger()["checkouts"].empty());
    // Two of the runs as a station leaves them when it dies between a run's end and its queueing.
    {
        std::string error;
        auto db = station::open_sqlite(dir.file("records.db"), false, &error);
        ASSERT_TRUE(db) << error;
        // The last run's check-out may still have been on its way to the spool at the kill.
        EXPECT_GE(db->query_int("SELECT COUNT(*) FROM mes_queue", {}), 2);
        ASSERT_TRUE(
            db->exec("DELETE FROM mes_queue WHERE seq IN (SELECT seq FROM mes_queue "
                     "ORDER BY seq LIMIT 2)",
                     {}));
    }
    mes.restart();
    boards = start_boards(dir, 1, 4);
    {
        Process station(station_args(dir, config, 1, 4));
        ASSERT_EQ(station.wait(90s), 0) << station.output();
    }
    const std::vector<json> records = json_lines(dir.file("records.jsonl"));
    ASSERT_EQ(records.size(), 8u);
    const json ledger = ledger_with(mes, 8);
    expect_ledger_matches(ledger, records, dir.file("records.db"));
    EXPECT_EQ(ledger["repeats"], 0);
}

}  // namespace
