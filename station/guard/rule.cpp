/*
 * Keeps sliding windows of recent test outcomes and decides from them whether one slot or the
 * whole line is at fault. Each board's run enters through observe, which records every test twice,
 * in the line's window in tests_ and in the slot's own in slots_, under one shared sequence
 * number. It then weighs the line alarm first and turns to the slot only when no alarm stands. The
 * counts in LineTest are running totals of its deque, so whatever adds or drops an entry must
 * change both; record and clear do this.
 */
#include "station/guard/rule.h"

#include <algorithm>
#include <cmath>
#include <locale>
#include <sstream>
#include <stdexcept>

namespace station::guard {

namespace {

std::string range_error(const char *key, const std::string &range) {
    return std::string(key) + " must be " + range;
}

}  // namespace

// The first fault found is returned. The order matters: line_window and slot_window are checked
// before the limits that are measured against them.
std::string check_settings(const Settings &s) {
    if (s.slot_window < 1 || s.slot_window > 1000)
        return range_error("slot_window", "from 1 to 1000");
    if (s.line_window < 1 || s.line_window > 100000)
        return range_error("line_window", "from 1 to 100000");
    if (s.min_line_boards < 0 || s.min_line_boards > s.line_window)
        return range_error("min_line_boards", "from 0 to line_window");
    if (s.min_failures < 1 || s.min_failures > s.slot_window)
        return range_error("min_failures", "from 1 to slot_window");
    // Written as a negated "inside the range" so that a NaN, for which each comparison is false,
    // is refused as well.
    if (!(s.max_p_value > 0 && s.max_p_value < 1))
        return range_error("max_p_value", "above 0 and below 1");
    if (!(s.line_shift_p_value >= 0 && s.line_shift_p_value < 1))
        return range_error("line_shift_p_value", "from 0 to below 1");
    if (s.alarm_window < 1 || s.alarm_window > s.line_window)
        return range_error("alarm_window", "from 1 to line_window");
    if (s.alarm_failures < 1 || s.alarm_failures > s.alarm_window)
        return range_error("alarm_failures", "from 1 to alarm_window");
    if (!(s.alarm_slot_share >= 0 && s.alarm_slot_share < 1))
        return range_error("alarm_slot_share", "from 0 to below 1");
    return {};
}

std::string describe(const Settings &s) {
    std::ostringstream out;
    // The classic locale keeps the text the same everywhere: no decimal comma and no grouping, so
    // 100000 stays "100000".
    out.imbue(std::locale::classic());
    out << "binomial slot_window=" << s.slot_window << " line_window=" << s.line_window
        << " min_line_boards=" << s.min_line_boards << " min_failures=" << s.min_failures
        << " max_p_value=" << s.max_p_value << " line_shift_p_value=" << s.line_shift_p_value
        << " alarm_window=" << s.alarm_window << " alarm_failures=" << s.alarm_failures
        << " alarm_slot_share=" << s.alarm_slot_share;
    return out.str();
}

double binomial_tail(int x, int n, double p) {
    // These early returns also keep p strictly between 0 and 1 below, where log(p), log1p(-p) and
    // the odds are finite.
    if (x <= 0)
        return 1.0;
    if (x > n || p <= 0)
        return 0.0;
    if (p >= 1)
        return 1.0;
    // Terms are summed from the one nearest the mean outwards, each from the one before by
    // their ratio, so that the largest is never lost to underflow: the upper tail itself when
    // x lies above the mean, else one less the lower tail below x.
    bool upper = x > n * p;
    int first = upper ? x : x - 1;
    // The first term is built as a logarithm, and the loop below adds log C(n, first). For n = 10
    // and first = 5 the factors are 6/1, 7/2, 8/3, 9/4 and 10/5, whose product is 252.
    double log_term = first * std::log(p) + (n - first) * std::log1p(-p);
    for (int i = 1; i <= first; ++i)
        log_term += std::log(static_cast<double>(n - first + i) / i);
    double term = std::exp(log_term);
    double sum = term;
    double odds = p / (1 - p);
    if (upper) {
        // Each step turns P(i) into P(i + 1). Once a term has underflowed to 0 the later ones
        // would be 0 too, so the loop stops early.
        for (int i = first; i < n && term > 0; ++i) {
            term *= static_cast<double>(n - i) / (i + 1) * odds;
            sum += term;
        }
        return sum < 1.0 ? sum : 1.0;
    }
    // The lower tail, walked down from x - 1 to 0. For x = 3, n = 10, p = 0.5 it sums 45, 10 and 1
    // over 1024, about 0.055, and the result is about 0.945.
    for (int i = first; i > 0 && term > 0; --i) {
        term *= static_cast<double>(i) / (n - i + 1) / odds;
        sum += term;
    }
    // Rounding can carry the sum slightly past 1, and a probability must not come out negative.
    return sum < 1.0 ? 1.0 - sum : 0.0;
}

// A fault in the settings throws before the object exists, so the other methods can rely on the
// ranges, such as windows of at least one board.
Rule::Rule(const Settings &settings) : settings_(settings) {
    std::string error = check_settings(settings);
    if (!error.empty())
        throw std::invalid_argument("guard: " + error);
}

void Rule::record(LineTest &line, SlotTest &slot_test, int slot, bool failed) {
    // The same number goes into both windows. It lets line_moved find where a slot's span begins
    // among the line's boards, and it is never reused, even after clear.
    uint64_t seq = line.next_seq++;
    line.recent.push_back({seq, slot, failed});
    Count &own = line.by_slot[slot];
    ++own.boards;
    if (failed) {
        ++own.failures;
        ++line.failures;
    }
    // One board is added per call, so dropping one is enough to restore the limit. The oldest
    // entry is read through a reference, so it must be popped last, after its counts are taken
    // off.
    if (static_cast<int>(line.recent.size()) > settings_.line_window) {
        const LineTest::Entry &oldest = line.recent.front();
        auto it = line.by_slot.find(oldest.slot);
        --it->second.boards;
        if (oldest.failed) {
            --it->second.failures;
            --line.failures;
        }
        // A slot without boards in the window loses its entry, so by_slot lists just the slots
        // present in recent.
        if (it->second.boards == 0)
            line.by_slot.erase(it);
        line.recent.pop_front();
    }
    if (slot_test.recent.empty())
        slot_test.recent.reserve(static_cast<size_t>(settings_.slot_window) + 1);
    slot_test.recent.push_back({seq, failed});
    if (static_cast<int>(slot_test.recent.size()) > settings_.slot_window)
        slot_test.recent.erase(slot_test.recent.begin());
}

LineAlarm Rule::count_alarm(const LineTest &line) const {
    struct SlotCount {
        int slot, boards, failures;
    };
    std::vector<SlotCount> slots;  // a short window: a few slots, looked up in turn
    LineAlarm alarm;
    // Walks back from the newest board, and stops early when the line has fewer boards than the
    // window.
    for (auto it = line.recent.rbegin();
         it != line.recent.rend() && alarm.boards < settings_.alarm_window; ++it) {
        ++alarm.boards;
        alarm.failures += it->failed;
        auto same = std::find_if(slots.begin(), slots.end(),
                                 [&](const SlotCount &c) { return c.slot == it->slot; });
        if (same == slots.end())
            same = slots.insert(slots.end(), SlotCount{it->slot, 0, 0});
        ++same->boards;
        same->failures += it->failed;
    }
    alarm.slots_seen = static_cast<int>(slots.size());
    // A slot fails the test when it failed at least half of its boards in the window, so that
    // one dead fixture with a random failure elsewhere is not the line.
    alarm.slots =
        static_cast<int>(std::count_if(slots.begin(), slots.end(), [](const SlotCount &c) {
            // Doubling avoids a division: 1 failure of 2 boards counts, 1 of 3 does not.
            return c.failures > 0 && 2 * c.failures >= c.boards;
        }));
    return alarm;
}

bool Rule::alarm_holds(const LineAlarm &alarm) const {
    // The share must be exceeded, not just met: with four slots seen and a share of 0.5, two
    // failing slots are too few and three are enough.
    return alarm.failures >= settings_.alarm_failures && alarm.slots >= 2 &&
           alarm.slots > settings_.alarm_slot_share * alarm.slots_seen;
}

bool Rule::find_suspect(const LineTest &line, const SlotTest &slot_test, int slot,
                        Evidence *evidence) const {
    Count own;
    auto it = line.by_slot.find(slot);
    if (it != line.by_slot.end())
        own = it->second;
    // The slot's own boards are taken out of the line's totals, so that a bad fixture does not
    // raise the rate it is measured against.
    int others = static_cast<int>(line.recent.size()) - own.boards;
    int others_failed = line.failures - own.failures;
    // The test for zero matters when min_line_boards is 0: the rate would otherwise be 1/2 with no
    // board behind it.
    if (others < settings_.min_line_boards || others == 0)
        return false;
    // The result lies strictly between 0 and 1 even at the extremes: 0 failures of 50 give 1/52,
    // about 0.019.
    double rate = (others_failed + 1.0) / (others + 2.0);

    // The slot's window, and its newest failures in a row.
    Evidence best;
    int boards = static_cast<int>(slot_test.recent.size());
    int failures = 0, run = 0;
    for (const SlotTest::Board &board : slot_test.recent) {
        failures += board.failed;
        // The boards run from oldest to newest and a pass resets the count, so what is left at the
        // end is the streak that reaches the newest board.
        run = board.failed ? run + 1 : 0;
    }
    if (failures >= settings_.min_failures) {
        best.p_value = binomial_tail(failures, boards, rate);
        best.slot_failures = failures;
        best.slot_boards = boards;
    }
    // A streak filling the whole window was already weighed above. At a rate of 0.03, four newest
    // failures after six passes give about 1.5e-4 as 4 of 10 but 8.1e-7 as 4 of 4, so the streak
    // is what makes the slot a suspect.
    if (run >= settings_.min_failures && run < boards) {
        double p = binomial_tail(run, run, rate);
        if (p < best.p_value) {
            best.p_value = p;
            best.slot_failures = run;
            best.slot_boards = run;
        }
    }
    if (best.slot_boards == 0 || best.p_value > settings_.max_p_value)
        return false;
    // The index is that of the chosen span's oldest board: with 10 boards and a streak of 4 it is
    // 6.
    if (line_moved(line, slot, slot_test.recent[boards - best.slot_boards].seq, rate))
        return false;
    best.line_failures = others_failed;
    best.line_boards = others;
    *evidence = best;
    return true;
}

bool Rule::line_moved(const LineTest &line, int slot, uint64_t since, double rate) const {
    // The other slots' boards since the slot's span began: their failures, and on how many of
    // those slots. A few other fixtures failing at the same time are no move of the line.
    int boards = 0, failures = 0;
    std::vector<int> seen, failing;
    // Sequence numbers rise along the deque, so the walk can stop at the first board older than
    // the span.
    for (auto e = line.recent.rbegin(); e != line.recent.rend() && e->seq >= since; ++e) {
        if (e->slot == slot)
            continue;
        ++boards;
        if (std::find(seen.begin(), seen.end(), e->slot) == seen.end())
            seen.push_back(e->slot);
        if (!e->failed)
            continue;
        ++failures;
        if (std::find(failing.begin(), failing.end(), e->slot) == failing.end())
            failing.push_back(e->slot);
    }
    // With no other boards in the span this compares 0 with 0 and is false, so the line counts as
    // not moved.
    return failing.size() > settings_.alarm_slot_share * seen.size() &&
           binomial_tail(failures, boards, rate) <= settings_.line_shift_p_value;
}

Findings Rule::observe(const RunResult &run) {
    Findings found;
    if (run.purpose != Purpose::kBoard)
        return found;
    // By code, a code listed twice once: failed if either failed.
    std::vector<TestOutcome> outcomes = run.tests;
    // A failed outcome sorts before a passed one of the same code, and unique keeps the first of
    // equals, so the failure survives.
    std::sort(outcomes.begin(), outcomes.end(), [](const TestOutcome &a, const TestOutcome &b) {
        return a.code < b.code || (a.code == b.code && a.failed > b.failed);
    });
    outcomes.erase(
        std::unique(outcomes.begin(), outcomes.end(),
                    [](const TestOutcome &a, const TestOutcome &b) { return a.code == b.code; }),
        outcomes.end());

    std::map<int, SlotTest> &slot = slots_[run.slot];
    for (const TestOutcome &test : outcomes) {
        LineTest &line = tests_[test.code];
        SlotTest &slot_test = slot[test.code];
        record(line, slot_test, run.slot, test.failed);
        // A pass is recorded above but evaluated only while an alarm stands, since it may help to
        // end it.
        if (!test.failed && !line.alarm)
            continue;

        LineAlarm alarm = count_alarm(line);
        alarm.test = test.code;
        if (alarm_holds(alarm)) {
            line.quiet = 0;
            // Refreshed at each board that still meets the conditions, while the alarm itself is
            // reported once, when it is raised.
            line.last_alarm = alarm;
            if (!line.alarm) {
                line.alarm = true;
                found.alarms.push_back(alarm);
            }
        } else if (line.alarm) {
            // It ends after a whole window of boards with the failures under half the alarm's,
            // not at the first board that misses it: a test failing on half the line's boards
            // would raise it again and again.
            bool quiet = 2 * alarm.failures < settings_.alarm_failures;
            line.quiet = quiet ? line.quiet + 1 : 0;
            if (line.quiet >= settings_.alarm_window) {
                line.alarm = false;
                found.alarms_ended.push_back(test.code);
            }
        }
        // An alarm that ended just above no longer blocks, so a failure in the same run can still
        // make the slot a suspect.
        if (line.alarm || !test.failed || slot_test.suspect)
            continue;
        Evidence evidence;
        if (find_suspect(line, slot_test, run.slot, &evidence)) {
            slot_test.suspect = true;
            slot_test.evidence = evidence;
            found.suspects.push_back({run.slot, test.code, evidence});
        }
    }
    return found;
}

// The line's sequence numbers and a standing alarm are left as they are; the alarm ends only
// through later boards in observe.
void Rule::clear(int slot) {
    slots_.erase(slot);
    for (auto &[code, line] : tests_) {
        auto own = line.by_slot.find(slot);
        if (own == line.by_slot.end())
            continue;
        // The totals come off before the slot's count is erased, and the deque is then rebuilt in
        // its old order, which line_moved depends on.
        line.failures -= own->second.failures;
        line.by_slot.erase(own);
        std::deque<LineTest::Entry> kept;
        for (const LineTest::Entry &entry : line.recent)
            if (entry.slot != slot)
                kept.push_back(entry);
        line.recent.swap(kept);
    }
}

bool Rule::is_suspect(int slot, int test) const {
    auto s = slots_.find(slot);
    if (s == slots_.end())
        return false;
    auto t = s->second.find(test);
    return t != s->second.end() && t->second.suspect;
}

// The evidence is what was found when the slot was raised; later boards do not update it.
std::vector<Suspect> Rule::suspects() const {
    std::vector<Suspect> out;
    for (const auto &[slot, tests] : slots_)
        for (const auto &[code, slot_test] : tests)
            if (slot_test.suspect)
                out.push_back({slot, code, slot_test.evidence});
    return out;
}

// Each alarm shows the last window that met the conditions, which may be older than the newest
// boards.
std::vector<LineAlarm> Rule::alarms() const {
    std::vector<LineAlarm> out;
    for (const auto &[code, line] : tests_)
        if (line.alarm)
            out.push_back(line.last_alarm);
    return out;
}

}  // namespace station::guard
