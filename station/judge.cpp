/*
 * Turns parsed board reports into verdicts and a board identity, and reason codes into English or
 * Chinese text. judge_report is the way in for a test: it rejects a report that was not asked for,
 * sends the key codes to judge_key_levels and weighs the others on their one value;
 * judge_confirmation then lets the operator overturn the result. Each verdict is built by judged,
 * which takes its wording from the reason table. Comparisons run on the raw report bytes, and
 * conversion to UTF-8 happens only for what is stored in the result. The table is constant and
 * nothing else is shared, so calls do not affect one another.
 */
#include "station/judge.h"

#include <cctype>
#include <cstring>

#include "common/test_codes.h"
#include "station/text.h"

namespace station {

// The English text is also a search key: reason_in looks for it inside a record's text to swap in
// the Chinese. After a rewording here, a text that holds the old words is no longer recognised and
// is shown untranslated. Codes must be unique, because the lookup stops at the first match.
const Reason kReasons[] = {
    // Key tests.
    {reason::kKeyAllHigh, "never pressed: all 1", "从未按下：全为1"},
    {reason::kKeyAllLow, "stuck pressed or no driver: all 0", "按键卡住或无驱动：全为0"},
    {reason::kKeyPattern, "the key levels differ from the plan's pattern",
     "按键电平与测试计划的规则不符"},
    {reason::kKeyBadLevels, "the key report does not hold five levels of 0 or 1",
     "按键报告不是五个0或1的电平"},
    // Reports.
    {reason::kTestFailed, "the board reported Fail", "板卡报告测试失败"},
    {reason::kTestUnsupported, "the board does not know this test", "板卡不支持此测试项"},
    {reason::kTimeLimit, "no report within the test's time limit", "测试在时限内没有报告"},
    {reason::kNoValue, "the report holds no value", "报告中没有结果值"},
    {reason::kBadValue, "the report's value is not Pass", "报告的结果值不是Pass"},
    {reason::kRejected, "the operator rejected the result", "操作员判定不合格"},
    {reason::kAborted, "the operator aborted the run", "操作员中止了测试"},
    {reason::kOperatorLeft, "no one was left to answer: the terminal's input ended",
     "无人应答：终端输入已结束"},
    // The board and its link.
    {reason::kUnreachable, "the board could not be reached", "无法连接板卡"},
    {reason::kBusy, "the board sends no heartbeat: another station may hold it",
     "板卡没有心跳：可能被另一测试站占用"},
    {reason::kSilent, "the board went silent", "板卡长时间无响应"},
    {reason::kReset, "the board closed or reset the link", "板卡关闭或重置了连接"},
    {reason::kUnexpectedReport, "a report arrived that was not awaited", "收到了未在等待的报告"},
    {reason::kUnreadable, "the board sent something unreadable", "板卡发送了无法读取的内容"},
    // Identity.
    {reason::kIdentityUnreadable, "the board information could not be read", "无法读取板卡信息"},
    {reason::kDuplicate, "another board of the line has the same MAC or production number",
     "产线上另一块板卡的MAC地址或生产编号相同"},
    {reason::kBadMac, "the board's MAC address is all 00, all FF or malformed",
     "板卡MAC地址无效（全00、全FF或格式错误）"},
    {reason::kLabelMismatch, "label does not match the board", "标签与板卡不符"},
    {reason::kSerialMismatch, "the board's production number is not the one the slot expects",
     "板卡的生产编号与工位预期的不符"},
    // The run.
    {reason::kNoVariant, "the plan has no tests for this device type",
     "测试计划中没有此设备类型的测试"},
    {reason::kInterrupted, "the station was interrupted", "测试站被中断"},
    {reason::kStoppedOnFail, "not run: the run stopped at the first failure",
     "未测试：首项失败后停止"},
    // The factory's MES.
    {reason::kMesRefused, "the MES refused the board", "MES拒绝了该板卡"},
    {reason::kMesUnreachable, "the MES could not be reached", "MES 无法连接"},
};
// Computed here because the header declares the array without a bound, so sizeof works only where
// the initialiser is visible.
const size_t kReasonCount = sizeof kReasons / sizeof kReasons[0];

// A linear scan; the pointer returned refers to the static table, so it stays valid and must not
// be freed.
const Reason *find_reason(const std::string &code) {
    for (size_t i = 0; i < kReasonCount; ++i) {
        if (code == kReasons[i].code)
            return &kReasons[i];
    }
    return nullptr;
}

std::string reason_text(const std::string &code) {
    const Reason *r = find_reason(code);
    return r ? r->english : code;
}

// With the label mismatch code, "label does not match the board: X7" becomes "标签与板卡不符: X7". The
// English words are recognised only at the very start or very end of the text; with detail on both
// sides, or other wording, the text comes back unchanged.
std::string reason_in(const std::string &code, const std::string &text, Lang lang) {
    const Reason *r = find_reason(code);
    if (lang == Lang::kEn || r == nullptr)
        return text;
    if (text.empty())
        return r->chinese;
    const std::string english = r->english;
    if (text.compare(0, english.size(), english) == 0)
        return r->chinese + text.substr(english.size());
    // The size test must come first: with a text shorter than the English words the subtraction
    // would wrap around and compare would throw std::out_of_range.
    if (text.size() >= english.size() &&
        text.compare(text.size() - english.size(), english.size(), english) == 0)
        return text.substr(0, text.size() - english.size()) + r->chinese;
    return text;
}

// An empty code means a plain pass and leaves the text empty too. Values and test name are left
// for the caller to fill in.
Judgement judged(Outcome outcome, const std::string &reason_code) {
    Judgement j;
    j.outcome = outcome;
    j.reason_code = reason_code;
    if (!reason_code.empty())
        j.reason_text = reason_text(reason_code);
    return j;
}

namespace {

constexpr size_t kKeyLevels = 5;

// The five levels of a rule "1,0,0,1,1"; false when it is not one.
bool rule_levels(const std::string &rule, std::vector<std::string> *levels) {
    // On a false return the vector may hold the levels read before the bad one, so callers must
    // use it only after true.
    levels->clear();
    size_t start = 0;
    for (;;) {
        size_t comma = rule.find(',', start);
        // For the last level comma is npos, and substr cuts the oversized length at the end of the
        // string. A trailing comma, as in "1,0,", makes start equal to the size, which substr
        // allows; the empty level it yields is then refused.
        std::string level = trim_blanks(rule.substr(start, comma - start));
        if (level != "0" && level != "1")
            return false;
        levels->push_back(level);
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return levels->size() == kKeyLevels;
}

bool is_key_code(int code) {
    return code == K5_TESTCODE_MANUAL_RESET || code == K5_TESTCODE_WPS;
}

std::vector<std::string> cleaned(const std::vector<std::string> &gbk) {
    std::vector<std::string> out;
    out.reserve(gbk.size());
    for (const auto &v : gbk)
        out.push_back(gbk_to_utf8(v));
    return out;
}

// "aa:bb:cc:dd:ee:ff" in either case, as lower case; false when malformed.
bool normal_mac(const std::string &mac, std::string *out) {
    // Two hex digits and a colon repeat every three characters, so indexes 2, 5, 8, 11 and 14 must
    // be colons and the other twelve digits. The output is written only on success.
    if (mac.size() != 17)
        return false;
    std::string lower;
    for (size_t i = 0; i < mac.size(); ++i) {
        const char c = mac[i];
        if (i % 3 == 2) {
            if (c != ':')
                return false;
        } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return false;
        }
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    *out = lower;
    return true;
}

}  // namespace

// A single pass from left to right, so decoded output is never decoded again: a doubled backslash
// followed by x41 gives the literal text \x41, while a single one gives 4 * 16 + 1 = 65, the
// letter A. An escape cut short by the end of the text is copied as it stands.
std::string unescape_report_text(const std::string &text, bool gbk_pairs) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // A GBK trail byte can be 0x5C, the backslash; without this step such a character could be
        // taken for the start of an escape and torn apart. A lead byte that ends the text has no
        // trail and is copied alone.
        if (gbk_pairs && c >= 0x81 && c <= 0xFE && i + 1 < text.size()) {
            out += text.substr(i, 2);
            ++i;
            continue;
        }
        if (c == '\\' && i + 1 < text.size() && text[i + 1] == '\\') {
            out += '\\';
            ++i;
            continue;
        }
        if (c == '\\' && i + 3 < text.size() && text[i + 1] == 'x' && hex_digit(text[i + 2]) >= 0 &&
            hex_digit(text[i + 3]) >= 0) {
            out += static_cast<char>(hex_digit(text[i + 2]) * 16 + hex_digit(text[i + 3]));
            i += 3;
            continue;
        }
        out += text[i];
    }
    return out;
}

bool valid_key_rule(const std::string &rule) {
    std::vector<std::string> levels;
    return rule.empty() || rule_levels(rule, &levels);
}

// The shape is checked before the rule, so a malformed report gives the bad-levels reason even
// when a pattern is set.
Judgement judge_key_levels(const std::vector<std::string> &levels, const std::string &rule) {
    Judgement j;
    bool well_formed = levels.size() == kKeyLevels;
    int ones = 0;
    for (const auto &v : levels) {
        well_formed = well_formed && (v == "0" || v == "1");
        ones += v == "1";
    }
    if (!well_formed) {
        j = judged(Outcome::kFail, reason::kKeyBadLevels);
    } else if (!rule.empty()) {
        std::vector<std::string> wanted;
        // The rule's levels are trimmed before the comparison but the report's are not: the rule
        // "1, 0,0,1,1" accepts the levels 1,0,0,1,1. A rule that does not parse can never pass and
        // ends as a pattern failure.
        const bool same = rule_levels(rule, &wanted) && wanted == levels;
        j = same ? judged(Outcome::kPass, "") : judged(Outcome::kFail, reason::kKeyPattern);
    } else if (ones == 0) {
        j = judged(Outcome::kFail, reason::kKeyAllLow);
    } else if (ones == static_cast<int>(kKeyLevels)) {
        j = judged(Outcome::kFail, reason::kKeyAllHigh);
    } else {
        j = judged(Outcome::kPass, "");
    }
    // Set after the branches, since each of them assigns a whole new Judgement and would wipe
    // values stored earlier.
    j.values = cleaned(levels);
    return j;
}

Judgement judge_report(int code, const Message &report, const std::string &key_rule) {
    // A mismatch is an Error rather than a Fail, as the report says nothing about the test that
    // was asked. Its values are kept for the record, but its test name is not.
    if (report.kind != Message::kReport || report.code != code) {
        Judgement j = judged(Outcome::kError, reason::kUnexpectedReport);
        j.values = cleaned(report.values);
        return j;
    }
    Judgement j;
    if (is_key_code(code)) {
        j = judge_key_levels(report.values, key_rule);
    } else {
        if (report.values.empty()) {
            j = judged(Outcome::kFail, reason::kNoValue);
        } else if (report.values.size() == 1 && report.values[0] == "Pass") {
            j = judged(Outcome::kPass, "");
        } else if (report.values.size() == 1 && report.values[0] == "Fail") {
            // A board answers Fail both for a failed test and for a code it does not know; only
            // the special test name tells the two apart.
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

// A yes does not turn a failure into a pass: the report's judgement is returned whatever it was. A
// no replaces outcome and reason but keeps the values and test name, so the record still shows
// what the board sent.
Judgement judge_confirmation(const Judgement &report, bool yes) {
    if (yes)
        return report;
    Judgement j = judged(Outcome::kFail, reason::kRejected);
    j.values = report.values;
    j.test_name = report.test_name;
    return j;
}

IdentityStatus parse_identity(const Message &report, BoardIdentity *identity) {
    if (report.kind != Message::kReport || report.code != kBoardInfoCode)
        return IdentityStatus::kUnreadable;
    // Checked before any field is read, so the identity is left untouched for such a board.
    if (report.test_name == K5_UNSUPPORTED_TEST_NAME)
        return IdentityStatus::kUnsupported;

    auto item = [&](const char *name) -> const ResultItem * {
        for (const auto &i : report.items) {
            if (i.name == name)
                return &i;
        }
        return nullptr;
    };
    // Missing fields are noted here instead of ending the function, so that everything readable is
    // still filled in. A field that is absent, or has other than exactly one value, keeps what the
    // caller had in it.
    bool complete = true;
    auto text = [&](const char *name, std::string *field) {
        const ResultItem *i = item(name);
        if (i == nullptr || i->values.size() != 1) {
            complete = false;
            return;
        }
        *field = gbk_to_utf8(unescape_report_text(i->values[0], false));
    };
    text("prodNo", &identity->prod_no);
    text("prodDate", &identity->prod_date);
    text("devModel", &identity->model);
    text("devType", &identity->dev_type);
    text("version", &identity->server_version);

    bool macs_usable = true;
    const ResultItem *macs = item("macAddr");
    if (macs == nullptr || macs->values.size() != 2) {
        complete = false;
    } else {
        for (size_t k = 0; k < 2; ++k) {
            const std::string &mac = macs->values[k];
            std::string normal;
            if (normal_mac(mac, &normal)) {
                identity->mac[k] = normal;
            } else {
                // A malformed address is still stored, cut to 17, the length of a well-formed one,
                // so that the record can show what the board sent.
                identity->mac[k] = clip(gbk_to_utf8(unescape_report_text(mac, false)), 17);
            }
            // Judged on the text as sent, not on the unescaped form, so an address containing
            // escapes counts as malformed. One bad address of the two is enough.
            macs_usable = macs_usable && mac_usable(mac);
        }
    }
    // Missing fields outrank a bad MAC: a report with both comes out as unreadable.
    if (!complete)
        return IdentityStatus::kUnreadable;
    return macs_usable ? IdentityStatus::kRead : IdentityStatus::kBadMac;
}

const char *identity_reason(IdentityStatus status) {
    switch (status) {
        case IdentityStatus::kUnreadable:
            return reason::kIdentityUnreadable;
        case IdentityStatus::kBadMac:
            return reason::kBadMac;
        case IdentityStatus::kRead:
        case IdentityStatus::kUnsupported:
            break;
    }
    return "";
}

bool mac_usable(const std::string &mac) {
    std::string normal;
    if (!normal_mac(mac, &normal))
        return false;
    return normal != "00:00:00:00:00:00" && normal != "ff:ff:ff:ff:ff:ff";
}

std::string trim_blanks(const std::string &text) {
    const size_t first = text.find_first_not_of(" \t");
    // Without this return an all-blank text would reach substr with npos as its start and throw.
    if (first == std::string::npos)
        return std::string();
    const size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

bool label_acceptable(const std::string &label) {
    const std::string trimmed = trim_blanks(label);
    if (trimmed.empty() || trimmed.size() > kMaxLabel)
        return false;
    // Only the ends were trimmed, so a space inside a label is accepted, while an inner tab or a
    // trailing carriage return is refused. The unsigned type keeps bytes from 0x80 up from turning
    // negative where char is signed.
    for (unsigned char c : trimmed) {
        if (c < 0x20 || c > 0x7E)
            return false;
    }
    return true;
}

bool label_matches(const std::string &label, const std::string &prod_no) {
    const std::string wanted = trim_blanks(prod_no);
    // A blank production number matches nothing, not even a blank label; otherwise a board without
    // a number would pass with an empty scan.
    return !wanted.empty() && trim_blanks(label) == wanted;
}

}  // namespace station
