// The line against the mock MES over HTTP: the transport of the scenarios in
// line_scenarios_test.cpp, and the scenarios of an unsteady MES and a killed station.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/mes/line_scenarios.h"

namespace {

using namespace k5mes;
using namespace std::chrono_literals;

// The mock's own HTTP listener.
class Http : public Transport {
public:
    std::string name() const override { return "http"; }
    std::unique_ptr<MockMes> mock(const TempDir &dir,
                                  std::vector<std::string> denied) const override {
        return std::make_unique<MockMes>(dir.file("ledger.jsonl"), std::move(denied));
    }
    std::string url(const MockMes &mes) const override { return mes.url(); }
    std::string shown_url(const MockMes &mes) const override { return mes.url(); }
    json ledger_with(const MockMes &mes, size_t runs) const override {
        return k5mes::ledger_with(mes, runs);
    }
    bool station_waits_for_checkouts() const override { return true; }

protected:
    // A check-out is the run's record, sent as it is. The mock counts the answers its own
    // faults lost, but an answer can also be lost on the way (the mock stopped after it took a
    // message), so each key's repeats are held to the station's failed tries of it.
    void expect_checkouts_match(const json &ledger, const std::map<std::string, json> &records,
                                const std::map<std::string, int> &tries) const override {
        for (const auto &[id, r] : records) {
            for (const json &body : ledger["checkouts"][id])
                EXPECT_EQ(body, r);
            const int repeats = static_cast<int>(ledger["checkouts"][id].size()) - 1;
            EXPECT_LE(repeats, tries.count(id) ? tries.at(id) - 1 : 0) << id;
        }
    }
};

const Http kHttp;

K5_MES_SCENARIOS_OVER(&kHttp);

// 500s, answers after the time-out, a closed link and one that hangs, at check-in and at
// check-out, and the MES stopped in the middle of the line: every run once in the ledger, and a
// repeat only where an answer was lost.
TEST_P(MesFaults, AnUnsteadyMesLosesNothingAndRepeatsOnlyWhatItsAnswersLost) {
    const Transport &t = *GetParam();
    TempDir dir;
    auto owned = t.mock(dir, {serial(5) + "=scrap"});
    MockMes &mes = *owned;
    mes.fault("500", 3, "checkin");
    mes.fault("late", 2, "checkin", 600);
    mes.fault("500", 1000, "checkout");  // every check-out waits for the MES's new start
    auto boards = start_boards(dir, 1, 8);
    Process station(
        station_args(dir, write_config(dir, t.url(mes), "block"), 1, 8, {"--wait", "2400s"}));
    // The MES goes away once the first board is done, and comes back with faults of its own.
    ASSERT_TRUE(output_holds(station, ": PASS")) << station.output();
    mes.stop();
    std::this_thread::sleep_for(300ms);
    mes.start(mes.port(),
              {"500:3:checkout", "late:2:checkout:600", "close:1:checkout", "hang:1:checkout"});
    ASSERT_EQ(station.wait(120s), 3) << station.output();  // the scrapped board
    const std::vector<json> records = json_lines(dir.file("records.jsonl"));
    ASSERT_EQ(records.size(), 8u);
    const json ledger = t.ledger_with(mes, 8);
    t.expect_ledger_matches(ledger, records, dir.file("records.db"));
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
TEST_P(MesFaults, AStationKilledBeforeItsCheckOutsSendsThemAtItsNextStart) {
    const Transport &t = *GetParam();
    TempDir dir;
    auto owned = t.mock(dir, {});
    MockMes &mes = *owned;
    mes.fault("500", 100000, "checkout");
    auto boards = start_boards(dir, 1, 4);
    const std::string config = write_config(dir, t.url(mes), "block");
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
        // Some check-outs may still have been on their way to the spool at the kill (how many
        // depends on the machine's load): up to two of those that reached it are taken away.
        ASSERT_TRUE(
            db->exec("DELETE FROM mes_queue WHERE seq IN (SELECT seq FROM mes_queue "
                     "ORDER BY seq LIMIT 2)",
                     {}));
    }
    mes.restart();
    replace_boards(boards, dir, 1, 4);
    {
        Process station(station_args(dir, config, 1, 4));
        ASSERT_EQ(station.wait(90s), 0) << station.output();
    }
    const std::vector<json> records = json_lines(dir.file("records.jsonl"));
    ASSERT_EQ(records.size(), 8u);
    const json ledger = t.ledger_with(mes, 8);
    t.expect_ledger_matches(ledger, records, dir.file("records.db"));
    EXPECT_EQ(ledger["repeats"], 0);
}

}  // namespace

namespace {

// A check-out the MES refuses for good (422) leaves the head of the queue: the ten runs after it
// reach the ledger, the refused one is kept as rejected with the MES's answer and told at once
// and in `records status`; once the MES is mended, `records resend` queues it again and the
// station's next start sends it.
TEST(MesRefusal, ARefusedCheckOutStopsNoLaterOneAndIsSentAgainOnceMended) {
    TempDir dir;
    MockMes mes(dir.file("ledger.jsonl"), {});
    mes.fault("refuse", 1, "checkout");
    const std::string config = write_config(dir, mes.url(), "block", "station.toml", kPatient);
    {
        // The first board's run ends before the others start: its check-out is the queue's head.
        auto first = start_boards(dir, 1, 1);
        Process station(station_args(dir, config, 1, 1));
        ASSERT_EQ(station.wait(90s), 0) << station.output();
        EXPECT_NE(station.output().find("refused the check-out"), std::string::npos)
            << station.output();
        EXPECT_NE(station.output().find("1 check-out(s) refused for good"), std::string::npos)
            << station.output();
    }
    {
        auto boards = start_boards(dir, 2, 10);
        Process station(station_args(dir, config, 2, 10));
        ASSERT_EQ(station.wait(90s), 0) << station.output();
    }
    json ledger = ledger_with(mes, 10);
    EXPECT_EQ(ledger["checkouts"].size(), 10u) << ledger.dump();
    EXPECT_GE(ledger["refused"].get<int>(), 1);
    const json status = json::parse(run_records(dir, {"status", "--json"}));
    ASSERT_EQ(status["mes"].size(), 1u) << status.dump();
    EXPECT_EQ(status["mes"][0]["rejected"], 1) << status.dump();
    EXPECT_EQ(status["mes"][0]["backlog"], 0) << status.dump();
    const std::string history = run_records(dir, {"board", serial(1)});
    EXPECT_NE(history.find("rejected"), std::string::npos) << history;
    EXPECT_NE(history.find("HTTP 422"), std::string::npos) << history;

    mes.fault("mend", 0, "checkout");
    const std::string resent = run_records(dir, {"resend", "--station", "st1"});
    EXPECT_NE(resent.find("1 refused check-out(s)"), std::string::npos) << resent;
    {
        auto again = start_boards(dir, 12, 1);
        Process station(station_args(dir, config, 12, 1));
        ASSERT_EQ(station.wait(90s), 0) << station.output();
    }
    ledger = ledger_with(mes, 12);
    EXPECT_EQ(ledger["checkouts"].size(), 12u) << ledger.dump();
    EXPECT_EQ(json::parse(run_records(dir, {"status", "--json"}))["mes"][0]["rejected"], 0);
}

}  // namespace
