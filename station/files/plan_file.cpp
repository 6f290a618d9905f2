/*
 * Turns TOML plans, TOML line files and lists of tests from the command line into Plan and Line
 * values. Text is parsed by a Reader, whose checks throw a Failure at the first problem;
 * parse_plan and parse_line catch it and return false with its message. load_plan and load_line
 * add the file access, and load_line also gives every slot its plan. Results are built in a local
 * value and moved to the caller at the end, so a failed call leaves the caller's plan or line
 * untouched.
 */
#include "station/files/plan_file.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <toml++/toml.h>

#include "common/test_codes.h"
#include "station/files/file_checks.h"
#include "station/model/reasons.h"
#include "station/model/text.h"
#include "station/os/files.h"
#include "station/os/sha256.h"

namespace station {

namespace {

// The box and dome cameras: their IR-cut test (left, a pause, right) and one key test, since
// both key tests read the same pin.
const char *const kBoxPlan = R"(# A box camera's board: its IR-cut filter and the reset key.
name = "box"
on_fail = "stop"  # a failed board is not asked for its key

[[test]]
test = "alarm1"
[[test]]
test = "alarm2"
[[test]]
test = "rs485"
[[test]]
test = "rtc"
[[test]]
test = "ircut-box"
[[test]]
test = "sensor-reset"
[[test]]
test = "reset-key"
[[test]]
test = "sd"
)";

// Differs from the box plan in its name and its IR-cut test; a change to the common tests belongs
// in both. The text must stay valid, since a variant that names a built-in plan does not look at
// the result of parsing it.
const char *const kDomePlan = R"(# A dome camera's board: its IR-cut filter and the reset key.
name = "dome"
on_fail = "stop"  # a failed board is not asked for its key

[[test]]
test = "alarm1"
[[test]]
test = "alarm2"
[[test]]
test = "rs485"
[[test]]
test = "rtc"
[[test]]
test = "ircut-dome"
[[test]]
test = "sensor-reset"
[[test]]
test = "reset-key"
[[test]]
test = "sd"
)";

// "all" follows the catalogue, so that a code added there joins it.
const std::string &all_plan_text() {
    // Built once, at the first call, and kept for the life of the program, so that
    // builtin_plan_text can hand out a pointer into it.
    static const std::string text = [] {
        std::string t = "# Every test routine of the board, in catalogue order.\nname = \"all\"\n";
        for (size_t i = 0; i < k5_test_code_count; ++i) {
            const K5TestCodeInfo &info = k5_test_codes[i];
            // An entry without a short name is left out, as the plan text refers to tests by that
            // name.
            if (info.in_all && info.short_name != nullptr)
                t += std::string("\n[[test]]\ntest = \"") + info.short_name + "\"\n";
        }
        return t;
    }();
    return text;
}

std::string dev_type_text(uint64_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(v));
    return buf;
}

// Thrown only by Reader::fail and caught in parse_plan and parse_line; it does not leave this
// file. Code that uses a Reader must therefore run inside one of their try blocks.
struct Failure {
    std::string message;
};

// Reads the tables of one TOML document; every problem throws a Failure "SOURCE:LINE: problem".
class Reader {
public:
    explicit Reader(std::string source) : source_(std::move(source)) {}

    [[noreturn]] void fail(const toml::source_region &where, const std::string &problem) const {
        std::string m = source_;
        // Lines count from 1, so 0 means no known position: "SOURCE:7: problem" with a line,
        // "SOURCE: problem" without.
        if (where.begin.line > 0)
            m += ":" + std::to_string(where.begin.line);
        throw Failure{m + ": " + problem};
    }

    toml::table parse(const std::string &text) const {
        try {
            return toml::parse(text, source_);
        } catch (const toml::parse_error &e) {
            // Turns the library's exception into a Failure, so that callers have one type to
            // catch. As fail never returns, no value is needed after it.
            fail(e.source(), std::string(e.description()));
        }
    }

    // Every key of `table` is one of `allowed`.
    void only_keys(const toml::table &table, std::initializer_list<const char *> allowed,
                   const char *what) const {
        // Refuses a misspelt key such as "retry", which would otherwise be ignored and leave the
        // default in force unnoticed.
        for (auto &&[key, node] : table) {
            bool known = false;
            for (const char *a : allowed)
                known = known || key.str() == a;
            if (!known)
                fail(key.source(), "unknown key '" + std::string(key.str()) + "' in " + what);
        }
    }

    // The typed getters share one rule: a missing key gives the fallback, and a key of the wrong
    // type is an error at the value's line, never a silent fallback.
    std::string string(const toml::table &t, const char *key, const std::string &fallback) const {
        const toml::node *n = t.get(key);
        if (n == nullptr)
            return fallback;
        if (!n->is_string())
            fail(n->source(), std::string(key) + " must be a string");
        return n->as_string()->get();
    }

    bool boolean(const toml::table &t, const char *key, bool fallback) const {
        const toml::node *n = t.get(key);
        if (n == nullptr)
            return fallback;
        if (!n->is_boolean())
            fail(n->source(), std::string(key) + " must be true or false");
        return n->as_boolean()->get();
    }

    int64_t integer(const toml::table &t, const char *key, int64_t fallback) const {
        const toml::node *n = t.get(key);
        if (n == nullptr)
            return fallback;
        if (!n->is_integer())
            fail(n->source(), std::string(key) + " must be a whole number");
        return n->as_integer()->get();
    }

    int64_t duration(const toml::table &t, const char *key, int64_t fallback,
                     bool zero_allowed) const {
        const toml::node *n = t.get(key);
        // The fallback is returned before the check against 0, so a caller may pass 0 for "not
        // given" and still refuse a written "0s".
        if (n == nullptr)
            return fallback;
        int64_t ms = 0;
        if (!n->is_string() || !parse_duration(n->as_string()->get(), &ms))
            fail(n->source(), std::string(key) + " must be a duration such as 30s, 500ms or 2m");
        if (ms == 0 && !zero_allowed)
            fail(n->source(), std::string(key) + " must be more than 0");
        return ms;
    }

    // An array of tables, or none.
    const toml::array *tables(const toml::table &t, const char *key) const {
        const toml::node *n = t.get(key);
        if (n == nullptr)
            return nullptr;
        // Once this holds, callers may dereference as_table() of every element without a test of
        // their own.
        if (!n->is_array_of_tables())
            fail(n->source(), std::string(key) + " must be written as [[" + key + "]] tables");
        return n->as_array();
    }

    // A text for the operator: a string for every language, or a table { zh = "…", en = "…" }
    // (either may be left out: the other is shown instead).
    LocalText local_text(const toml::node &n, const char *key) const {
        // An empty string is not accepted. It falls through to the failure at the end, as does a
        // table whose texts are both empty.
        if (n.is_string() && !n.as_string()->get().empty())
            return LocalText(n.as_string()->get());
        if (const toml::table *t = n.as_table()) {
            only_keys(*t, {"zh", "en"}, key);
            LocalText text{string(*t, "zh", ""), string(*t, "en", "")};
            if (!text.empty())
                return text;
        }
        fail(n.source(),
             std::string(key) +
                 " must be a text, or a table of texts such as { zh = \"…\", en = \"…\" }");
    }

    // Reads one [[test]] table, of a plan or of a variant. The test is resolved first, because
    // whether "prompt" and "rule" are allowed depends on its code.
    PlanTest test(const toml::table &t) const {
        only_keys(t, {"test", "retries", "limit", "prompt", "rule", "confirm"}, "a test");
        PlanTest pt;
        const toml::node *n = t.get("test");
        if (n == nullptr)
            fail(t.source(), "a test without 'test' (a test's name or code)");
        const K5TestCodeInfo *info = nullptr;
        if (n->is_integer()) {
            const int64_t code = n->as_integer()->get();
            // Checked before the cast, since a TOML integer has 64 bits and a larger one would
            // turn into some other code.
            if (code >= INT32_MIN && code <= INT32_MAX)
                info = k5_find_test_code(static_cast<int>(code));
            if (info == nullptr)
                fail(n->source(), "unknown test " + std::to_string(code));
        } else if (n->is_string()) {
            const std::string name = n->as_string()->get();
            info = k5_find_short_name(name.c_str());
            // A string of digits is taken as a code once it is no short name. Fewer than 10 digits
            // means at most 999999999, which fits an int, so stoi cannot throw. A sign is not a
            // digit, so "-5" is an unknown test here.
            if (info == nullptr && !name.empty() &&
                name.find_first_not_of("0123456789") == std::string::npos && name.size() < 10)
                info = k5_find_test_code(std::stoi(name));
            if (info == nullptr)
                fail(n->source(), "unknown test '" + name + "'");
        } else {
            fail(n->source(), "test must be a test's name or code");
        }
        // These codes are in the catalogue but are no tests, so finding them there is not enough
        // to accept them.
        if (info->code == K5_TESTCODE_QUIT || info->code == K5_TESTCODE_HEARTBEAT ||
            info->code == kBoardInfoCode)
            fail(n->source(), std::to_string(info->code) + " is not a test");
        pt.code = info->code;
        // A test without a short name goes by its number.
        pt.name = info->short_name ? info->short_name : std::to_string(info->code);

        const int64_t retries = integer(t, "retries", 0);
        // Both bounds are checked on the 64-bit value, before it is narrowed to int. The lookups
        // for the error lines rely on the key being there, which holds because the fallback of 0
        // passes both checks.
        if (retries < 0)
            fail(t.get("retries")->source(), "retries must be 0 or more");
        if (retries > kMaxRetries)
            fail(t.get("retries")->source(),
                 "retries must be at most " + std::to_string(kMaxRetries));
        pt.retries = static_cast<int>(retries);
        pt.limit_ms = duration(t, "limit", kDefaultTestLimitMs, false);

        const bool key = pt.code == K5_TESTCODE_MANUAL_RESET || pt.code == K5_TESTCODE_WPS;
        for (const char *k : {"prompt", "rule"}) {
            // Refused rather than ignored, so that a prompt written under the wrong test is
            // noticed.
            if (!key && t.get(k) != nullptr)
                fail(t.get(k)->source(), std::string(k) + " is only for the key tests");
        }
        if (key) {
            const toml::node *prompt = t.get("prompt");
            // Without a prompt of its own, a key test gets the default one for its code.
            pt.prompt = prompt ? local_text(*prompt, "prompt") : default_key_prompt(pt.code);
            pt.rule = string(t, "rule", "");
            if (!valid_key_rule(pt.rule))
                fail(t.get("rule")->source(),
                     "rule must be five levels of 0 or 1 such as \"1,0,0,1,1\"");
            std::string compact;
            // Blanks are dropped after the check, so that "1, 0, 0, 1, 1" and "1,0,0,1,1" are kept
            // as the same text.
            for (char c : pt.rule) {
                if (c != ' ' && c != '\t')
                    compact += c;
            }
            pt.rule = compact;
        }
        if (const toml::node *c = t.get("confirm")) {
            // Three forms are taken: true asks the default question, false asks none, and a text
            // or a table of texts is itself the question and switches the confirmation on.
            if (c->is_boolean()) {
                pt.confirm = c->as_boolean()->get();
                pt.confirm_prompt = pt.confirm ? kDefaultConfirmPrompt : LocalText();
            } else if ((c->is_string() && !c->as_string()->get().empty()) || c->is_table()) {
                pt.confirm = true;
                pt.confirm_prompt = local_text(*c, "confirm");
            } else {
                fail(c->source(), "confirm must be true, false or the question to ask");
            }
        }
        return pt;
    }

    std::vector<PlanTest> tests(const toml::array *array) const {
        std::vector<PlanTest> out;
        if (array != nullptr) {
            for (const toml::node &n : *array)
                out.push_back(test(*n.as_table()));
        }
        return out;
    }

    // Takes a TOML integer or a string that parse_dev_type understands. A negative integer passes
    // neither test and ends in the failure.
    uint64_t dev_type(const toml::node &n) const {
        if (n.is_integer() && n.as_integer()->get() >= 0)
            return static_cast<uint64_t>(n.as_integer()->get());
        uint64_t v = 0;
        if (n.is_string() && parse_dev_type(n.as_string()->get(), &v))
            return v;
        fail(n.source(), "a device type must be a number such as 0x21001");
    }

    // Reads one [[variant]] table: the device types it is for and its tests, which come from a
    // built-in plan or from its own tables. The index counts from 0 and serves only for a default
    // name.
    Variant variant(const toml::table &t, size_t index) const {
        only_keys(t, {"name", "dev_types", "plan", "test"}, "a variant");
        Variant v;
        const toml::node *types = t.get("dev_types");
        if (types == nullptr || !types->is_array() || types->as_array()->empty())
            fail(types ? types->source() : t.source(),
                 "a variant needs dev_types, a list of device types");
        for (const toml::node &n : *types->as_array())
            v.dev_types.push_back(dev_type(n));
        const toml::node *plan = t.get("plan");
        const toml::array *own = tables(t, "test");
        // True when both are given and when both are missing, so exactly one of the two gets past.
        if ((plan == nullptr) == (own == nullptr))
            fail(t.source(), "a variant needs either plan (a built-in plan) or [[variant.test]]");
        if (plan != nullptr) {
            // A plan that is not a string becomes an empty name, which no built-in plan has, and
            // is refused as unknown.
            const std::string name = plan->is_string() ? plan->as_string()->get() : "";
            const char *text = builtin_plan_text(name);
            if (text == nullptr)
                fail(plan->source(), "unknown built-in plan '" + name + "'");
            Plan builtin;
            std::string error;
            // Calls back into parse_plan with a Reader of its own. It goes no deeper, because the
            // built-in plans have no variants. Only the tests are taken from the result.
            parse_plan(text, name, &builtin, &error);
            v.tests = builtin.tests;
            v.name = name;
        } else {
            v.tests = tests(own);
            v.name = "variant " + std::to_string(index + 1);
        }
        // A written name wins over the default, which is the built-in plan's name or, for the
        // first variant, "variant 1".
        v.name = string(t, "name", v.name);
        return v;
    }

    const std::string source_;
};

// The default name of a plan: a file name "box2.toml" gives "box2". A file called just ".toml"
// keeps its name, since cutting it would leave nothing.
std::string stem(const std::string &path) {
    std::string base = os::file_name_of(path);
    if (base.size() > 5 && base.compare(base.size() - 5, 5, ".toml") == 0)
        base.resize(base.size() - 5);
    return base;
}

bool read_file(const std::string &path, std::string *text, std::string *error) {
    return read_input_file(path, text, error);
}

}  // namespace

const std::vector<std::string> &builtin_plan_names() {
    // These names, the cases in builtin_plan_text and the lists in the "unknown plan" messages
    // must be changed together.
    static const std::vector<std::string> names = {"all", "box", "dome"};
    return names;
}

// Null for an unknown name, which callers use as the test for a built-in plan. The pointers stay
// valid for the life of the program.
const char *builtin_plan_text(const std::string &name) {
    if (name == "all")
        return all_plan_text().c_str();
    if (name == "box")
        return kBoxPlan;
    if (name == "dome")
        return kDomePlan;
    return nullptr;
}

// Tells a file from a built-in name by its form alone, without looking at the disk: "./box" and
// "box.toml" are files, "box" is not.
bool is_plan_path(const std::string &value) {
    return os::has_folder(value) ||
           (value.size() >= 5 && value.compare(value.size() - 5, 5, ".toml") == 0);
}

bool parse_plan(const std::string &text, const std::string &source, Plan *plan,
                std::string *error) {
    const Reader r(source);
    try {
        const toml::table doc = r.parse(text);
        r.only_keys(doc, {"name", "wait", "silence", "scan", "on_fail", "test", "variant"},
                    "the plan");
        Plan p;
        p.source = source;
        // Taken over the text as given, so a changed comment or blank in the plan changes the sum
        // too.
        p.sha256 = sha256_hex(text);
        p.name = r.string(doc, "name", stem(source));
        // The name key may be absent here, when the source itself gives an empty stem; the message
        // then carries no line.
        if (p.name.empty()) {
            const toml::node *name = doc.get("name");
            r.fail(name ? name->source() : toml::source_region{}, "name must not be empty");
        }
        // A wait of 0 may be written, a silence of 0 may not.
        p.wait_ms = r.duration(doc, "wait", kDefaultWaitMs, true);
        p.silence_ms = r.duration(doc, "silence", kDefaultSilenceMs, false);
        p.scan = r.boolean(doc, "scan", false);
        const std::string on_fail = r.string(doc, "on_fail", "continue");
        if (on_fail != "continue" && on_fail != "stop")
            r.fail(doc.get("on_fail")->source(), "on_fail must be \"continue\" or \"stop\"");
        p.stop_on_fail = on_fail == "stop";
        p.tests = r.tests(r.tables(doc, "test"));
        // Each device type may lead to one variant only, or the choice of tests for a board would
        // be ambiguous. A type listed twice within one variant is caught as well, since it is
        // claimed at its first mention.
        std::map<uint64_t, std::string> claimed;  // device type -> variant
        if (const toml::array *variants = r.tables(doc, "variant")) {
            for (size_t i = 0; i < variants->size(); ++i) {
                const toml::table &t = *(*variants)[i].as_table();
                Variant v = r.variant(t, i);
                for (uint64_t type : v.dev_types) {
                    auto [it, fresh] = claimed.emplace(type, v.name);
                    if (!fresh)
                        r.fail(t.source(), "device type " + dev_type_text(type) +
                                               " is already in variant '" + it->second + "'");
                }
                p.variants.push_back(std::move(v));
            }
        }
        // Tests at the top level or at least one variant will do; a plan with only variants is
        // accepted.
        if (p.tests.empty() && p.variants.empty())
            r.fail(doc.source(), "the plan has no tests");
        *plan = std::move(p);
        return true;
    } catch (const Failure &f) {
        *error = f.message;
        return false;
    }
}

// Makes a plan from arguments that are each "all", a short name or a decimal code, tried in that
// order. The tests keep the order of the arguments, and repeated ones are kept. The first bad
// argument ends it with *plan untouched.
bool plan_of_tests(const std::vector<std::string> &tests, Plan *plan, std::string *error) {
    Plan out;
    out.name = "command-line";
    out.source = "the command line";
    std::string text;
    auto add = [&](int code, const char *short_name) {
        PlanTest t;
        t.code = code;
        t.name = short_name ? short_name : std::to_string(code);
        if (is_key_test(code))
            t.prompt = default_key_prompt(code);
        out.tests.push_back(t);
    };
    for (const std::string &arg : tests) {
        // Collects the arguments, one per line, as the text to hash: "rtc" and "sd" give
        // "rtc\nsd\n". The same arguments in the same order thus give the same sum.
        text += arg + "\n";
        if (arg == "all") {
            for (size_t i = 0; i < k5_test_code_count; ++i) {
                if (k5_test_codes[i].in_all)
                    add(k5_test_codes[i].code, k5_test_codes[i].short_name);
            }
            continue;
        }
        if (const K5TestCodeInfo *info = k5_find_short_name(arg.c_str())) {
            add(info->code, info->short_name);
            continue;
        }
        // A decimal code: digits with an optional sign, within int.
        const size_t sign = arg[0] == '-' || arg[0] == '+' ? 1 : 0;
        // An empty argument or a lone sign has no digit after the sign and is not a number. The
        // check is needed because strtoll would accept leading blanks and stop quietly at trailing
        // letters.
        const bool digits =
            arg.size() > sign && arg.find_first_not_of("0123456789", sign) == std::string::npos;
        // strtoll sets errno when the number overflows but does not clear it on success, so an old
        // value would look like a failure.
        errno = 0;
        char *stop = nullptr;
        const long long code = digits ? std::strtoll(arg.c_str(), &stop, 10) : 0;
        if (!digits || errno != 0 || code < INT32_MIN || code > INT32_MAX) {
            *error = "unknown test '" + arg + "'";
            return false;
        }
        if (code == K5_TESTCODE_QUIT) {
            *error = "62208 is the quit code; use --quit";
            return false;
        }
        if (code == kBoardInfoCode) {
            *error = "32512 is asked of every board before its tests";
            return false;
        }
        const K5TestCodeInfo *info = k5_find_test_code(static_cast<int>(code));
        // A code that the catalogue does not know is accepted here and goes by its number, unlike
        // in a plan file, where it is an error.
        add(static_cast<int>(code), info ? info->short_name : nullptr);
    }
    out.sha256 = sha256_hex(text);
    *plan = std::move(out);
    return true;
}

bool load_plan(const std::string &name_or_path, Plan *plan, std::string *error) {
    // A built-in name has itself as the source in messages; a file has its path.
    if (!is_plan_path(name_or_path)) {
        const char *text = builtin_plan_text(name_or_path);
        if (text == nullptr) {
            *error = "unknown plan '" + name_or_path + "' (built in: all, box, dome)";
            return false;
        }
        return parse_plan(text, name_or_path, plan, error);
    }
    std::string text;
    return read_file(name_or_path, &text, error) && parse_plan(text, name_or_path, plan, error);
}

namespace {

// The rule's settings a [guard] table may give: whole numbers, then fractions.
const char *const kGuardCounts[] = {"slot_window",  "line_window",  "min_line_boards",
                                    "min_failures", "alarm_window", "alarm_failures"};
// Both lists serve twice in guard_spec, as allowed keys and as the settings to read, so a new
// setting only has to be added to one of them.
const char *const kGuardFractions[] = {"max_p_value", "line_shift_p_value", "alarm_slot_share"};

// A golden board's label: a production number as the label check reads it, or "mac:" and a
// MAC of six hexadecimal pairs.
bool golden_valid(const std::string &label) {
    // A label that begins with "mac:" is judged as a MAC only; a malformed one is not accepted as
    // a production number instead.
    if (label.rfind("mac:", 0) != 0) {
        if (label.empty() || label.size() > 64)
            return false;
        for (unsigned char c : label) {
            if (c < 0x20 || c > 0x7E)
                return false;
        }
        return true;
    }
    const std::string mac = label.substr(4);
    // Six pairs of digits and five colons make 17 characters. The colons stand at 2, 5, 8, 11 and
    // 14, where i % 3 is 2, and every other place must hold a hexadecimal digit.
    if (mac.size() != 17)
        return false;
    for (size_t i = 0; i < mac.size(); ++i) {
        const bool colon = i % 3 == 2;
        if (colon ? mac[i] != ':' : !std::isxdigit(static_cast<unsigned char>(mac[i])))
            return false;
    }
    return true;
}

GuardSpec guard_spec(const Reader &r, const toml::table &t) {
    std::vector<const char *> keys = {"mode", "golden", "golden_every"};
    keys.insert(keys.end(), std::begin(kGuardCounts), std::end(kGuardCounts));
    keys.insert(keys.end(), std::begin(kGuardFractions), std::end(kGuardFractions));
    // The allowed keys are put together at run time, so Reader::only_keys, which takes a fixed
    // list, does not serve here.
    for (auto &&[key, node] : t) {
        if (std::find_if(keys.begin(), keys.end(), [&](const char *k) { return key.str() == k; }) ==
            keys.end())
            r.fail(key.source(), "unknown key '" + std::string(key.str()) + "' in [guard]");
    }
    GuardSpec g;
    // Kept, as is the line of each setting, so that a later message about a value can point into
    // the file.
    g.line = static_cast<int>(t.source().begin.line);
    const std::string mode = r.string(t, "mode", "warn");
    if (mode == "off")
        g.mode = GuardSpec::Mode::kOff;
    else if (mode == "warn")
        g.mode = GuardSpec::Mode::kWarn;
    else if (mode == "hold")
        g.mode = GuardSpec::Mode::kHold;
    else
        r.fail(t.get("mode")->source(), "mode must be \"off\", \"warn\" or \"hold\"");
    // Only settings that are written get an entry, so a reader of the list can tell a given value
    // from one left out. Ranges are not checked here, only types.
    for (const char *key : kGuardCounts) {
        if (const toml::node *n = t.get(key)) {
            const int64_t v = r.integer(t, key, 0);
            g.settings.push_back(
                {key, static_cast<double>(v), static_cast<int>(n->source().begin.line)});
        }
    }
    for (const char *key : kGuardFractions) {
        if (const toml::node *n = t.get(key)) {
            if (!n->is_floating_point() && !n->is_integer())
                r.fail(n->source(), std::string(key) + " must be a number such as 1e-5");
            // A whole number is taken for a fraction setting too, so that 1 need not be written as
            // 1.0.
            const double v = n->is_integer() ? static_cast<double>(n->as_integer()->get())
                                             : n->as_floating_point()->get();
            g.settings.push_back({key, v, static_cast<int>(n->source().begin.line)});
        }
    }
    if (const toml::node *n = t.get("golden")) {
        const toml::array *list = n->as_array();
        if (list == nullptr)
            r.fail(n->source(),
                   "golden must be a list such as [\"PRODNO\", \"mac:aa:bb:cc:dd:ee:ff\"]");
        for (const toml::node &e : *list) {
            // Blanks are trimmed before the check and before the search for duplicates, so " A1 "
            // and "A1" count as the same board.
            const std::string label = e.is_string() ? trim_blanks(e.as_string()->get()) : "";
            if (!e.is_string() || !golden_valid(label))
                r.fail(e.source(),
                       "a golden board is a production number (1 to 64 printable "
                       "characters) or \"mac:\" and a MAC such as "
                       "mac:aa:bb:cc:dd:ee:ff");
            if (std::find(g.golden.begin(), g.golden.end(), label) != g.golden.end())
                r.fail(e.source(), "golden board '" + label + "' is listed twice");
            g.golden.push_back(label);
        }
    }
    // 0 stands for "not given"; a written 0 is refused, so the two cannot be confused.
    g.golden_every_ms = r.duration(t, "golden_every", 0, false);
    return g;
}

}  // namespace

// Reads a line file without opening any other: a slot's plan stays a reference, which load_line
// resolves. Only references to built-in plans are checked here.
bool parse_line(const std::string &text, const std::string &source, Line *line,
                std::string *error) {
    const Reader r(source);
    try {
        const toml::table doc = r.parse(text);
        r.only_keys(doc, {"line", "port", "plan", "slot", "guard"}, "the line");
        // The error looks up the port key in the table, so the fallback must itself be from 1 to
        // 65535; the key is then sure to be there when the check fails. The same holds for
        // plan_of, whose fallback must be a known plan or a path.
        auto port_of = [&](const toml::table &t, int64_t fallback) {
            const int64_t port = r.integer(t, "port", fallback);
            if (port < 1 || port > 65535)
                r.fail(t.get("port")->source(), "port must be 1 to 65535");
            return static_cast<uint16_t>(port);
        };
        auto plan_of = [&](const toml::table &t, const std::string &fallback) {
            const std::string plan = r.string(t, "plan", fallback);
            if (!is_plan_path(plan) && builtin_plan_text(plan) == nullptr)
                r.fail(
                    t.get("plan")->source(),
                    "unknown plan '" + plan + "' (built in: all, box, dome; a file ends in .toml)");
            return plan;
        };
        // The top-level values are checked first and become the slots' defaults: with port = 7000
        // at the top, a slot without a port gets 7000.
        const uint16_t default_port = port_of(doc, kDefaultPort);
        const std::string default_plan = plan_of(doc, "all");

        Line l;
        l.source = source;
        // The line's name: what the records and the factory's view group its stations by.
        if (const toml::node *n = doc.get("line")) {
            l.name = r.string(doc, "line", "");
            l.name_line = static_cast<int>(n->source().begin.line);
            if (std::string why; !line_name_valid(l.name, &why))
                r.fail(n->source(), "line: " + why);
        }
        std::map<std::string, const Slot *> ids;
        std::map<std::string, const Slot *> addresses;
        const toml::array *slots = r.tables(doc, "slot");
        if (slots == nullptr || slots->empty())
            r.fail(doc.source(), "the line has no [[slot]]");
        // The two maps below point into this vector. Room for all slots is made at once, so that
        // no push_back moves the earlier ones and leaves those pointers dangling.
        l.slots.reserve(slots->size());
        for (const toml::node &n : *slots) {
            const toml::table &t = *n.as_table();
            r.only_keys(t, {"id", "host", "port", "plan", "serial"}, "a slot");
            Slot s;
            s.line = static_cast<int>(t.source().begin.line);
            s.id = r.string(t, "id", "");
            s.host = r.string(t, "host", "");
            if (s.id.empty())
                r.fail(t.source(), "a slot needs an id");
            if (std::string why; !slot_id_valid(s.id, &why))
                r.fail(t.get("id")->source(), "slot id: " + why);
            if (s.host.empty())
                r.fail(t.source(), "slot '" + s.id + "' needs a host");
            if (std::string why; !host_valid(s.host, &why))
                r.fail(t.get("host")->source(), "slot '" + s.id + "' host: " + why);
            s.port = port_of(t, default_port);
            s.plan_ref = plan_of(t, default_plan);
            s.serial = trim_blanks(r.string(t, "serial", ""));
            if (auto it = ids.find(s.id); it != ids.end())
                r.fail(t.source(), "duplicate slot id '" + s.id + "' (first at line " +
                                       std::to_string(it->second->line) + ")");
            // Host names do not depend on case, so "CAM1" and "cam1" on one port are the same
            // address. The slot itself keeps the host as written.
            const std::string address = lower(s.host) + ":" + std::to_string(s.port);
            if (auto it = addresses.find(address); it != addresses.end())
                r.fail(t.source(), "slot '" + s.id + "' has the same host and port as slot '" +
                                       it->second->id + "' (line " +
                                       std::to_string(it->second->line) + ")");
            l.slots.push_back(std::move(s));
            // Taken from the vector, because s has been moved from and its id can no longer be
            // relied on.
            ids[l.slots.back().id] = &l.slots.back();
            addresses[address] = &l.slots.back();
        }
        if (const toml::node *g = doc.get("guard")) {
            if (!g->is_table())
                r.fail(g->source(), "guard must be a table: [guard]");
            l.guard = guard_spec(r, *g->as_table());
        }
        *line = std::move(l);
        return true;
    } catch (const Failure &f) {
        *error = f.message;
        return false;
    }
}

// Reads the line and then the plan of every slot, so that one success means the whole line is
// usable. It works on a local Line; a plan that fails to load leaves *line as it was.
bool load_line(const std::string &path, Line *line, std::string *error) {
    std::string text;
    Line l;
    if (!read_file(path, &text, error) || !parse_line(text, path, &l, error))
        return false;
    // A plan named relative to the line is found beside the line's file.
    const bool beside = os::has_folder(path);
    // Keyed by the resolved reference, so slots that share a plan file read it once and get the
    // same contents, even if the file changes meanwhile.
    std::map<std::string, Plan> loaded;
    for (Slot &s : l.slots) {
        std::string ref = s.plan_ref;
        // For a line "lines/a.toml", the plan "p.toml" becomes "lines/p.toml". Built-in names and
        // absolute paths stay as they are, and a line named without a folder needs no prefix.
        if (is_plan_path(ref) && !os::is_absolute_path(ref) && beside)
            ref = os::join_path(os::folder_of(path), ref);
        auto it = loaded.find(ref);
        if (it == loaded.end()) {
            Plan p;
            std::string plan_text;
            if (!is_plan_path(ref)) {
                load_plan(ref, &p, error);  // parse_line took only built-in names
            } else if (!read_file(ref, &plan_text, error)) {
                *error = path + ":" + std::to_string(s.line) + ": slot '" + s.id + "': " + *error;
                return false;
            } else if (!parse_plan(plan_text, ref, &p, error)) {
                // The message already names the plan file and its line, so no slot is put before
                // it; a plan that cannot be read has no such place, and gets the slot's line
                // instead.
                return false;
            }
            it = loaded.emplace(ref, std::move(p)).first;
        }
        // Each slot gets a copy of its own, as the map ends with this function.
        s.plan = it->second;
    }
    *line = std::move(l);
    return true;
}

std::string sha256_hex(const std::string &bytes) {
    unsigned char digest[os::kSha256Size];
    // An empty result means that the hash could not be computed; a real one is always two
    // characters per byte of digest.
    if (!os::sha256(bytes.data(), bytes.size(), digest))
        return std::string();
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < os::kSha256Size; ++i) {
        // High half first: the byte 0x3f adds "3" and then "f".
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 0xF];
    }
    return out;
}

}  // namespace station
