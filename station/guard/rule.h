// The fixture guard's rule: after each board's run, whether a slot's recent failures of a test
// are improbable given the rest of the line's recent rate for it (a fixture suspect), or whether
// the test fails across most of the line at once (a line alarm: the batch or the station, not
// one fixture). A pure state of the recent outcomes: no clock, no I/O; the line feeds it each
// finished run and acts on its answers.
//
// The statistic. The line's rate for a test is the other slots' failures of it among the line's
// last `line_window` boards of it: f of n, taken as (f + 1) / (n + 2) so that a clean line still
// has a rate. Against it, for a test the board failed, two spans of the slot's own boards of the
// test: its last `slot_window` (x failures of k: the one-sided binomial tail P(X >= x)), and its
// newest failures in a row (r of r: the rate to the power r). The smaller tail of the spans
// holding at least `min_failures` failures is the p-value, and at most `max_p_value` makes the
// slot a suspect of the test. With the defaults and a line failing a test at 3 %: 5 of the last
// 10 or 4 in a row. No slot becomes a suspect while the other slots' own failures over the same
// boards are improbable at that rate too (a tail at most `line_shift_p_value`) and come from
// more than `alarm_slot_share` of them: the line's rate has just moved, which is the line's and
// not the slot's (a few fixtures failing at once are still suspects each).
//
// A line alarm: among the line's last `alarm_window` boards of a test, at least `alarm_failures`
// failed it, and more than `alarm_slot_share` of the slots those boards came from (two at
// least) failed it on half their boards there or more. The alarm stands until `alarm_window` boards
// of the test in a row have found fewer than half of `alarm_failures` failures in the window; while
// it stands no slot becomes a suspect of that test.
//
// Only a board's first run counts: retests and golden runs are no boards of the count.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace station::guard {

// The rule's settings, each named as its key in the line file's [guard] table.
struct Settings {
    int slot_window = 10;              // the slot's newest boards of a test that are looked at
    int line_window = 800;             // the line's newest boards of a test that give its rate
    int min_line_boards = 50;          // no suspect until the other slots have this many of them
    int min_failures = 4;              // a suspect's span holds at least this many failures
    double max_p_value = 2e-5;         // a suspect's binomial tail is at most this
    double line_shift_p_value = 1e-3;  // no suspect while the other slots' tail is at most this
    int alarm_window = 12;             // the line's newest boards of a test looked at for an alarm
    int alarm_failures = 6;            // an alarm needs at least this many failures among them
    double alarm_slot_share = 0.5;     // on more than this share of those boards' slots
};

// Empty when the settings are sound, else the reason, naming the key ("slot_window must be
// from 1 to 1000").
std::string check_settings(const Settings &settings);

// The settings in one line, as the records name the rule that decided:
// "binomial slot_window=10 line_window=800 ...".
std::string describe(const Settings &settings);

// What a run was for. Only kBoard (a board's first run) counts.
enum class Purpose { kBoard, kRetest, kGolden };

struct TestOutcome {
    int code = 0;  // the test's code
    bool failed = false;
};

// A finished run: its slot, what it was for, and each test judged in it (a test that was not
// run or not judged is left out: it counts neither way). A code listed twice counts once,
// failed if either failed.
struct RunResult {
    int slot = 0;
    Purpose purpose = Purpose::kBoard;
    std::vector<TestOutcome> tests;
};

// Why a slot is a suspect: it failed the test on `slot_failures` of its last `slot_boards`
// boards, the other slots on `line_failures` of their last `line_boards`; `p_value` is the
// binomial tail of the slot's span at the line's rate.
struct Evidence {
    int slot_failures = 0;
    int slot_boards = 0;
    int line_failures = 0;
    int line_boards = 0;
    double p_value = 1.0;
};

struct Suspect {
    int slot = 0;
    int test = 0;
    Evidence evidence;
};

// A test failing across the line: `failures` of the line's last `boards` boards of it; of the
// `slots_seen` slots those boards came from, `slots` failed half of theirs or more.
struct LineAlarm {
    int test = 0;
    int failures = 0;
    int boards = 0;
    int slots = 0;
    int slots_seen = 0;
};

// What one run changed: suspects and alarms raised by it, and alarms that no longer stand.
// A slot stays a suspect of a test until it is cleared, and is raised once.
struct Findings {
    std::vector<Suspect> suspects;
    std::vector<LineAlarm> alarms;
    std::vector<int> alarms_ended;  // test codes

    bool empty() const { return suspects.empty() && alarms.empty() && alarms_ended.empty(); }
};

class Rule {
public:
    // Throws std::invalid_argument when check_settings finds fault with the settings.
    explicit Rule(const Settings &settings = Settings{});

    // Takes a finished run into the recent outcomes and says what it changed. A retest or a
    // golden run changes nothing.
    Findings observe(const RunResult &run);

    // The slot was proven good (a golden pass, or released by the operator): its suspicions
    // and its recent outcomes are dropped, so that its evidence starts afresh; its boards no
    // longer count in the line's rate either.
    void clear(int slot);

    bool is_suspect(int slot, int test) const;
    std::vector<Suspect> suspects() const;  // standing, by slot and test
    std::vector<LineAlarm> alarms() const;  // standing, by test

    const Settings &settings() const { return settings_; }

private:
    // The line's recent boards of one test, newest last, and per slot how many of them it
    // made and failed.
    struct Count {
        int boards = 0;
        int failures = 0;
    };
    struct LineTest {
        struct Entry {
            uint64_t seq;  // the board's number among the line's boards of the test
            int slot;
            bool failed;
        };
        std::deque<Entry> recent;
        uint64_t next_seq = 0;
        int failures = 0;
        std::map<int, Count> by_slot;
        bool alarm = false;
        int quiet = 0;  // boards in a row since the standing alarm's window was last busy
        LineAlarm last_alarm;
    };
    // One slot's recent boards of one test, newest last.
    struct SlotTest {
        struct Board {
            uint64_t seq;
            bool failed;
        };
        // Kept in a vector (a window of ten is moved in place): a deque takes half a kilobyte
        // for each slot and test however few boards it holds.
        std::vector<Board> recent;
        bool suspect = false;
        Evidence evidence;
    };

    void record(LineTest &line, SlotTest &slot_test, int slot, bool failed);
    LineAlarm count_alarm(const LineTest &line) const;
    bool alarm_holds(const LineAlarm &alarm) const;
    bool find_suspect(const LineTest &line, const SlotTest &slot_test, int slot,
                      Evidence *evidence) const;
    bool line_moved(const LineTest &line, int slot, uint64_t since, double rate) const;

    Settings settings_;
    std::map<int, LineTest> tests_;                 // by test code
    std::map<int, std::map<int, SlotTest>> slots_;  // by slot, then test code
};

// P(X >= x) for X binomial with n trials of probability p.
double binomial_tail(int x, int n, double p);

}  // namespace station::guard
