// The alarm tests 513 and 515 on the simulated I/O driver of the factory fixture.
#include <fcntl.h>
#include <gtest/gtest.h>

#include "board/board_test.h"
#include "tests/unit/weskio_fixture.h"

using namespace k5test;

namespace {

using Strings = std::vector<std::string>;

// A text with every '%' replaced by the channel number.
std::string ch(const char *text, unsigned channel) {
    std::string s = text;
    // Each pass searches from the start again. The loop ends because the digits put in never
    // contain a '%'.
    for (size_t at; (at = s.find('%')) != std::string::npos;) {
        s.replace(at, 1, std::to_string(channel));
    }
    return s;
}

// Builds one line in the form that trace() returns: the virtual time in milliseconds, a space and
// the request, as in "500 get 28 -> 0".
std::string at(int64_t ms, const std::string &what) {
    return std::to_string(ms) + " " + what;
}

// The requests of one passing loop-back channel that starts at t0 ms.
Strings good_channel_trace(unsigned in, unsigned out, int64_t t0) {
    const std::string i = std::to_string(in), o = std::to_string(out);
    // The output is set to 0, its idle level, in the direction request itself, so no separate
    // write comes before the first round.
    Strings t = {at(t0, "in " + i), at(t0, "out " + o + " = 0")};
    for (int r = 0; r < 5; ++r) {
        // A round lasts 1000 ms, so the last read of one round and the first write of the next
        // carry the same time. With t0 = 0, round 0 reads the released input at 1000 and round 1
        // sets the output at 1000. The input is the inverse of the output: 0 while triggered, 1
        // when idle.
        int64_t base = t0 + r * 1000;
        t.push_back(at(base, "set " + o + " = 1"));
        t.push_back(at(base + 500, "get " + i + " -> 0"));
        t.push_back(at(base + 500, "set " + o + " = 0"));
        t.push_back(at(base + 1000, "get " + i + " -> 1"));
    }
    return t;
}

// Takes the first list by value, so the caller's list stays as it was and temporaries can be
// passed directly.
Strings concat(Strings a, const Strings &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string round_ok(unsigned c) {
    return ch("报警输入%,报警输出%测试成功.\n", c);
}

std::string closing(unsigned c) {
    return ch("\n================报警输入%,报警输出%测试结束================\n", c);
}

std::string all_passed(unsigned c) {
    return ch("!!!报警输入%,报警输出%测试全部成功!!!\n", c);
}

// Ends a loop-back channel that had at least one bad round, where a clean channel prints
// all_passed() instead. The numbers are passed rounds, then failed rounds, so one bad round of
// five gives 4 and 1.
std::string summary(unsigned c, int ok, int failed) {
    return ch("!!!报警输入%,报警输出%测试成功-", c) + std::to_string(ok) + "-次，失败-" +
           std::to_string(failed) + "-次!!!\n";
}

std::string good_channel_out(unsigned c) {
    return repeat(round_ok(c), 5) + closing(c) + all_passed(c);
}

// The report marker comes first and the reason for the failure after it. A passing run prints the
// marker alone.
const char *const kFailed1 = "[report]\n报警输入和输出1测试失败!\n";
// Two waits of 500 ms in each of five rounds, one before each read. The parentheses matter: braces
// would make a list of the two values 10 and 500.
const std::vector<int64_t> kTenHalfSeconds(10, 500);

class AlarmTest : public WeskioFixture {};

TEST_F(AlarmTest, OneChannelLoopsBackFiveRoundsAndPasses) {
    alarm_test_1i1o();

    // The parameter read comes first because the device type decides which procedure code 513
    // runs.
    EXPECT_EQ(trace(), concat({"0 parms"}, good_channel_trace(28, 30, 0)));
    EXPECT_EQ(sleeps_ms(), kTenHalfSeconds);
    EXPECT_OUT(good_channel_out(1) + "[report]\n");
    Report r = only_report();
    EXPECT_EQ(r.code, 513);
    EXPECT_EQ(r.values, Strings{"Pass"});
    EXPECT_EQ(weskio->open_flags(), std::vector<int>{O_RDWR});
    EXPECT_EQ(weskio->driven_pins(), (std::map<uint32_t, uint32_t>{{30, 0}}))
        << "the output ends non-triggered";
}

TEST_F(AlarmTest, TwoChannelsRunOneAfterTheOtherWhateverTheDeviceType) {
    weskio->set_dev_type(0x21000);  // would select the camera-module procedure for 513
    alarm_test_2i2o();

    // No "parms" entry is expected: this test does not ask for the device type, so the value set
    // above cannot change its course. Channel 2 starts at 5000 because the five rounds of channel
    // 1 take 10 x 500 ms.
    EXPECT_EQ(trace(), concat(good_channel_trace(28, 30, 0), good_channel_trace(29, 31, 5000)));
    EXPECT_EQ(sleeps_ms(), std::vector<int64_t>(20, 500));
    EXPECT_OUT(good_channel_out(1) + good_channel_out(2) + "[report]\n");
    Report r = only_report();
    EXPECT_EQ(r.code, 515);
    EXPECT_EQ(r.values, Strings{"Pass"});
}

TEST_F(AlarmTest, TwoChannelsStopAfterAFailedFirstChannelWithoutTouchingTheSecond) {
    // A constant 1 is the idle level, so the check after the trigger fails in each of the five
    // rounds of channel 1.
    weskio->stick(28, 1);
    alarm_test_2i2o();

    // Pins 29 and 31 belong to channel 2; a single request for either would show that the second
    // channel had been started.
    for (const auto &r : weskio->requests()) {
        EXPECT_TRUE(r.gpio_id == 28 || r.gpio_id == 30) << sim::describe(r);
    }
    EXPECT_OUT(repeat("报警输入1,报警输出1测试失败,alarm_in.value:1.\n", 5) + closing(1) +
               summary(1, 0, 5) + kFailed1);
    EXPECT_EQ(only_report().values, Strings{"Fail"});
}

TEST_F(AlarmTest, TwoChannelsReportAFailedSecondChannel) {
    // Stuck at 0, input 29 passes the trigger check and fails the release check. The two checks
    // print different texts: "value:1" comes from the first and "value :0", with a space, from the
    // second.
    weskio->stick(29, 0);
    alarm_test_2i2o();

    EXPECT_OUT(good_channel_out(1) + repeat("报警输入2,报警输出2测试失败,alarm_in.value :0.\n", 5) +
               closing(2) + summary(2, 0, 5) + "[report]\n报警输入和输出2测试失败!\n");
    Report r = only_report();
    EXPECT_EQ(r.code, 515);
    EXPECT_EQ(r.values, Strings{"Fail"});
}

TEST_F(AlarmTest, InputStuckIdleFailsTheTriggerCheckOfEveryRound) {
    weskio->stick(28, 1);
    alarm_test_1i1o();

    Strings expected = {"0 parms", "0 in 28", "0 out 30 = 0"};
    // A failed trigger check skips the release write and its wait, so a round takes 500 ms instead
    // of 1000 and the next one starts at once. Round 2, for example, writes at 1000 and reads at
    // 1500.
    for (int r = 0; r < 5; ++r) {
        expected.push_back(at(r * 500, "set 30 = 1"));
        expected.push_back(at(r * 500 + 500, "get 28 -> 1"));
    }
    EXPECT_EQ(trace(), expected) << "a failed check ends its round before the release";
    EXPECT_EQ(sleeps_ms(), std::vector<int64_t>(5, 500));
    EXPECT_OUT(repeat("报警输入1,报警输出1测试失败,alarm_in.value:1.\n", 5) + closing(1) +
               summary(1, 0, 5) + kFailed1);
    EXPECT_EQ(only_report().values, Strings{"Fail"});
}

TEST_F(AlarmTest, InputStuckTriggeredFailsTheReleaseCheckOfEveryRound) {
    weskio->stick(28, 0);
    alarm_test_1i1o();

    // The trigger check passes here, so each round goes on to the second wait and the count equals
    // that of a passing run.
    EXPECT_EQ(sleeps_ms(), kTenHalfSeconds);
    EXPECT_OUT(repeat("报警输入1,报警输出1测试失败,alarm_in.value :0.\n", 5) + closing(1) +
               summary(1, 0, 5) + kFailed1);
    EXPECT_EQ(only_report().values, Strings{"Fail"});
}

// One bad third round of five: the other rounds run as usual, and one error fails the test.
struct BadRound : NamedCase {
    Setup setup;
    std::string lines;  // what the bad round prints
    // The total for the whole run: eight waits from the four good rounds plus those the bad round
    // reaches before it ends, from 0 to 2.
    size_t sleeps;
};

// The third argument of fails() is the number of matching calls that pass first. Each good round
// makes two writes and two reads, so after 4 calls the fault hits the trigger half of round three,
// and after 5 its release half. A read that returns a positive result counts as failed too, like
// one that returns -1.
const BadRound kBadRounds[] = {
    {{"TriggerWriteFails"},
     [](sim::WeskioModel &m) { m.inject(fails(WESKIO_GPIO_SET, 30, 4)); },
     "<K5> DBG:set gpio 30 failure!\n设置报警输出1为触发状态失败.\n",
     8},
    {{"TriggeredReadFails"},
     [](sim::WeskioModel &m) { m.inject(fails(WESKIO_GPIO_GET, 28, 4)); },
     "<K5> DBG:get gpio 28 failure!\n报警输出1为触发状态,读取报警输入1失败.\n",
     9},
    {{"TriggeredReadReturnsPositive"},
     [](sim::WeskioModel &m) { m.inject(fails(WESKIO_GPIO_GET, 28, 4, 1, 1)); },
     "<K5> DBG:get gpio 28 failure!\n报警输出1为触发状态,读取报警输入1失败.\n",
     9},
    {{"InputIdleWhileTriggered"},
     [](sim::WeskioModel &m) {
         // Two good rounds use up 0, 1, 0, 1; the fifth read then gives 1 where 0 is needed. Once
         // the script is used up the input follows the output again, so rounds four and five pass.
         m.script(28, {0, 1, 0, 1, 1});
     },
     "报警输入1,报警输出1测试失败,alarm_in.value:1.\n",
     9},
    {{"ReleaseWriteFails"},
     [](sim::WeskioModel &m) { m.inject(fails(WESKIO_GPIO_SET, 30, 5)); },
     "<K5> DBG:set gpio 30 failure!\n设置报警输出1为非触发状态失败.\n",
     9},
    {{"ReleasedReadFails"},
     [](sim::WeskioModel &m) { m.inject(fails(WESKIO_GPIO_GET, 28, 5)); },
     "<K5> DBG:get gpio 28 failure!\n报警输出1为非触发状态,读取报警输入1失败.\n",
     10},
    {{"InputTriggeredWhileReleased"},
     [](sim::WeskioModel &m) {
         // The fifth read is right for a triggered input; the sixth, after the release, still
         // gives 0 and fails the round.
         m.script(28, {0, 1, 0, 1, 0, 0});
     },
     "报警输入1,报警输出1测试失败,alarm_in.value :0.\n",
     10},
};

class AlarmBadRound : public WeskioFixture, public testing::WithParamInterface<BadRound> {};

TEST_P(AlarmBadRound, CostsThatRoundOnlyAndFailsTheTest) {
    GetParam().setup(*weskio);
    alarm_test_1i1o();

    EXPECT_EQ(sleeps_ms().size(), GetParam().sleeps);
    // Two good rounds on each side of the bad one show that the procedure neither stops at an
    // error nor repeats the round.
    EXPECT_OUT(repeat(round_ok(1), 2) + GetParam().lines + repeat(round_ok(1), 2) + closing(1) +
               summary(1, 4, 1) + kFailed1);
    EXPECT_EQ(only_report().values, Strings{"Fail"});
}

INSTANTIATE_TEST_SUITE_P(Alarm, AlarmBadRound, testing::ValuesIn(kBadRounds), CaseName());

// A direction request that fails stops the procedure at once, in either procedure.
struct DirectionFailure : NamedCase {
    uint32_t dev_type;
    Fault fault;
    Strings trace;
    std::string lines;
};

// The failing request is the last entry of each trace, which proves that nothing follows it. The
// third case returns 1 instead of -1: for a direction request, a positive result is a failure as
// well.
const DirectionFailure kDirectionFailures[] = {
    {{"Input"},
     0,
     fails(WESKIO_GPIO_DIR_IN),
     {"0 parms", "0 in 28 fails -1 errno 5"},
     "<K5> DBG:set gpio pin 28 's direction to input failure!\n"
     "<K5> ERR:set alarm_in gpio[28] direction input failure!\n"},
    {{"Output"},
     0,
     fails(WESKIO_GPIO_DIR_OUT),
     {"0 parms", "0 in 28", "0 out 30 = 0 fails -1 errno 5"},
     "<K5> DBG:set gpio pin 30 's direction to output failure!\n"
     "<K5> ERR:set alarm_out gpio[30] direction output failure!\n"},
    {{"OutputOfTheCameraModule"},
     0x21000,
     fails(WESKIO_GPIO_DIR_OUT, std::nullopt, 0, 1, 1),
     {"0 parms", "0 in 28", "0 out 30 = 0 fails 1"},
     "<K5> DBG:set gpio pin 30 's direction to output failure!\n"
     "<K5> ERR:set alarm_out gpio[30] direction output failure!\n"},
};

class AlarmDirectionFailure : public WeskioFixture,
                              public testing::WithParamInterface<DirectionFailure> {};

TEST_P(AlarmDirectionFailure, StopsTheProcedureAndFails) {
    weskio->set_dev_type(GetParam().dev_type);
    weskio->inject(GetParam().fault);
    alarm_test_1i1o();

    EXPECT_EQ(trace(), GetParam().trace);
    // No round has begun, so there is neither a wait nor a closing or summary line, just the error
    // lines and the report.
    EXPECT_TRUE(sleeps_ms().empty());
    EXPECT_OUT(GetParam().lines + kFailed1);
    EXPECT_EQ(only_report().values, Strings{"Fail"});
}

INSTANTIATE_TEST_SUITE_P(Alarm, AlarmDirectionFailure, testing::ValuesIn(kDirectionFailures),
                         CaseName());

// The device type selects the procedure of code 513; the camera-module one reads the input
// first, the loop-back one drives the output first.
struct DevTypeCase : NamedCase {
    uint32_t dev_type;
    bool camera_module;
};

// The values next to accepted ones, 0x21001 and 0x21013, must select the loop-back procedure.
// 0x1100A has the same low 16 bits as the accepted 0x2100A, so it shows that the high half is
// compared too.
const DevTypeCase kDevTypes[] = {
    {{"Zero"}, 0, false},
    {{"Module21000"}, 0x21000, true},
    {{"Module21001"}, 0x21001, false},
    {{"Module2100A"}, 0x2100A, true},
    {{"Module2100B"}, 0x2100B, true},
    {{"Module2100C"}, 0x2100C, true},
    {{"Module21012"}, 0x21012, true},
    {{"Module21013"}, 0x21013, false},
    {{"OtherHighHalf1100A"}, 0x1100A, false},
};

class AlarmDevType : public WeskioFixture, public testing::WithParamInterface<DevTypeCase> {};

TEST_P(AlarmDevType, SelectsTheProcedure) {
    weskio->set_dev_type(GetParam().dev_type);
    // The loop-back procedure also expects 0 at its first read, so this script suits both
    // procedures and both can pass.
    weskio->script(28, {0});  // triggered from outside at once, for the camera module
    alarm_test_1i1o();

    Strings t = trace();
    ASSERT_GE(t.size(), 4u);
    // The first three requests are the same in both procedures: parameters, input direction,
    // output direction. The fourth tells them apart.
    EXPECT_EQ(t[3], GetParam().camera_module ? "0 get 28 -> 0" : "0 set 30 = 1");
    // Camera module: 3 requests, 1 read and 6 pulse writes make 10. Loop-back: 3 requests and 5
    // rounds of 4 make 23.
    EXPECT_EQ(t.size(), GetParam().camera_module ? 10u : 23u);
    EXPECT_EQ(only_report().values, Strings{"Pass"});
}

INSTANTIATE_TEST_SUITE_P(Alarm, AlarmDevType, testing::ValuesIn(kDevTypes), CaseName());

TEST_F(AlarmTest, AFailedParameterReadFailsWithoutTouchingAPin) {
    weskio->inject(fails(WESKIO_GET_BOOT_PARMS));
    alarm_test_1i1o();

    EXPECT_EQ(trace(), Strings{"0 parms fails -1 errno 5"});
    // The report has no line naming channel 1, because the failure comes before any channel is
    // tested.
    EXPECT_OUT("<K5> ERR:ioctl error errno=5 \n[report]\n");
    EXPECT_EQ(only_report().values, Strings{"Fail"});
}

TEST_F(AlarmTest, APositiveParameterReadResultCountsAsSuccess) {
    weskio->set_dev_type(0x2100B);
    // The call returns 7. Unlike the pin requests, where any result but 0 seen here is a failure,
    // the parameter read accepts a positive result.
    weskio->inject(fails(WESKIO_GET_BOOT_PARMS, std::nullopt, 0, 1, 7));
    weskio->script(28, {0});
    alarm_test_1i1o();

    EXPECT_EQ(trace().at(3), "0 get 28 -> 0") << "the device type read is used";
    EXPECT_EQ(only_report().values, Strings{"Pass"});
}

// The camera-module procedure (device type 0x21000).
class AlarmCameraModule : public WeskioFixture {
protected:
    AlarmCameraModule() { weskio->set_dev_type(0x21000); }
};

const char *const kModuleFailed = "!!!报警输入1,报警输出1失败!!!\n";

// Three pulses of 500 ms on and 500 ms off, starting with 1 and ending with 0. From t0 = 3000 the
// writes fall at 3000, 3500 and so on up to 5500.
Strings pulse_trace(int64_t t0) {
    Strings t;
    for (int i = 0; i < 6; ++i)
        t.push_back(at(t0 + i * 500, i % 2 ? "set 30 = 0" : "set 30 = 1"));
    return t;
}

TEST_F(AlarmCameraModule, WaitsForAnOutsideTriggerThenPulsesThreeTimes) {
    // Three idle reads, then the trigger. Each idle read costs a wait of 1000 ms, so the pulses
    // start at 3000.
    weskio->script(28, {1, 1, 1, 0});
    alarm_test_1i1o();

    Strings expected = {"0 parms",          "0 in 28",          "0 out 30 = 0",    "0 get 28 -> 1",
                        "1000 get 28 -> 1", "2000 get 28 -> 1", "3000 get 28 -> 0"};
    EXPECT_EQ(trace(), concat(expected, pulse_trace(3000)));
    // The last 500 ms wait follows the final release write, so six writes give six waits.
    EXPECT_EQ(sleeps_ms(), (std::vector<int64_t>{1000, 1000, 1000, 500, 500, 500, 500, 500, 500}));
    EXPECT_OUT(all_passed(1) + "[report]\n");
    EXPECT_EQ(only_report().values, Strings{"Pass"});
    EXPECT_EQ(weskio->driven_pins(), (std::map<uint32_t, uint32_t>{{30, 0}}));
}

TEST_F(AlarmCameraModule, AFailedReadRestartsAtOnceAndFailsTheTest) {
    weskio->inject(fails(WESKIO_GPIO_GET));
    weskio->script(28, {0});
    alarm_test_1i1o();

    // The second read is also at 0 ms: a failed attempt is repeated without a wait. It does not
    // use up the scripted 0, which the second read still gets. The full pulse train then runs, yet
    // the earlier error keeps the result at Fail.
    EXPECT_EQ(trace(), concat({"0 parms", "0 in 28", "0 out 30 = 0", "0 get 28 fails -1 errno 5",
                               "0 get 28 -> 0"},
                              pulse_trace(0)));
    EXPECT_OUT("<K5> DBG:get gpio 28 failure!\n报警输出1为触发状态,读取报警输入1失败.\n" +
               std::string(kModuleFailed) + kFailed1);
    EXPECT_EQ(only_report().values, Strings{"Fail"});
}

TEST_F(AlarmCameraModule, AFailedReleaseWriteRestartsFromTheReadAndFailsTheTest) {
    weskio->inject(fails(WESKIO_GPIO_SET, 30, 3));  // the fourth write, a release
    // One 0 for the read of each attempt, since the restart goes back to waiting for the trigger.
    weskio->script(28, {0, 0});
    alarm_test_1i1o();

    // Three waits after the three good writes of the first attempt, then six in the complete
    // second attempt.
    EXPECT_EQ(sleeps_ms(), std::vector<int64_t>(9, 500));
    EXPECT_OUT("<K5> DBG:set gpio 30 failure!\n设置报警输出1为触发状态失败.\n" +
               std::string(kModuleFailed) + kFailed1);
    EXPECT_EQ(only_report().values, Strings{"Fail"});
}

// A driver that keeps failing: the procedure gives up after ten failed attempts in a row.
struct GiveUp : NamedCase {
    Setup setup;
    std::string attempt_lines;
};

const GiveUp kGiveUps[] = {
    {{"EveryReadFails"},
     [](sim::WeskioModel &m) {
         m.inject(fails(WESKIO_GPIO_GET, 28, 0, sim::WeskioModel::kForever));
     },
     "<K5> DBG:get gpio 28 failure!\n报警输出1为触发状态,读取报警输入1失败.\n"},
    {{"EveryWriteFails"},
     [](sim::WeskioModel &m) {
         // The input must read as triggered each time, or the attempt would go on polling and
         // never reach the write that fails.
         m.stick(28, 0);
         m.inject(fails(WESKIO_GPIO_SET, 30, 0, sim::WeskioModel::kForever));
     },
     "<K5> DBG:set gpio 30 failure!\n设置报警输出1为触发状态失败.\n"},
};

class AlarmCameraModuleGiveUp : public AlarmCameraModule,
                                public testing::WithParamInterface<GiveUp> {};

TEST_P(AlarmCameraModuleGiveUp, AfterTenFailedAttemptsInARow) {
    GetParam().setup(*weskio);
    alarm_test_1i1o();

    // Both faults strike before the first wait of an attempt, so all ten attempts pass at virtual
    // time 0.
    EXPECT_TRUE(sleeps_ms().empty());
    EXPECT_OUT(repeat(GetParam().attempt_lines, 10) + kModuleFailed + kFailed1);
    EXPECT_EQ(only_report().values, Strings{"Fail"});
}

INSTANTIATE_TEST_SUITE_P(Alarm, AlarmCameraModuleGiveUp, testing::ValuesIn(kGiveUps), CaseName());

TEST_F(AlarmCameraModule, AnIdlePollBetweenFailuresStartsTheCountAfresh) {
    // Reads 1 to 9 fail, read 10 gives the idle 1, reads 11 to 19 fail and read 20 gives the
    // trigger. Each run of failures stops one short of the limit of ten, so the procedure carries
    // on only if the idle read resets the count; 18 failures in a row would end it.
    weskio->inject(fails(WESKIO_GPIO_GET, 28, 0, 9));
    weskio->inject(fails(WESKIO_GPIO_GET, 28, 10, 9));
    weskio->script(28, {1, 0});
    alarm_test_1i1o();

    EXPECT_EQ(sleeps_ms(), (std::vector<int64_t>{1000, 500, 500, 500, 500, 500, 500}));
    const std::string failed_read =
        "<K5> DBG:get gpio 28 failure!\n报警输出1为触发状态,读取报警输入1失败.\n";
    EXPECT_OUT(repeat(failed_read, 18) + kModuleFailed + kFailed1);
    EXPECT_EQ(only_report().values, Strings{"Fail"});
}

TEST_F(AlarmTest, MissingDriverFailsEachCodeWithTheSystemError) {
    os.board().detach(WESKIO_DEVICE);
    alarm_test_1i1o();
    alarm_test_2i2o();

    // The open error goes to standard error, apart from the standard output checked below, and
    // appears once for each test because each opens the device itself.
    EXPECT_EQ(os.err(), repeat("Open /dev/weskio: No such file or directory\n", 2));
    EXPECT_OUT("[report]\n[report]\n");
    auto sent = reports();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].code, 513);
    EXPECT_EQ(sent[1].code, 515);
    EXPECT_EQ(sent[0].values, Strings{"Fail"});
    EXPECT_EQ(sent[1].values, Strings{"Fail"});
    // The model records the flags of opens that reach it; with the device detached there are none.
    EXPECT_TRUE(weskio->open_flags().empty());
}

}  // namespace
