// The SD test's read phase must run at the card's speed, not at the speed of its comparison:
// verifying one 1 MiB block against the pattern is measured beside memcmp of two 1 MiB buffers
// (goal: at most 1.5 times memcmp). Before the benchmarks, one whole SD run on the simulated
// card shows the peak resident memory it adds (goal: about its one 1 MiB buffer, so under two).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "board/board_test.h"
#include "board/sd_pattern.h"
#include "common/k5_server.h"
#include "sim/sdcard_model.h"
#include "sim/weskio_model.h"
#include "tests/support/virtual_os.h"

namespace {

constexpr size_t kBlock = 1048576;
constexpr long kSeed = 0x5a3c7f11;

long peak_rss_kib() {
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// One sd_card_test on a good simulated card; false if it did not pass.
bool whole_sd_run() {
    k5test::VirtualOs os;
    k5test::VirtualOs::Installed installed(os);
    auto weskio = sim::WeskioModel::factory_fixture();
    weskio->set_dev_type(0x21000);
    os.board().attach("/dev/weskio", weskio);
    os.board().attach("/dev/mmc01", std::make_shared<sim::SdCardModel>());
    g_iSockClient = os.connect_station();
    sd_card_test();
    g_iSockClient = -1;
    auto reports = os.reports();
    return reports.size() == 1 && reports[0].text.find("<Value>Pass</Value>") != std::string::npos;
}

void BM_VerifyBlock(benchmark::State &state) {
    std::vector<unsigned char> block(kBlock);
    sd_fill_pattern(block.data(), block.size(), kSeed);
    for (auto _ : state) {
        benchmark::DoNotOptimize(sd_verify_block(block.data(), block.size(), kSeed));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlock);
}
BENCHMARK(BM_VerifyBlock);

void BM_MemcmpBlock(benchmark::State &state) {
    std::vector<unsigned char> a(kBlock), b(kBlock);
    sd_fill_pattern(a.data(), a.size(), kSeed);
    sd_fill_pattern(b.data(), b.size(), kSeed);
    for (auto _ : state) {
        benchmark::DoNotOptimize(std::memcmp(a.data(), b.data(), kBlock));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlock);
}
BENCHMARK(BM_MemcmpBlock);

// Keeps the time per iteration of each benchmark for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs) {
            if (run.run_type == Run::RT_Iteration) {
                ns_[run.benchmark_name()] = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    double time(const std::string &name) const {
        auto it = ns_.find(name);
        return it == ns_.end() ? 0 : it->second;
    }

private:
    std::map<std::string, double> ns_;
};

}  // namespace

int main(int argc, char **argv) {
    std::printf("running one whole SD test on the simulated card ...\n");
    std::fflush(stdout);
    const long before = peak_rss_kib();
    const bool passed = whole_sd_run();
    const long after = peak_rss_kib();
    const long added = after - before;
    const long buffer_kib = static_cast<long>(kBlock / 1024);
    std::printf(
        "whole SD run on the simulated card: %s; peak resident memory %ld KiB before, "
        "%ld KiB after (+%ld KiB; its buffer is %ld KiB)\n",
        passed ? "Pass" : "NOT PASSED", before, after, added, buffer_kib);
    // The figure also holds the simulated card's and the allocator's share: met below two
    // buffers, which a second buffer or a file-sized one would pass.
    std::printf("memory added by the SD run (goal about its buffer, under %ld KiB): %s\n",
                2 * buffer_kib, passed && added < 2 * buffer_kib ? "met" : "not met");

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    std::printf("timing the block verification beside memcmp ...\n");
    std::fflush(stdout);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const double verify = reporter.time("BM_VerifyBlock");
    const double memcmp_time = reporter.time("BM_MemcmpBlock");
    if (verify > 0 && memcmp_time > 0) {
        const double ratio = verify / memcmp_time;
        std::printf("verify / memcmp of one 1 MiB block: %.2f (goal at most 1.50): %s\n", ratio,
                    ratio <= 1.5 ? "met" : "not met");
    }
    return passed ? 0 : 1;
}
