// The line against the project's mock MES, as real processes: k5_sim boards, k5_station, and
// the mock with its ledger, route table and faults to order. Every run that met the MES must
// be in the ledger once: checked in, and checked out by its key with its whole record.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "station/db.h"
#include "tests/e2e/process.h"

namespace {

using namespace std::chrono_literals;
using k5e2e::Process;
using nlohmann::json;

constexpr const char *kSpeed = "40";
// Four quick tests, none that judges elapsed time.
const std::vector<std::string> kPlan = {"alarm1", "alarm2", "ircut-box", "sensor-reset"};

class TempDir {
public:
    TempDir() {
        std::string t = (std::filesystem::temp_directory_path() / "k5-mes-XXXXXX").string();
        path_ = mkdtemp(t.data());
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<json> json_lines(const std::string &path) {
    std::vector<json> out;
    std::istringstream in(read_file(path));
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty())
            out.push_back(json::parse(line));
    }
    return out;
}

// One HTTP/1.1 request on loopback; the answer's body, "" when there is none.
std::string http(uint16_t port, const std::string &method, const std::string &path,
                 const std::string &body = "") {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return "";
    }
    const std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                "Content-Type: application/json\r\nConnection: close\r\n" +
                                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                                body;
    (void)!write(fd, request.data(), request.size());
    std::string reply;
    char buf[65536];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        reply.append(buf, static_cast<size_t>(n));
    close(fd);
    const size_t head = reply.find("\r\n\r\n");
    return head == std::string::npos ? "" : reply.substr(head + 4);
}

class MockMes {
public:
    MockMes(const std::string &ledger, std::vector<std::string> denied, uint16_t port = 0)
        : ledger_(ledger), denied_(std::move(denied)) {
        start(port);
    }
    // Faults ordered from its start (KIND:COUNT:PATH[:DELAY_MS]).
    void start(uint16_t port, const std::vector<std::string> &faults = {}) {
        std::vector<std::string> argv = {K5_PYTHON, K5_MOCK_MES, "--ledger",
                                         ledger_,   "--port",    std::to_string(port)};
        for (const std::string &f : faults) {
            argv.push_back("--fault");
            argv.push_back(f);
        }
        for (const std::string &d : denied_) {
            argv.push_back("--deny");
            argv.push_back(d);
        }
        process_ = std::make_unique<Process>(argv);
        ASSERT_TRUE(process_->wait_for_output("listening on 127.0.0.1:", 20s))
            << process_->output();
        const std::string &out = process_->output();
        port_ = static_cast<uint16_t>(std::stoi(out.substr(out.rfind(':') + 1)));
    }
    void stop() {
        kill(process_->pid(), SIGKILL);
        process_->wait(10s);
    }
    // Started again on its port, with the ledger it kept and no faults.
    void restart() {
        stop();
        start(port_);
    }
    uint16_t port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    json ledger() const { return json::parse(http(port_, "GET", "/_mock/ledger")); }
    void fault(const std::string &kind, int count, const std::string &path, int delay_ms = 0) {
        const json f = {{"kind", kind}, {"count", count}, {"path", path}, {"delay_ms", delay_ms}};
        ASSERT_NE(http(port_, "POST", "/_mock/fault", f.dump()), "");
    }

private:
    std::string ledger_;
    std::vector<std::string> denied_;
    std::unique_ptr<Process> process_;
    uint16_t port_ = 0;
};

std::string address(int board) {
    return "127.0.1." + std::to_string(board);
}

// The production number k5_sim takes on 127.0.1.N port 36001.
std::string serial(int board) {
    char s[16];
    std::snprintf(s, sizeof s, "K01%02X8CA1", board);
    return s;
}

std::vector<std::unique_ptr<Process>> start_boards(const TempDir &dir, int first, int count) {
    std::vector<std::unique_ptr<Process>> boards;
    for (int b = first; b < first + count; ++b)
        boards.push_back(std::make_unique<Process>(std::vector<std::string>{
            K5_SIM_PATH, "--bind", address(b), "--speed", kSpeed, "--sd-dir", dir.path()}));
    for (auto &b : boards)
        EXPECT_TRUE(b->wait_for_output("listening on", 10s)) << b->output();
    return boards;
}

std::string write_config(const TempDir &dir, const std::string &url, const std::string &policy,
                         const std::string &name = "station.toml") {
    const std::string path = dir.file(name);
    std::ofstream(path) << "[mes]\nurl = \"" << url << "\"\npolicy = \"" << policy
                        << "\"\ntimeout = \"300ms\"\nretry = \"100ms\"\n";
    return path;
}

std::vector<std::string> station_args(const TempDir &dir, const std::string &config, int first,
                                      int count, const std::vector<std::string> &more = {}) {
    std::vector<std::string> args = {K5_STATION_PATH,
                                     "--config",
                                     config,
                                     "--db",
                                     dir.file("records.db"),
                                     "--station",
                                     "st1",
                                     "--operator",
                                     "op7",
                                     "--time-scale",
                                     kSpeed,
                                     "--silence",
                                     "60s",
                                     "--no-prompt",
                                     "--records",
                                     dir.file("records.jsonl")};
    for (int b = first; b < first + count; ++b) {
        args.push_back("--board");
        args.push_back(address(b));
    }
    args.insert(args.end(), more.begin(), more.end());
    args.insert(args.end(), kPlan.begin(), kPlan.end());
    return args;
}

// Waits until the mock's ledger holds `runs` check-outs.
json ledger_with(const MockMes &mes, size_t runs, std::chrono::seconds limit = 30s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    json l = mes.ledger();
    while (l["checkouts"].size() < runs && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(50ms);
        l = mes.ledger();
    }
    return l;
}

// How many tries each accepted check-out took, as the station's spool says.
std::map<std::string, int> checkout_tries(const std::string &db_path) {
    std::map<std::string, int> tries;
    std::string error;
    auto db = station::open_sqlite(db_path, false, &error);
    EXPECT_TRUE(db) << error;
    std::vector<station::DbRow> rows;
    if (db)
        db->exec("SELECT run_id, tries FROM mes_exchanges WHERE kind = 'checkout'", {}, &rows);
    for (const station::DbRow &row : rows)
        tries[*row[0]] = std::stoi(*row[1]);
    return tries;
}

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
        const json &r = by_id[id];
        EXPECT_EQ(c["station"], r["station"]);
        EXPECT_EQ(c["slot"], r["slot"]);
        EXPECT_EQ(c["operator"], r["operator"]);
        EXPECT_EQ(c["serial"], r["board"]["prod_no"]);
        EXPECT_EQ(c["macs"], r["board"]["mac"]);
        EXPECT_EQ(c["model"], r["board"]["model"]);
        EXPECT_EQ(c["dev_type"], r["board"]["dev_type"]);
        EXPECT_EQ(c["plan"], r["plan"]["name"]);
        EXPECT_EQ(c["plan_sha256"], r["plan"]["sha256"]);
        EXPECT_EQ(c["label"], "");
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

std::string run_records(const TempDir &dir, const std::vector<std::string> &command) {
    std::vector<std::string> argv = {K5_STATION_PATH, "--db", dir.file("records.db"), "records"};
    argv.insert(argv.end(), command.begin(), command.end());
    Process p(argv);
    EXPECT_EQ(p.wait(30s), 0) << p.output();
    return p.output();
}

TEST(MesLine, ADeniedBoardIsNotTestedAndTheLedgerEqualsTheRecords) {
    TempDir dir;
    MockMes mes(dir.file("ledger.jsonl"), {serial(2) + "=on hold: rework at step 3"});
    auto boards = start_boards(dir, 1, 4);
    Process station(station_args(dir, write_config(dir, mes.url(), "block"), 1, 4));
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

// Waits until the output holds `text` or the program ended.
bool output_holds(Process &p, const std::string &text, std::chrono::seconds limit = 60s) {
    return p.wait_for_output(text, limit);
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
