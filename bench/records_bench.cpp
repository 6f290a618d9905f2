// The record store's costs, printed:
//  - storing one attempt in SQLite (WAL, synchronous FULL, its own transaction) beside appending
//    the same bytes to a file with fsync;
//  - the yield query over a million stored attempts, with the plan of each of its statements;
//  - the same on a PostgreSQL cluster started for the run (fsync on): one attempt per server
//    transaction, the spool's forwarding, and the yield query.
// Usage: k5_records_bench [--dir DIR] [--attempts N] [--runs N]. DIR holds the files (default: the
// current directory; a tmpfs makes fsync free, so choose a real disk).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "station/files/records_file.h"
#include "station/records/db.h"
#include "station/records/records_query.h"
#include "station/records/store.h"

namespace {

using Clock = std::chrono::steady_clock;

double us_since(Clock::time_point t) {
    return std::chrono::duration<double, std::micro>(Clock::now() - t).count();
}

// Works on its own copy, so the caller's samples keep their order. With an even count it takes the
// upper of the two middle values: of four samples, the third. No samples give 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double mean(const std::vector<double> &v) {
    double s = 0;
    for (double x : v)
        s += x;
    return v.empty() ? 0 : s / static_cast<double>(v.size());
}

// Every call gives the same run id, so two runs in one database need the id changed, as the
// backlog in postgres_costs does.
station::RunRecord bench_run(const std::string &station) {
    station::RunRecord run;
    run.run_id = "5e1f0c2a-0000-4000-8000-000000000001";
    run.station = station;
    run.slot = "1";
    run.board.address = "127.0.1.1";
    run.board.prod_no = "SN-BENCH";
    run.board.mac[0] = "02:00:00:00:00:01";
    run.plan_name = "all";
    run.plan_sha256 = std::string(64, 'b');
    run.start_ms = 1766280000000;
    return run;
}

// The position n is what tells the attempts of a run apart; a repeated n would name the same
// attempt again. The start time moves by n milliseconds and the rest is constant, so each write
// costs about the same.
station::Attempt bench_attempt(int n) {
    station::Attempt a;
    a.position = n;
    a.code = 2048;
    a.name = "RTC";
    a.attempt = 1;
    a.outcome = station::Outcome::kPass;
    a.values = {"Pass"};
    a.start_ms = 1766280000000 + n;
    a.duration_ms = 120;
    return a;
}

void print_line(const char *what, const std::vector<double> &us) {
    std::printf("  %-52s median %8.1f us  mean %8.1f us  (%zu)\n", what, median(us), mean(us),
                us.size());
}

// Per attempt: the store's write beside an append of the same bytes with fsync.
void attempt_cost(const std::string &dir, int n) {
    std::string path = dir + "/bench-records.db";
    // The write-ahead log and the shared-memory file belong to the database file; left over from
    // an earlier run, they must go with it so that the measurement starts empty.
    std::filesystem::remove(path);
    std::filesystem::remove(path + "-wal");
    std::filesystem::remove(path + "-shm");
    station::StoreOptions o;
    o.db = path;
    o.station = "bench";
    std::string error;
    auto store = station::open_store(o, &error);
    if (!store) {
        std::printf("cannot open %s: %s\n", path.c_str(), error.c_str());
        return;
    }
    station::RunRecord run = bench_run("bench");
    // The run is opened before the timing starts, so its cost does not fall on the first attempt.
    store->run_opened(run);
    std::vector<double> sqlite_us, append_us;
    std::string append_path = dir + "/bench-append.jsonl";
    int fd = ::open(append_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    // The two writes take turns within one loop, so a slow phase of the disk hits both and the
    // ratio stays meaningful.
    for (int i = 1; i <= n; ++i) {
        station::Attempt a = bench_attempt(i);
        auto t = Clock::now();
        store->attempt_done(run, a);
        sqlite_us.push_back(us_since(t));
        // The same content as a line of JSON: the run with this one attempt.
        station::RunRecord one = run;
        // Building the JSON line is left out of both times: the clock for the append starts only
        // after it.
        one.attempts = {a};
        std::string line = station::record_json(one) + "\n";
        t = Clock::now();
        if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
            ::fsync(fd) != 0)
            std::printf("append failed: %s\n", std::strerror(errno));
        append_us.push_back(us_since(t));
    }
    ::close(fd);
    if (!store->last_error().empty())
        std::printf("store error: %s\n", store->last_error().c_str());
    std::printf("One attempt stored, in %s:\n", dir.c_str());
    print_line("SQLite (WAL, synchronous FULL, own transaction)", sqlite_us);
    print_line("append of the same bytes + fsync", append_us);
    // Above 1 means that the store is slower than the bare append: 300 us beside 200 us prints
    // 1.50.
    std::printf("  ratio of medians: %.2f\n", median(sqlite_us) / median(append_us));
    // The store is closed first, so that it no longer uses the files removed below. The lock file
    // carries the station's name as its ending.
    store.reset();
    std::filesystem::remove(path);
    std::filesystem::remove(path + "-wal");
    std::filesystem::remove(path + "-shm");
    std::filesystem::remove(path + ".lock.bench");
    std::filesystem::remove(append_path);
}

// A million attempts: `runs` runs of ten attempts over some months; every 20th run fails its
// third test, every 15th retries its fifth, every 97th is an error.
bool fill(station::Db &db, int runs) {
    const std::string base = "1760000000000";
    // The runs count from 0, so the last index is one less: 100000 runs end at 99999.
    const std::string r = std::to_string(runs - 1);
    std::string run_cols =
        "INSERT INTO runs (run_id, station, slot, address, port, mac, prod_no, board_key, "
        "plan_name, planned_codes, start_ms, end_ms, outcome) ";
    // Run i starts i minutes after the base and ends 50 seconds later. Serial numbers repeat after
    // 80000, so of 100000 runs the last 20000 are second runs of earlier boards. The order of the
    // cases matters: run 1940 divides by both 97 and 20 and counts as an error.
    std::string run_select =
        "SELECT 'bench-' || i, 'bench', '1', '127.0.1.1', 36001, '02:00:00:00:00:01', 'SN-' || "
        "(i % 80000), 'SN-' || (i % 80000), 'all', '', " +
        base + " + i * 60000, " + base +
        " + i * 60000 + 50000, CASE WHEN i % 97 = 0 THEN 'error' WHEN i % 20 = 0 THEN 'fail' "
        "ELSE 'pass' END";
    std::string att_cols =
        "INSERT INTO attempts (run_id, position, attempt, code, name, outcome, value_list, "
        "reason_code, start_ms, duration_ms) ";
    // Each run keeps exactly ten rows. In every 15th run the row for p = 10 becomes the retry, so
    // that run has no tenth position. Run 15, for example, has position 5 failing as attempt 1 and
    // passing as attempt 2, with code 2047 + 5 = 2052, started 10 seconds into the run.
    std::string att_select =
        "SELECT 'bench-' || i, CASE WHEN i % 15 = 0 AND p = 10 THEN 5 ELSE p END, CASE WHEN i % "
        "15 = 0 AND p = 10 THEN 2 ELSE 1 END, 2047 + CASE WHEN i % 15 = 0 AND p = 10 THEN 5 ELSE "
        "p END, 'test', CASE WHEN (i % 15 = 0 AND p = 5) OR (i % 20 = 0 AND p = 3) THEN 'fail' "
        "ELSE 'pass' END, '[\"Pass\"]', CASE WHEN (i % 15 = 0 AND p = 5) OR (i % 20 = 0 AND p = "
        "3) THEN 'test.failed' END, " +
        base + " + i * 60000 + p * 1000, 900";
    // From here on each step runs only if the ones before it succeeded, so the error printed at
    // the end is that of the statement that failed.
    bool ok = db.exec_script(
        "INSERT INTO stations (name, first_seen_ms, last_seen_ms) VALUES "
        "('bench', 0, 0)");
    if (db.kind() == station::Db::kSqlite) {
        // The rows are counted out by a recursive query, as generate_series is not part of
        // SQLite's core. The same prefix serves both inserts; the second adds m for the ten
        // positions.
        std::string n =
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " + r + ") ";
        ok = ok && db.exec_script("BEGIN") &&
             db.exec_script(n + run_cols + run_select + " FROM n") &&
             db.exec_script(n + ", m(p) AS (SELECT 1 UNION ALL SELECT p + 1 FROM m WHERE p < 10) " +
                            att_cols + att_select + " FROM n, m") &&
             db.exec_script("COMMIT") && db.exec_script("ANALYZE");
    } else {
        // The bigint start value makes i 64 bits wide. As a plain integer, i * 60000 would
        // overflow from run 35792 on.
        ok = ok &&
             db.exec_script(run_cols + run_select + " FROM generate_series(0::bigint, " + r +
                            ") i") &&
             db.exec_script(att_cols + att_select + " FROM generate_series(0::bigint, " + r +
                            ") i CROSS JOIN generate_series(1, 10) p") &&
             db.exec_script("ANALYZE");
    }
    if (!ok)
        std::printf("filling failed: %s\n", db.error().message.c_str());
    return ok;
}

void yield_cost(station::Db &db, int runs) {
    auto t0 = Clock::now();
    if (!fill(db, runs))
        return;
    std::printf("  filled %d runs, %lld attempts in %.1f s\n", runs,
                static_cast<long long>(db.query_int("SELECT COUNT(*) FROM attempts", {})),
                us_since(t0) / 1e6);
    // Must be the same base as in fill, or the periods miss the data. At one run a minute a day
    // holds 1440 runs, so the one-day period starts at run 14400; with no more runs than that,
    // both bounded periods are empty.
    const int64_t base = 1760000000000;
    const int64_t day = 86400000;
    struct Period {
        const char *name;
        station::RecordFilter filter;
    } periods[] = {
        {"one day", {base + 10 * day, base + 11 * day, "", ""}},
        {"one week", {base + 10 * day, base + 17 * day, "", ""}},
        {"everything", {}},
    };
    for (const Period &p : periods) {
        std::vector<double> us;
        station::YieldReport y;
        std::string error;
        // The median of five is the third fastest, so a first query on a cold cache does not set
        // the figure.
        for (int k = 0; k < 5; ++k) {
            auto t = Clock::now();
            if (!station::query_yield(db, p.filter, station::YieldBy::kNone, &y, &error)) {
                std::printf("  yield failed: %s\n", error.c_str());
                return;
            }
            us.push_back(us_since(t));
        }
        // The counts come from the last repetition; the data does not change between them. A
        // period without a yield prints 0.
        std::printf("  yield over %-10s %8lld runs: median %10.1f ms (first-pass yield %.1f %%)\n",
                    p.name, static_cast<long long>(y.total.runs), median(us) / 1000,
                    100.0 * y.total.first_pass_yield().value_or(0));
    }
    std::printf("  plan of the one-day query:\n");
    for (const auto &s : {station::yield_statement(periods[0].filter)}) {
        std::vector<station::DbRow> rows;
        // Both forms only describe the plan and do not run the query. SQLite needs the longer one,
        // as its bare EXPLAIN lists bytecode.
        std::string explain =
            (db.kind() == station::Db::kSqlite ? "EXPLAIN QUERY PLAN " : "EXPLAIN ") + s.first;
        if (!db.exec(explain, s.second, &rows)) {
            std::printf("    explain failed: %s\n", db.error().message.c_str());
            continue;
        }
        std::printf("    -- %.90s...\n", s.first.c_str());
        // The readable text is the last column in both cases: SQLite puts ids before it,
        // PostgreSQL returns just the one.
        for (const auto &row : rows)
            std::printf("       %s\n", row.back().value_or("").c_str());
    }
}

// Runs a program without a shell and waits for it. The first argument must be a path, since execv
// does not search PATH. Returns the exit status, 127 when the program could not be executed, or -1
// when a signal ended it.
int run_script(const std::vector<std::string> &args) {
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char *> argv;
        for (const auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // _exit leaves the stdio buffers copied from the parent unflushed; exit would print their
        // content a second time.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Returns what follows "key=" on the first line that begins with it, further equals signs
// included. A missing file and a missing key both give an empty string.
std::string info_value(const std::string &file, const std::string &key) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key + "=", 0) == 0)
            return line.substr(key.size() + 1);
    }
    return "";
}

void postgres_costs(const std::string &dir, int n, int runs) {
    std::string info = dir + "/bench-pg.info";
    // The script gets the info file's path, and the socket directory is read back from that file
    // below. Without a cluster the rest is skipped and the SQLite figures still stand.
    if (run_script({K5_PG_CLUSTER, "start", info, "--durable"}) != 0) {
        std::printf("PostgreSQL: no cluster could be started (package postgresql)\n");
        return;
    }
    std::string socket = info_value(info, "K5_PG_DIR");
    // A host that begins with a slash is taken by libpq as the directory of a Unix socket, not as
    // a network name.
    std::string url = "postgresql:///postgres?host=" + socket + "&user=postgres";
    {
        station::StoreOptions o;
        o.db = url;
        o.station = "bench";
        o.spool = dir + "/bench-spool.db";
        std::string error;
        auto store = station::open_store(o, &error);
        station::PgConnect status;
        // A second connection, straight to the server, for the direct inserts and the yield query;
        // the store has its own way there through the spool.
        auto db = station::open_postgres(url, 5, &status, &error);
        if (!store || !db) {
            std::printf("PostgreSQL: %s\n", error.c_str());
        } else {
            std::printf("\nPostgreSQL (a private cluster, fsync on):\n");
            station::RunRecord run = bench_run("bench");
            store->run_opened(run);
            // Waits for the run to reach the server, because the direct inserts below name it.
            store->upload_now(std::chrono::seconds(30));
            // One attempt per server transaction, as a station without a spool would write it.
            std::vector<double> direct_us;
            for (int i = 1; i <= n; ++i) {
                auto t = Clock::now();
                // Positions from 100001 up keep these rows apart from the store's positions 1 to n
                // in the same run; on a clash the insert would do nothing and the time would mean
                // little.
                db->exec(
                    "INSERT INTO attempts (run_id, position, attempt, code, name, outcome, "
                    "value_list, start_ms, duration_ms) VALUES (?, ?, 1, 2048, 'RTC', "
                    "'pass', '[\"Pass\"]', ?, 120) ON CONFLICT (run_id, position, attempt) "
                    "DO NOTHING",
                    {run.run_id, 100000 + i, int64_t{1766280000000} + i});
                direct_us.push_back(us_since(t));
            }
            print_line("one attempt in its own server transaction", direct_us);
            // The line's path: the spool write; its thread forwards meanwhile.
            std::vector<double> spool_us;
            for (int i = 1; i <= n; ++i) {
                auto t = Clock::now();
                store->attempt_done(run, bench_attempt(i));
                spool_us.push_back(us_since(t));
            }
            print_line("the line's write (local spool, server chosen)", spool_us);
            // What is still spooled is sent and the store closed before the next part, so its
            // forwarding does not disturb that measurement and the spool can be opened again.
            store->upload_now(std::chrono::seconds(120));
            store.reset();
            // The forwarding alone: a backlog of n attempts spooled, then sent in batches.
            o.for_line = false;
            auto spooler = station::open_store(o, &error);
            station::RunRecord later = bench_run("bench");
            // The positions 1 to n were already sent for the first run; under a new id they are
            // new attempts for the server.
            later.run_id = "5e1f0c2a-0000-4000-8000-000000000002";
            spooler->run_opened(later);
            for (int i = 1; i <= n; ++i)
                spooler->attempt_done(later, bench_attempt(i));
            // The clock starts when the whole backlog has been spooled, so only the sending is
            // timed. It is divided by n, and a run that hit the time limit is marked as not
            // drained.
            auto t = Clock::now();
            bool drained = spooler->upload_now(std::chrono::seconds(120));
            std::printf("  forwarding a backlog of %d attempts: %.1f us per attempt%s\n", n,
                        us_since(t) / n, drained ? "" : " (not drained)");
            spooler.reset();
            // Empties the tables, attempts before runs and runs before stations, so that fill can
            // insert its station anew and the yield covers only the filled rows.
            db->exec_script(
                "DELETE FROM frames; DELETE FROM attempts; DELETE FROM runs; DELETE "
                "FROM stations");
            std::printf("  yield query:\n");
            yield_cost(*db, runs);
        }
    }
    // The store and the connection are closed by the end of the block above, so the cluster stops
    // without clients.
    run_script({K5_PG_CLUSTER, "stop", info});
    std::filesystem::remove(dir + "/bench-spool.db");
    std::filesystem::remove(dir + "/bench-spool.db-wal");
    std::filesystem::remove(dir + "/bench-spool.db-shm");
    std::filesystem::remove(dir + "/bench-spool.db.lock.bench");
}

}  // namespace

int main(int argc, char **argv) {
    std::string dir = ".";
    // The default of 100000 runs with ten attempts each makes the million attempts.
    int attempts = 500, runs = 100000;
    // Arguments are taken in pairs: a last key without a value is ignored, and an unknown key is
    // skipped together with its value.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string key = argv[i];
        if (key == "--dir")
            dir = argv[i + 1];
        else if (key == "--attempts")
            attempts = std::atoi(argv[i + 1]);
        else if (key == "--runs")
            runs = std::atoi(argv[i + 1]);
    }
    attempt_cost(dir, attempts);

    std::printf("\nSQLite yield query:\n");
    std::string path = dir + "/bench-yield.db";
    std::filesystem::remove(path);
    {
        station::StoreOptions o;
        o.db = path;
        o.station = "bench";
        o.for_line = false;
        std::string error;
        auto store = station::open_store(o, &error);
        if (!store) {
            std::printf("cannot open %s: %s\n", path.c_str(), error.c_str());
            return 1;
        }
        // The connection is reached through the store, so the store stays open until yield_cost is
        // done; the block closes it before the files are removed.
        station::Db *db = store->query_db(&error);
        yield_cost(*db, runs);
    }
    std::filesystem::remove(path);
    std::filesystem::remove(path + "-wal");
    std::filesystem::remove(path + "-shm");

    postgres_costs(dir, attempts, runs);
    return 0;
}
