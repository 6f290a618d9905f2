// Resident memory of k5_sim over a long session: thousands of tests on one simulator must
// leave its memory flat, so that a simulator runs for days and a line of hundreds of them fits
// in memory. Drives k5_sim (speed 1000) with SD tests, then a mix of the tests that use the
// I/O driver, the RS485 line and the shell, and prints the resident memory as it goes.
//
//   k5_sim_memory_bench [SD_TESTS [MIXED_TESTS]]    (defaults 3000 and 3000)
//
// Goal: from the 100th test to the last, resident memory grows by at most 1 MiB.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/process.h"

using namespace std::chrono_literals;
using k5e2e::Process;
using k5e2e::StationLink;

namespace {

long rss_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

struct Phase {
    const char *name;
    std::vector<int> codes;  // run in turn
    int tests;
};

}  // namespace

int main(int argc, char **argv) {
    const int sd_tests = argc > 1 ? std::atoi(argv[1]) : 3000;
    const int mixed_tests = argc > 2 ? std::atoi(argv[2]) : 3000;
    // SD, RS485, alarm, sensor reset, IR-cut, key, RTC.
    const Phase phases[] = {{"SD", {4352}, sd_tests},
                            {"mixed", {1024, 513, 515, 3840, 1792, 4096, 1536}, mixed_tests}};

    for (const Phase &phase : phases) {
        Process sim({K5_SIM_PATH, "--port", "0", "--speed", "1000", "--gbk"});
        std::smatch m;
        if (!sim.wait_for_output("listening on", 10s) ||
            !std::regex_search(sim.output(), m, std::regex("listening on [0-9.]+:([0-9]+)"))) {
            std::fprintf(stderr, "k5_sim did not start:\n%s\n", sim.output().c_str());
            return 1;
        }
        StationLink station;
        if (!station.connect(static_cast<uint16_t>(std::stoi(m[1])), 5s)) {
            std::fprintf(stderr, "cannot connect to k5_sim\n");
            return 1;
        }
        std::printf("%s tests on one k5_sim (speed 1000):\n", phase.name);
        std::fflush(stdout);
        long at_100 = -1, last = -1;
        std::string report;
        for (int i = 1; i <= phase.tests; ++i) {
            const int code = phase.codes[static_cast<size_t>(i) % phase.codes.size()];
            station.send_frame(k5e2e::command(code));
            if (!station.read_report(report, 30s)) {
                std::fprintf(stderr, "no report for %d after %d tests\n", code, i);
                return 1;
            }
            sim.output();  // keeps its console pipe from filling up
            if (i == 100 || i % 500 == 0 || i == phase.tests) {
                last = rss_kib(sim.pid());
                if (i == 100)
                    at_100 = last;
                std::printf("  after %5d tests: resident %6ld KiB\n", i, last);
                std::fflush(stdout);
            }
        }
        station.send_frame(k5e2e::command(62208));
        sim.wait(10s);
        if (at_100 >= 0) {
            const long growth = last - at_100;
            std::printf("  growth from test 100 to %d: %ld KiB (goal at most 1024 KiB: %s)\n",
                        phase.tests, growth, growth <= 1024 ? "met" : "not met");
        }
    }
    return 0;
}
