// The line against the mock MES, as real processes: k5_sim boards, k5_station, and the mock
// with its ledger, route table and faults to order, over each transport (line_scenarios.h).
// Every run that met the MES must be in the ledger once: checked in, and checked out by its key
// with its whole record. Each scenario's boards have addresses of their own, for the program
// whose tests share one loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/mes/line_scenarios.h"

namespace {

using namespace k5mes;
using namespace std::chrono_literals;

TEST_P(MesLine, ADeniedBoardIsNotTestedAndTheLedgerEqualsTheRecords) {
    const Transport &t = *GetParam();
    constexpr int kFirst = 0x201;
    TempDir dir;
    auto mes = t.mock(dir, {serial(kFirst + 1) + "=on hold: rework at step 3"});
    auto boards = start_boards(dir, kFirst, 4);
    Process station(station_args(dir,
                                 write_config(dir, t.url(*mes), "block", "station.toml", kPatient),
                                 kFirst, 4, {"--wait", "2400s"}));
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
    const json ledger = t.ledger_with(*mes, 4);
    t.expect_ledger_matches(ledger, records, dir.file("records.db"));
    EXPECT_EQ(ledger["checkins"].size(), 4u);
    EXPECT_EQ(ledger["repeats"], 0);

    const std::string board = run_records(dir, {"board", serial(kFirst + 1)});
    EXPECT_NE(board.find("MES check-in deny"), std::string::npos) << board;
    EXPECT_NE(board.find("on hold: rework at step 3"), std::string::npos) << board;
    EXPECT_NE(board.find("MES check-out accepted"), std::string::npos) << board;
    const json status = json::parse(run_records(dir, {"status", "--json"}));
    ASSERT_EQ(status["mes"].size(), 1u);
    EXPECT_EQ(status["mes"][0]["backlog"], 0);
    EXPECT_EQ(status["mes"][0]["sent"], 4);
    EXPECT_EQ(status["mes"][0]["target"], t.shown_url(*mes));
}

// Names typed in a GBK shell reach the MES and the records as their Chinese characters (the
// check-in's JSON was a throw, the station's end); a refusal with terminal controls and a long
// Chinese text is shown clean, and kept as valid UTF-8 cut before a character.
TEST_P(MesLine, NamesOfAGbkShellAndAHostileRefusalReachTheMesAsText) {
    const Transport &t = *GetParam();
    constexpr int kFirst = 0x601;
    TempDir dir;
    std::string reason =
        "order 7: \xc2\x9b"
        "31m\xe2\x80\xae ";
    for (int i = 0; i < 120; ++i)
        reason += "返";
    auto mes = t.mock(dir, {serial(kFirst + 1) + "=" + reason});
    auto boards = start_boards(dir, kFirst, 2);
    std::vector<std::string> args =
        station_args(dir, write_config(dir, t.url(*mes), "block", "station.toml", kPatient), kFirst,
                     2, {"--wait", "2400s"});
    for (size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "--station" || args[i] == "--operator")
            args[i + 1] = "\xd5\xc5\xc8\xfd";  // 张三 in GBK
    }
    k5e2e::ProcessOptions gbk;
    gbk.env = {{"LANG", "zh_CN.GBK"}, {"LC_ALL", ""}, {"LC_CTYPE", ""}};
    Process station(args, gbk);
    ASSERT_EQ(station.wait(90s), 3) << station.output();  // the refused board
    const std::string out = station.output();
    EXPECT_EQ(out.find("\xc2\x9b"), std::string::npos) << out;
    EXPECT_EQ(out.find("\xe2\x80\xae"), std::string::npos) << out;
    const std::vector<json> records = json_lines(dir.file("records.jsonl"));
    ASSERT_EQ(records.size(), 2u);
    for (const json &r : records) {
        EXPECT_EQ(r["operator"], "张三");
        EXPECT_EQ(r["station"], "张三");
        if (r["slot"] == "2") {
            // At most 300 bytes of the MES's text: "order 7: 31m " and 95 whole characters.
            std::string expected = "the MES refused the board: order 7: 31m ";
            for (int i = 0; i < 95; ++i)
                expected += "返";
            EXPECT_EQ(r["reason_text"], expected);
        }
    }
    // (The transport's own ledger check knows the station as st1.)
    const json ledger = t.ledger_with(*mes, 2);
    for (const json &r : records)
        EXPECT_TRUE(ledger["checkouts"].contains(r["run_id"].get<std::string>())) << r.dump();
    ASSERT_EQ(ledger["checkins"].size(), 2u);
    for (const json &c : ledger["checkins"]) {
        EXPECT_EQ(c["operator"], "张三");
        EXPECT_EQ(c["station"], "张三");
    }
    const std::string board = run_records(dir, {"board", serial(kFirst + 1), "--json"});
    EXPECT_FALSE(json::parse(board, nullptr, false).is_discarded()) << board;
}

// The MES away: block waits for it, and the boards are tested once it is back; allow tests at
// once without the check-ins, and the check-outs wait for the MES (in the station's spool, or
// in the broker).
TEST_P(MesFaults, BlockWaitsForTheMesAndAllowTestsWithoutIt) {
    const Transport &t = *GetParam();
    constexpr int kFirst = 0x301;
    TempDir dir;
    auto mes = t.mock(dir, {});
    auto boards = start_boards(dir, kFirst, 4);
    mes->stop();
    {
        Process station(station_args(dir, write_config(dir, t.url(*mes), "block"), kFirst, 4,
                                     {"--wait", "2400s"}));
        for (int slot = 1; slot <= 4; ++slot)
            ASSERT_TRUE(output_holds(
                station, "slot " + std::to_string(slot) + ": MES unreachable, the board waits"))
                << station.output();
        for (const char *tested : {"Pass", "PASS"})  // a test's result, a board's verdict
            EXPECT_EQ(station.output().find(tested), std::string::npos) << station.output();
        mes->start(mes->port());
        ASSERT_EQ(station.wait(90s), 0) << station.output();
    }
    std::vector<json> records = json_lines(dir.file("records.jsonl"));
    ASSERT_EQ(records.size(), 4u);
    t.expect_ledger_matches(t.ledger_with(*mes, 4), records, dir.file("records.db"));

    mes->stop();
    replace_boards(boards, dir, kFirst, 4);  // a server serves one station, then ends
    {
        Process station(station_args(dir, write_config(dir, t.url(*mes), "allow"), kFirst, 4));
        if (t.station_waits_for_checkouts()) {
            ASSERT_TRUE(output_holds(station, "line: 4 boards: 4 passed")) << station.output();
            mes->start(mes->port());
            ASSERT_EQ(station.wait(90s), 0) << station.output();
        } else {
            ASSERT_EQ(station.wait(90s), 0) << station.output();  // the broker took them
            mes->start(mes->port());
        }
    }
    records = json_lines(dir.file("records.jsonl"));
    ASSERT_EQ(records.size(), 8u);
    const json ledger = t.ledger_with(*mes, 8);
    t.expect_ledger_matches(ledger, records, dir.file("records.db"),
                            4);  // the four skipped check-ins never reached it
    EXPECT_EQ(ledger["checkins"].size(), 4u);
    const std::string board = run_records(dir, {"board", serial(kFirst + 2)});
    EXPECT_NE(board.find("MES check-in skipped"), std::string::npos) << board;
    EXPECT_NE(board.find("MES check-in allow"), std::string::npos) << board;
}

}  // namespace
