/*
 * Gives the record tests their fixtures: PostgreSQL clusters and databases, sample runs and
 * attempts, and small file and query helpers. The shared cluster is found through the file named
 * by K5_PG_INFO, and a private one through an info file in its own temporary folder; both are read
 * as KEY=value lines. From the socket folder found there a URL is built, and connections are
 * opened on it. Failures to reach or create a database are recorded as test failures, without
 * ending the test.
 */
#include "records_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/e2e/process.h"

namespace k5rec {
namespace {

// Only a line that begins with the key and "=" counts, and the first one wins: "K5_PG_DIR=/tmp/a"
// gives "/tmp/a". A missing file or key gives an empty string.
std::string info_value(const std::string &file, const std::string &key) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key + "=", 0) == 0)
            return line.substr(key.size() + 1);
    }
    return "";
}

int run_script(const std::vector<std::string> &args) {
    k5e2e::Process script(args);
    const int status = script.wait(std::chrono::minutes(2));
    if (status != 0)
        std::fprintf(stderr, "%s", script.output().c_str());
    return status;
}

}  // namespace

std::string pg_socket_dir() {
    const char *info = std::getenv("K5_PG_INFO");
    return info ? info_value(info, "K5_PG_DIR") : "";
}

std::string pg_url(const std::string &socket_dir, const std::string &database,
                   const std::string &user) {
    // The authority is empty because libpq takes a host that begins with a slash as a socket
    // folder. The parts go in unescaped.
    return "postgresql:///" + database + "?host=" + socket_dir + "&user=" + user;
}

std::string fresh_pg_database() {
    std::string dir = pg_socket_dir();
    if (dir.empty()) {
        ADD_FAILURE()
            << "no PostgreSQL cluster: run the tests with ctest, whose fixture starts one";
        return "";
    }
    // Process id and serial together keep names apart between test processes and within one:
    // process 812 makes k5_812_1, then k5_812_2.
    static std::atomic<int> serial{0};
    std::string name = "k5_" + std::to_string(getpid()) + "_" + std::to_string(++serial);
    auto admin = connect(pg_url(dir, "postgres"));
    if (admin && !admin->exec_script("CREATE DATABASE " + name))
        ADD_FAILURE() << admin->error().message;
    return pg_url(dir, name);
}

std::unique_ptr<station::Db> connect(const std::string &url) {
    station::PgConnect status;
    std::string error;
    auto db = station::open_postgres(url, 5, &status, &error);
    if (!db)
        ADD_FAILURE() << "cannot connect: " << error;
    return db;
}

PrivateCluster::PrivateCluster() : info_(dir_.file("cluster.info")) {}

PrivateCluster::~PrivateCluster() {
    // The members are destroyed after this body, so the info file is still there for the script to
    // read.
    run_script({K5_PG_CLUSTER, "stop", info_});
}

bool PrivateCluster::start() {
    // The first start has no info file and goes through the script; later ones restart the same
    // data folder, so the records outlive a stop.
    if (!std::filesystem::exists(info_))
        return run_script({K5_PG_CLUSTER, "start", info_}) == 0;
    std::string dir = info_value(info_, "K5_PG_DIR"), bin = info_value(info_, "K5_PG_BIN");
    std::vector<std::string> cmd = {
        bin + "/pg_ctl", "-D", dir + "/data", "-l", dir + "/server.log", "-w", "-t", "60", "start"};
    // pg_ctl refuses to run as root.
    if (getuid() == 0)
        cmd.insert(cmd.begin(), {"/usr/sbin/runuser", "-u", "postgres", "--"});
    return run_script(cmd) == 0;
}

// Fast mode disconnects clients instead of waiting for them to leave, and -w returns once the
// server is down.
bool PrivateCluster::stop() {
    std::string dir = info_value(info_, "K5_PG_DIR"), bin = info_value(info_, "K5_PG_BIN");
    std::vector<std::string> cmd = {bin + "/pg_ctl", "-D", dir + "/data", "-m",
                                    "fast",          "-w", "stop"};
    if (getuid() == 0)
        cmd.insert(cmd.begin(), {"/usr/sbin/runuser", "-u", "postgres", "--"});
    return run_script(cmd) == 0;
}

std::string PrivateCluster::socket_dir() const {
    return info_value(info_, "K5_PG_DIR");
}

station::RunRecord sample_run(const std::string &run_id, const std::string &station,
                              const std::string &prod_no, int64_t start_ms) {
    station::RunRecord run;
    run.run_id = run_id;
    run.station = station;
    run.operator_id = "op7";
    run.slot = "s1";
    run.board.address = "127.0.0.1";
    run.board.port = 36001;
    run.board.prod_no = prod_no;
    // A run without a product number has no MAC either.
    run.board.mac[0] = prod_no.empty() ? "" : "02:00:00:00:00:01";
    run.board.model = "K5-box";
    run.plan_name = "short";
    run.plan_sha256 = std::string(64, 'a');
    run.planned_codes = {2048, 2304, 4096};
    run.start_ms = start_ms;
    run.outcome = station::Outcome::kRunning;
    return run;
}

station::Attempt sample_attempt(int position, int code, int attempt, station::Outcome outcome,
                                int64_t start_ms, const std::string &reason) {
    station::Attempt a;
    a.position = position;
    a.code = code;
    a.attempt = attempt;
    a.name = "test " + std::to_string(code);
    a.outcome = outcome;
    // Any outcome but kPass reads "Fail".
    a.values = {outcome == station::Outcome::kPass ? "Pass" : "Fail"};
    a.reason_code = reason;
    a.reason_text = reason.empty() ? "" : "reason " + reason;
    a.start_ms = start_ms;
    a.duration_ms = 250;
    return a;
}

std::string file_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const std::string &path, const std::string &bytes) {
    // The temporary stream closes at the end of the statement, so the bytes are written out before
    // the return.
    std::ofstream(path, std::ios::binary) << bytes;
}

long long count(station::Db &db, const std::string &sql) {
    // No real count is -1, so it stays distinct from zero rows.
    return db.query_int(sql, {}, -1);
}

}  // namespace k5rec
