/*
 * Turns plans, slots and command-line options into the specs that runs and the fixture guard start
 * from, and works out beforehand whether a plan needs an operator. Times pass through one scaling
 * helper, and a slot's spec is its plan's run spec plus the slot's own address and serial. The
 * functions that can refuse their input return false with a message in *error, and write their
 * result only on success, so a caller's values survive a refusal.
 */
#include "station/line/run_setup.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace station {
namespace {

// An option limit of zero or more replaces the limit of every test; a negative one keeps each
// test's own. The list is taken by value, so the plan keeps its unscaled limits.
std::vector<PlanTest> limited(std::vector<PlanTest> tests, const SetupOptions &o) {
    for (PlanTest &t : tests)
        t.limit_ms = scaled_ms(o.limit_ms >= 0 ? o.limit_ms : t.limit_ms, o.time_scale);
    return tests;
}

// A port of 1 to 65535 in decimal, nothing around it.
bool parse_port(const std::string &text, uint16_t *port) {
    if (text.empty() || text[0] == ' ')
        return false;
    char *stop = nullptr;
    // strtol reports overflow through errno but never clears it: a value left by an earlier call
    // would refuse a good port.
    errno = 0;
    const long v = std::strtol(text.c_str(), &stop, 10);
    if (*stop != '\0' || errno != 0 || v < 1 || v > 65535)
        return false;
    *port = static_cast<uint16_t>(v);
    return true;
}

// HOST, HOST:PORT or [IPv6]:PORT.
bool split_board(const std::string &value, std::string *host, uint16_t *port, std::string *error) {
    std::string h = value, p;
    if (!value.empty() && value[0] == '[') {
        const size_t close = value.find(']');
        if (close == std::string::npos) {
            *error = "--board: bad address '" + value + "'";
            return false;
        }
        // For "[::1]:4000" the bracket closes at index 4: the host is the three characters from
        // index 1, "::1", and the port text starts at index 6.
        h = value.substr(1, close - 1);
        if (close + 1 < value.size()) {
            if (value[close + 1] != ':') {
                *error = "--board: bad address '" + value + "'";
                return false;
            }
            p = value.substr(close + 2);
        }
    } else if (value.find(':') != std::string::npos && value.find(':') == value.rfind(':')) {
        // Exactly one colon separates host and port. An address with more, such as "fe80::1",
        // skips this branch and stays whole as the host, with the default port.
        h = value.substr(0, value.find(':'));
        p = value.substr(value.find(':') + 1);
    }
    if (h.empty()) {
        *error = "--board: no host in '" + value + "'";
        return false;
    }
    uint16_t n = kDefaultPort;
    if (!p.empty() && !parse_port(p, &n)) {
        *error = "bad port '" + p + "'";
        return false;
    }
    *host = h;
    *port = n;
    return true;
}

}  // namespace

// The scale divides, so it must be above zero: at 10, 250 ms become 25. A positive time never
// rounds down to 0: at 1000, 250 ms would be 0.25 and come out as 1. Zero and negative times give
// 0.
int64_t scaled_ms(int64_t ms, double scale) {
    if (ms <= 0)
        return 0;
    return std::max<int64_t>(1, std::llround(static_cast<double>(ms) / scale));
}

// The floor of 20 ms holds for zero and negative times too.
int64_t scaled_store_ms(int64_t ms, double scale) {
    return std::max<int64_t>(20, scaled_ms(ms, scale));
}

// A negative time in the options means the plan's own is used. Fields not set here, such as
// keep_session, held and golden, keep RunSpec's defaults.
RunSpec run_setup(const Plan &plan, const SetupOptions &o) {
    RunSpec out;
    out.plan_name = plan.name;
    out.plan_sha256 = plan.sha256;
    out.tests = limited(plan.tests, o);
    for (const Variant &v : plan.variants) {
        out.variants.push_back(v);
        // The variant is copied whole first, so that only its tests differ from the plan's.
        out.variants.back().tests = limited(v.tests, o);
    }
    const double scale = o.time_scale;
    out.wait_ms = scaled_ms(o.wait_ms >= 0 ? o.wait_ms : plan.wait_ms, scale);
    out.silence_ms = scaled_ms(o.silence_ms >= 0 ? o.silence_ms : plan.silence_ms, scale);
    // The floor keeps connection attempts apart at a high scale: at 100, 250 ms round to 3 and are
    // raised to 5.
    out.retry_ms = std::max<int64_t>(5, scaled_ms(out.retry_ms, scale));
    out.identity_limit_ms = scaled_ms(out.identity_limit_ms, scale);
    out.quit_limit_ms = scaled_ms(out.quit_limit_ms, scale);
    out.scan_label = plan.scan;
    out.stop_on_fail = plan.stop_on_fail;
    out.no_prompt = o.no_prompt;
    out.quit = o.quit;
    if (o.check_in) {
        out.check_in = true;
        out.check_in_block = o.check_in_block;
        // A batch line gives up on the MES after the plan's wait; a kept line waits on.
        out.check_in_wait_ms = o.continuous ? kNever : out.wait_ms;
        // Copied as given; the time scale is not applied here.
        out.check_in_retry_ms = o.check_in_retry_ms;
    }
    return out;
}

SlotSpec slot_setup(const Slot &slot, const SetupOptions &o) {
    SlotSpec s;
    s.id = slot.id;
    s.host = slot.host;
    s.port = slot.port;
    s.run = run_setup(slot.plan, o);
    // The serial belongs to the slot, not the plan, so run_setup cannot fill it in.
    s.run.expected_serial = slot.serial;
    return s;
}

std::vector<SlotSpec> line_setup(const std::vector<Slot> &slots, const SetupOptions &o) {
    std::vector<SlotSpec> out;
    for (const Slot &slot : slots)
        out.push_back(slot_setup(slot, o));
    return out;
}

bool line_name_setup(const std::string &option, const Line *file, std::string *name,
                     std::string *error) {
    // A null file counts as one that names no line. The message below may use file freely, since a
    // name that isn't empty can only have come from it.
    const std::string of_file = file ? file->name : "";
    if (!option.empty() && !of_file.empty() && option != of_file) {
        *error = file->source + ":" + std::to_string(file->name_line) +
                 ": the line file names line '" + of_file +
                 "', --line-name (or line-name in the configuration file) '" + option +
                 "': give one, or the same";
        return false;
    }
    *name = option.empty() ? of_file : option;
    return true;
}

// Without boards there is one slot, at host and port; otherwise one for each board, in order, with
// ids counted from "1".
bool command_line_slots(const Plan &plan, const std::vector<std::string> &boards,
                        const std::string &host, uint16_t port, std::vector<Slot> *slots,
                        std::string *error) {
    std::vector<Slot> out;
    const size_t count = boards.empty() ? 1 : boards.size();
    for (size_t i = 0; i < count; ++i) {
        Slot slot;
        slot.id = std::to_string(i + 1);
        if (boards.empty()) {
            slot.host = host;
            slot.port = port;
        } else if (!split_board(boards[i], &slot.host, &slot.port, error)) {
            return false;
        }
        if (std::string why; !host_valid(slot.host, &why)) {
            *error = (boards.empty() ? "--host: " : "--board: ") + why;
            return false;
        }
        for (const Slot &other : out) {
            // The default port is already filled in, so a host given once bare and once with that
            // port counts as a duplicate. A match needs an earlier slot, so boards is not empty
            // here.
            if (other.host == slot.host && other.port == slot.port) {
                *error = "--board " + boards[i] + " is given twice";
                return false;
            }
        }
        slot.plan = plan;
        out.push_back(std::move(slot));
    }
    *slots = std::move(out);
    return true;
}

// no_prompt silences only the key tests: a test with confirm still asks.
bool asks_operator(const PlanTest &test, bool no_prompt) {
    return test.confirm || (!no_prompt && is_key_test(test.code));
}

// Which variant runs is known only once the board is identified, so a prompt in any of them
// counts.
bool asks_operator(const RunSpec &run) {
    if (run.scan_label)
        return true;
    auto any = [&](const std::vector<PlanTest> &tests) {
        return std::any_of(tests.begin(), tests.end(),
                           [&](const PlanTest &t) { return asks_operator(t, run.no_prompt); });
    };
    return any(run.tests) || std::any_of(run.variants.begin(), run.variants.end(),
                                         [&](const Variant &v) { return any(v.tests); });
}

// Names one step, the scan before a confirmation before a key press; empty when the plan needs no
// operator.
std::string operator_step(const Plan &plan, bool no_prompt) {
    if (plan.scan)
        return "scans the board's label";
    std::vector<const PlanTest *> tests;
    for (const PlanTest &t : plan.tests)
        tests.push_back(&t);
    for (const Variant &v : plan.variants) {
        for (const PlanTest &t : v.tests)
            tests.push_back(&t);
    }
    std::string key;
    for (const PlanTest *t : tests) {
        if (t->confirm)
            return "asks the operator to confirm a result";
        // Only noted, without returning: a later test may still ask for a confirmation, which
        // takes precedence.
        if (asks_operator(*t, no_prompt))
            key = "asks the operator to press a key";
    }
    return key;
}

std::string unattended_refusal(const Plan &plan, const std::string &where, bool no_prompt) {
    const std::string step = operator_step(plan, no_prompt);
    if (step.empty())
        return "";
    // Asks again as if keys went unprompted. If nothing is left, --no-prompt alone would let the
    // plan run, and only then is it suggested.
    const bool key_only = operator_step(plan, true).empty();
    return where + "plan '" + plan.name + "' " + step +
           ", but standard input is not a terminal and there is no panel: run it at a "
           "terminal or with --web" +
           (key_only ? ", or with --no-prompt to judge the keys unasked" : "");
}

bool guard_setup(const GuardSpec &table, const std::string &source, GuardSettings *guard,
                 std::string *error) {
    GuardSettings g;
    g.mode = table.mode;
    g.golden = table.golden;
    g.golden_every_ms = table.golden_every_ms;
    guard::Settings &r = g.rule;
    struct Key {
        const char *name;
        int *count;
        double *fraction;
    };
    // Each key has exactly one target, count or fraction; the other pointer is null and tells the
    // loop below how to store the value.
    const Key keys[] = {
        {"slot_window", &r.slot_window, nullptr},
        {"line_window", &r.line_window, nullptr},
        {"min_line_boards", &r.min_line_boards, nullptr},
        {"min_failures", &r.min_failures, nullptr},
        {"alarm_window", &r.alarm_window, nullptr},
        {"alarm_failures", &r.alarm_failures, nullptr},
        {"max_p_value", nullptr, &r.max_p_value},
        {"line_shift_p_value", nullptr, &r.line_shift_p_value},
        {"alarm_slot_share", nullptr, &r.alarm_slot_share},
    };
    auto at = [&](int line) {
        return source + (line > 0 ? ":" + std::to_string(line) : "") + ": ";
    };
    for (const GuardSpec::Setting &s : table.settings) {
        for (const Key &k : keys) {
            if (s.key != k.name)
                continue;
            // Checked before the cast, because converting a double beyond int's range is
            // undefined; 1e9 fits a 32-bit int.
            if (k.count && (s.value < -1e9 || s.value > 1e9)) {
                *error = at(s.line) + "[guard] " + s.key + " is out of range";
                return false;
            }
            if (k.count)
                *k.count = static_cast<int>(s.value);
            else
                *k.fraction = s.value;
        }
    }
    // Checked once all settings are in, so the rule is judged as a whole, including the defaults
    // the table left alone.
    const std::string why = guard::check_settings(r);
    if (!why.empty()) {
        // The message names the key: the line it is written on, else the table's.
        int line = table.line;
        for (const GuardSpec::Setting &s : table.settings) {
            // The space makes the key match the message's whole first word. Of a key written twice
            // the last line is named, the one whose value took effect.
            if (why.rfind(s.key + " ", 0) == 0)
                line = s.line;
        }
        *error = at(line) + "[guard] " + why;
        return false;
    }
    *guard = std::move(g);
    return true;
}

}  // namespace station
