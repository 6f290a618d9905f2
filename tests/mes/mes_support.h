// What the MES tests share: the mock MES as a process with its ledger and
// faults, a line of k5_sim boards on loopback and the station's arguments.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "station/records/db.h"
#include "tests/e2e/process.h"
#include "tests/support/private_network.h"
#include "tests/support/temp_dir.h"

namespace k5mes {

using namespace std::chrono_literals;
using k5e2e::Process;
using nlohmann::json;

inline constexpr const char *kSpeed = "40";
// Four quick tests, none that judges elapsed time.
inline const std::vector<std::string> kPlan = {"alarm1", "alarm2", "ircut-box", "sensor-reset"};

using k5test::TempDir;

inline std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::vector<json> json_lines(const std::string &path) {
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
inline std::string http(uint16_t port, const std::string &method, const std::string &path,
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
    // `more`: further arguments of every start (--amqp URL for its AMQP side).
    MockMes(const std::string &ledger, std::vector<std::string> denied, uint16_t port = 0,
            std::vector<std::string> more = {})
        : ledger_(ledger), denied_(std::move(denied)), more_(std::move(more)) {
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
        argv.insert(argv.end(), more_.begin(), more_.end());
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
    std::vector<std::string> more_;
    std::unique_ptr<Process> process_;
    uint16_t port_ = 0;
};

// Board N is at 127.0.1.N; board 256 * M + N at 127.0.M.N.
inline std::string address(int board) {
    return k5test::board_address(board);
}

// The production number k5_sim takes on that address, port 36001.
inline std::string serial(int board) {
    const int net = board >> 8 ? board >> 8 : 1;
    char s[16];
    std::snprintf(s, sizeof s, "K%02X%02X8CA1", net, board & 0xFF);
    return s;
}

inline std::vector<std::unique_ptr<Process>> start_boards(const TempDir &dir, int first,
                                                          int count) {
    std::vector<std::unique_ptr<Process>> boards;
    for (int b = first; b < first + count; ++b)
        boards.push_back(std::make_unique<Process>(std::vector<std::string>{
            K5_SIM_PATH, "--bind", address(b), "--speed", kSpeed, "--sd-dir", dir.path()}));
    for (auto &b : boards)
        EXPECT_TRUE(b->wait_for_output("listening on", 10s)) << b->output();
    return boards;
}

// The next boards on the same addresses, once the last ones have ended (a server serves one
// station and then ends, and its address is free again only then; one still going is ended).
inline void replace_boards(std::vector<std::unique_ptr<Process>> &boards, const TempDir &dir,
                           int first, int count) {
    for (auto &b : boards) {
        if (b->wait(std::chrono::seconds(20)) == -1) {
            kill(b->pid(), SIGTERM);
            b->wait(std::chrono::seconds(10));
        }
    }
    boards.clear();
    boards = start_boards(dir, first, count);
}

// A short time-out for the tests of late answers; a line without faults takes kPatient, so that a
// loaded machine's slow answer is not taken for a lost one (a check-in asked twice).
constexpr const char *kPatient = "10s";
inline std::string write_config(const TempDir &dir, const std::string &url,
                                const std::string &policy, const std::string &name = "station.toml",
                                const std::string &timeout = "300ms") {
    const std::string path = dir.file(name);
    std::ofstream(path) << "[mes]\nurl = \"" << url << "\"\npolicy = \"" << policy
                        << "\"\ntimeout = \"" << timeout << "\"\nretry = \"100ms\"\n";
    return path;
}

// The station's command: this build's, or K5_STATION's words (another build's station, such as
// the Windows one under wine; it reads the same paths).
inline std::vector<std::string> station_command() {
    std::vector<std::string> words;
    if (const char *other = std::getenv("K5_STATION")) {
        std::istringstream in(other);
        for (std::string word; in >> word;)
            words.push_back(word);
    }
    if (words.empty())
        words.push_back(K5_STATION_PATH);
    return words;
}

inline std::vector<std::string> station_args(const TempDir &dir, const std::string &config,
                                             int first, int count,
                                             const std::vector<std::string> &more = {}) {
    std::vector<std::string> args = station_command();
    const std::vector<std::string> options = {"--config",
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
    args.insert(args.end(), options.begin(), options.end());
    for (int b = first; b < first + count; ++b) {
        args.push_back("--board");
        args.push_back(address(b));
    }
    args.insert(args.end(), more.begin(), more.end());
    args.insert(args.end(), kPlan.begin(), kPlan.end());
    return args;
}

// Waits until the mock's ledger holds `runs` check-outs.
inline json ledger_with(const MockMes &mes, size_t runs, std::chrono::seconds limit = 30s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    json l = mes.ledger();
    while (l["checkouts"].size() < runs && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(50ms);
        l = mes.ledger();
    }
    return l;
}

// How many tries each accepted check-out took, as the station's spool says.
inline std::map<std::string, int> checkout_tries(const std::string &db_path) {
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

inline std::string run_records(const TempDir &dir, const std::vector<std::string> &command) {
    std::vector<std::string> argv = station_command();
    for (const std::string &word :
         {std::string("--db"), dir.file("records.db"), std::string("records")})
        argv.push_back(word);
    argv.insert(argv.end(), command.begin(), command.end());
    Process p(argv);
    EXPECT_EQ(p.wait(30s), 0) << p.output();
    return p.output();
}

// Waits until the output holds `text` or the program ended.
inline bool output_holds(Process &p, const std::string &text,
                         std::chrono::seconds limit = std::chrono::seconds(60)) {
    return p.wait_for_output(text, limit);
}

// A check-in as the MES took it against the run's record.
inline void expect_checkin_matches(const json &c, const json &r) {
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

}  // namespace k5mes
