/*
 * Turns a guard note into the words shown for it: a fixed English token for its kind, and a
 * sentence in Chinese and English built from its figures. Both functions switch over the same
 * kinds without a default case, so a new kind needs a case in each. guard_text picks the sentence
 * first and puts the slot in front at the end, alike in both languages.
 */
#include "station/model/guard_text.h"

namespace station {

const char *guard_kind_name(GuardNote::Kind kind) {
    switch (kind) {
        case GuardNote::kSuspect:
            return "suspect";
        case GuardNote::kLineAlarm:
            return "line_alarm";
        case GuardNote::kAlarmEnded:
            return "alarm_ended";
        case GuardNote::kHold:
            return "hold";
        case GuardNote::kRelease:
            return "release";
        case GuardNote::kGoldenPass:
            return "golden_pass";
        case GuardNote::kGoldenFail:
            return "golden_fail";
        case GuardNote::kUnproven:
            return "unproven";
    }
    // Reached by a value that matches no case; the caller still gets a valid, empty C string and
    // not a null pointer.
    return "";
}

LocalText guard_text(const std::string &slot, const GuardNote &n) {
    const std::string s = std::to_string(n.slot_failures), k = std::to_string(n.slot_boards),
                      lf = std::to_string(n.line_failures), lb = std::to_string(n.line_boards);
    // A note without a test name shows the test's number in its place.
    const std::string test = n.test_name.empty() ? std::to_string(n.test) : n.test_name;
    LocalText t;
    switch (n.kind) {
        case GuardNote::kSuspect:
            // The Chinese gives boards before failures, the English the reverse: with k = 5 and s
            // = 4 the English reads "failed 4 of the last 5". Keep the pairs in step when editing
            // either one.
            t = LocalText("夹具可疑（" + test + "）：本工位最近 " + k + " 块板失败 " + s +
                              " 块，其他工位最近 " + lb + " 块失败 " + lf +
                              " 块；请检查该测试的夹具针脚",
                          "fixture suspect for " + test + ": failed " + s + " of the last " + k +
                              " boards here, " + lf + " of the last " + lb +
                              " elsewhere; check the fixture's pins for that test");
            break;
        case GuardNote::kLineAlarm:
            t = LocalText(
                "产线警报：" + test + " 在最近 " + lb + " 块板中失败 " + lf + " 块，涉及 " +
                    std::to_string(n.slots) + " 个工位；请检查这批板或测试站",
                "line alarm: " + test + " failed " + lf + " of the last " + lb + " boards on " +
                    std::to_string(n.slots) + " slots; check the batch or the station");
            break;
        case GuardNote::kAlarmEnded:
            t = LocalText("产线警报解除：" + test, "line alarm over: " + test);
            break;
        case GuardNote::kHold:
            t = LocalText("工位暂停：不再测试新板；检查夹具后释放工位，或放入标准板",
                          "held: tests no new board; check the fixture, then release the slot "
                          "or test a golden board");
            break;
        case GuardNote::kRelease:
            // A run id without an operator id marks a release by a golden board; an operator id
            // wins when both are set.
            t = n.operator_id.empty() && !n.run_id.empty()
                    ? LocalText("工位已由标准板释放", "released by a golden board's pass")
                    : LocalText("工位已由操作员 " + n.operator_id + " 释放",
                                "released by operator " + n.operator_id);
            break;
        case GuardNote::kGoldenPass:
            t = LocalText("标准板通过：夹具正常", "golden board passed: the fixture is good");
            break;
        case GuardNote::kGoldenFail:
            t = LocalText("标准板失败（" + test + "）：请检查该测试的夹具",
                          "golden board failed " + test + ": check the fixture for that test");
            break;
        case GuardNote::kUnproven:
            t = LocalText("工位长时间未经标准板验证", "not proven by a golden board for a while");
            break;
    }
    // The kind is not looked at here: to keep the slot out of a line alarm, the caller passes an
    // empty string.
    if (slot.empty())
        return t;
    return LocalText("工位 " + slot + "：" + t.zh, "slot " + slot + ": " + t.en);
}

}  // namespace station
