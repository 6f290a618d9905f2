// The server's session with the test station, on virtual time: start-up, heartbeat, framing,
// idle limit, quit, reports and the dispatcher.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "board/board_test.h"
#include "common/k5_server.h"
#include "common/test_codes.h"
#include "sim/rtc_model.h"
#include "tests/support/cases.h"
#include "tests/support/documents.h"
#include "tests/support/reports.h"
#include "tests/support/text.h"
#include "tests/support/virtual_os.h"

using namespace k5test;

namespace {

// Writes the least significant byte first whatever the host's byte order, as the frame's length
// prefix needs. The unsigned cast makes the shifts well defined for negative lengths: 513 gives 01
// 02 00 00, and -1 gives four FF bytes.
std::string le32(int32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i)
        s[i] = static_cast<char>((static_cast<uint32_t>(v) >> (8 * i)));
    return s;
}

// The search resumes one byte after the start of the last match, so overlapping matches count too:
// "aa" is found twice in "aaa".
size_t count(const std::string &haystack, const std::string &needle) {
    size_t n = 0;
    for (size_t p = haystack.find(needle); p != std::string::npos;
         p = haystack.find(needle, p + 1)) {
        ++n;
    }
    return n;
}

// The text with every occurrence of piece removed.
std::string erase_all(std::string text, const std::string &piece) {
    // The search resumes at the place of the removal, so text that closes up behind it is looked
    // at as well. An empty piece would match there without end, so piece must hold at least one
    // character.
    for (size_t p = text.find(piece); p != std::string::npos; p = text.find(piece, p))
        text.erase(p, piece.size());
    return text;
}

// After a whole session: the heartbeat thread has ended before the station's descriptor is
// forgotten.
int finish(VirtualOs &vos, int rc) {
    vos.stop_threads();
    g_iSockClient = -1;
    return rc;
}

// A whole run of the server on a VirtualOs with the station's script already set.
class ServerTest : public ::testing::Test {
protected:
    // The server runs while the argument is being evaluated, so it has returned before finish()
    // stops the threads and resets the descriptor.
    int run() { return finish(os, k5_server_main()); }
    // Heartbeats are not among the reports: a session with three heartbeat frames and a quit code
    // gives an empty list here.
    std::vector<Report> reports() const { return parse_reports(os.frames()); }

    VirtualOs os;
    // Declared after os, so it is built from a finished VirtualOs and destroyed before it.
    VirtualOs::Installed installed{os};
};

}  // namespace

TEST_F(ServerTest, HeartbeatRightAfterAcceptThenEveryFiveSecondsAndQuitEndsWithZero) {
    // Quit at 12 s leaves room for the heartbeats at 0, 5 and 10 s. The session ends a second
    // later, well before the next one would be due at 15 s.
    os.station_send_frame(12 * kSecond, command("62208"));
    EXPECT_EQ(run(), 0);

    auto frames = os.frames();
    ASSERT_EQ(frames.size(), 3u);
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].at, static_cast<int64_t>(i) * 5 * kSecond);
        EXPECT_EQ(frames[i].text, heartbeat_text());
    }
    // The prefix counts the text alone: 170 is 0xAA, hence AA 00 00 00, and the four prefix bytes
    // bring the single write to 174.
    ASSERT_EQ(heartbeat_text().size(), 170u);
    const auto sent = os.sent();
    EXPECT_EQ(hex(sent[0].bytes.substr(0, 4)), "AA 00 00 00");
    EXPECT_EQ(sent[0].bytes.size(), 174u) << "one write per frame";

    const std::string out = os.out();
    // rfind with position 0 can match only at the very start, so this is a "starts with" check
    // that does not search the rest of the output.
    EXPECT_EQ(out.rfind("K5 started!\n", 0), 0u);
    EXPECT_NE(out.find("\033[1;31;40m testcode:0xf300 K5_TESTCODE_QUIT \033[0m \nrecv quit "
                       "command\n"),
              std::string::npos);
    EXPECT_EQ(out.substr(out.size() - 9), "k5 quit.\n");
    EXPECT_TRUE(reports().empty()) << "the quit code gets no report";
    // "k5 quit." one second after the quit command.
    auto sleeps = os.sleeps();
    // The list may hold other sleeps as well, so a match anywhere in it is enough: one that starts
    // at 12 s and lasts one second.
    ASSERT_FALSE(sleeps.empty());
    bool quit_sleep = false;
    for (auto s : sleeps)
        quit_sleep |= s.at == 12 * kSecond && s.duration == kSecond;
    EXPECT_TRUE(quit_sleep);
    EXPECT_EQ(os.accept_calls(), 1) << "one station per run";
    EXPECT_EQ(os.bound_port(), K5_SERVER_PORT);
    EXPECT_EQ(os.listen_backlog(), 128);
}

// The console gets the text of each document followed by a newline, whether it was received or
// sent. The order checks compare first occurrences, which is enough because 6913 is sent once.
TEST_F(ServerTest, EchoesEveryCommandAndSentDocument) {
    os.station_send_frame(kSecond, command("6913"));
    os.station_send_frame(2 * kSecond, command("62208"));
    EXPECT_EQ(run(), 0);
    const std::string out = os.out();
    EXPECT_NE(out.find("RECV COMMANDS:\n" + command("6913") + "\n"), std::string::npos);
    EXPECT_NE(out.find(heartbeat_text() + "\n"), std::string::npos);
    const std::string report = report_text(6913, "镜头曲线矫正初始化", {"Fail"});
    EXPECT_NE(out.find(report + "\n"), std::string::npos);
    // The command line, the debug line and the echo of the report, in that order.
    EXPECT_LT(out.find("RECV COMMANDS:"), out.find("K5_TC_LENS_CRV_VERIFY_INIT"));
    EXPECT_LT(out.find("K5_TC_LENS_CRV_VERIFY_INIT"), out.find(report));
}

TEST(ReportTest, RtcPassIsTheExactDocumentInOneFrame) {
    VirtualOs os;
    VirtualOs::Installed installed(os);
    // The descriptor is set by hand instead of by an accept in k5_server_main(), so no heartbeat
    // thread runs and the report is the only thing written.
    g_iSockClient = os.connect_station();
    generate_and_send_xml_result(1536, 1);
    g_iSockClient = -1;

    const std::string expected = report_text(1536, "测试RTC时钟", {"Pass"});
    // 234 is 0xEA, the first byte of the prefix checked below, and 234 + 4 makes the 238 bytes of
    // the one write. The echo on the console has the text and a newline but no prefix.
    ASSERT_EQ(expected.size(), 234u);
    auto sent = os.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bytes.size(), 238u);
    EXPECT_EQ(hex(sent[0].bytes.substr(0, 4)), "EA 00 00 00");
    EXPECT_EQ(sent[0].bytes.substr(4), expected);
    EXPECT_EQ(os.out(), expected + "\n");
}

// How a code and its integer result become the values of a report. Ordinary codes give Pass for
// anything but zero, even -1. Key codes give five levels, and temperature codes give the number
// itself or, for -1, a text saying that the reading failed. Zero is a valid temperature.
TEST(ReportTest, ValueRules) {
    struct Case : NamedCase {
        int code;
        int result;
        const char *test_name;
        std::vector<std::string> values;
    };
    // The key levels are read from bit 1 upwards: 50 is binary 110010, so bits 1 to 5 are 1, 0, 0,
    // 1, 1. A result of 1 sets bit 0 alone and shows five zeros, while 62 sets all five levels.
    const Case cases[] = {
        {"ZeroFails", 1536, 0, "测试RTC时钟", {"Fail"}},
        {"NonZeroPasses", 1536, 2, "测试RTC时钟", {"Pass"}},
        {"MinusOnePasses", 1536, -1, "测试RTC时钟", {"Pass"}},
        {"KeyLevelsAreBitsOneToFive", 4096, 50, "测试reset键", {"1", "0", "0", "1", "1"}},
        {"KeyBitZeroIsNoLevel", 4096, 1, "测试reset键", {"0", "0", "0", "0", "0"}},
        {"WpsKeyAllHigh", 7680, 62, "测试WPS键", {"1", "1", "1", "1", "1"}},
        {"WpsKeyAllLow", 7680, 0, "测试WPS键", {"0", "0", "0", "0", "0"}},
        {"TemperatureInDegrees", 7426, 36, "获取主板温度", {"36摄氏度"}},
        {"TemperatureZero", 7426, 0, "获取主板温度", {"0摄氏度"}},
        {"TemperatureUnread", 7425, -1, "获取前端板温度", {"获取温度失败"}},
        {"UnknownCodeZero", 0, 0, "不支持的测试项", {"Fail"}},
        {"UnknownNegativeCode", -5, 0, "不支持的测试项", {"Fail"}},
        {"HeartbeatCodeHasNoTestName", 255, 0, "不支持的测试项", {"Fail"}},
        {"QuitCodeHasNoTestName", 62208, 1, "不支持的测试项", {"Pass"}},
        {"ReportOnlyCode", 6913, 0, "镜头曲线矫正初始化", {"Fail"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new VirtualOs for each case, so that frames() holds this case's report and none from
        // the cases before.
        VirtualOs os;
        VirtualOs::Installed installed(os);
        g_iSockClient = os.connect_station();
        generate_and_send_xml_result(c.code, c.result);
        // Reset before the VirtualOs goes out of scope, so the global never names a descriptor of
        // a system that is gone.
        g_iSockClient = -1;
        auto frames = os.frames();
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].text, report_text(c.code, c.test_name, c.values))
            << utf8(frames[0].text);
    }
}

TEST(ReportTest, TemperatureWithoutDocumentAndOversizedDocument) {
    VirtualOs os;
    VirtualOs::Installed installed(os);
    // A null message is met with a console line, not a crash. The whole output is compared, so
    // nothing else may be printed.
    set_temp_xml_result(nullptr, 3);
    EXPECT_EQ(os.out(), "invalid param, p_stK5Msg is NULL");

    g_iSockClient = os.connect_station();
    CMarkupSTL big;
    big.SetDoc(kDecl.c_str());
    // The 2048 characters are the value alone; the declaration and the tags come on top. The
    // station is connected here, so the refusal is due to the document's size and not to a lacking
    // descriptor.
    big.AddElem("TestItem", std::string(2048, 'x').c_str());
    EXPECT_EQ(tcp_send_xml_msg(&big), -1) << "a document longer than the frame record";
    EXPECT_EQ(tcp_send_xml_msg(nullptr), -1);
    EXPECT_TRUE(os.sent().empty());
    g_iSockClient = -1;
    // This document has only the declaration and is far from any size limit, so the -1 can come
    // only from the descriptor having been reset.
    CMarkupSTL small;
    small.SetDoc(kDecl.c_str());
    EXPECT_EQ(tcp_send_xml_msg(&small), -1) << "no station yet";
}

// Every code of the catalogue that the dispatcher answers itself, and unknown codes.
TEST_F(ServerTest, DispatcherAnswersReportOnlyCodes) {
    // Sends the whole table through one session, one command a second, and then matches reports to
    // rows by position. A row therefore needs exactly one report, and a new row must not be a code
    // that runs a routine or quits.
    struct Case {
        int code;
        const char *line;  // the debug_info line after "testcode:0x..."
        const char *name;
        const char *value;
    };
    const std::string def = " default \033[0m \n";
    const Case cases[] = {
        {255, "default", "不支持的测试项", "Fail"},
        {6401, "default", "学习遥控器", "Fail"},
        {6402, "default", "学习无线门磁1", "Fail"},
        {6403, "default", "学习无线门磁2", "Fail"},
        {6404, "default", "学习无线门磁3", "Fail"},
        {6405, "default", "学习无线门磁4", "Fail"},
        {6406, "default", "学习无线门磁5", "Fail"},
        {6407, "default", "学习无线门磁6", "Fail"},
        {6408, "default", "学习无线门磁7", "Fail"},
        {6409, "default", "学习无线门磁8", "Fail"},
        {6913, "K5_TC_LENS_CRV_VERIFY_INIT", "镜头曲线矫正初始化", "Fail"},
        {6914, "K5_TC_LENS_CRV_VERIFY_SAVE", "保存曲线", "Fail"},
        {6915, "K5_TC_LENS_CRV_VERIFY_FAR", "无穷远镜头曲线矫正", "Fail"},
        {6916, "K5_TC_LENS_CRV_VERIFY_1P5", "1.5米镜头曲线矫正", "Fail"},
        {6917, "K5_TC_LENS_CRV_FOCUS_CHECK", "过程聚焦测试", "Fail"},
        {7425, "K5_TC_GET_CURR_TEMP_FRONT", "获取前端板温度", "获取温度失败"},
        {7426, "K5_TC_GET_CURR_TEMP_MAIN", "获取主板温度", "获取温度失败"},
        {7427, "K5_TC_OPEN_FRONT_HEATER", "开启前端加热器", "Fail"},
        {7428, "K5_TC_CLOSE_FRONT_HEATER", "关闭前端加热器", "Fail"},
        {7429, "K5_TC_OPEN_MAINB_HEATER", "开启主板加热器", "Fail"},
        {7432, "K5_TC_CLOSE_MAINB_HEATER", "关闭主板加热器", "Fail"},
        {7433, "K5_TC_OPEN_FAN", "打开风扇", "Fail"},
        {7440, "K5_TC_CLOSE_FAN", "关闭风扇", "Fail"},
        {13312, "K5_TC_TEST_ABF_KEY", "测试ABF键", "Fail"},
        {514, "default", "不支持的测试项", "Fail"},
        {7430, "default", "不支持的测试项", "Fail"},
        {7431, "default", "不支持的测试项", "Fail"},
        {7434, "default", "不支持的测试项", "Fail"},
        {0, "default", "不支持的测试项", "Fail"},
        {-5, "default", "不支持的测试项", "Fail"},
    };
    int64_t t = kSecond;
    // t is advanced before it is used, so the first command goes out at 2 s and the quit command
    // one second after the last row's.
    for (const Case &c : cases)
        os.station_send_frame(t += kSecond, command(std::to_string(c.code)));
    os.station_send_frame(t + kSecond, command("62208"));
    ASSERT_EQ(run(), 0);

    auto got = reports();
    // The sizes must agree before the loop, which uses the same index for reports and rows; a
    // missing report would shift all later pairs.
    ASSERT_EQ(got.size(), std::size(cases));
    const std::string out = os.out();
    for (size_t i = 0; i < got.size(); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE("code " + std::to_string(c.code));
        EXPECT_EQ(got[i].text, report_text(c.code, c.name, {c.value}));
        char hexcode[16];
        // The console shows the code as unsigned hex, so the cast matters for negative codes: 7440
        // is printed as 1d10 and -5 as fffffffb.
        std::snprintf(hexcode, sizeof hexcode, "%x", static_cast<unsigned>(c.code));
        const std::string line =
            std::string("\033[1;31;40m testcode:0x") + hexcode + " " + c.line + " \033[0m \n";
        EXPECT_NE(out.find(line), std::string::npos);
    }
    EXPECT_NE(out.find("testcode:0xfffffffb default"), std::string::npos);
}

// Pins the catalogue's size, its order and its flags. Adding or moving a code means changing the
// numbers and lists here too.
TEST(CatalogueTest, EveryCodeIsKnownOnceAndAllIsTheFourteenTests) {
    std::vector<int> routines, all;
    for (size_t i = 0; i < k5_test_code_count; ++i) {
        const K5TestCodeInfo &info = k5_test_codes[i];
        // Compares addresses, not contents: the look-up returns one entry for a code, so a second
        // entry with the same code would fail here.
        EXPECT_EQ(k5_find_test_code(info.code), &info) << info.code;
        if (info.action == K5Action::kRoutine)
            routines.push_back(info.code);
        if (info.in_all)
            all.push_back(info.code);
    }
    EXPECT_EQ(k5_test_code_count, 41u);
    // Vectors compare element by element, so these must stand in the catalogue's own order, not
    // merely be the same set.
    const std::vector<int> tests = {513,  515,  1024, 1536, 1792, 2048, 2304,
                                    2560, 2816, 3072, 3840, 4096, 4352, 7680};
    EXPECT_EQ(all, tests);
    // The codes that run a routine are the fourteen tests followed by 32512 and 32513. Those two
    // have a routine but are not part of "all".
    std::vector<int> with_identity = tests;
    with_identity.push_back(32512);
    with_identity.push_back(32513);
    EXPECT_EQ(routines, with_identity);
    EXPECT_STREQ(k5_find_short_name("board-info")->name, "K5_TESTCODE_BOARD_INFO");
    EXPECT_STREQ(k5_find_short_name("test-log")->name, "K5_TESTCODE_TEST_LOG");
    // 7434 lies in the gap between 7433 and 7440: neighbouring numbers are not filled in, and an
    // unknown code gives a null pointer that callers have to check.
    EXPECT_EQ(k5_find_test_code(7434), nullptr);
}

// The dispatcher's table pairs a routine with exactly the codes the catalogue says run one.
TEST(CatalogueTest, DispatcherRunsARoutineForTheCataloguesRoutineCodesOnly) {
    size_t routines = 0;
    for (size_t i = 0; i < k5_test_code_count; ++i) {
        const K5TestCodeInfo &info = k5_test_codes[i];
        const bool routine = info.action == K5Action::kRoutine;
        EXPECT_EQ(k5_find_routine(info.code) != nullptr, routine) << info.code;
        routines += routine;
    }
    // The loop asks only about catalogued codes and would not notice a surplus row in the
    // dispatcher's table. Comparing the totals does.
    EXPECT_EQ(k5_routine_count, routines) << "the table holds a code twice or one not catalogued";
}

// The format is not uniform, and the differences are part of what is expected: 1792 prints its
// name after the colour reset, and 7680 prints "default" although it has a routine.
TEST(DebugInfoTest, LineFormats) {
    struct Case : NamedCase {
        int code;
        const char *line;
    };
    const Case cases[] = {
        {"NameInColour", 1536, "\033[1;31;40m testcode:0x600 K5_TESTCODE_RTC \033[0m \n"},
        {"NameAfterTheColourReset", 1792,
         "\033[1;31;40m testcode:0x700 \033[0m K5_TESTCODE_GUN_LR \n"},
        {"AlarmName", 513, "\033[1;31;40m testcode:0x201 K5_TESTCODE_ARLARM_ONE \033[0m \n"},
        {"RoutineShownAsDefault", 7680, "\033[1;31;40m testcode:0x1e00 default \033[0m \n"},
        {"NegativeCodeInHex", -1, "\033[1;31;40m testcode:0xffffffff default \033[0m \n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        VirtualOs os;
        VirtualOs::Installed installed(os);
        debug_info(c.code);
        // Compares the whole output, so debug_info() must print this one line and nothing around
        // it.
        EXPECT_EQ(os.out(), c.line);
    }
}

// What the dispatcher reads from a command text.
TEST(DispatcherTest, TestCodeParsing) {
    // The number is read leniently: leading space, a sign and trailing text are accepted, and
    // "0x600" stops at the x and gives 0. Text that is no complete document, or has no TestCode
    // directly under the root, also counts as code 0 and is still answered with a report.
    struct Case : NamedCase {
        std::string text;
        int code;  // the code of the one report, or of the debug line
    };
    const Case cases[] = {
        {"Empty", "", 0},
        {"NotXml", "not xml at all", 0},
        {"NoTestCode", kDecl + "<TestItem><Other>1536</Other></TestItem>", 0},
        {"TestCodeNotAChild",
         kDecl + "<TestItem><Inner><TestCode>6913</TestCode></Inner></TestItem>", 0},
        {"HexIsNotRead", command("0x600"), 0},
        {"LeadingSpace", command(" 6913"), 6913},
        {"TrailingText", command("6913abc"), 6913},
        {"Negative", command("-5"), -5},
        {"PlusSign", command("+6914"), 6914},
        {"UnfinishedDocument", kDecl + "<TestItem><TestCode>6913</TestCode>", 0},
        {"Cdata", "<TestItem><TestCode><![CDATA[6915]]></TestCode></TestItem>", 6915},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        VirtualOs os;
        VirtualOs::Installed installed(os);
        g_iSockClient = os.connect_station();
        // The dispatcher takes a pointer to non-const bytes, so it gets a copy instead of the
        // table's own text.
        std::string buf = c.text;
        // The size passed is 0 although the text is not empty, and the code is found all the same:
        // the dispatcher relies on the terminating zero, which std::string::data() provides. A
        // caller with a raw buffer must terminate it.
        EXPECT_EQ(process_client_operation(reinterpret_cast<unsigned char *>(buf.data()), 0), 0);
        g_iSockClient = -1;
        auto got = parse_reports(os.frames());
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].code, c.code);
    }
    EXPECT_EQ(process_client_operation(nullptr, 0), -1);
}

TEST(DispatcherTest, QuitReturnsTwoWithoutReport) {
    VirtualOs os;
    VirtualOs::Installed installed(os);
    g_iSockClient = os.connect_station();
    std::string buf = command("62208");
    // The return value steers the session: 0 after a command that was answered, 2 for quit, -1 for
    // a null buffer. Only the quit code goes without a report.
    EXPECT_EQ(process_client_operation(reinterpret_cast<unsigned char *>(buf.data()), 0), 2);
    g_iSockClient = -1;
    EXPECT_TRUE(os.sent().empty());
}

TEST_F(ServerTest, FramingLimits) {
    // 512 bytes of text are accepted; a command shorter than the one before arrives alone.
    std::string long_text = command("6913");
    // Spaces after the document bring the frame to exactly 512 bytes without changing what is
    // parsed. One byte more is refused, as the next test shows.
    long_text += std::string(512 - long_text.size(), ' ');
    os.station_send_frame(kSecond, long_text);
    // Follows the 512-byte text directly: if the receive buffer were not ended at the new length,
    // the rest of the longer command would show up in the echo checked below.
    os.station_send_frame(2 * kSecond, command("6914"));
    // A bare prefix of zero is a complete frame with no text. It is echoed as an empty line and
    // answered as code 0, and the session goes on.
    os.station_send(3 * kSecond, le32(0));
    os.station_send_frame(4 * kSecond, command("62208"));
    ASSERT_EQ(run(), 0);
    auto got = reports();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].code, 6913);
    EXPECT_EQ(got[1].code, 6914);
    EXPECT_EQ(got[2].code, 0) << "an empty command is code 0";
    const std::string out = os.out();
    EXPECT_NE(out.find("RECV COMMANDS:\n" + command("6914") + "\n"), std::string::npos);
    EXPECT_NE(out.find("RECV COMMANDS:\n\n"), std::string::npos);
}

TEST_F(ServerTest, RefusedAndBrokenFramesEndTheSession) {
    struct Case : NamedCase {
        std::string bytes;
        // Tells the two kinds of failure apart: a bad length ends the session by itself, whereas a
        // frame cut short is noticed only when the station closes.
        bool close_after;
        const char *line;
    };
    // 513 is one above the limit, and -1 must be refused as negative, not taken as a huge size.
    // The two-byte prefix gives its length explicitly because it contains a zero byte.
    // "<TestItem>" is 10 of the 20 bytes announced.
    const Case cases[] = {
        {"LengthAboveTheLimit", le32(513) + std::string(513, 'x'), false, "tcp_readn error,errno="},
        {"NegativeLength", le32(-1), false, "tcp_readn error,errno="},
        {"LengthCutShort", std::string("\x10\x00", 2), true,
         "frame length cut short (2 of 4 bytes)"},
        {"TextCutShort", le32(20) + "<TestItem>", true, "frame text cut short (10 of 20 bytes)"},
        {"OrderlyClose", "", true, "the test station closed the connection"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        VirtualOs vos;
        VirtualOs::Installed use(vos);
        if (!c.bytes.empty())
            vos.station_send(kSecond, c.bytes);
        if (c.close_after)
            vos.station_close(2 * kSecond);
        EXPECT_EQ(finish(vos, k5_server_main()), -1);
        const std::string out = vos.out();
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        EXPECT_NE(out.find("recv_client_operation error,errno="), std::string::npos);
        EXPECT_EQ(out.find("RECV COMMANDS"), std::string::npos) << "nothing reached the dispatcher";
        // The bytes arrive at 1 s and the close comes at 2 s, so a session that ends at once stays
        // below 3 s. A single idle time-out would already take 100 s.
        EXPECT_LT(vos.now(), 3 * kSecond) << "ends at once, no idle time-outs";
        EXPECT_TRUE(parse_reports(vos.frames()).empty());
    }
}

// After a refused frame the server stops writing and reads what the station still sends before
// it closes, for at most a second: a close with unread input would reset the connection and
// lose the reports on their way.
TEST(RefusedFrameTest, ReadsTheStationsInputBeforeClosing) {
    struct Case {
        const char *name;
        std::vector<std::pair<int64_t, std::string>> more;  // bytes after the refused length
        int64_t station_closes;                             // -1: never
        int64_t closed_at;
    };
    // Ninety pieces of 300 bytes, one every 100 ms from 1 s to just before 10 s, so there is
    // always more input coming when the server's second is over.
    std::vector<std::pair<int64_t, std::string>> flood;
    for (int64_t t = kSecond; t < 10 * kSecond; t += 100 * kMs)
        flood.push_back({t, std::string(300, 'y')});
    // The limit runs from the refusal at 1 s and is not extended by later input: the silent
    // station's bytes at 1.5 s still give a close at 2 s. A station that closes at 1.3 s ends the
    // wait right then.
    const Case cases[] = {
        {"StationClosesSoon", {{kSecond, std::string(700, 'x')}}, 1300 * kMs, 1300 * kMs},
        {"StationStaysSilent",
         {{kSecond, std::string(700, 'x')}, {1500 * kMs, std::string(200, 'x')}},
         -1,
         2 * kSecond},
        {"StationFloods", flood, -1, 2 * kSecond},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        VirtualOs vos;
        VirtualOs::Installed use(vos);
        // Answered before the refusal; this is the report that must still reach the station.
        vos.station_send_frame(500 * kMs, command("6913"));
        // 600 is above the 512-byte limit, so the frame is refused as soon as its four prefix
        // bytes are read, at 1 s.
        vos.station_send(kSecond, le32(600));
        for (const auto &m : c.more)
            vos.station_send(m.first, m.second);
        if (c.station_closes >= 0)
            vos.station_close(c.station_closes);
        EXPECT_EQ(finish(vos, k5_server_main()), -1);

        EXPECT_EQ(vos.station_write_shut_at(), kSecond);
        EXPECT_EQ(vos.station_closed_at(), c.closed_at);
        // A flooding station is still sending when the limit is reached, so an empty input can be
        // expected only in the other cases.
        if (c.more != flood) {
            EXPECT_EQ(vos.station_unread_at_close(), 0u);
        }
        for (const auto &sent : vos.sent())
            EXPECT_LE(sent.at, kSecond) << "nothing is sent after the refusal";
        auto got = parse_reports(vos.frames());
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].code, 6913);
        // The lines of the refusal, as before.
        const std::string out = vos.out();
        const size_t refused = out.find("tcp_readn error,errno=");
        ASSERT_NE(refused, std::string::npos);
        EXPECT_NE(out.find("recv_client_operation error,errno=", refused), std::string::npos);
        // The search starts two characters before the end to pass over the final newline. It finds
        // the newline before the last line, and the text after that must start with the expected
        // words.
        EXPECT_EQ(out.substr(out.rfind('\n', out.size() - 2) + 1).rfind("recv_client_operation", 0),
                  0u)
            << "the last line";
    }
}

TEST_F(ServerTest, IdleLimitEndsAfterEighteenTimeouts) {
    // The station never sends anything: 18 waits of 100 s each make 1800 s, and the console
    // numbers them from 0 to 17.
    EXPECT_EQ(run(), -1);
    EXPECT_EQ(os.now(), 1800 * kSecond);
    // The heartbeat due at the last time-out's instant is echoed by the other thread anywhere
    // among the main thread's last lines: the echoes are left out.
    const std::string out = erase_all(os.out(), heartbeat_text() + "\n");
    EXPECT_EQ(count(out, "tcp_readn time_out,goto loop! count ="), 18u);
    EXPECT_NE(out.find("count =0...\n"), std::string::npos);
    const std::string end =
        "tcp_readn time_out,goto loop! count =17...\n"
        "K5 exit cause' there is no operation over half an hour!\n"
        "recv_client_operation error,errno=";
    const size_t at = out.find(end);
    ASSERT_NE(at, std::string::npos) << out.substr(out.size() > 400 ? out.size() - 400 : 0);
    // The error number after the end text is left open. The first newline behind it must be the
    // last character of the output.
    EXPECT_EQ(out.find('\n', at + end.size()), out.size() - 1) << "nothing after the last line";
}

TEST_F(ServerTest, ReportOnlyCodesDoNotResetTheIdleCount) {
    // 17 time-outs are over at 1700 s, so the command arrives halfway through the eighteenth wait.
    // It is answered without a routine and the count stays at 17.
    os.station_send_frame(1750 * kSecond, command("6913"));
    EXPECT_EQ(run(), -1);
    // 17 time-outs before the command, the 18th a full budget after it.
    EXPECT_EQ(os.now(), 1850 * kSecond);
    EXPECT_EQ(reports().size(), 1u);
}

TEST_F(ServerTest, ARoutineResetsTheIdleCount) {
    os.station_send_frame(1750 * kSecond, command("1536"));
    os.station_send_frame(1760 * kSecond, command("62208"));
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(count(os.out(), "time_out"), 17u);

    // The same command without a quit, to see the count start again from zero: 17 time-outs before
    // the routine and a full 18 after it.
    VirtualOs again;
    VirtualOs::Installed use(again);
    again.station_send_frame(1750 * kSecond, command("1536"));
    EXPECT_EQ(finish(again, k5_server_main()), -1);
    EXPECT_EQ(count(again.out(), "time_out"), 17u + 18u);
    // A lower bound only, since any time the routine itself takes comes on top.
    EXPECT_GE(again.now(), (1750 + 1800) * kSecond);
}

TEST_F(ServerTest, HeartbeatGoesOnWhileARoutineRuns) {
    // The RTC test takes six seconds on a running clock.
    os.board().attach("/dev/rtc", std::make_shared<sim::RtcModel>(os.board().clock()));
    os.station_send_frame(kSecond, command("1536"));
    // Arrives while the routine is still busy and has to wait its turn: the report must be out
    // before the session ends.
    os.station_send_frame(2 * kSecond, command("62208"));
    ASSERT_EQ(run(), 0);
    auto got = reports();
    ASSERT_EQ(got.size(), 1u);
    int during = 0;
    for (const auto &f : os.frames()) {
        // Counts only heartbeats strictly between the command at 1 s and its report. With six
        // seconds of routine, the one due at 5 s falls inside.
        if (f.text == heartbeat_text() && f.at > kSecond && f.at < got[0].at)
            ++during;
    }
    EXPECT_GE(during, 1) << "report at " << got[0].at;
}

TEST_F(ServerTest, StationThatStopsReadingEndsOnlyTheHeartbeat) {
    // Nothing fits while the station does not read: the heartbeat at 5 s waits out its budget.
    os.station_pause(kSecond, 200 * kSecond, 0);
    os.station_send_frame(250 * kSecond, command("6913"));
    os.station_send_frame(251 * kSecond, command("62208"));
    ASSERT_EQ(run(), 0);
    auto frames = os.frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].at, 0);  // the first heartbeat; no other after the failed one
    EXPECT_EQ(parse_reports(frames).size(), 1u);
}

TEST_F(ServerTest, StartUpFailures) {
    struct Case : NamedCase {
        const char *call;
        const char *line;
    };
    const Case cases[] = {
        {"NoSocket", "socket", "create socket error!\n"},
        {"NoBind", "bind", "bind socket failed!\n"},
        {"NoListen", "listen", "enter listen state failed!\n"},
        {"NoAccept", "accept", "accept client failed!\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        VirtualOs vos;
        VirtualOs::Installed use(vos);
        // With an address on eth0 the look-up succeeds, so the armed call is the one thing that
        // goes wrong.
        vos.set_interface("eth0", "192.0.2.7");
        vos.fail(c.call, EACCES);
        EXPECT_EQ(finish(vos, k5_server_main()), -1);
        const std::string out = vos.out();
        EXPECT_EQ(out.substr(out.size() - std::strlen(c.line)), c.line);
        EXPECT_TRUE(vos.sent().empty());
    }
}

TEST_F(ServerTest, NoHeartbeatThreadSessionGoesOn) {
    // A missing heartbeat thread is reported on the console but is not fatal: commands are still
    // answered and quit still returns 0.
    os.fail("pthread_create", EAGAIN);
    os.station_send_frame(kSecond, command("6913"));
    os.station_send_frame(2 * kSecond, command("62208"));
    EXPECT_EQ(run(), 0);
    EXPECT_NE(os.out().find("can't create thread HeartBeatThread\n"), std::string::npos);
    EXPECT_EQ(os.frames().size(), 1u) << "only the report";
}

TEST_F(ServerTest, BoardAddress) {
    struct Case : NamedCase {
        const char *eth0;
        const char *wlan0;
        const char *bound;
        // Each interface that gives no address adds one line, and the search as a whole adds
        // another when both fail: 0, 1, then 2 + 1 = 3. The server then binds to every address
        // instead of giving up.
        size_t failure_lines;
    };
    const Case cases[] = {
        {"Eth0First", "192.0.2.7", "198.51.100.9", "192.0.2.7", 0},
        {"ElseWlan0", nullptr, "198.51.100.9", "198.51.100.9", 1},
        {"ElseEveryAddress", nullptr, nullptr, "0.0.0.0", 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        VirtualOs vos;
        VirtualOs::Installed use(vos);
        if (c.eth0)
            vos.set_interface("eth0", c.eth0);
        if (c.wlan0)
            vos.set_interface("wlan0", c.wlan0);
        vos.station_send_frame(kSecond, command("62208"));
        EXPECT_EQ(finish(vos, k5_server_main()), 0);
        // in_addr holds the address in network byte order, so bound_address() has to deliver it
        // that way for inet_ntoa.
        in_addr a{vos.bound_address()};
        EXPECT_STREQ(inet_ntoa(a), c.bound);
        const std::string out = vos.out();
        EXPECT_EQ(count(out, "failed...\n"), c.failure_lines) << out;
        if (c.failure_lines == 3) {
            EXPECT_NE(out.find("k5_server.cpp:"), std::string::npos);
            EXPECT_NE(out.find(" get_local_ipaddr_by_interface:get interface address failed...\n"),
                      std::string::npos);
            EXPECT_NE(out.find(" get_local_ipaddr:get interface address failed...\n"),
                      std::string::npos);
        }
    }
}

TEST(InterfaceAddressTest, ParameterChecks) {
    VirtualOs os;
    VirtualOs::Installed installed(os);
    os.set_interface("eth0", "192.0.2.7");
    // 16 bytes hold the longest dotted address, 15 characters, and its terminating zero. A size of
    // 15 is refused even though this particular address would fit.
    char ip[16];
    EXPECT_EQ(get_local_ipaddr_by_interface(nullptr, ip, 16), DIAG_RET_FAILED);
    EXPECT_EQ(get_local_ipaddr_by_interface("eth0", ip, 15), DIAG_RET_FAILED);
    EXPECT_EQ(count(os.out(), ":parameter error...\n"), 2u);
    // 17 characters, too long for a Linux interface name, which has 16 bytes including its
    // terminating zero. It is refused with a message of its own, not as a parameter error.
    EXPECT_EQ(get_local_ipaddr_by_interface("a-very-long-name0", ip, 16), DIAG_RET_FAILED);
    EXPECT_NE(os.out().find("get_local_ipaddr_by_interface string too bigger!\n"),
              std::string::npos);
    EXPECT_EQ(get_local_ipaddr_by_interface("eth0", ip, 16), DIAG_RET_SUCCESS);
    EXPECT_STREQ(ip, "192.0.2.7");
}

TEST(SocketIoTest, ReadBudgetCoversTheWholeCall) {
    VirtualOs os;
    VirtualOs::Installed installed(os);
    int fd = os.connect_station();
    os.station_send(60 * kSecond, "ab");
    os.station_send(120 * kSecond, "cd");
    char buf[4];
    // The 100 s are counted from the start of the call, not from the last byte. Were they renewed
    // by "ab" at 60 s, "cd" at 120 s would still be in time. The caller gets the short count, not
    // -1.
    EXPECT_EQ(tcp_readn(fd, buf, 4), 2) << "the budget ran out at 100 s";
    EXPECT_EQ(os.now(), 100 * kSecond);
    EXPECT_EQ(tcp_readn(fd, nullptr, 4), -1);
    EXPECT_EQ(tcp_readn(fd, buf, 0), 0);
    EXPECT_EQ(os.now(), 100 * kSecond) << "nothing waited for";
}

TEST(SocketIoTest, InterruptedReceiveIsRetriedAndFailedWaitIsAnError) {
    VirtualOs os;
    VirtualOs::Installed installed(os);
    int fd = os.connect_station();
    os.station_send(0, "abcd");
    // Arms a single failure: the retry inside the same call goes through and reads all four bytes.
    os.fail("recv", EINTR);
    char buf[4];
    EXPECT_EQ(tcp_readn(fd, buf, 4), 4);
    os.station_send(os.now() + kSecond, "efgh");
    os.fail("select", EINTR);
    EXPECT_EQ(tcp_readn(fd, buf, 4), -1) << "a failed wait, interrupted or not, is an error";
    // "efgh" is still unread because the call before failed in its wait. It lets this wait
    // succeed, so that recv is reached and its error is what counts.
    os.fail("recv", ECONNRESET);
    EXPECT_EQ(tcp_readn(fd, buf, 4), -1);
}

TEST(SocketIoTest, WriteFailsAtTheBudgetAndOnErrors) {
    VirtualOs os;
    VirtualOs::Installed installed(os);
    int fd = os.connect_station();
    EXPECT_EQ(tcp_writen(fd, "abcd", 4), 4);
    EXPECT_EQ(tcp_writen(fd, nullptr, 4), -1);
    // An interrupted send is repeated within the call, as an interrupted receive is, while a
    // broken pipe ends the call at once.
    os.fail("send", EINTR);
    EXPECT_EQ(tcp_writen(fd, "abcd", 4), 4);
    os.fail("send", EPIPE);
    EXPECT_EQ(tcp_writen(fd, "abcd", 4), -1);
    // Two of the four bytes fit during the pause. Unlike tcp_readn, a write that runs out of time
    // gives -1 and not the count so far, since a partly sent frame is of no use to the caller.
    os.station_pause(os.now(), os.now() + 500 * kSecond, 2);
    const int64_t start = os.now();
    EXPECT_EQ(tcp_writen(fd, "abcd", 4), -1) << "two bytes fit, the rest times out";
    EXPECT_EQ(os.now() - start, 100 * kSecond);
}
