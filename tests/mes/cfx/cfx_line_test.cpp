// The line against the mock MES through a real AMQP 1.0 broker: the route check as
// ValidateUnitsRequest/Response, every run as WorkStarted, UnitsTested and WorkCompleted. Every
// run that met the MES must be in the ledger once, each of its three messages once by its
// UniqueID; a repeat only after a try whose answer was lost.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/mes/cfx/broker.h"
#include "tests/mes/mes_support.h"

namespace {

using namespace k5mes;
using namespace std::chrono_literals;

// The mock's AMQP side on the program's broker.
std::unique_ptr<MockMes> cfx_mock(const TempDir &dir, std::vector<std::string> denied) {
    return std::make_unique<MockMes>(dir.file("ledger.jsonl"), std::move(denied), 0,
                                     std::vector<std::string>{"--amqp", broker().url()});
}

// A run's outcome as the factory's messages name it, for a test and for the work.
const std::map<std::string, std::string> kTestResult = {{"pass", "Passed"},
                                                        {"fail", "Failed"},
                                                        {"skipped", "Skipped"},
                                                        {"error", "Aborted"},
                                                        {"interrupted", "Aborted"}};
const std::map<std::string, std::string> kWorkResult = {
    {"pass", "Completed"}, {"fail", "Failed"}, {"error", "Aborted"}};

// The ledger against the station's records (see the HTTP test's twin): each check-in of a
// recorded run with its fields; each run's WorkStarted, UnitsTested and WorkCompleted once,
// carrying its run id, board, tests, verdicts and values.
void expect_ledger_matches(const json &ledger, const std::vector<json> &records,
                           const std::string &db_path, int skipped = 0) {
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
    std::set<std::string> unique_ids;
    int unchecked = 0;
    for (const auto &[id, r] : by_id) {
        unchecked += checkins[id] == 0;
        ASSERT_TRUE(ledger["checkouts"].contains(id)) << "never checked out: " << id;
        std::map<std::string, json> by_name;
        for (const json &m : ledger["checkouts"][id]) {
            EXPECT_TRUE(unique_ids.insert(m["UniqueID"].get<std::string>()).second);
            EXPECT_TRUE(by_name.emplace(m["MessageName"], m).second) << m.dump();
            EXPECT_EQ(m["Source"], "k5.station.st1");
            EXPECT_EQ(m["Target"], "mes");
            EXPECT_EQ(m["Version"], "1.7");
            EXPECT_EQ(m["MessageBody"]["TransactionID"], id);
        }
        ASSERT_EQ(by_name.size(), 3u) << id;
        const json &started = by_name["CFX.Production.WorkStarted"]["MessageBody"];
        EXPECT_EQ(started["PrimaryIdentifier"], r["board"]["prod_no"]);
        EXPECT_EQ(started["Units"][0]["PositionName"], r["slot"]);
        EXPECT_EQ(by_name["CFX.Production.WorkStarted"]["TimeStamp"], r["start"]);
        const json &completed = by_name["CFX.Production.WorkCompleted"]["MessageBody"];
        EXPECT_EQ(completed["Result"], kWorkResult.at(r["outcome"]));
        EXPECT_EQ(by_name["CFX.Production.WorkCompleted"]["TimeStamp"], r["end"]);
        const json &tested = by_name["CFX.Production.TestAndInspection.UnitsTested"]["MessageBody"];
        EXPECT_EQ(tested["RecipeName"], r["plan"]["name"]);
        EXPECT_EQ(tested["RecipeRevision"], r["plan"]["sha256"]);
        EXPECT_EQ(tested["Tester"]["OperatorIdentifier"], r["operator"]);
        ASSERT_EQ(tested["TestedUnits"].size(), 1u);
        const json &unit = tested["TestedUnits"][0];
        EXPECT_EQ(unit["UnitIdentifier"], r["board"]["prod_no"]);
        EXPECT_EQ(unit["OverallResult"], kTestResult.at(r["outcome"]));
        ASSERT_EQ(unit["Tests"].size(), r["attempts"].size());
        for (size_t i = 0; i < r["attempts"].size(); ++i) {
            const json &a = r["attempts"][i];
            const json &t = unit["Tests"][i];
            EXPECT_EQ(t["TestName"], a["name"]);
            EXPECT_EQ(t["TestCode"], a["code"]);
            EXPECT_EQ(t["Attempt"], a["attempt"]);
            EXPECT_EQ(t["TestStartTime"], a["start"]);
            EXPECT_EQ(t["Result"], kTestResult.at(a["outcome"]));
            ASSERT_EQ(t["Measurements"].size(), a["values"].size());
            for (size_t v = 0; v < a["values"].size(); ++v)
                EXPECT_EQ(t["Measurements"][v]["Value"], a["values"][v]);
        }
    }
    EXPECT_EQ(unchecked, skipped);
    // A check-out sent again sends its three messages again: repeats are held to that.
    int failed_tries = 0;
    for (const auto &[id, tries] : checkout_tries(db_path))
        failed_tries += tries - 1;
    EXPECT_LE(ledger["repeats"].get<int>(), 3 * failed_tries);
}

std::string amqp_config(const TempDir &dir, const std::string &policy,
                        const std::string &timeout = "300ms") {
    return write_config(dir, broker().url(), policy, "station.toml", timeout);
}

// The ledger once it holds every message of `runs` check-outs: the mock takes a run's three
// messages one by one, so a run can be in the ledger before its last one.
json cfx_ledger_with(const MockMes &mes, size_t runs) {
    const auto complete = [runs](const json &l) {
        if (l["checkouts"].size() < runs)
            return false;
        for (const auto &[id, messages] : l["checkouts"].items())
            if (messages.size() < 3)
                return false;
        return true;
    };
    const auto until = std::chrono::steady_clock::now() + 30s;
    json l = mes.ledger();
    while (!complete(l) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(50ms);
        l = mes.ledger();
    }
    return l;
}

TEST(CfxLine, ADeniedBoardIsNotTestedAndTheLedgerEqualsTheRecords) {
    ASSERT_TRUE(broker().running());
    TempDir dir;
    auto mes = cfx_mock(dir, {serial(0x202) + "=on hold: rework at step 3"});
    auto boards = start_boards(dir, 0x201, 4);
    Process station(
        station_args(dir, amqp_config(dir, "block", kPatient), 0x201, 4, {"--wait", "2400s"}));
    ASSERT_EQ(station.wait(90s), 3) << station.output();  // one board not tested
    EXPECT_NE(station.output().find(
                  "slot 2: ERROR (the MES refused the board: on hold: rework at step 3)"),
              std::string::npos)
        << station.output();
    const std::vector<json> records = json_lines(dir.file("records.jsonl"));
    ASSERT_EQ(records.size(), 4u);
    for (const json &r : records) {
        if (r["slot"] == "2") {
            EXPECT_EQ(r["reason_code"], "mes.refused");
            EXPECT_EQ(r["reason_text"], "the MES refused the board: on hold: rework at step 3");
            EXPECT_TRUE(r["attempts"].empty());
        } else {
            EXPECT_EQ(r["outcome"], "pass") << r.dump();
            EXPECT_EQ(r["attempts"].size(), kPlan.size());
        }
    }
    const json ledger = cfx_ledger_with(*mes, 4);
    expect_ledger_matches(ledger, records, dir.file("records.db"));
    EXPECT_EQ(ledger["checkins"].size(), 4u);
    EXPECT_EQ(ledger["repeats"], 0);
    const std::string board = run_records(dir, {"board", serial(0x202)});
    EXPECT_NE(board.find("MES check-in deny"), std::string::npos) << board;
    EXPECT_NE(board.find("MES check-out accepted"), std::string::npos) << board;
    const json status = json::parse(run_records(dir, {"status", "--json"}));
    ASSERT_EQ(status["mes"].size(), 1u);
    EXPECT_EQ(status["mes"][0]["backlog"], 0);
    EXPECT_EQ(status["mes"][0]["sent"], 4);
    EXPECT_EQ(status["mes"][0]["target"],
              "amqp://k5test:***@127.0.0.1:" + std::to_string(broker().port()));
}

// The MES away with the broker up: block waits and is answered once the MES is back; allow
// tests at once, and its check-outs wait in the broker for the MES.
TEST(CfxFaults, BlockWaitsForTheMesAndAllowTestsWithoutIt) {
    ASSERT_TRUE(broker().running());
    TempDir dir;
    auto mes = cfx_mock(dir, {});
    mes->stop();
    auto boards = start_boards(dir, 0x301, 3);
    {
        Process station(
            station_args(dir, amqp_config(dir, "block"), 0x301, 3, {"--wait", "2400s"}));
        for (int slot = 1; slot <= 3; ++slot)
            ASSERT_TRUE(output_holds(
                station, "slot " + std::to_string(slot) + ": MES unreachable, the board waits"))
                << station.output();
        EXPECT_EQ(station.output().find("PASS"), std::string::npos) << station.output();
        mes->start(mes->port());
        ASSERT_EQ(station.wait(90s), 0) << station.output();
    }
    mes->stop();
    boards = start_boards(dir, 0x301, 3);
    {
        Process station(station_args(dir, amqp_config(dir, "allow"), 0x301, 3));
        ASSERT_EQ(station.wait(90s), 0) << station.output();  // the broker took its check-outs
    }
    mes->start(mes->port());
    const std::vector<json> records = json_lines(dir.file("records.jsonl"));
    ASSERT_EQ(records.size(), 6u);
    const json ledger = cfx_ledger_with(*mes, 6);
    expect_ledger_matches(ledger, records, dir.file("records.db"), 3);
    const std::string board = run_records(dir, {"board", serial(0x302)});
    EXPECT_NE(board.find("MES check-in skipped"), std::string::npos) << board;
    EXPECT_NE(board.find("MES check-in allow"), std::string::npos) << board;
}

// Check-ins skipped in the station's spool: those the MES never saw.
int skipped_checkins(const std::string &db_path) {
    std::string error;
    auto db = station::open_sqlite(db_path, false, &error);
    EXPECT_TRUE(db) << error;
    return db ? static_cast<int>(db->query_int(
                    "SELECT COUNT(*) FROM mes_exchanges WHERE kind = 'checkin' AND outcome = "
                    "'skipped'",
                    {}))
              : -1;
}

// The broker stopped in the middle of a line (allow: the boards go on, their check-outs wait in
// the spool) and started again; then answers after the time-out, none at all and errors at
// check-in (block: asked again): the next line sends the backlog, and every run is in the
// ledger once.
TEST(CfxFaults, TheBrokerAwayAndLateAnswersLoseNothing) {
    ASSERT_TRUE(broker().running());
    TempDir dir;
    auto mes = cfx_mock(dir, {serial(0x404) + "=scrap"});
    auto boards = start_boards(dir, 0x401, 4);
    {
        Process station(station_args(dir, amqp_config(dir, "allow"), 0x401, 4));
        ASSERT_TRUE(output_holds(station, ": PASS")) << station.output();
        broker().stop();
        const int status = station.wait(90s);
        EXPECT_TRUE(status == 0 || status == 3) << station.output();  // scrapped, or skipped
    }
    ASSERT_TRUE(broker().start()) << broker().error();
    mes->fault("late", 2, "checkin", 600);  // the station gives up after 300 ms
    mes->fault("hang", 1, "checkin");
    mes->fault("500", 2, "checkin");
    boards = start_boards(dir, 0x401, 4);
    {
        Process station(
            station_args(dir, amqp_config(dir, "block"), 0x401, 4, {"--wait", "2400s"}));
        ASSERT_EQ(station.wait(90s), 3) << station.output();  // the scrapped board
    }
    const std::vector<json> records = json_lines(dir.file("records.jsonl"));
    ASSERT_EQ(records.size(), 8u);
    const json ledger = cfx_ledger_with(*mes, 8);
    expect_ledger_matches(ledger, records, dir.file("records.db"),
                          skipped_checkins(dir.file("records.db")));
    EXPECT_EQ(ledger["lost"], 3);  // the late and the unanswered check-ins
    EXPECT_EQ(ledger["errors"], 2);
    const json status = json::parse(run_records(dir, {"status", "--json"}));
    EXPECT_EQ(status["mes"][0]["backlog"], 0);
    EXPECT_EQ(status["mes"][0]["sent"], 8);
}

// The line over amqps://: a station that trusts the broker's CA (through OpenSSL's SSL_CERT_FILE)
// passes and checks out every run; one that trusts only the system's CAs never reaches the MES,
// says why, and tests nothing.
TEST(CfxTls, TheBrokersCertificateIsCheckedAgainstTheTrustedCas) {
    ASSERT_TRUE(broker().running());
    ASSERT_FALSE(broker().ca_file().empty());
    TempDir dir;
    auto mes = cfx_mock(dir, {});
    auto boards = start_boards(dir, 0x501, 2);
    {
        Process station(
            station_args(dir, write_config(dir, broker().tls_url(), "block", "untrusted.toml"),
                         0x501, 2, {"--wait", "2400s"}));
        ASSERT_TRUE(output_holds(station, "MES unreachable, the board waits (AMQP: "))
            << station.output();
        ASSERT_TRUE(output_holds(station, "certificate verify failed")) << station.output();
        EXPECT_EQ(station.output().find("PASS"), std::string::npos) << station.output();
    }
    EXPECT_TRUE(mes->ledger()["checkins"].empty());
    boards = start_boards(dir, 0x501, 2);
    k5e2e::ProcessOptions trusting;
    trusting.env = {{"SSL_CERT_FILE", broker().ca_file()}};
    Process station(
        station_args(dir, write_config(dir, broker().tls_url(), "block", "station.toml", kPatient),
                     0x501, 2, {"--wait", "2400s"}),
        trusting);
    ASSERT_EQ(station.wait(90s), 0) << station.output();
    const std::vector<json> records = json_lines(dir.file("records.jsonl"));
    ASSERT_EQ(records.size(), 2u);
    const json ledger = cfx_ledger_with(*mes, 2);
    expect_ledger_matches(ledger, records, dir.file("records.db"));
    EXPECT_EQ(ledger["checkins"].size(), 2u);
    const json status = json::parse(run_records(dir, {"status", "--json"}));
    EXPECT_EQ(status["mes"][0]["backlog"], 0);
    EXPECT_EQ(status["mes"][0]["target"],
              "amqps://k5test:***@127.0.0.1:" + std::to_string(broker().tls_port()));
}

// Over AMQP too: names typed in a GBK shell reach the MES as their Chinese characters (the
// check-in message was a throw, the station's end), and a refusal with terminal controls and a
// cut Chinese text is shown clean and kept as valid UTF-8.
std::vector<std::string> gbk_named(std::vector<std::string> args, const std::string &name) {
    for (size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "--station" || args[i] == "--operator")
            args[i + 1] = name;
    }
    return args;
}

TEST(CfxText, GbkNamesAndAHostileRefusal) {
    ASSERT_TRUE(broker().running());
    TempDir dir;
    std::string reason =
        "order 7: \xc2\x9b"
        "31m\xe2\x80\xae ";
    for (int i = 0; i < 120; ++i)
        reason += "返";
    auto mes = cfx_mock(dir, {serial(0x602) + "=" + reason});
    auto boards = start_boards(dir, 0x601, 2);
    k5e2e::ProcessOptions gbk;
    gbk.env = {{"LANG", "zh_CN.GBK"}, {"LC_ALL", ""}, {"LC_CTYPE", ""}};
    Process station(gbk_named(station_args(dir, amqp_config(dir, "block", kPatient), 0x601, 2,
                                           {"--wait", "2400s"}),
                              "\xd5\xc5\xc8\xfd"),
                    gbk);
    ASSERT_EQ(station.wait(90s), 3) << station.output();
    const std::string out = station.output();
    EXPECT_EQ(out.find("\xc2\x9b"), std::string::npos) << out;
    EXPECT_EQ(out.find("\xe2\x80\xae"), std::string::npos) << out;
    const std::vector<json> records = json_lines(dir.file("records.jsonl"));
    ASSERT_EQ(records.size(), 2u);
    for (const json &r : records) {
        EXPECT_EQ(r["operator"], "张三");
        if (r["slot"] == "2") {
            const std::string text = r["reason_text"];
            EXPECT_EQ(text.find("31m "), text.find("order 7: ") + 9) << text;
            EXPECT_EQ(text.substr(text.size() - 3), "返") << text;
        }
    }
    const json ledger = cfx_ledger_with(*mes, 2);
    ASSERT_EQ(ledger["checkins"].size(), 2u);
    for (const json &c : ledger["checkins"]) {
        EXPECT_EQ(c["operator"], "张三");
        EXPECT_EQ(c["station"], "张三");
    }
    EXPECT_FALSE(json::parse(run_records(dir, {"board", serial(0x602), "--json"}), nullptr, false)
                     .is_discarded());
}

}  // namespace
