// A factory's history on a PostgreSQL database, for the fleet view's page: stations on lines,
// each with its boards of the last hours uploaded through the station's own store (so that the
// server keeps its aggregates as for a real line), then each station's live state.
//
//   k5_fleet_history URL SPOOL_DIR [STATIONS [LINES [HOURS]]]
//
// The outcomes come from a fixed seed: every run of the program makes the same history, its
// times counted back from now.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "station/os/time.h"
#include "station/records/station_status.h"
#include "station/records/store.h"

namespace {

using station::Outcome;

struct Test {
    int code;
    int64_t ms;  // its usual duration
    const char *reason;
    const char *account;
};

// The plan of every station: its tests, each with how it fails.
const std::vector<Test> kPlan = {
    {513, 400, "test.failed", "报警输入1测试失败: 电平始终为1"},
    {1024, 900, "test.failed", "接收错误次数 : 5"},
    {1536, 1300, "test.failed", "RTC测试失败: 时钟未走"},
    {2048, 2100, "report.bad_value", "红外滤片左限位未到"},
    {4352, 2600, "test.failed", "磁盘空间不足"},
};

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: k5_fleet_history URL SPOOL_DIR [STATIONS [LINES [HOURS]]]\n");
        return 2;
    }
    const std::string url = argv[1], spool_dir = argv[2];
    const int stations = argc > 3 ? std::atoi(argv[3]) : 48;
    const int lines = argc > 4 ? std::atoi(argv[4]) : 4;
    const int hours = argc > 5 ? std::atoi(argv[5]) : 6;
    const int64_t now = station::os::now_ms();
    std::mt19937 random(33);
    std::uniform_real_distribution<double> unit(0, 1);
    for (int s = 1; s <= stations; ++s) {
        char name[32];
        std::snprintf(name, sizeof name, "st-%02d", s);
        station::StoreOptions o;
        o.db = url;
        o.station = name;
        o.spool = spool_dir + "/" + name + ".db";
        std::string error;
        auto store = station::open_store(o, &error);
        if (!store) {
            std::fprintf(stderr, "k5_fleet_history: %s\n", error.c_str());
            return 1;
        }
        // A few stations fail more than the rest, each at a test of its own.
        const bool poor = s % 9 == 4;
        const double fail_rate = poor ? 0.18 : 0.03 + 0.01 * (s % 3);
        const int weak_test = s % static_cast<int>(kPlan.size());
        const int boards = hours * (24 + s % 7);
        for (int b = 0; b < boards; ++b) {
            const int64_t start =
                now - static_cast<int64_t>(hours) * 3600 * 1000 + b * (hours * 3600000LL / boards);
            char prod[32];
            std::snprintf(prod, sizeof prod, "F%02d%05d", s, b);
            // A board that fails is tested again once, and passes then most of the time.
            for (int attempt_run = 0; attempt_run < 2; ++attempt_run) {
                char id[40];
                std::snprintf(id, sizeof id, "%08d-0000-4000-8000-%012d", s, b * 2 + attempt_run);
                station::RunRecord run;
                run.run_id = id;
                run.station = name;
                run.slot = std::to_string(b % 4 + 1);
                run.board.address = "127.0.0.1";
                run.board.port = 36001;
                run.board.prod_no = prod;
                run.board.model = "K5-box";
                run.plan_name = "all";
                run.plan_sha256 = std::string(64, 'a');
                run.start_ms = start + attempt_run * 60000;
                run.outcome = Outcome::kRunning;
                for (const Test &t : kPlan)
                    run.planned_codes.push_back(t.code);
                store->run_opened(run);
                const bool fails = unit(random) < (attempt_run ? 0.3 : fail_rate);
                const int failing =
                    fails ? (unit(random) < 0.7 ? weak_test
                                                : static_cast<int>(unit(random) * kPlan.size()))
                          : -1;
                int64_t t_ms = run.start_ms + 200;
                for (size_t i = 0; i < kPlan.size(); ++i) {
                    station::Attempt a;
                    a.position = static_cast<int>(i + 1);
                    a.code = kPlan[i].code;
                    a.attempt = 1;
                    a.start_ms = t_ms;
                    a.duration_ms = static_cast<int64_t>(kPlan[i].ms * (0.8 + 0.5 * unit(random)));
                    a.outcome = static_cast<int>(i) == failing ? Outcome::kFail : Outcome::kPass;
                    if (a.outcome == Outcome::kFail) {
                        a.reason_code = kPlan[i].reason;
                        a.detail = kPlan[i].account;
                        a.account = {"测试开始", kPlan[i].account};
                        a.account_state = "answered";
                    }
                    t_ms += a.duration_ms + 50;
                    store->attempt_done(run, a);
                    run.attempts.push_back(a);
                    if (a.outcome == Outcome::kFail)
                        break;  // the plan stops at its first failure
                }
                run.outcome = failing >= 0 ? Outcome::kFail : Outcome::kPass;
                if (failing >= 0)
                    run.reason_code = kPlan[static_cast<size_t>(failing)].reason;
                run.end_ms = t_ms;
                store->run_closed(run);
                if (failing < 0)
                    break;
            }
        }
        if (!store->upload_now(std::chrono::minutes(5))) {
            std::fprintf(stderr, "k5_fleet_history: %s: %s\n", name, store->last_error().c_str());
            return 1;
        }
        store->finish(std::chrono::seconds(10));
        // Its live state: most stations test, some wait for their operator, one is held by
        // the fixture guard, two are silent, one has a backlog.
        station::StationStatusRow row;
        row.station = name;
        row.live.version = "1.0";
        row.live.line = "L" + std::to_string((s - 1) * lines / stations + 1);
        row.live.plans = {"all"};
        row.live.testing = 3;
        row.live.idle = 1;
        if (s % 5 == 2) {
            row.live.testing = 2;
            row.live.waiting = 1;
        }
        if (poor) {
            row.live.testing = 2;
            row.live.held = 1;
            row.live.suspicions.push_back({std::to_string(weak_test % 4 + 1),
                                           kPlan[static_cast<size_t>(weak_test)].code, "", 5, 12});
        }
        if (s % 16 == 7) {
            row.backlog = 42;
            row.backlog_oldest_ms = now - 95000;
        }
        row.station_ms = now;
        station::PgConnect status = station::PgConnect::kOk;
        auto db = station::open_postgres(url, 5, &status, &error);
        if (!db || !station::ensure_station_status_table(*db, &error) ||
            !station::write_station_status(*db, row, &error)) {
            std::fprintf(stderr, "k5_fleet_history: %s: %s\n", name, error.c_str());
            return 1;
        }
        if (s % 23 == 11 &&
            !db->exec("UPDATE station_status SET seen_ms = seen_ms - 300000 WHERE station = ?",
                      {std::string(name)})) {
            std::fprintf(stderr, "k5_fleet_history: %s\n", db->error().message.c_str());
            return 1;
        }
    }
    std::printf("k5_fleet_history: %d stations\n", stations);
    return 0;
}
