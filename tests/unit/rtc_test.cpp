// The RTC test on a simulated clock device, on virtual time.
#include <gtest/gtest.h>

#include <linux/rtc.h>

#include <memory>
#include <string>
#include <vector>

#include "board/board_test.h"
#include "sim/rtc_model.h"
#include "tests/support/board_fixture.h"

using namespace k5test;

namespace {

// Runs rtc_test() against a simulated clock at /dev/rtc and checks the printed text, the single
// report and the sleeps. Each test sets up the epoch, readings or fault first, calls rtc_test()
// once, then compares. A full run takes six readings, and the verdict comes from the seconds
// fields of the first and last one: a span of five or six passes. A failed read or a missing
// device ends the run early with "Fail".
const std::string kBanner = "\n############RTC测试开始##############\n";

class RtcTest : public BoardFixture {
protected:
    RtcTest() { os.board().attach("/dev/rtc", rtc); }

    std::vector<int64_t> waits() const {
        std::vector<int64_t> all;
        for (const auto &s : os.sleeps())
            all.push_back(s.duration);
        return all;
    }

    // Its initializer needs os, which the base class has already built, and it runs before the
    // constructor body attaches the clock.
    std::shared_ptr<sim::RtcModel> rtc = std::make_shared<sim::RtcModel>(os.board().clock());
};

// Only the seconds vary. tm_year counts from 1900 and tm_mon from 0, so 127 and 5 print as
// 2027-06.
struct rtc_time at_second(int sec) {
    struct rtc_time t {};
    t.tm_year = 127;  // 2027
    t.tm_mon = 5;
    t.tm_mday = 9;
    t.tm_hour = 14;
    t.tm_min = 30;
    t.tm_sec = sec;
    return t;
}

// Seconds go from 57 to 2: 2 - 57 = -55, and adding 60 for the wrap gives 5.
TEST_F(RtcTest, RunningClockAcrossTheMinuteWrapPassesWithSpanFive) {
    os.set_epoch(1801439997LL * kSecond);  // 2027-01-31 23:59:57 UTC

    rtc_test();

    expect_commentary(kBanner +
                      "2027-01-31 23:59:57\n2027-01-31 23:59:58\n2027-01-31 23:59:59\n"
                      "2027-02-01 00:00:00\n2027-02-01 00:00:01\n2027-02-01 00:00:02\n"
                      "rtc测试成功\n<report>\n");
    Report report = only_report();
    EXPECT_EQ(report.code, 1536);
    EXPECT_EQ(report.values, std::vector<std::string>{"Pass"});
    EXPECT_EQ(waits(), std::vector<int64_t>(6, kSecond));  // a sleep after the sixth read too
    EXPECT_EQ(rtc->reads(), 6);
}

struct SpanCase : NamedCase {
    std::vector<int> seconds;
    bool pass;
};

class RtcSpanTest : public RtcTest, public ::testing::WithParamInterface<SpanCase> {};

// The middle readings may repeat or skip without changing the verdict: 58 to 4 gives 6 and passes,
// 20 to 19 gives 59 and fails.
TEST_P(RtcSpanTest, OnlyFirstAndLastSecondsDecide) {
    std::vector<struct rtc_time> readings;
    std::string dates;
    for (int sec : GetParam().seconds) {
        readings.push_back(at_second(sec));
        char line[32];
        std::snprintf(line, sizeof line, "2027-06-09 14:30:%02d\n", sec);
        dates += line;
    }
    rtc->script(readings);

    rtc_test();

    expect_commentary(kBanner + dates + (GetParam().pass ? "rtc测试成功\n" : "RTC测试失败\n") +
                      "<report>\n");
    EXPECT_EQ(only_report().values, std::vector<std::string>{GetParam().pass ? "Pass" : "Fail"});
}

INSTANTIATE_TEST_SUITE_P(
    Rtc, RtcSpanTest,
    ::testing::Values(SpanCase{"SpanSixAcrossTheWrap", {58, 59, 0, 1, 2, 4}, true},
                      SpanCase{"SpanFive", {0, 1, 2, 3, 4, 5}, true},
                      SpanCase{"SpanFour", {10, 11, 12, 13, 13, 14}, false},
                      SpanCase{"SpanSeven", {10, 11, 13, 14, 16, 17}, false},
                      SpanCase{"BackwardsWrapIsSpanFiftyNine", {20, 21, 22, 23, 24, 19}, false}),
    CaseName());

// A difference of zero is also treated as a wrap, so 7 to 7 counts as 60.
TEST_F(RtcTest, ClockStandingStillIsSpanSixtyAndFails) {
    rtc->stand_still(at_second(7));

    rtc_test();

    std::string dates;
    for (int i = 0; i < 6; i++)
        dates += "2027-06-09 14:30:07\n";
    expect_commentary(kBanner + dates + "RTC测试失败\n<report>\n");
    EXPECT_EQ(only_report().values, std::vector<std::string>{"Fail"});
}

TEST_F(RtcTest, FourthReadFailingStopsAfterThreeDatesAndClosesTheDevice) {
    rtc->fail_read(4);

    rtc_test();

    expect_commentary(kBanner +
                      "2027-01-01 00:00:00\n2027-01-01 00:00:01\n2027-01-01 00:00:02\n"
                      "RTC读取失败\n<report>\n");
    EXPECT_EQ(only_report().values, std::vector<std::string>{"Fail"});
    // One sleep follows each good read; the failed fourth read counts in reads() but adds no
    // sleep.
    EXPECT_EQ(waits(), std::vector<int64_t>(3, kSecond));
    EXPECT_EQ(rtc->reads(), 4);
}

TEST_F(RtcTest, MissingDeviceFails) {
    os.board().detach("/dev/rtc");

    rtc_test();

    expect_commentary(kBanner + "打开RTC设备失败\n<report>\n");
    EXPECT_EQ(only_report().values, std::vector<std::string>{"Fail"});
    EXPECT_TRUE(os.sleeps().empty());
}

}  // namespace
