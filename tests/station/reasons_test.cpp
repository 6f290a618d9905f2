// A record's reason in the operator's language: the station's details read in Chinese as in
// English, the test a run failed at named as each language names it, and what others wrote
// kept as it stands.
#include <gtest/gtest.h>

#include <string>

#include "station/line/link.h"
#include "station/line/report.h"
#include "station/model/reasons.h"
#include "station/os/net_texts.h"

namespace station {
namespace {

// Whether `text` holds an ASCII letter outside the words a Chinese text keeps as they are.
bool has_english(std::string text) {
    // The kept words go first and letters are looked for afterwards, so "XML" or the front of
    // "SN-0002" does not count as English. The search starts again from the front after an erase,
    // so a kept word that the erasing itself joins up goes too. `text` is a copy, so the caller's
    // string is untouched.
    for (const char *kept : {"MAC", "TestItem", "TestCode", "CDATA", "XML", "SN"}) {
        for (size_t at = text.find(kept); at != std::string::npos; at = text.find(kept))
            text.erase(at, std::string(kept).size());
    }
    // In UTF-8 the bytes of a Chinese character are 0x80 and above, so none falls within the ASCII
    // letter ranges, whether char is signed or not.
    for (char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
            return true;
    }
    return false;
}

// reason_in gets either language from the reason's code and the one text a record keeps. Rows
// built with reason_detail and detail_text tie the writing side to the reading side. Rows spelt
// out as literals hold a wording fixed, so that a change on the writing side cannot silently leave
// such a text unread.
TEST(ReasonIn, TheStationsDetailsReadInEitherLanguage) {
    struct Case {
        const char *code;
        std::string text;  // as the record keeps it
        // The English reading is not simply `text` handed back: "1024 测试485: the board reported
        // Fail" reads "1024 rs485: the board reported Fail". With an empty text and an unknown
        // code, both languages fall back to the code, as the "no.such" row shows.
        std::string zh, en;
    };
    // The values inside a detail must come through both readings: {"1024", "30000"} gives 代码1024
    // and 30000毫秒 in Chinese, code 1024 and 30000 ms in English. Where a text is known only in
    // part, the known part is translated and the rest kept: "the MES refused the board: on hold"
    // becomes "MES拒绝了该板卡: on hold".
    const Case cases[] = {
        {reason::kTimeLimit,
         reason_detail(reason::kTimeLimit, detail_text(Detail::kNoReport, {"1024", "30000"})),
         "测试在时限内没有报告: 代码1024在30000毫秒内没有报告",
         "no report within the test's time limit: no report for code 1024 within 30000 ms"},
        {reason::kUnexpectedReport,
         reason_detail(reason::kUnexpectedReport, detail_text(Detail::kReportUnawaited, {"1536"})),
         "收到了未在等待的报告: 收到代码1536的报告，但当时没有在等待报告",
         "a report arrived that was not awaited: a report for code 1536 when none was awaited"},
        {reason::kUnexpectedReport,
         reason_detail(reason::kUnexpectedReport,
                       detail_text(Detail::kReportOther, {"1536", "32512"})),
         "收到了未在等待的报告: 收到代码1536的报告，而等待的是代码32512",
         "a report arrived that was not awaited: a report for code 1536 while waiting for code "
         "32512"},
        {reason::kLabelMismatch,
         reason_detail(reason::kLabelMismatch,
                       detail_text(Detail::kLabelBoard, {"SN-0002", "SN-0001"})),
         "标签与板卡不符: 标签“SN-0002”，板卡“SN-0001”",
         "label does not match the board: label 'SN-0002', board 'SN-0001'"},
        {reason::kSerialMismatch,
         reason_detail(reason::kSerialMismatch,
                       detail_text(Detail::kExpectedBoard, {"SN-0009", "SN-0001"})),
         "板卡的生产编号与工位预期的不符: 预期“SN-0009”，板卡“SN-0001”",
         "the board's production number is not the one the slot expects: expected 'SN-0009', "
         "board 'SN-0001'"},
        {reason::kNoVariant,
         reason_detail(reason::kNoVariant, detail_text(Detail::kDeviceType, {"0x21001"})),
         "测试计划中没有此设备类型的测试: 设备类型0x21001",
         "the plan has no tests for this device type: device type 0x21001"},
        {reason::kNoVariant,
         reason_detail(reason::kNoVariant, detail_text(Detail::kDeviceTypeUnknown)),
         "测试计划中没有此设备类型的测试: 设备类型未知",
         "the plan has no tests for this device type: device type unknown"},
        {reason::kBusy, reason_detail(reason::kBusy, detail_text(Detail::kSilentGreeting)),
         "板卡没有心跳：可能被另一测试站占用: 板卡接受了连接，但什么也没有发送",
         "the board sends no heartbeat: another station may hold it: the board accepted the "
         "connection but sent nothing"},
        {reason::kMesUnreachable,
         reason_detail(reason::kMesUnreachable, detail_text(Detail::kNoAnswer)),
         "MES 无法连接: 没有应答", "the MES could not be reached: no answer"},
        {reason::kMesUnreachable, "the MES could not be reached: no answer within 2000 ms",
         "MES 无法连接: 2000毫秒内没有应答",
         "the MES could not be reached: no answer within 2000 ms"},
        {reason::kUnreachable,
         reason_detail(
             reason::kUnreachable,
             detail_text(Detail::kAddressError, {"127.0.1.4:36001", "Connection refused"})),
         "无法连接板卡: 127.0.1.4:36001: 连接被拒绝",
         "the board could not be reached: 127.0.1.4:36001: Connection refused"},
        {reason::kUnreachable,
         "the board could not be reached: board-7.line: Name or service not known",
         "无法连接板卡: board-7.line: 未知的名称或服务",
         "the board could not be reached: board-7.line: Name or service not known"},
        {reason::kReset, "the board closed or reset the link: Connection reset by peer",
         "板卡关闭或重置了连接: 连接被对方重置",
         "the board closed or reset the link: Connection reset by peer"},
        {reason::kUnreachable,
         "the board could not be reached: the line cannot wait for the socket: Too many open "
         "files",
         "无法连接板卡: 产线无法等待该连接：打开的文件过多",
         "the board could not be reached: the line cannot wait for the socket: Too many open "
         "files"},
        {reason::kDuplicate,
         "another board of the line has the same MAC or production number: MAC "
         "02:00:01:03:8c:a1 also in slot A2",
         "产线上另一块板卡的MAC地址或生产编号相同: MAC地址02:00:01:03:8c:a1也在工位A2",
         "another board of the line has the same MAC or production number: MAC "
         "02:00:01:03:8c:a1 also in slot A2"},
        {reason::kDuplicate,
         "another board of the line has the same MAC or production number: production number "
         "K01038CA1 also in slot 3",
         "产线上另一块板卡的MAC地址或生产编号相同: 生产编号K01038CA1也在工位3",
         "another board of the line has the same MAC or production number: production number "
         "K01038CA1 also in slot 3"},
        // The test a run failed at, in each language's name; a code the catalogue does not
        // name by its number alone.
        {reason::kTestFailed, test_detail(1024) + ": " + reason_text(reason::kTestFailed),
         "1024 测试485: 板卡报告测试失败", "1024 rs485: the board reported Fail"},
        {reason::kKeyAllHigh, test_detail(7680) + ": " + reason_text(reason::kKeyAllHigh),
         "7680 测试WPS键: 从未按下：全为1", "7680 wps-key: never pressed: all 1"},
        {reason::kTestUnsupported,
         test_detail(12345) + ": " + reason_text(reason::kTestUnsupported),
         "12345: 板卡不支持此测试项", "12345: the board does not know this test"},
        // A record of an older station named the test by its Chinese name alone.
        {reason::kTestFailed, "1024 测试485: the board reported Fail",
         "1024 测试485: 板卡报告测试失败", "1024 rs485: the board reported Fail"},
        // A failure whose account the link lost on the way.
        {reason::kTestFailed,
         detail_text(
             Detail::kAccountUnanswered,
             {test_detail(1536), reason_detail(reason::kReset, "Connection reset by peer")}) +
             ": " + reason_text(reason::kTestFailed),
         "1536 测试RTC时钟（未得到其测试记录：板卡关闭或重置了连接: 连接被对方重置）: "
         "板卡报告测试失败",
         "1536 rtc (its account unanswered: the board closed or reset the link: Connection reset "
         "by peer): the board reported Fail"},
        // What others wrote stays as it was written.
        {reason::kMesRefused, "the MES refused the board: on hold", "MES拒绝了该板卡: on hold",
         "the MES refused the board: on hold"},
        {reason::kTestFailed, "1536 RTC: the board reported Fail", "1536 RTC: 板卡报告测试失败",
         "1536 RTC: the board reported Fail"},
        {reason::kMesRefused, "the MES said no", "the MES said no", "the MES said no"},
        {"no.such", "", "no.such", "no.such"},
    };
    // The rows share these two checks, so the trace is what tells which row went wrong. EXPECT
    // rather than ASSERT lets the rows after it run as well.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(reason_in(c.code, c.text, Lang::kZh), c.zh);
        EXPECT_EQ(reason_in(c.code, c.text, Lang::kEn), c.en);
    }
}

// What the link finds wrong with a board's frame, and a socket's every error, read in Chinese:
// the texts as the link and the seam write them, so that a new one untranslated shows here.
TEST(ReasonIn, TheLinksOwnWordsAreTranslated) {
    // Frames that parse_message must refuse, broken in different ways: empty, cut off, without an
    // element, closed by the wrong tag, followed by more text, with another root, with a code that
    // is no number, with an open comment, with an unknown entity. An error text is checked here
    // only if some frame brings it out, so a new error in the parser needs a frame of its own in
    // this list.
    const char *frames[] = {
        "",
        "<?xml version=\"1.0\"",
        "just text",
        "<TestItem><TestCode>1</TestCode>",
        "<TestItem></Other>",
        "<TestItem><TestCode>1</TestCode></TestItem>trailing",
        "<Other/>",
        "<TestItem><TestCode>x</TestCode></TestItem>",
        "<TestItem><!-- open",
        "<TestItem><TestCode>&bogus;</TestCode></TestItem>",
    };
    for (const char *frame : frames) {
        SCOPED_TRACE(frame);
        Message m;
        std::string error;
        // A frame that parsed would leave no error text to translate, and the check below would
        // then prove nothing; hence the ASSERT. `error` is new in each round, so no text is
        // carried over from the frame before.
        ASSERT_FALSE(parse_message(frame, &m, &error));
        // The parser's own words are put behind the reason's words first, the form in which a
        // record holds them, because that is the text reason_in takes apart.
        const std::string zh =
            reason_in(reason::kUnreadable, reason_detail(reason::kUnreadable, error), Lang::kZh);
        EXPECT_FALSE(has_english(zh)) << error << " → " << zh;
    }
    // A frame longer than the link takes.
    FrameDecoder decoder;
    // These four bytes make a number above two thousand million in either byte order. The decoder
    // has to refuse on them alone, as no further byte of the frame is fed.
    decoder.feed("\xff\xff\xff\x7f", 4);
    std::string text, error;
    ASSERT_EQ(decoder.next(&text, &error), FrameDecoder::Next::kBad);
    EXPECT_FALSE(has_english(
        reason_in(reason::kUnreadable, reason_detail(reason::kUnreadable, error), Lang::kZh)))
        << error;
    // The loop turns plain numbers into enumerators, so it relies on NetError counting up from 0
    // without gaps and on kOther standing last. An error added before kOther is checked without a
    // change here; one added after it would be passed over, as kOther itself is.
    for (int k = 0; k < static_cast<int>(os::NetError::kOther); ++k) {
        const std::string english = os::net_error_text(static_cast<os::NetError>(k));
        const std::string zh =
            reason_in(reason::kReset, reason_detail(reason::kReset, english), Lang::kZh);
        // has_english gives just a yes or no, so the message shows both the English words and what
        // they became.
        EXPECT_FALSE(has_english(zh)) << english << " → " << zh;
    }
}

}  // namespace
}  // namespace station
