// The IR-cut filter tests of box cameras (driver motor requests) and dome cameras (pin pulses).
#include <gtest/gtest.h>

#include "board/board_test.h"
#include "tests/unit/weskio_fixture.h"

using namespace k5test;

namespace {

using Strings = std::vector<std::string>;
using Ms = std::vector<int64_t>;
using Routine = void (*)();

struct IrcutCase : NamedCase {
    Routine routine;
    int code;
    Setup setup;
    // One line for each request: the simulated time in milliseconds, then the request and its
    // failure if it had one.
    Strings trace;
    // The [report] line marks where in the console output the report went out, so the order of
    // messages around it is checked too.
    std::string out;
    // Waits in order. A wait after the last request leaves no mark in the trace and shows up here
    // alone.
    Ms sleeps;
    const char *value;
};

const Setup kWellWired = [](sim::WeskioModel &) {};

class IrcutTest : public WeskioFixture, public testing::WithParamInterface<IrcutCase> {};

TEST_P(IrcutTest, MovesAndReports) {
    const IrcutCase &c = GetParam();
    c.setup(*weskio);
    c.routine();

    EXPECT_EQ(trace(), c.trace);
    EXPECT_EQ(sleeps_ms(), c.sleeps);
    EXPECT_OUT(c.out);
    Report r = only_report();
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.values, Strings{c.value});
}

const char *const kLeftStart = "ICR向左切换开始.\n";
const char *const kRightStart = "ICR向右切换开始.\n";
const char *const kDayFailed = "<K5> DBG:day ICR failed!\n";
const char *const kNightFailed = "<K5> DBG:night ICR failed!\n";
const char *const kDayStepFailed = "<K5> ERR:day_icr step number 10 failure!\n";
const char *const kNightStepFailed = "<K5> ERR:night_icr step number 10 failure!\n";

// Rejects the first such request, whatever its argument, and lets later ones through. It captures
// by value, since the lambda outlives the parameters of this call. With -1 the driver also gives
// errno 5; a positive result comes without one.
Setup rejecting(unsigned long code, int result = -1) {
    return [=](sim::WeskioModel &m) { m.inject(fails(code, std::nullopt, 0, 1, result)); };
}

// A box camera hands the move to the driver as one request of 10 steps, and the combined test
// waits 1000 ms between left and right. A failure prints the helper's line, then the report, then
// the step-number line. If the left move is rejected, the combined test ends there, with neither
// the wait nor the right move; if the right one is, the wait has already been spent.
const IrcutCase kBox[] = {
    {{"LeftOnly"},
     ircut_test_l_box,
     2048,
     kWellWired,
     {"0 day 10"},
     std::string(kLeftStart) + "[report]\n",
     {},
     "Pass"},
    {{"RightOnly"},
     ircut_test_r_box,
     2304,
     kWellWired,
     {"0 night 10"},
     std::string(kRightStart) + "[report]\n",
     {},
     "Pass"},
    {{"LeftPauseRight"},
     ircut_test_box,
     1792,
     kWellWired,
     {"0 day 10", "1000 night 10"},
     std::string(kLeftStart) + kRightStart + "[report]\n",
     {1000},
     "Pass"},

    {{"LeftRejected"},
     ircut_test_l_box,
     2048,
     rejecting(WESKIO_ICR_DAY),
     {"0 day 10 fails -1 errno 5"},
     std::string(kLeftStart) + kDayFailed + "[report]\n" + kDayStepFailed,
     {},
     "Fail"},
    {{"LeftAnsweredPositive"},
     ircut_test_l_box,
     2048,
     rejecting(WESKIO_ICR_DAY, 4),
     {"0 day 10 fails 4"},
     std::string(kLeftStart) + kDayFailed + "[report]\n" + kDayStepFailed,
     {},
     "Fail"},
    {{"RightRejected"},
     ircut_test_r_box,
     2304,
     rejecting(WESKIO_ICR_NIGHT),
     {"0 night 10 fails -1 errno 5"},
     std::string(kRightStart) + kNightFailed + "[report]\n" + kNightStepFailed,
     {},
     "Fail"},
    {{"BothLeftRejectedSkipsPauseAndRight"},
     ircut_test_box,
     1792,
     rejecting(WESKIO_ICR_DAY),
     {"0 day 10 fails -1 errno 5"},
     std::string(kLeftStart) + kDayFailed + "[report]\n" + kDayStepFailed,
     {},
     "Fail"},
    {{"BothRightRejected"},
     ircut_test_box,
     1792,
     rejecting(WESKIO_ICR_NIGHT),
     {"0 day 10", "1000 night 10 fails -1 errno 5"},
     std::string(kLeftStart) + kRightStart + kNightFailed + "[report]\n" + kNightStepFailed,
     {1000},
     "Fail"},
};

INSTANTIATE_TEST_SUITE_P(IrcutBox, IrcutTest, testing::ValuesIn(kBox), CaseName());

// A dome move is a pulse: the pin goes high, low after 500 ms, and another 500 ms pass before the
// routine goes on. That second wait is why the right pulse of the combined test starts at 1000.
// These constants stand above the table because such objects are initialised in file order and the
// table copies them.
const Strings kLeftPulse = {"0 set 82 = 1", "500 set 82 = 0"};
const Strings kRightPulse = {"0 set 83 = 1", "500 set 83 = 0"};
const Strings kBothPulses = {"0 set 82 = 1", "500 set 82 = 0", "1000 set 83 = 1",
                             "1500 set 83 = 0"};
const char *const kBothOut =
    "ICR turn left start.\nICR turn left over.\nICR turn right start.\nICR turn right over.\n";

// The order of messages differs between routines and is part of the check: the left test reports
// before its closing line, the right one after it. A failed write changes the verdict but neither
// the later writes nor the waits. The last case fails on the fourth write, answered with 2, which
// shows that the verdict takes in the final write and positive results.
const IrcutCase kDome[] = {
    {{"Left"},
     ircut_test_l_dome,
     2816,
     kWellWired,
     kLeftPulse,
     "ICR向左切换开始.\n[report]\nICR向左切换完毕.\n",
     {500, 500},
     "Pass"},
    {{"Right"},
     ircut_test_r_dome,
     3072,
     kWellWired,
     kRightPulse,
     "ICR向右切换开始.\nICR向右切换完毕.\n[report]\n",
     {500, 500},
     "Pass"},
    {{"LeftThenRight"},
     ircut_test_dome,
     2560,
     kWellWired,
     kBothPulses,
     std::string(kBothOut) + "[report]\n",
     {500, 500, 500, 500},
     "Pass"},

    // A failed pin write keeps the moves and waits, and fails the test.
    {{"LeftEveryWriteFails"},
     ircut_test_l_dome,
     2816,
     [](sim::WeskioModel &m) {
         m.inject(fails(WESKIO_GPIO_SET, std::nullopt, 0, sim::WeskioModel::kForever));
     },
     {"0 set 82 = 1 fails -1 errno 5", "500 set 82 = 0 fails -1 errno 5"},
     "ICR向左切换开始.\n<K5> DBG:set gpio 82 failure!\n<K5> DBG:set gpio 82 failure!\n"
     "[report]\nICR向左切换完毕.\n",
     {500, 500},
     "Fail"},
    {{"RightLowWriteFails"},
     ircut_test_r_dome,
     3072,
     [](sim::WeskioModel &m) { m.inject(fails(WESKIO_GPIO_SET, 83, 1)); },
     {"0 set 83 = 1", "500 set 83 = 0 fails -1 errno 5"},
     "ICR向右切换开始.\n<K5> DBG:set gpio 83 failure!\nICR向右切换完毕.\n[report]\n",
     {500, 500},
     "Fail"},
    {{"BothLastWriteAnsweredPositive"},
     ircut_test_dome,
     2560,
     [](sim::WeskioModel &m) { m.inject(fails(WESKIO_GPIO_SET, 83, 1, 1, 2)); },
     {"0 set 82 = 1", "500 set 82 = 0", "1000 set 83 = 1", "1500 set 83 = 0 fails 2"},
     "ICR turn left start.\nICR turn left over.\nICR turn right start.\n"
     "<K5> DBG:set gpio 83 failure!\nICR turn right over.\n[report]\n",
     {500, 500, 500, 500},
     "Fail"},
};

INSTANTIATE_TEST_SUITE_P(IrcutDome, IrcutTest, testing::ValuesIn(kDome), CaseName());

class IrcutDomePins : public WeskioFixture {};

TEST_F(IrcutDomePins, BothDomePinsEndLowAndNoDirectionIsSet) {
    ircut_test_dome();
    EXPECT_EQ(weskio->driven_pins(), (std::map<uint32_t, uint32_t>{{82, 0}, {83, 0}}));
    // The pins are written without a direction request before it, so the model still has no
    // direction for them.
    EXPECT_EQ(weskio->pin(82).direction, sim::WeskioModel::Direction::kUnset);
    EXPECT_EQ(weskio->pin(83).direction, sim::WeskioModel::Direction::kUnset);
}

struct MissingCase : NamedCase {
    Routine routine;
    int code;
};

// Covers the six routines; each must put its own code into the report even when it stops at the
// open.
const MissingCase kAll[] = {
    {{"Box"}, ircut_test_box, 1792},         {{"LeftBox"}, ircut_test_l_box, 2048},
    {{"RightBox"}, ircut_test_r_box, 2304},  {{"Dome"}, ircut_test_dome, 2560},
    {{"LeftDome"}, ircut_test_l_dome, 2816}, {{"RightDome"}, ircut_test_r_dome, 3072},
};

class IrcutMissingDriver : public WeskioFixture, public testing::WithParamInterface<MissingCase> {};

TEST_P(IrcutMissingDriver, FailsWithTheSystemError) {
    os.board().detach(WESKIO_DEVICE);
    GetParam().routine();

    EXPECT_EQ(os.err(), "Open /dev/weskio: No such file or directory\n");
    // No start message and no wait: the routine stops at the failed open before any move.
    EXPECT_OUT("[report]\n");
    Report r = only_report();
    EXPECT_EQ(r.code, GetParam().code);
    EXPECT_EQ(r.values, Strings{"Fail"});
    EXPECT_TRUE(os.sleeps().empty());
}

INSTANTIATE_TEST_SUITE_P(Ircut, IrcutMissingDriver, testing::ValuesIn(kAll), CaseName());

}  // namespace
