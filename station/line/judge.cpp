/*
 * Turns a board's report into a judgement: outcome, reason, values and test name. judge_report()
 * first rejects a report of the wrong kind or code, then sends key tests to judge_key_levels() and
 * reads others as a single Pass or Fail. Comparisons use the raw values; UTF-8 conversion is only
 * for what the judgement keeps. judge_confirmation() then applies a yes or no to a judgement
 * already made.
 */
#include "station/line/judge.h"

#include <cctype>
#include <cstring>

#include "common/test_codes.h"
#include "station/model/text.h"

namespace station {

Judgement judged(Outcome outcome, const std::string &reason_code) {
    Judgement j;
    j.outcome = outcome;
    j.reason_code = reason_code;
    if (!reason_code.empty())
        j.reason_text = reason_text(reason_code);
    return j;
}

namespace {

std::vector<std::string> cleaned(const std::vector<std::string> &gbk) {
    std::vector<std::string> out;
    out.reserve(gbk.size());
    for (const auto &v : gbk)
        out.push_back(gbk_to_utf8(v));
    return out;
}

}  // namespace

Judgement judge_key_levels(const std::vector<std::string> &levels, const std::string &rule) {
    Judgement j;
    bool well_formed = levels.size() == kKeyLevels;
    int ones = 0;
    for (const auto &v : levels) {
        // One bad value spoils the whole set, whatever follows it.
        well_formed = well_formed && (v == "0" || v == "1");
        ones += v == "1";
    }
    if (!well_formed) {
        j = judged(Outcome::kFail, reason::kKeyBadLevels);
    } else if (!rule.empty()) {
        std::vector<std::string> wanted;
        // A rule that key_rule_levels() can't turn into levels fails the test with kKeyPattern,
        // just as a mismatch does.
        const bool same = key_rule_levels(rule, &wanted) && wanted == levels;
        j = same ? judged(Outcome::kPass, "") : judged(Outcome::kFail, reason::kKeyPattern);
    } else if (ones == 0) {
        // Without a rule only a mix of 0 and 1 passes, since levels all alike show no difference
        // between keys.
        j = judged(Outcome::kFail, reason::kKeyAllLow);
    } else if (ones == static_cast<int>(kKeyLevels)) {
        j = judged(Outcome::kFail, reason::kKeyAllHigh);
    } else {
        j = judged(Outcome::kPass, "");
    }
    // Set last, because each judged() above replaces the whole of `j`.
    j.values = cleaned(levels);
    return j;
}

Judgement judge_report(int code, const Message &report, const std::string &key_rule) {
    if (report.kind != Message::kReport || report.code != code) {
        // A report that doesn't belong to this test is an error, not a failure; its values are
        // kept but its test name is not.
        Judgement j = judged(Outcome::kError, reason::kUnexpectedReport);
        j.values = cleaned(report.values);
        return j;
    }
    Judgement j;
    if (is_key_test(code)) {
        j = judge_key_levels(report.values, key_rule);
    } else {
        if (report.values.empty()) {
            j = judged(Outcome::kFail, reason::kNoValue);
        } else if (report.values.size() == 1 && report.values[0] == "Pass") {
            // The match is exact, case included: "pass", or "Pass" with a second value, ends as
            // kBadValue.
            j = judged(Outcome::kPass, "");
        } else if (report.values.size() == 1 && report.values[0] == "Fail") {
            const bool unknown = report.test_name == K5_UNSUPPORTED_TEST_NAME;
            j = judged(Outcome::kFail, unknown ? reason::kTestUnsupported : reason::kTestFailed);
        } else {
            j = judged(Outcome::kFail, reason::kBadValue);
        }
        j.values = cleaned(report.values);
    }
    j.test_name = gbk_to_utf8(report.test_name);
    return j;
}

Judgement judge_confirmation(const Judgement &report, bool yes) {
    // A yes leaves the judgement as it is, so it can't turn a failure into a pass.
    if (yes)
        return report;
    Judgement j = judged(Outcome::kFail, reason::kRejected);
    j.values = report.values;
    j.test_name = report.test_name;
    return j;
}

}  // namespace station
