/*
 * Holds the checks and conversions for a test plan's values: durations, device types, host
 * addresses, names and key rules, along with the default prompts. The parsers return false for
 * text they do not accept and write their result through a pointer; the checks that take `why` put
 * a sentence there for the operator when they refuse. The functions share no changing state, so
 * they can be called in any order.
 */
#include "station/model/plan.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>

#include "common/test_codes.h"
#include "station/model/text.h"

namespace station {

LocalText default_key_prompt(int code) {
    // Any code other than WPS gets the reset key's wording.
    if (code == K5_TESTCODE_WPS)
        return {"按回车键，然后按下WPS键，保持约两秒后松开",
                "Press Enter, then press the WPS key, hold it about two seconds and release it"};
    return {"按回车键，然后按下复位键，保持约两秒后松开",
            "Press Enter, then press the reset key, hold it about two seconds and release it"};
}
const LocalText kDefaultConfirmPrompt{"结果正确吗？", "Is the result right?"};

bool parse_duration(const std::string &text, int64_t *ms) {
    size_t digits = 0;
    while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits])))
        ++digits;
    // At most nine digits, so stoll cannot throw and even 999999999 hours in ms fit an int64_t.
    if (digits == 0 || digits > 9)
        return false;
    const int64_t n = std::stoll(text.substr(0, digits));
    // Everything after the digits has to be the unit: "90s" gives 90000, while "90", "1.5s" and
    // "90 s" are refused.
    const std::string unit = text.substr(digits);
    int64_t scale = 0;
    if (unit == "ms")
        scale = 1;
    else if (unit == "s")
        scale = 1000;
    else if (unit == "m")
        scale = 60 * 1000;
    else if (unit == "h")
        scale = 3600 * 1000;
    else
        return false;
    *ms = n * scale;
    return true;
}

std::vector<int> Plan::codes() const {
    std::vector<int> out;
    for (const auto &t : tests)
        out.push_back(t.code);
    return out;
}

// Reads hexadecimal after "0x" and decimal otherwise: "0x1F" gives 1 * 16 + 15 = 31. `value` is
// written only on success.
bool parse_dev_type(const std::string &text, uint64_t *value) {
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    // Sixteen hex digits fill 64 bits exactly, and the largest number of 19 decimal digits is
    // still below 2^64, so `v` cannot wrap.
    if (digits.empty() || digits.size() > (hex ? 16u : 19u))
        return false;
    uint64_t v = 0;
    for (char c : digits) {
        const auto u = static_cast<unsigned char>(c);
        int d;
        if (std::isdigit(u))
            d = c - '0';
        else if (hex && std::isxdigit(u))
            d = std::tolower(u) - 'a' + 10;
        else
            return false;
        v = v * (hex ? 16 : 10) + static_cast<uint64_t>(d);
    }
    *value = v;
    return true;
}

// Compares numbers, not text, so "0x10" finds a variant that lists 16. The first match wins. The
// pointer leads into `variants` and lasts no longer than that vector's elements.
const Variant *find_variant(const std::vector<Variant> &variants, const std::string &dev_type) {
    uint64_t wanted = 0;
    if (!parse_dev_type(dev_type, &wanted))
        return nullptr;
    for (const Variant &v : variants) {
        if (std::find(v.dev_types.begin(), v.dev_types.end(), wanted) != v.dev_types.end())
            return &v;
    }
    return nullptr;
}

bool host_valid(const std::string &host, std::string *why) {
    // A single character other than a digit or a dot makes it a host name, which is accepted
    // without a further check.
    if (host.find_first_not_of("0123456789.") != std::string::npos)
        return true;
    int parts = 0;
    bool good = true;
    // `<=` lets the loop see the empty part after a trailing dot, so "1.2.3.4." is refused.
    for (size_t start = 0; good && start <= host.size(); ++parts) {
        size_t dot = host.find('.', start);
        if (dot == std::string::npos)
            dot = host.size();
        const std::string part = host.substr(start, dot - start);
        // The length is tested before stoi, which would throw on an empty part. A leading zero is
        // refused, as some address parsers read it as octal.
        good = !part.empty() && part.size() <= 3 && (part.size() == 1 || part[0] != '0') &&
               std::stoi(part) <= 255;
        start = dot + 1;
    }
    if (good && parts == 4)
        return true;
    *why = "'" + host + "' is no IPv4 address (four numbers from 0 to 255, such as 127.0.1.3)";
    return false;
}

namespace {

// A name of letters, digits, CJK characters, '-', '_' or '.', 1 to `most` of them and not
// only dots. `what` names it in the reason ("an id").
bool name_valid(const std::string &text, int most, const std::string &what, std::string *why) {
    const std::string rule =
        "1 to " + std::to_string(most) + " letters, digits, CJK characters, '-', '_' or '.'";
    size_t pos = 0;
    int count = 0;
    bool only_dots = true;
    while (pos < text.size()) {
        // The limit counts code points, not bytes: a Chinese character of three bytes counts as
        // one.
        const long cp = next_code_point(text, &pos);
        if (cp < 0) {
            *why = "not UTF-8 (" + what + " is " + rule + ")";
            return false;
        }
        const bool ascii_ok = (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') ||
                              (cp >= '0' && cp <= '9') || cp == '-' || cp == '_' || cp == '.';
        const bool cjk = (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0x3400 && cp <= 0x4DBF) ||
                         (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0x20000 && cp <= 0x2FA1F);
        if (!ascii_ok && !cjk) {
            char code[24];
            std::snprintf(code, sizeof code, "U+%04lX", static_cast<unsigned long>(cp));
            *why = std::string(code) + " is not allowed (" + what + " is " + rule + ")";
            return false;
        }
        only_dots &= cp == '.';
        ++count;
    }
    // Tested before the dots, because empty text leaves `only_dots` true and would get the wrong
    // reason.
    if (count == 0 || count > most) {
        *why = what + " is " + rule;
        return false;
    }
    if (only_dots) {
        *why = what + " of dots alone is a path step in a URL";
        return false;
    }
    return true;
}

}  // namespace

bool slot_id_valid(const std::string &id, std::string *why) {
    return name_valid(id, 32, "an id", why);
}

bool line_name_valid(const std::string &name, std::string *why) {
    return name_valid(name, 64, "a line's name", why);
}

bool key_rule_levels(const std::string &rule, std::vector<std::string> *levels) {
    levels->clear();
    size_t start = 0;
    for (;;) {
        size_t comma = rule.find(',', start);
        // At the last level `comma` is npos and the length is huge; substr cuts it at the end of
        // the text.
        std::string level = trim_blanks(rule.substr(start, comma - start));
        // An empty level fails too, so "0,,1" and a trailing comma are refused. `levels` then
        // keeps those read before it.
        if (level != "0" && level != "1")
            return false;
        levels->push_back(level);
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return levels->size() == kKeyLevels;
}

bool valid_key_rule(const std::string &rule) {
    std::vector<std::string> levels;
    // An empty rule is valid here, although key_rule_levels itself refuses it.
    return rule.empty() || key_rule_levels(rule, &levels);
}

bool is_key_test(int code) {
    return code == K5_TESTCODE_MANUAL_RESET || code == K5_TESTCODE_WPS;
}

}  // namespace station
