// Bare check-in round trips with the station's own HTTP adapter, the reference for what a
// check-in adds to a board's start. N in a row on one kept connection: prints the median and
// the 90th percentile in microseconds. With --at-once N: N threads, each on a new connection,
// ask at the same moment, as a line's boards do; prints the mean and the largest.
// Usage: k5_mes_roundtrip_bench URL [N] | k5_mes_roundtrip_bench URL --at-once N
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "station/mes/mes.h"

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: k5_mes_roundtrip_bench URL [N]\n");
        return 2;
    }
    const int n = argc > 2 ? std::atoi(argv[2]) : 500;
    station::MesConfig config;
    config.url = argv[1];
    std::string error;
    auto adapter = station::make_mes_adapter(config, &error);
    if (!adapter) {
        std::fprintf(stderr, "k5_mes_roundtrip_bench: %s\n", error.c_str());
        return 2;
    }
    if (argc > 3 && std::strcmp(argv[2], "--at-once") == 0) {
        const int threads = std::atoi(argv[3]);
        std::vector<double> us(static_cast<size_t>(threads));
        std::vector<std::unique_ptr<station::MesSession>> sessions;
        for (int i = 0; i < threads; ++i)
            sessions.push_back(adapter->open_session());
        std::vector<std::thread> pool;
        const auto go = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
        for (int i = 0; i < threads; ++i) {
            pool.emplace_back([&, i] {
                station::CheckInRequest q;
                q.station = "bench";
                q.run_id = "at-once-" + std::to_string(i);
                std::this_thread::sleep_until(go);
                const auto t0 = std::chrono::steady_clock::now();
                sessions[static_cast<size_t>(i)]->check_in(q);
                us[static_cast<size_t>(i)] = std::chrono::duration<double, std::micro>(
                                                 std::chrono::steady_clock::now() - t0)
                                                 .count();
            });
        }
        for (std::thread &t : pool)
            t.join();
        double sum = 0, most = 0;
        for (double u : us) {
            sum += u;
            most = std::max(most, u);
        }
        std::printf("%.0f %.0f\n", sum / threads, most);
        return 0;
    }
    auto session = adapter->open_session();
    station::CheckInRequest q;
    q.station = "bench";
    q.slot = "1";
    q.serial = "K0BENCH01";
    q.plan = "all";
    std::vector<double> us;
    for (int i = 0; i < n + 20; ++i) {
        q.run_id = "bench-" + std::to_string(i);
        const auto t0 = std::chrono::steady_clock::now();
        const station::CheckInAnswer a = session->check_in(q);
        const auto t1 = std::chrono::steady_clock::now();
        if (a.kind != station::CheckInAnswer::kAllow) {
            std::fprintf(stderr, "k5_mes_roundtrip_bench: no allow: %s\n", a.text.c_str());
            return 1;
        }
        if (i >= 20)  // the first ones warm the connection
            us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    std::sort(us.begin(), us.end());
    std::printf("%.0f %.0f\n", us[us.size() / 2], us[us.size() * 9 / 10]);
    return 0;
}
