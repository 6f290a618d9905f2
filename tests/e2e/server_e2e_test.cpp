// The real k5_server program over loopback.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/test_codes.h"
#include "tests/e2e/process.h"

using namespace std::chrono_literals;
using k5e2e::Process;
using k5e2e::StationLink;

namespace {

// GBK bytes of the texts this test looks for, written out independently of the product.
const std::string kLensInitName =
    "\xBE\xB5\xCD\xB7\xC7\xFA\xCF\xDF\xBD\xC3\xD5\xFD\xB3\xF5\xCA\xBC\xBB\xAF";  // 镜头曲线矫正初始化

}  // namespace

TEST(ServerEndToEnd, HeartbeatReportAndQuit) {
    Process server({K5_SERVER_PATH});
    StationLink station;
    ASSERT_TRUE(station.connect(36001, 5s)) << server.output();

    std::string frame;
    ASSERT_TRUE(station.read_frame(frame, 5s));
    EXPECT_TRUE(k5e2e::is_heartbeat(frame));
    EXPECT_EQ(frame.size(), 170u);

    station.send_frame(k5e2e::command(6913));
    ASSERT_TRUE(station.read_report(frame, 5s));
    EXPECT_NE(frame.find("<TestCode>6913</TestCode>"), std::string::npos);
    EXPECT_NE(frame.find("<TestName>" + kLensInitName + "</TestName>"), std::string::npos);
    EXPECT_NE(frame.find("<Value>Fail</Value>"), std::string::npos);

    station.send_frame(k5e2e::command(62208));
    EXPECT_EQ(server.wait(10s), 0) << server.output();
    EXPECT_NE(server.output().find("recv quit command\n"), std::string::npos);
    EXPECT_EQ(server.output().substr(server.output().size() - 9), "k5 quit.\n");
}

// A console whose reader has gone (k5_server | tee LOG after tee ended) never ends the program:
// the session goes on, and ends with 255 when the station leaves, not by SIGPIPE.
TEST(ServerEndToEnd, ConsoleWithoutReaderIsIgnored) {
    std::vector<std::vector<std::string>> programs = {{K5_SERVER_PATH}};
#ifdef K5_SIM_PATH
    programs.push_back({K5_SIM_PATH, "--port", "36001", "--speed", "100"});
#endif
    for (const auto &argv : programs) {
        SCOPED_TRACE(argv.front());
        Process program(argv);
        program.close_output();
        StationLink station;
        ASSERT_TRUE(station.connect(36001, 5s));
        std::string report;
        station.send_frame(k5e2e::command(6913));
        ASSERT_TRUE(station.read_report(report, 5s));
        EXPECT_NE(report.find("<TestCode>6913</TestCode>"), std::string::npos);
        station.close();
        EXPECT_EQ(program.wait(10s), 255);
    }
}

TEST(ServerEndToEnd, StationThatLeavesEndsTheSessionWithoutSignal) {
    for (bool reset : {false, true}) {
        Process server({K5_SERVER_PATH});
        StationLink station;
        ASSERT_TRUE(station.connect(36001, 5s));
        std::string frame;
        ASSERT_TRUE(station.read_frame(frame, 5s));
        station.close(reset);
        // 255, never a death by SIGPIPE (128 + 13).
        EXPECT_EQ(server.wait(10s), 255) << server.output();
    }
}

// On a PC without the board every routine fails at its first device and the session goes on.
TEST(ServerEndToEnd, WithoutTheBoardEveryRoutineReportsFailAndServingGoesOn) {
    const std::vector<int> codes = k5e2e::all_tests();
    ASSERT_EQ(codes.size(), 14u);
    Process server({K5_SERVER_PATH});
    StationLink station;
    ASSERT_TRUE(station.connect(36001, 5s));
    for (int code : codes) {
        station.send_frame(k5e2e::command(code));
        std::string report;
        ASSERT_TRUE(station.read_report(report, 20s)) << code;
        EXPECT_NE(report.find("<TestCode>" + std::to_string(code) + "</TestCode>"),
                  std::string::npos);
        if (code == K5_TESTCODE_MANUAL_RESET || code == K5_TESTCODE_WPS) {
            size_t zeros = 0;
            for (size_t p = report.find("<Value>0</Value>"); p != std::string::npos;
                 p = report.find("<Value>0</Value>", p + 1)) {
                ++zeros;
            }
            EXPECT_EQ(zeros, 5u) << report;
        } else if (code != K5_TESTCODE_RTC || access("/dev/rtc", F_OK) != 0) {
            EXPECT_NE(report.find("<Value>Fail</Value>"), std::string::npos) << code;
        }
    }
    station.send_frame(k5e2e::command(62208));
    EXPECT_EQ(server.wait(10s), 0);
    const std::string out = server.output();
    EXPECT_NE(out.find("Open /dev/weskio: No such file or directory\n"), std::string::npos);
}
