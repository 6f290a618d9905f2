// The fixture guard's rule on small histories of a line: each decision, its evidence, and
// what counts.
#include "station/guard/rule.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace station::guard {
namespace {

constexpr int kRs485 = 1024;
constexpr int kRtc = 1536;
constexpr int kSlots = 8;

// A line's history, board by board: each board runs RS485 and RTC; `failing` says which of
// them it failed.
struct Line {
    explicit Line(const Settings &settings = Settings{}) : rule(settings) {}

    Findings board(int slot, std::vector<int> failing = {}, Purpose purpose = Purpose::kBoard) {
        RunResult run;
        run.slot = slot;
        run.purpose = purpose;
        for (int code : {kRs485, kRtc}) {
            bool failed = false;
            for (int f : failing)
                failed = failed || f == code;
            run.tests.push_back({code, failed});
        }
        return rule.observe(run);
    }

    // Rounds of the line's slots 1 to 7, each board passing both tests.
    void others_pass(int rounds) {
        for (int r = 0; r < rounds; ++r)
            for (int slot = 1; slot < kSlots; ++slot)
                board(slot);
    }

    // The other slots' boards of RS485, `failures` of them failed, spread evenly.
    void others(int boards, int failures) {
        for (int i = 0; i < boards; ++i) {
            bool failed = i * failures % boards < failures;
            board(1 + i % (kSlots - 1), failed ? std::vector<int>{kRs485} : std::vector<int>{});
        }
    }

    // Slot 0's boards, oldest first: F failed RS485, P passed it. The last board's findings.
    Findings slot0(const std::string &history) {
        Findings last;
        for (char c : history)
            last = board(0, c == 'F' ? std::vector<int>{kRs485} : std::vector<int>{});
        return last;
    }

    Rule rule;
};

TEST(GuardRule, BinomialTail) {
    struct Case {
        int x, n;
        double p, tail;
    };
    for (const Case &c :
         {Case{0, 10, 0.3, 1.0}, Case{11, 10, 0.3, 0.0}, Case{1, 3, 0.5, 7 / 8.0},
          Case{5, 10, 0.5, 638 / 1024.0}, Case{4, 4, 0.03, 0.03 * 0.03 * 0.03 * 0.03},
          Case{2, 3, 0.1, 3 * 0.01 * 0.9 + 0.001}, Case{1, 5, 0.0, 0.0}, Case{5, 5, 1.0, 1.0}}) {
        SCOPED_TRACE(std::to_string(c.x) + " of " + std::to_string(c.n));
        EXPECT_NEAR(binomial_tail(c.x, c.n, c.p), c.tail, 1e-12 * (1 + c.tail));
    }
    // P(X >= 51) of 100 fair coins: half of what P(X = 50) leaves.
    double c100_50 = 1;
    for (int i = 1; i <= 50; ++i)
        c100_50 = c100_50 * (50 + i) / i;
    EXPECT_NEAR(binomial_tail(51, 100, 0.5), (1 - c100_50 * std::pow(0.5, 100)) / 2, 1e-12);
    // Far out on either side: a tiny tail exact in ratio, a whole one not lost to underflow of
    // the terms at x.
    EXPECT_NEAR(binomial_tail(40, 40, 0.01) / std::pow(0.01, 40), 1.0, 1e-9);
    EXPECT_DOUBLE_EQ(binomial_tail(4, 1000, 0.9), 1.0);
    EXPECT_DOUBLE_EQ(binomial_tail(10, 100000, 0.03), 1.0);
    EXPECT_EQ(binomial_tail(990, 1000, 0.03), 0.0);
}

// Slot 0's boards of RS485 against the other slots' (all before slot 0's, so that the line's
// rate has not moved during them): whether the slot's last board makes it a suspect, and on
// which evidence.
TEST(GuardRule, SuspectOrNot) {
    struct Case {
        const char *what;
        int line_boards, line_failures;
        const char *slot;
        int failed, of;  // the evidence, 0 of 0 when no suspect
        double p;
    };
    const double clean = 1.0 / 202, three = 7.0 / 202;  // rates of 0 and 6 of 200
    const Case cases[] = {
        {"a dead fixture", 200, 0, "PPPPPPFFFF", 4, 4, std::pow(clean, 4)},
        {"a dead fixture at its third board", 200, 6, "PPPPPPPFFF", 0, 0, 0},
        {"a dead fixture, the line at 3 %", 200, 6, "PPPPPPFFFF", 4, 4, std::pow(three, 4)},
        {"a fixture failing half its boards", 200, 6, "PFPFPFPFPF", 5, 10,
         binomial_tail(5, 10, three)},
        {"half, the fifth failure not yet", 200, 6, "PPFPFPFPFP", 0, 0, 0},
        {"a healthy slot's random failures", 200, 6, "PPFPPPPFPF", 0, 0, 0},
        {"four of ten of a test the line never fails", 400, 0, "PPFPPFPPFF", 4, 10,
         binomial_tail(4, 10, 1.0 / 402)},
        {"five of ten, the line at 30 %", 200, 60, "PFPFPFPFPF", 0, 0, 0},
        {"four in a row, the line at 10 %", 200, 20, "PPPPPPFFFF", 0, 0, 0},
        {"too few boards elsewhere yet", 40, 0, "PPPPPPFFFF", 0, 0, 0},
        {"a dead fixture on its first boards", 200, 0, "FFFF", 4, 4, std::pow(clean, 4)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Line line;
        line.others(c.line_boards, c.line_failures);
        Findings found = line.slot0(c.slot);
        EXPECT_TRUE(found.alarms.empty());
        if (c.of == 0) {
            EXPECT_TRUE(found.suspects.empty());
            EXPECT_FALSE(line.rule.is_suspect(0, kRs485));
            continue;
        }
        ASSERT_EQ(found.suspects.size(), 1u);
        const Suspect &s = found.suspects[0];
        EXPECT_EQ(s.slot, 0);
        EXPECT_EQ(s.test, kRs485);
        EXPECT_EQ(s.evidence.slot_failures, c.failed);
        EXPECT_EQ(s.evidence.slot_boards, c.of);
        EXPECT_EQ(s.evidence.line_failures, c.line_failures);
        EXPECT_EQ(s.evidence.line_boards, c.line_boards);
        EXPECT_NEAR(s.evidence.p_value, c.p, 1e-9 * c.p);
        EXPECT_TRUE(line.rule.is_suspect(0, kRs485));
        EXPECT_FALSE(line.rule.is_suspect(0, kRtc));
        EXPECT_FALSE(line.rule.is_suspect(1, kRs485));
    }
}

// A suspect is raised once; further failures add nothing until the slot is cleared, and
// then its evidence starts afresh.
TEST(GuardRule, SuspectRaisedOnceAndClearedAfresh) {
    Line line;
    line.others_pass(10);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(line.board(0, {kRs485}).empty());
        line.others_pass(1);
    }
    Findings found = line.board(0, {kRs485});
    ASSERT_EQ(found.suspects.size(), 1u);
    EXPECT_EQ(found.suspects[0].evidence.line_boards, 91);
    EXPECT_TRUE(line.board(0, {kRs485}).empty());
    ASSERT_EQ(line.rule.suspects().size(), 1u);
    EXPECT_EQ(line.rule.suspects()[0].evidence.slot_failures, 4);

    line.rule.clear(0);
    EXPECT_FALSE(line.rule.is_suspect(0, kRs485));
    EXPECT_TRUE(line.rule.suspects().empty());
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(line.board(0, {kRs485}).empty()) << "failure " << i + 1 << " after clearing";
    EXPECT_EQ(line.board(0, {kRs485}).suspects.size(), 1u);

    // Clearing drops the slot's boards from the line's rate too: its failures no longer stand
    // against another slot's.
    line.rule.clear(0);
    line.others_pass(1);
    for (int i = 0; i < 3; ++i)
        line.board(1, {kRs485});
    found = line.board(1, {kRs485});
    ASSERT_EQ(found.suspects.size(), 1u);
    EXPECT_EQ(found.suspects[0].evidence.line_failures, 0);
    EXPECT_EQ(found.suspects[0].evidence.line_boards, 84);  // slots 2 to 7, 14 boards each
}

// Retests and golden runs are no boards of the count: neither their failures nor their passes.
TEST(GuardRule, RetestsAndGoldenRunsDoNotCount) {
    Line line;
    line.others_pass(10);
    for (int i = 0; i < 3; ++i)
        line.board(0, {kRs485});
    for (Purpose purpose : {Purpose::kRetest, Purpose::kGolden}) {
        for (int i = 0; i < 5; ++i)
            EXPECT_TRUE(line.board(0, {kRs485}, purpose).empty());
        EXPECT_TRUE(line.board(0, {}, purpose).empty());
        for (int i = 0; i < 5; ++i)
            EXPECT_TRUE(line.board(1, {kRs485}, purpose).empty());
    }
    EXPECT_FALSE(line.rule.is_suspect(0, kRs485));
    Findings found = line.board(0, {kRs485});
    ASSERT_EQ(found.suspects.size(), 1u);
    EXPECT_EQ(found.suspects[0].evidence.slot_failures, 4);
    EXPECT_EQ(found.suspects[0].evidence.slot_boards, 4);
    EXPECT_EQ(found.suspects[0].evidence.line_boards, 70);
    EXPECT_EQ(found.suspects[0].evidence.line_failures, 0);
}

// Only the tests a run judged count, each once: a code listed twice counts once, as failed if
// either failed; a run that did not judge a test leaves its count as it was.
TEST(GuardRule, EachJudgedTestCountsOnce) {
    Line line;
    line.others_pass(10);
    RunResult twice{0, Purpose::kBoard, {{kRs485, false}, {kRs485, true}}};
    RunResult without{0, Purpose::kBoard, {{kRtc, false}}};
    EXPECT_TRUE(line.rule.observe(twice).empty());
    EXPECT_TRUE(line.rule.observe(twice).empty());
    EXPECT_TRUE(line.rule.observe(without).empty());
    EXPECT_TRUE(line.rule.observe(twice).empty());
    Findings found = line.rule.observe(twice);
    ASSERT_EQ(found.suspects.size(), 1u);
    EXPECT_EQ(found.suspects[0].evidence.slot_failures, 4);
    EXPECT_EQ(found.suspects[0].evidence.slot_boards, 4);
}

// A test failing on most slots at once is a line alarm, and no slot a suspect of it while the
// alarm stands; it ends once the line has been well for a whole window.
TEST(GuardRule, LineAlarmInsteadOfSuspects) {
    Line line;
    line.others_pass(10);
    for (int slot = 0; slot < kSlots; ++slot)
        line.board(slot);
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(line.board(i, {kRs485}).empty());
    Findings found = line.board(5, {kRs485});
    ASSERT_EQ(found.alarms.size(), 1u);
    EXPECT_TRUE(found.suspects.empty());
    const LineAlarm &alarm = found.alarms[0];
    EXPECT_EQ(alarm.test, kRs485);
    EXPECT_EQ(alarm.failures, 6);
    EXPECT_EQ(alarm.boards, 12);
    EXPECT_EQ(alarm.slots, 6);
    EXPECT_EQ(alarm.slots_seen, kSlots);

    // Every board fails it for ten rounds: the alarm stands, raised once, and no slot is a
    // suspect although each failed it ten times in a row.
    for (int i = 6; i < 10 * kSlots; ++i) {
        found = line.board(i % kSlots, {kRs485});
        EXPECT_TRUE(found.empty()) << "board " << i;
    }
    ASSERT_EQ(line.rule.alarms().size(), 1u);
    EXPECT_EQ(line.rule.alarms()[0].failures, 12);
    EXPECT_TRUE(line.rule.suspects().empty());

    // The line passes it again: the window holds fewer than half the alarm's failures from the
    // tenth board on, and the alarm ends twelve boards later.
    for (int i = 1; i < 21; ++i)
        EXPECT_TRUE(line.board(i % kSlots).empty()) << "board " << i;
    found = line.board(21 % kSlots);
    EXPECT_EQ(found.alarms_ended, std::vector<int>{kRs485});
    EXPECT_TRUE(line.rule.alarms().empty());
}

// Fixtures failing every board, on a few slots of a line or on most: suspects each, or one
// line alarm. A slot's occasional failure beside a dead fixture is not the line.
TEST(GuardRule, SuspectsOrLineAlarm) {
    struct Case {
        const char *slots;  // per slot: D fails every board, R fails the first, . passes
        bool alarm;
        int suspects;
    };
    for (const Case &c :
         {Case{"D.", false, 1}, Case{"DR", false, 1}, Case{"DD", true, 0},
          Case{"DD......", false, 2}, Case{"DDD..R..", false, 3}, Case{"DDDD....", false, 4},
          Case{"DDDDD...", true, 0}, Case{"DDDDDDDD", true, 0}}) {
        SCOPED_TRACE(c.slots);
        int slots = static_cast<int>(std::string(c.slots).size());
        Line line;
        for (int round = 0; round < 60; ++round)
            for (int slot = 0; slot < slots; ++slot)
                line.board(slot);
        int alarms = 0;
        for (int round = 0; round < 8; ++round)
            for (int slot = 0; slot < slots; ++slot) {
                char kind = c.slots[slot];
                bool fails = kind == 'D' || (kind == 'R' && round == 0);
                Findings found =
                    line.board(slot, fails ? std::vector<int>{kRs485} : std::vector<int>{});
                alarms += found.alarms.size();
            }
        EXPECT_EQ(alarms, c.alarm ? 1 : 0);
        EXPECT_EQ(line.rule.alarms().size(), c.alarm ? 1u : 0u);
        EXPECT_EQ(static_cast<int>(line.rule.suspects().size()), c.suspects);
        for (const Suspect &s : line.rule.suspects())
            EXPECT_EQ(c.slots[s.slot], 'D');
    }
}

// A rate that moved on the whole line over the slot's span is the line's: no suspect, where
// the same history makes one when that check is off.
TEST(GuardRule, LineRateMovingIsNotTheSlots) {
    for (double shift : {Settings{}.line_shift_p_value, 0.0}) {
        SCOPED_TRACE(shift);
        Settings settings;
        settings.line_shift_p_value = shift;
        Line line(settings);
        line.others_pass(100);
        // Four rounds: slot 0 fails RS485, and so do two of the other slots, a different two
        // each round (too few at once for an alarm, too few each for a suspect).
        for (int round = 0; round < 4; ++round) {
            line.board(0, {kRs485});
            for (int slot = 1; slot < kSlots; ++slot) {
                bool fails = (slot + round) % 7 < 2;
                line.board(slot, fails ? std::vector<int>{kRs485} : std::vector<int>{});
            }
        }
        EXPECT_TRUE(line.rule.alarms().empty());
        EXPECT_EQ(line.rule.suspects().size(), shift == 0.0 ? 1u : 0u);
        EXPECT_EQ(line.rule.is_suspect(0, kRs485), shift == 0.0);
    }
}

TEST(GuardRule, Settings) {
    EXPECT_EQ(check_settings(Settings{}), "");
    EXPECT_EQ(describe(Settings{}),
              "binomial slot_window=10 line_window=800 min_line_boards=50 min_failures=4 "
              "max_p_value=2e-05 line_shift_p_value=0.001 alarm_window=12 alarm_failures=6 "
              "alarm_slot_share=0.5");
    struct Case {
        void (*set)(Settings &);
        const char *error;
    };
    const Case cases[] = {
        {[](Settings &s) { s.slot_window = 0; }, "slot_window must be from 1 to 1000"},
        {[](Settings &s) { s.slot_window = 1001; }, "slot_window must be from 1 to 1000"},
        {[](Settings &s) { s.line_window = 0; }, "line_window must be from 1 to 100000"},
        {[](Settings &s) { s.min_line_boards = 801; },
         "min_line_boards must be from 0 to line_window"},
        {[](Settings &s) { s.min_failures = 11; }, "min_failures must be from 1 to slot_window"},
        {[](Settings &s) { s.max_p_value = 0; }, "max_p_value must be above 0 and below 1"},
        {[](Settings &s) { s.max_p_value = std::nan(""); },
         "max_p_value must be above 0 and below 1"},
        {[](Settings &s) { s.line_shift_p_value = 1; },
         "line_shift_p_value must be from 0 to below 1"},
        {[](Settings &s) { s.alarm_window = 801; }, "alarm_window must be from 1 to line_window"},
        {[](Settings &s) { s.alarm_failures = 13; },
         "alarm_failures must be from 1 to alarm_window"},
        {[](Settings &s) { s.alarm_slot_share = -0.1; },
         "alarm_slot_share must be from 0 to below 1"},
    };
    for (const Case &c : cases) {
        Settings s;
        c.set(s);
        EXPECT_EQ(check_settings(s), c.error);
        EXPECT_THROW(Rule{s}, std::invalid_argument) << c.error;
    }
}

}  // namespace
}  // namespace station::guard
