// Verdicts: what a report, a key's five levels or an operator's answer means for a test.
// Pure functions, no I/O.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "station/line/report.h"
#include "station/model/plan.h"
#include "station/model/reasons.h"
#include "station/model/record.h"

namespace station {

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

// A report for the code that was asked. Ordinary codes pass on the one value "Pass"; key tests
// (4096, 7680) by judge_key_levels with `key_rule`. A report of another code is an error
// (link.unexpected_report); a Fail of a code the board does not know is test.unsupported.
Judgement judge_report(int code, const Message &report, const std::string &key_rule);

// The operator's y/n after a report: yes keeps the report's judgement, no is a Fail
// (operator.rejected).
Judgement judge_confirmation(const Judgement &report, bool yes);

}  // namespace station
