#include "station/model/reasons.h"

#include "station/model/text.h"

namespace station {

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
const size_t kReasonCount = sizeof kReasons / sizeof kReasons[0];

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

std::string reason_in(const std::string &code, const std::string &text, Lang lang) {
    const Reason *r = find_reason(code);
    if (text.empty())
        return r == nullptr ? code : lang == Lang::kZh ? r->chinese : r->english;
    if (lang == Lang::kEn || r == nullptr)
        return text;
    const std::string english = r->english;
    if (text.compare(0, english.size(), english) == 0)
        return r->chinese + text.substr(english.size());
    if (text.size() >= english.size() &&
        text.compare(text.size() - english.size(), english.size(), english) == 0)
        return text.substr(0, text.size() - english.size()) + r->chinese;
    return text;
}

}  // namespace station
