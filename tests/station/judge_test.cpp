#include "station/judge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace station {
namespace {

std::vector<std::string> levels(const std::string &csv) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : csv) {
        if (c == ',') {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    out.push_back(cur);
    return out;
}

TEST(KeyRule, FiveLevelsAgainstTheDefaultRuleAndAPattern) {
    struct Case {
        const char *levels;
        const char *rule;
        Outcome outcome;
        const char *reason;
    };
    const Case cases[] = {
        {"1,1,1,1,1", "", Outcome::kFail, "key.all_high"},
        {"0,0,0,0,0", "", Outcome::kFail, "key.all_low"},
        {"1,0,0,1,1", "", Outcome::kPass, ""},
        {"0,1,1,1,1", "", Outcome::kPass, ""},
        {"1,1,1,1,0", "", Outcome::kPass, ""},
        {"1,0,0,1,1", "1,0,0,1,1", Outcome::kPass, ""},
        {"1,0,1,1,1", "1,0,0,1,1", Outcome::kFail, "key.pattern"},
        {"1,1,1,1,1", "1,1,1,1,1", Outcome::kPass, ""},
        {"1,0,0,1", "", Outcome::kFail, "key.bad_levels"},
        {"1,0,0,1,1,0", "", Outcome::kFail, "key.bad_levels"},
        {"1,0,2,1,1", "", Outcome::kFail, "key.bad_levels"},
        {"1,0, 0,1,1", "", Outcome::kFail, "key.bad_levels"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.levels) + " rule '" + c.rule + "'");
        Judgement j = judge_key_levels(levels(c.levels), c.rule);
        EXPECT_EQ(j.outcome, c.outcome);
        EXPECT_EQ(j.reason_code, c.reason);
    }
}

}  // namespace
}  // namespace station
