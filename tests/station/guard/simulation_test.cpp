// The fixture guard's rule on a simulated line in virtual time: 8 slots, 14 tests each failing
// at random at 3 %, seeded. A healthy line's false suspects, fixtures that fail every board or
// half of them, and a test failing on the whole line; the figures are printed with the rule's
// settings and checked against their bounds.
#include "station/guard/rule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace station::guard {
namespace {

// The sanitizer builds, many times slower, simulate fewer faults and the healthy line's first
// 100,000 board runs of the same seed; the other builds all of it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kScale = 10;
constexpr int kHealthyRuns = 100000;
#else
constexpr int kScale = 1;
constexpr int kHealthyRuns = 200000;
#endif

constexpr int kSlots = 8;
constexpr int kTests = 14;
constexpr double kBackground = 0.03;
constexpr uint64_t kSeed = 20270104;
constexpr int kGiveUp = 200;  // a faulty slot's boards after which its fault counts as missed

int test_code(int index) {
    return 1000 + index;
}

// A line whose boards finish in virtual time: each slot's run takes 50 to 70 virtual seconds,
// so that the slots' turns drift against each other as on a real line. The random numbers are
// drawn by this file's own code from mt19937_64, whose sequence the standard fixes.
class SimLine {
public:
    SimLine(const Settings &settings, uint64_t seed) : rule_(settings), rng_(seed) {
        for (double &t : finish_)
            t = 60 * uniform();
    }

    // The slot's boards (every slot's when slot < 0) fail the test also at this rate.
    struct Fault {
        int slot = -1;
        int test = -1;  // none when negative
        double rate = 0;
    };
    void set_fault(const Fault &fault) { fault_ = fault; }

    struct Step {
        int slot;
        Findings findings;
    };

    // The next board to finish, its run observed by the rule.
    Step next() {
        int slot = static_cast<int>(std::min_element(finish_, finish_ + kSlots) - finish_);
        finish_[slot] += 50 + 20 * uniform();
        RunResult run;
        run.slot = slot;
        for (int i = 0; i < kTests; ++i) {
            bool failed = uniform() < kBackground;
            if (i == fault_.test && (fault_.slot < 0 || fault_.slot == slot) &&
                uniform() < fault_.rate)
                failed = true;
            run.tests.push_back({test_code(i), failed});
        }
        ++runs_;
        return {slot, rule_.observe(run)};
    }

    int below(int n) { return static_cast<int>(uniform() * n); }

    // The operator checks the fixture of each new suspect and releases its slot.
    void release(const Findings &findings) {
        for (const Suspect &s : findings.suspects)
            rule_.clear(s.slot);
    }

    Rule &rule() { return rule_; }
    int64_t runs() const { return runs_; }

private:
    double uniform() { return static_cast<double>(rng_() >> 11) * 0x1.0p-53; }

    Rule rule_;
    std::mt19937_64 rng_;
    double finish_[kSlots];
    Fault fault_;
    int64_t runs_ = 0;
};

int percentile(std::vector<int> values, double share) {
    std::sort(values.begin(), values.end());
    return values[static_cast<size_t>(share * (values.size() - 1) + 0.5)];
}

struct Figures {
    int64_t healthy_runs = 0;
    int healthy_suspects = 0;
    int healthy_alarms = 0;
    std::vector<int> dead;  // a fixture failing every board: its boards until it is a suspect
    std::vector<int> half;  // one failing half of them
    int64_t fault_runs = 0;
    int fault_false_suspects = 0;  // of other slots and tests while fixtures break and heal
    std::vector<int> line_every, line_half;  // line boards until the alarm (kGiveUp + 1: none)
    int line_suspects = 0;                   // suspects of the test failing on the whole line
    int line_alarm_end = 0;                  // the most line boards from its end to the alarm's
    int line_alarm_left = 0;                 // alarms still standing long after

    double false_per_10k() const { return 1e4 * healthy_suspects / healthy_runs; }
    double dead_within_4() const {
        return static_cast<double>(
                   std::count_if(dead.begin(), dead.end(), [](int b) { return b <= 4; })) /
               dead.size();
    }
};

// Fixtures that break one after another: each a random slot and test, failing at `rate`, until
// the slot is a suspect of it; then the fixture is repaired, the slot cleared and the line
// runs on for a while. Gives the slot's boards until each catch (kGiveUp + 1 when missed).
std::vector<int> broken_fixtures(SimLine &line, double rate, int faults, Figures *fig) {
    std::vector<int> caught;
    int64_t start = line.runs();
    for (int f = 0; f < faults; ++f) {
        int slot = line.below(kSlots), test = line.below(kTests);
        line.set_fault({slot, test, rate});
        int boards = 0;
        bool found = false;
        while (!found && boards < kGiveUp) {
            SimLine::Step step = line.next();
            boards += step.slot == slot;
            for (const Suspect &s : step.findings.suspects) {
                if (s.slot == slot && s.test == test_code(test))
                    found = true;
                else
                    ++fig->fault_false_suspects;
            }
            line.release(step.findings);
        }
        caught.push_back(found ? boards : kGiveUp + 1);
        line.set_fault({});
        line.rule().clear(slot);
        for (int i = 0; i < 200; ++i) {
            Findings found_after = line.next().findings;
            fig->fault_false_suspects += found_after.suspects.size();
            line.release(found_after);
        }
    }
    fig->fault_runs += line.runs() - start;
    return caught;
}

// A test failing on every slot's boards (the batch, the station): every board or half of them
// for 300 boards, then none.
void line_faults(SimLine &line, int faults, Figures *fig) {
    for (int f = 0; f < faults; ++f) {
        int test = line.below(kTests);
        bool every = f % 2 == 0;
        line.set_fault({-1, test, every ? 1.0 : 0.5});
        int alarmed = kGiveUp + 1;
        for (int i = 1; i <= 300 + 800; ++i) {
            if (i == 301)
                line.set_fault({});
            Findings found = line.next().findings;
            if (alarmed > kGiveUp && !found.alarms.empty())
                alarmed = i;
            for (int ended : found.alarms_ended)
                if (ended == test_code(test))
                    fig->line_alarm_end = std::max(fig->line_alarm_end, i - 300);
            for (const Suspect &s : found.suspects)
                fig->line_suspects += s.test == test_code(test);
            line.release(found);
        }
        (every ? fig->line_every : fig->line_half).push_back(alarmed);
        fig->line_alarm_left += !line.rule().alarms().empty();
    }
}

Figures simulate(const Settings &settings, int64_t healthy_runs, int faults) {
    Figures fig;
    SimLine line(settings, kSeed);
    for (int64_t i = 0; i < healthy_runs; ++i) {
        Findings found = line.next().findings;
        fig.healthy_suspects += found.suspects.size();
        fig.healthy_alarms += found.alarms.size();
        line.release(found);
    }
    fig.healthy_runs = healthy_runs;
    fig.dead = broken_fixtures(line, 1.0, faults, &fig);
    fig.half = broken_fixtures(line, 0.5, faults, &fig);
    line_faults(line, faults / 10, &fig);
    return fig;
}

void print(const Settings &settings, const Figures &fig) {
    std::printf(
        "guard simulation: %d slots, %d tests failing at random at %.0f %%, seed %llu\n"
        "  rule: %s\n"
        "  healthy line: %lld board runs, %d false suspects = %.2f per 10,000 board runs "
        "(bound 1), %d line alarms\n"
        "  a fixture failing every board (%d faults): suspect within 4 of its boards in "
        "%.1f %% (bound 95 %%), median %d, slowest %d\n"
        "  a fixture failing half of them (%d faults): suspect after a median of %d of its "
        "boards (bound 10), 90th percentile %d, slowest %d\n"
        "  while fixtures broke and were repaired: %d false suspects in %lld board runs = "
        "%.2f per 10,000\n"
        "  a test failing on every slot's boards: every board %d faults, alarm after a median "
        "of %d line boards, slowest %d; half of them %d faults, median %d, slowest %d\n"
        "    suspects of that test %d; the alarm ended at most %d line boards after the fault, "
        "%d left standing\n",
        kSlots, kTests, kBackground * 100, static_cast<unsigned long long>(kSeed),
        describe(settings).c_str(), static_cast<long long>(fig.healthy_runs), fig.healthy_suspects,
        fig.false_per_10k(), fig.healthy_alarms, static_cast<int>(fig.dead.size()),
        100 * fig.dead_within_4(), percentile(fig.dead, 0.5), percentile(fig.dead, 1),
        static_cast<int>(fig.half.size()), percentile(fig.half, 0.5), percentile(fig.half, 0.9),
        percentile(fig.half, 1), fig.fault_false_suspects, static_cast<long long>(fig.fault_runs),
        1e4 * fig.fault_false_suspects / fig.fault_runs, static_cast<int>(fig.line_every.size()),
        percentile(fig.line_every, 0.5), percentile(fig.line_every, 1),
        static_cast<int>(fig.line_half.size()), percentile(fig.line_half, 0.5),
        percentile(fig.line_half, 1), fig.line_suspects, fig.line_alarm_end, fig.line_alarm_left);
}

TEST(GuardSimulation, DefaultRuleMeetsItsBounds) {
    Settings settings;
    Figures fig = simulate(settings, kHealthyRuns, 1000 / kScale);
    print(settings, fig);
    EXPECT_GE(fig.healthy_runs, 100000);
    EXPECT_LE(fig.false_per_10k(), 1.0);
    EXPECT_LE(1e4 * fig.fault_false_suspects / fig.fault_runs, 1.0);
    EXPECT_GE(fig.dead_within_4(), 0.95);
    EXPECT_LE(percentile(fig.half, 0.5), 10);
    // A test failing on the whole line is an alarm within a few rounds of the line, hardly
    // ever a suspect slot, and the alarm ends once the line is well again; a healthy line
    // raises hardly any.
    EXPECT_LE(fig.healthy_alarms, 1 + fig.healthy_runs / 50000);
    EXPECT_LE(percentile(fig.line_every, 1), 2 * kSlots);
    EXPECT_LE(percentile(fig.line_half, 1), 10 * kSlots);
    EXPECT_LE(fig.line_suspects, 1 + (fig.line_every.size() + fig.line_half.size()) / 50);
    EXPECT_EQ(fig.line_alarm_left, 0);
}

// Each bound catches a rule that is wrong in its own way: one too eager raises false suspects,
// one that waits for a fifth failure catches a dead fixture too late, one that looks back only
// four boards seldom sees a fixture that fails half of them.
TEST(GuardSimulation, BoundsCatchWrongRules) {
    enum Bound { kFalseSuspects, kDeadWithin4, kHalfMedian };
    struct Case {
        const char *wrong;
        Settings settings;
        Bound missed;
    };
    Settings eager, slow, short_sighted;
    eager.max_p_value = 1e-3;
    slow.min_failures = 5;
    short_sighted.slot_window = 4;
    for (const Case &c : {Case{"eager", eager, kFalseSuspects}, Case{"slow", slow, kDeadWithin4},
                          Case{"short-sighted", short_sighted, kHalfMedian}}) {
        SCOPED_TRACE(std::string(c.wrong) + ": " + describe(c.settings));
        if (c.missed == kFalseSuspects) {
            EXPECT_GT(simulate(c.settings, 50000 / kScale, 0).false_per_10k(), 1.0);
        } else {
            Figures fig = simulate(c.settings, 0, 300 / kScale);
            if (c.missed == kDeadWithin4)
                EXPECT_LT(fig.dead_within_4(), 0.95);
            else
                EXPECT_GT(percentile(fig.half, 0.5), 10);
        }
    }
}

}  // namespace
}  // namespace station::guard
