// Verdicts: what a report, a key's five levels or an operator's answer means for a test; the
// one table of reason codes; the board's identity from its board-info report; the label rule.
// Pure functions, no I/O.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "station/lang.h"
#include "station/reasons.h"
#include "station/record.h"
#include "station/report.h"

namespace station {

// The code of the board-info report, asked before a plan's tests.
constexpr int kBoardInfoCode = 32512;
constexpr size_t kMaxLabel = 64;

// A stable reason code with its texts (UTF-8).
struct Reason {
    const char *code;  // "key.all_high"
    const char *english;
    const char *chinese;
};

// Every reason the station gives, in one table.
extern const Reason kReasons[];
extern const size_t kReasonCount;

// The entry of a code, or null.
const Reason *find_reason(const std::string &code);
// The English text of a code; the code itself when the table lacks it.
std::string reason_text(const std::string &code);
// A record's reason text (the code's English text, with a detail before or after it) in
// `lang`: the code's own words are replaced, the detail is kept as it stands.
std::string reason_in(const std::string &code, const std::string &text, Lang lang);

// What one attempt comes to.
struct Judgement {
    Outcome outcome = Outcome::kFail;  // kPass, kFail or kError
    std::string reason_code;           // empty on a plain pass
    std::string reason_text;           // English
    std::vector<std::string> values;   // the report's values as UTF-8, cleaned
    std::string test_name;             // the report's TestName as UTF-8; empty if none
};

// A judgement with the reason's code and English text filled in.
Judgement judged(Outcome outcome, const std::string &reason_code);

// Five key levels, each "0" or "1". `rule` empty: Pass when at least one 1 and one 0 (the
// key seen released and pressed); all 1 is key.all_high, all 0 key.all_low. `rule` a pattern
// "1,0,0,1,1": Pass only on exactly those levels, else key.pattern. Any other shape:
// key.bad_levels.
Judgement judge_key_levels(const std::vector<std::string> &levels, const std::string &rule);

// Whether a key rule is well formed: empty, or five 0/1 levels separated by commas.
bool valid_key_rule(const std::string &rule);

// A report for the code that was asked. Ordinary codes pass on the one value "Pass"; key tests
// (4096, 7680) by judge_key_levels with `key_rule`. A report of another code is an error
// (link.unexpected_report); a Fail of a code the board does not know is test.unsupported.
Judgement judge_report(int code, const Message &report, const std::string &key_rule);

// The operator's y/n after a report: yes keeps the report's judgement, no is a Fail
// (operator.rejected).
Judgement judge_confirmation(const Judgement &report, bool yes);

// How the board-info report came out.
enum class IdentityStatus {
    kRead,         // every field read; the identity is filled
    kUnsupported,  // an older server without the code: the label is the identity
    kUnreadable,   // a Fail, a report of another shape, or fields missing (identity.unreadable);
                   // the fields that could be read are filled
    kBadMac,       // read, but a MAC is all 00 or all FF or malformed (identity.bad_mac)
};

// Fills the identity fields (MACs, production number and date, model, device type, server
// version) from a board-info report. Texts have their \xNN and \\ escapes undone and are
// turned from GBK into cleaned UTF-8. Address, port and label are left as they are.
IdentityStatus parse_identity(const Message &report, BoardIdentity *identity);

// The reason code of a status ("" for kRead and kUnsupported).
const char *identity_reason(IdentityStatus status);

// Undoes the escapes of a report's texts (identity fields, account lines): "\xNN" is the byte
// NN and "\\" a backslash; anything else stands as it is. With gbk_pairs a GBK character (a
// lead byte and its trail) is kept whole, whatever its trail byte.
std::string unescape_report_text(const std::string &text, bool gbk_pairs);

// A MAC "aa:bb:cc:dd:ee:ff" (either case) that is neither all 00 nor all FF.
bool mac_usable(const std::string &mac);

// The text without leading and trailing blanks (spaces and tabs).
std::string trim_blanks(const std::string &text);

// A scanned label is taken when, trimmed, it is 1 to 64 printable ASCII bytes.
bool label_acceptable(const std::string &label);

// A label matches when it equals the production number, both trimmed; case counts.
bool label_matches(const std::string &label, const std::string &prod_no);

}  // namespace station
