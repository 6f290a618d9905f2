// The last test's account, code 32513: the console lines of the most recent test as one
// ResultItem each, bounded, escaped as the identity report escapes its texts.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "board/board_test.h"
#include "common/k5_server.h"
#include "common/test_log.h"
#include "platform/sys.h"
#include "tests/support/documents.h"
#include "tests/unit/weskio_fixture.h"

using namespace k5test;

namespace {

using Strings = std::vector<std::string>;

// One line's item as the kit writes it; `value` as it stands between <Value> and </Value>.
std::string item(int line, const std::string &value) {
    return "<ResultItem>\r\n<Name>" + std::to_string(line) + "</Name>\r\n" +
           (value.empty() ? "<Value/>" : "<Value>" + value + "</Value>") +
           "\r\n<Description/>\r\n</ResultItem>\r\n";
}

std::string account_report(const std::string &items) {
    return kDecl + "<TestItem>\r\n<TestCode>32513</TestCode>\r\n<TestName>" + gbk("读取测试记录") +
           "</TestName>\r\n" +
           (items.empty() ? "<Result/>\r\n" : "<Result>\r\n" + items + "</Result>\r\n") +
           "</TestItem>\r\n";
}

class TestLogTest : public WeskioFixture {
protected:
    void dispatch(int code) {
        std::string cmd = command(code);
        process_client_operation(reinterpret_cast<unsigned char *>(&cmd[0]),
                                 static_cast<int>(cmd.size()));
    }
    // The account of whatever the function prints, as a test's lines.
    template <typename Print>
    std::string account_of(Print print) {
        test_log_begin();
        print();
        test_log_end();
        const char *items = nullptr;
        const size_t len = test_log_items(&items);
        return std::string(items, len);
    }
    // The report of the account code, asked now.
    std::string asked() {
        const size_t before = reports().size();
        dispatch(32513);
        const auto all = reports();
        EXPECT_EQ(all.size(), before + 1);
        return all.empty() ? "" : all.back().text;
    }
};

TEST_F(TestLogTest, AnswersTheLastTestsLinesButNotTheEchoOfItsReport) {
    dispatch(6913);  // answered at once: its account is the code's console line
    const std::string expected = account_report(
        item(1, "\\x1B[1;31;40m testcode:0x1b01 K5_TC_LENS_CRV_VERIFY_INIT \\x1B[0m "));
    EXPECT_EQ(asked(), expected) << utf8(asked());
    // Asking again, and the identity code between, leave the account as it was.
    dispatch(32512);
    EXPECT_EQ(asked(), expected);
    // The console shows the account's own line and the echo of its report as for any code.
    EXPECT_NE(os.out().find("\033[1;31;40m testcode:0x7f01 K5_TESTCODE_TEST_LOG \033[0m \n"),
              std::string::npos);
    EXPECT_NE(os.out().find(expected + "\n"), std::string::npos);
}

TEST_F(TestLogTest, FailedTestsCommentaryInGbkAsTheConsoleHasIt) {
    os.board().detach(WESKIO_DEVICE);
    dispatch(513);  // the alarm test without its driver
    const std::string report = asked();
    EXPECT_NE(report.find(item(2, "Open /dev/weskio: No such file or directory")),
              std::string::npos)
        << utf8(report);
    EXPECT_EQ(report.find("<Value>Fail</Value>"), std::string::npos) << utf8(report);

    os.board().attach(WESKIO_DEVICE, weskio);
    dispatch(1024);  // RS485 without its UART: the new test's lines replace the old ones
    const std::string rs485 = asked();
    EXPECT_NE(rs485.find("<Value>" + gbk("设备RS485不存在") + "/dev/uart1</Value>"),
              std::string::npos)
        << utf8(rs485);
    EXPECT_EQ(rs485.find("/dev/weskio: No such file"), std::string::npos);
}

TEST_F(TestLogTest, EmptyAccountPassesWithNoLines) {
    EXPECT_EQ(account_of([] {}), "");
    EXPECT_EQ(asked(), account_report(""));
}

TEST_F(TestLogTest, LinesAreEscapedAsTheIdentityReportsTexts) {
    struct Case {
        const char *name;
        std::string printed;
        Strings values;
    };
    const std::string ce = gbk("测");  // B2 E2
    const Case cases[] = {
        {"Markup", "<img src=x onerror=alert(1)>&\n", {"&lt;img src=x onerror=alert(1)&gt;&amp;"}},
        {"Backslash", "a\\b\n", {"a\\\\b"}},
        {"TerminalEscapes", "\033[2J\033]0;x\007\r\n", {"\\x1B[2J\\x1B]0;x\\x07\\x0D"}},
        {"GbkKept", gbk("测试") + "\n", {gbk("测试")}},
        {"LoneLeadByte", ce.substr(0, 1) + "\n" + ce.substr(0, 1) + " x\n", {"\\xB2", "\\xB2 x"}},
        {"HighAndControlBytes",
         std::string("\x80\xFF\x01\x7F", 4) + "\n",
         {"\\x80\\xFF\\x01\\x7F"}},
        {"EmptyLines", "\n\nx\n", {"", "", "x"}},
        {"LastLineWithoutNewline", "a\nb", {"a", "b"}},
    };
    for (const Case &c : cases) {
        std::string expected;
        for (size_t i = 0; i < c.values.size(); ++i)
            expected += item(static_cast<int>(i) + 1, c.values[i]);
        EXPECT_EQ(account_of([&] { sys::printf("%s", c.printed.c_str()); }), expected) << c.name;
    }
    // A GBK character split over two print calls stays one character.
    EXPECT_EQ(account_of([&] {
                  sys::printf("%s", ce.substr(0, 1).c_str());
                  sys::printf("%s\n", ce.substr(1).c_str());
              }),
              item(1, ce));
}

TEST_F(TestLogTest, TheHeartbeatThreadsLinesStayOut) {
    const std::string account = account_of([] {
        sys::puts("main");
        std::thread other([] { sys::puts("other"); });
        other.join();
    });
    EXPECT_EQ(account, item(1, "main"));
}

TEST_F(TestLogTest, LongAccountKeepsItsLastLinesWhole) {
    const int kLines = 1000;
    const std::string account = account_of([] {
        for (int i = 1; i <= kLines; ++i)
            sys::printf("line %04d %s\n", i, std::string(60, 'x').c_str());
    });
    ASSERT_LE(account.size(), K5_TEST_LOG_LIMIT);
    EXPECT_GT(account.size(), K5_TEST_LOG_LIMIT - 200);
    // Whole items from the start, in order, up to the last line.
    ASSERT_EQ(account.rfind("<ResultItem>\r\n", 0), 0u);
    const std::string last = item(kLines, "line 1000 " + std::string(60, 'x'));
    ASSERT_GE(account.size(), last.size());
    EXPECT_EQ(account.substr(account.size() - last.size()), last);
    const size_t first_no = std::stoul(account.substr(account.find("<Name>") + 6));
    EXPECT_GT(first_no, 1u);
    std::string expected;
    for (size_t i = first_no; i <= kLines; ++i) {
        char text[16];
        std::snprintf(text, sizeof text, "line %04zu ", i);
        expected += item(static_cast<int>(i), text + std::string(60, 'x'));
    }
    EXPECT_EQ(account, expected);
    // The report of a full account is one frame the station can read, echoed whole.
    const std::string report = asked();
    EXPECT_LE(report.size(), K5_MAX_REPORT_LEN);
    EXPECT_EQ(report, account_report(account));
    EXPECT_NE(os.out().find(report + "\n"), std::string::npos);
}

TEST_F(TestLogTest, LineLongerThanTheBufferKeepsItsBeginning) {
    const std::string account = account_of([] {
        sys::puts("before");
        sys::printf("%s\n", std::string(3 * K5_TEST_LOG_LIMIT, 'y').c_str());
    });
    ASSERT_LE(account.size(), K5_TEST_LOG_LIMIT);
    EXPECT_GT(account.size(), K5_TEST_LOG_LIMIT - 100);
    EXPECT_EQ(account.rfind("<ResultItem>\r\n<Name>2</Name>\r\n<Value>yyyy", 0), 0u);
    const std::string end = "yy</Value>\r\n<Description/>\r\n</ResultItem>\r\n";
    EXPECT_EQ(account.substr(account.size() - end.size()), end);
    // A line after it takes the place of the oldest, as any line does.
    const std::string then = account_of([] {
        sys::printf("%s\n", std::string(3 * K5_TEST_LOG_LIMIT, 'y').c_str());
        sys::puts("after");
    });
    EXPECT_EQ(then, item(2, "after"));
}

TEST_F(TestLogTest, TurnedOffItIsAnsweredAsAnUnknownCode) {
    g_board_info_enabled = false;
    dispatch(32513);
    g_board_info_enabled = true;

    EXPECT_EQ(os.out(), "\033[1;31;40m testcode:0x7f01 default \033[0m \n" +
                            report_text(32513, "不支持的测试项", {"Fail"}) + "\n");
    EXPECT_EQ(only_report().text, report_text(32513, "不支持的测试项", {"Fail"}));
}

}  // namespace
