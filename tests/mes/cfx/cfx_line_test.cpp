// The line against the mock MES through a real AMQP 1.0 broker: the transport of the
// scenarios in line_scenarios_test.cpp, and the scenarios of the broker away and of TLS. The
// route check goes as ValidateUnitsRequest/Response, every run as WorkStarted, UnitsTested and
// WorkCompleted, each message once by its UniqueID.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/mes/cfx/broker.h"
#include "tests/mes/line_scenarios.h"

namespace {

using namespace k5mes;
using namespace std::chrono_literals;

// A run's outcome as the factory's messages name it, for a test and for the work.
const std::map<std::string, std::string> kTestResult = {{"pass", "Passed"},
                                                        {"fail", "Failed"},
                                                        {"skipped", "Skipped"},
                                                        {"error", "Aborted"},
                                                        {"interrupted", "Aborted"}};
const std::map<std::string, std::string> kWorkResult = {
    {"pass", "Completed"}, {"fail", "Failed"}, {"error", "Aborted"}};

std::string amqp_config(const TempDir &dir, const std::string &policy,
                        const std::string &timeout = "300ms") {
    return write_config(dir, broker().url(), policy, "station.toml", timeout);
}

// The mock's AMQP side on the program's broker.
class Amqp : public Transport {
public:
    std::string name() const override { return "amqp"; }
    std::unique_ptr<MockMes> mock(const TempDir &dir,
                                  std::vector<std::string> denied) const override {
        EXPECT_TRUE(broker().running()) << "the program's broker is not running";
        return std::make_unique<MockMes>(dir.file("ledger.jsonl"), std::move(denied), 0,
                                         std::vector<std::string>{"--amqp", broker().url()});
    }
    std::string url(const MockMes &) const override { return broker().url(); }
    std::string shown_url(const MockMes &) const override {
        return "amqp://k5test:***@127.0.0.1:" + std::to_string(broker().port());
    }
    bool station_waits_for_checkouts() const override { return false; }
    // The ledger once it holds every message of `runs` check-outs: the mock takes a run's three
    // messages one by one, so a run can be in the ledger before its last one.
    json ledger_with(const MockMes &mes, size_t runs) const override {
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

protected:
    // Each run's WorkStarted, UnitsTested and WorkCompleted once, carrying its run id, board,
    // tests, verdicts and values. A check-out sent again sends its three messages again:
    // repeats are held to that.
    void expect_checkouts_match(const json &ledger, const std::map<std::string, json> &records,
                                const std::map<std::string, int> &tries) const override {
        std::set<std::string> unique_ids;
        for (const auto &[id, r] : records) {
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
            const json &tested =
                by_name["CFX.Production.TestAndInspection.UnitsTested"]["MessageBody"];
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
        int failed_tries = 0;
        for (const auto &[id, n] : tries)
            failed_tries += n - 1;
        EXPECT_LE(ledger["repeats"].get<int>(), 3 * failed_tries);
    }
};

const Amqp kAmqp;

K5_MES_SCENARIOS_OVER(&kAmqp);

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
TEST_P(MesFaults, TheBrokerAwayAndLateAnswersLoseNothing) {
    const Transport &t = *GetParam();
    ASSERT_TRUE(broker().running());
    TempDir dir;
    auto mes = t.mock(dir, {serial(0x404) + "=scrap"});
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
    const json ledger = t.ledger_with(*mes, 8);
    t.expect_ledger_matches(ledger, records, dir.file("records.db"),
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
TEST_P(MesLine, TheBrokersCertificateIsCheckedAgainstTheTrustedCas) {
    const Transport &t = *GetParam();
    ASSERT_TRUE(broker().running());
    ASSERT_FALSE(broker().ca_file().empty());
    TempDir dir;
    auto mes = t.mock(dir, {});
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
    const json ledger = t.ledger_with(*mes, 2);
    t.expect_ledger_matches(ledger, records, dir.file("records.db"));
    EXPECT_EQ(ledger["checkins"].size(), 2u);
    const json status = json::parse(run_records(dir, {"status", "--json"}));
    EXPECT_EQ(status["mes"][0]["backlog"], 0);
    EXPECT_EQ(status["mes"][0]["target"],
              "amqps://k5test:***@127.0.0.1:" + std::to_string(broker().tls_port()));
}

}  // namespace
