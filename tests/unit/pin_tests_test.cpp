// The sensor reset line test (3840) and the two key tests (4096, 7680).
#include <gtest/gtest.h>

#include "board/board_test.h"
#include "tests/unit/weskio_fixture.h"

using namespace k5test;

namespace {

using Strings = std::vector<std::string>;
using Routine = void (*)();

// Punctuation is part of the expected text: the passing lines use a full-width comma, while the
// wrong-level lines further down use an ASCII one.
const char *const kResetStart = "\n================前端芯片复位引脚测试开始================\n\n";
const char *const kResetEnd = "\n================前端芯片复位引脚测试结束================\n";
const char *const kReadHigh = "前端芯片复位引脚测试成功，读取front_data.value = 1\n";
const char *const kReadLow = "前端芯片复位引脚测试成功，读取front_data.value = 0\n";
const char *const kAllPassed = "!!!测试完全成功!!!\n";

class PinTest : public WeskioFixture {};

TEST_F(PinTest, ResetLineFollowsHighAndLowInFiveCyclesAndPasses) {
    reset_sensor_test();

    Strings expected = {"0 out 32 = 0"};
    // Each cycle drives the line high, waits a second, reads, drives it low, waits again and reads
    // again. For c = 1 that gives set 1 at 2000, read 1 and set 0 at 3000, and read 0 at 4000,
    // which is also when the next cycle starts.
    for (int c = 0; c < 5; ++c) {
        const std::string t = std::to_string(c * 2000), t1 = std::to_string(c * 2000 + 1000),
                          t2 = std::to_string(c * 2000 + 2000);
        expected.insert(expected.end(), {t + " set 32 = 1", t1 + " get 32 -> 1", t1 + " set 32 = 0",
                                         t2 + " get 32 -> 0"});
    }
    EXPECT_EQ(trace(), expected);
    // Round brackets give ten pauses of 1000 ms, two for each cycle; braces would give a list of
    // two numbers, 10 and 1000.
    EXPECT_EQ(sleeps_ms(), std::vector<int64_t>(10, 1000));
    EXPECT_OUT(kResetStart + repeat(std::string(kReadHigh) + kReadLow, 5) + kResetEnd + kAllPassed +
               "[report]\n");
    Report r = only_report();
    EXPECT_EQ(r.code, 3840);
    EXPECT_EQ(r.values, Strings{"Pass"});
}

// With the direction refused no cycle runs: the trace holds the one failed request, and the output
// goes from the start banner to the error and the report, with no end banner and no totals.
TEST_F(PinTest, ResetLineDirectionFailureFailsAtOnce) {
    weskio->inject(fails(WESKIO_GPIO_DIR_OUT));
    reset_sensor_test();

    EXPECT_EQ(trace(), Strings{"0 out 32 = 0 fails -1 errno 5"});
    EXPECT_OUT(std::string(kResetStart) +
               "<K5> DBG:set gpio pin 32 's direction to output failure!\n"
               "初始化前端芯片复位引脚失败(gpio_set_dir_output ERR).\n[report]\n");
    EXPECT_EQ(only_report().values, Strings{"Fail"});
}

// Faults in the five cycles. Every one fails the test; the summary counts cycles, so that its
// success and failure figures add up to five.
struct ResetCase : NamedCase {
    Setup setup;
    Strings cycles;  // what each cycle prints; empty for a passing cycle
    int failed_cycles;
    size_t sleeps;
};

// These strings are built at startup in the order of their definitions, and kResetCases copies
// them, so they have to stay above the table.
const std::string kSetHighFailed =
    "<K5> DBG:set gpio 32 failure!\n设置前端芯片复位引脚为高电平失败(gpio_set_value ERR).\n";
const std::string kSetLowFailed =
    "<K5> DBG:set gpio 32 failure!\n设置前端芯片复位引脚为低电平失败(gpio_set_value ERR).\n";
const std::string kReadFailed =
    "<K5> DBG:get gpio 32 failure!\n读取前端芯片复位引脚测试失败(gpio_get_value ERR).\n";
const std::string kNotLow = "前端芯片复位引脚测试失败,应该为低电平，读取front_data.value = 1\n";
const std::string kNotHigh = "前端芯片复位引脚测试失败,应该为高电平，读取front_data.value = 0\n";

// The third argument of fails() is the number of matching requests let through first. A good cycle
// makes two set and two get requests, so set 2 is the high level of cycle 2, set 1 the low level
// of cycle 1, and get 8 the first read of cycle 5. A failed request drops the rest of its cycle
// with the pauses in it, while a wrong level does not, which gives 8, 9 and 9 sleeps against the
// full 10.
const ResetCase kResetCases[] = {
    {{"StuckHigh"},
     [](sim::WeskioModel &m) { m.stick(32, 1); },
     Strings(5, kReadHigh + kNotLow),
     5,
     10},
    {{"SetHighFailsInCycle2"},
     [](sim::WeskioModel &m) { m.inject(fails(WESKIO_GPIO_SET, 32, 2)); },
     {"", kSetHighFailed, "", "", ""},
     1,
     8},
    {{"SetLowFailsInCycle1"},
     [](sim::WeskioModel &m) { m.inject(fails(WESKIO_GPIO_SET, 32, 1)); },
     {kReadHigh + kSetLowFailed, "", "", "", ""},
     1,
     9},
    {{"HighReadFailsInCycle5"},
     [](sim::WeskioModel &m) { m.inject(fails(WESKIO_GPIO_GET, 32, 8)); },
     {"", "", "", "", kReadFailed},
     1,
     9},
    {{"BothChecksWrongInOneCycle"},
     [](sim::WeskioModel &m) {
         // Only the first two reads are scripted, so both checks go wrong in cycle 1 and the line
         // answers normally after that. Two wrong levels still count as one failed cycle.
         m.script(32, {0, 1});
     },
     {kNotHigh + kNotLow, "", "", "", ""},
     1,
     10},
    {{"EveryReadFails"},
     [](sim::WeskioModel &m) {
         m.inject(fails(WESKIO_GPIO_GET, 32, 0, sim::WeskioModel::kForever));
     },
     Strings(5, kReadFailed),
     5,
     5},
};

class PinTestReset : public WeskioFixture, public testing::WithParamInterface<ResetCase> {};

TEST_P(PinTestReset, FailsAndSummarisesTheCycles) {
    const ResetCase &c = GetParam();
    c.setup(*weskio);
    reset_sensor_test();

    std::string cycles;
    for (const auto &lines : c.cycles)
        cycles += lines.empty() ? kReadHigh + std::string(kReadLow) : lines;
    const int failed = c.failed_cycles;
    // A failing run prints totals in place of kAllPassed. The comma here is ASCII, while the
    // totals of the key tests use a full-width one.
    EXPECT_OUT(kResetStart + cycles + kResetEnd + "总计:成功次数=" + std::to_string(5 - failed) +
               ",失败次数=" + std::to_string(failed) + "\n[report]\n");
    EXPECT_EQ(sleeps_ms().size(), c.sleeps);
    EXPECT_EQ(only_report().values, Strings{"Fail"});
}

INSTANTIATE_TEST_SUITE_P(PinTest, PinTestReset, testing::ValuesIn(kResetCases), CaseName());

// The two key tests sample the same line and differ in their texts, the code and the
// direction request.
struct KeyCase : NamedCase {
    Routine routine;
    int code;
    const char *label;  // what the texts call the line
    // True if the routine first requests pin 36 as an input; head() then puts that request at the
    // front of the expected trace.
    bool sets_direction;
};

const KeyCase kKeys[] = {
    {{"RestoreDefaults"}, manual_reset_test, 4096, "恢复设备缺省参数引脚", true},
    {{"Wps"}, manual_wps_test, 7680, "WPS引脚", false},
};

class PinTestKey : public WeskioFixture, public testing::WithParamInterface<KeyCase> {
protected:
    std::string start() const {
        return "\n=================" + std::string(GetParam().label) +
               "测试开始=================\n\n";
    }
    std::string end() const {
        return "\n=================" + std::string(GetParam().label) +
               "测试结束=================\n";
    }
    std::string read(int level) const {
        return GetParam().label + std::string("测试成功.Read value = ") + std::to_string(level) +
               "\n";
    }
    std::string read_failed() const {
        return "<K5> DBG:get gpio 36 failure!\n" + std::string(GetParam().label) + "测试失败\n";
    }
    Strings head() const { return GetParam().sets_direction ? Strings{"0 in 36"} : Strings{}; }
};

TEST_P(PinTestKey, SamplesTheIdleKeyFiveTimesASecondApart) {
    GetParam().routine();

    Strings expected = head();
    for (int k = 0; k < 5; ++k)
        expected.push_back(std::to_string(k * 1000) + " get 36 -> 1");
    EXPECT_EQ(trace(), expected);
    EXPECT_EQ(sleeps_ms(), std::vector<int64_t>(5, 1000));
    EXPECT_OUT(start() + repeat(read(1), 5) + end() + kAllPassed + "[report]\n");
    Report r = only_report();
    EXPECT_EQ(r.code, GetParam().code);
    EXPECT_EQ(r.values, Strings(5, "1"));
}

TEST_P(PinTestKey, ReportsTheFiveSampledLevelsInOrder) {
    // A sampled 0 is a result and not a fault: the run still ends with kAllPassed, and the levels
    // go into the report as read.
    weskio->script(36, {0, 1, 1, 0, 0});
    GetParam().routine();

    EXPECT_OUT(start() + read(0) + read(1) + read(1) + read(0) + read(0) + end() + kAllPassed +
               "[report]\n");
    // The extra brackets keep the preprocessor from splitting the macro argument at the commas
    // inside the braces.
    EXPECT_EQ(only_report().values, (Strings{"0", "1", "1", "0", "0"}));
}

TEST_P(PinTestKey, AFailedReadLeavesItsBitClearAndSkipsItsPause) {
    // Two reads pass and the third fails. Its value is reported as 0, just like a sampled low
    // level, so only the console text and the totals tell the two apart.
    weskio->inject(fails(WESKIO_GPIO_GET, 36, 2));
    GetParam().routine();

    EXPECT_EQ(sleeps_ms(), std::vector<int64_t>(4, 1000));
    EXPECT_OUT(start() + read(1) + read(1) + read_failed() + read(1) + read(1) + end() +
               "总计:成功次数=4，失败次数=1\n[report]\n");
    EXPECT_EQ(only_report().values, (Strings{"1", "1", "0", "1", "1"}));
}

TEST_P(PinTestKey, EveryReadFailingReportsFiveZerosWithoutPauses) {
    weskio->inject(fails(WESKIO_GPIO_GET, 36, 0, sim::WeskioModel::kForever));
    GetParam().routine();

    EXPECT_TRUE(sleeps_ms().empty());
    EXPECT_OUT(start() + repeat(read_failed(), 5) + end() +
               "总计:成功次数=0，失败次数=5\n[report]\n");
    EXPECT_EQ(only_report().values, Strings(5, "0"));
}

TEST_P(PinTestKey, MissingDriverReportsFiveZerosWithTheSystemError) {
    // The routine opens the driver itself, so detaching it beforehand makes that open fail. No
    // banner is printed, but the report still carries its five values.
    os.board().detach(WESKIO_DEVICE);
    GetParam().routine();

    EXPECT_EQ(os.err(), "Open /dev/weskio: No such file or directory\n");
    EXPECT_OUT("[report]\n");
    Report r = only_report();
    EXPECT_EQ(r.code, GetParam().code);
    EXPECT_EQ(r.values, Strings(5, "0"));
}

INSTANTIATE_TEST_SUITE_P(PinTest, PinTestKey, testing::ValuesIn(kKeys), CaseName());

TEST_F(PinTest, RestoreDefaultsDirectionFailureReportsFiveZeros) {
    // Only this key test sends a direction request, so the case stands outside the parameterized
    // ones. The start banner is already out when the request fails; no read and no end banner
    // follow.
    weskio->inject(fails(WESKIO_GPIO_DIR_IN));
    manual_reset_test();

    EXPECT_EQ(trace(), Strings{"0 in 36 fails -1 errno 5"});
    EXPECT_OUT(
        "\n=================恢复设备缺省参数引脚测试开始=================\n\n"
        "<K5> DBG:set gpio pin 36 's direction to input failure!\n"
        "初始化恢复设备缺省参数引脚测试失败(WESKIO_GPIO_DIR ERR)\n[report]\n");
    Report r = only_report();
    EXPECT_EQ(r.code, 4096);
    EXPECT_EQ(r.values, Strings(5, "0"));
}

TEST_F(PinTest, ResetLineMissingDriverFailsWithTheSystemError) {
    os.board().detach(WESKIO_DEVICE);
    reset_sensor_test();

    EXPECT_EQ(os.err(), "Open /dev/weskio: No such file or directory\n");
    EXPECT_OUT("[report]\n");
    Report r = only_report();
    EXPECT_EQ(r.code, 3840);
    EXPECT_EQ(r.values, Strings{"Fail"});
}

}  // namespace
