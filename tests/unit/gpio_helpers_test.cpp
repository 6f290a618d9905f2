// The GPIO and IR-cut helpers on the simulated I/O driver, and the driver model itself.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>

#include "board/board_test.h"
#include "board/util.h"
#include "platform/sys.h"
#include "tests/unit/weskio_fixture.h"

using namespace k5test;

namespace {

using GpioHelper = int (*)(int, gpio_ctl *);
using Model = sim::WeskioModel;

struct HelperRow {
    const char *name;
    GpioHelper helper;
    unsigned long code;
    const char *failure_line;  // for pin 30
};

const HelperRow kHelpers[] = {
    {"set", gpio_set_value, WESKIO_GPIO_SET, "<K5> DBG:set gpio 30 failure!\n"},
    {"get", gpio_get_value, WESKIO_GPIO_GET, "<K5> DBG:get gpio 30 failure!\n"},
    {"in", gpio_set_dir_input, WESKIO_GPIO_DIR_IN,
     "<K5> DBG:set gpio pin 30 's direction to input failure!\n"},
    {"out", gpio_set_dir_output, WESKIO_GPIO_DIR_OUT,
     "<K5> DBG:set gpio pin 30 's direction to output failure!\n"},
};

class GpioHelpers : public WeskioFixture {
protected:
    // Opened in the constructor, so each test here starts with one open file and one entry in
    // open_flags(). The base class is built first and destroyed last, so its members are there for
    // both the open and the close.
    GpioHelpers() : fd(sys::open(WESKIO_DEVICE, O_RDWR)) {}
    ~GpioHelpers() override { sys::close(fd); }
    int fd;
};

TEST_F(GpioHelpers, NullRecordIsRefusedBeforeAnyRequest) {
    for (const auto &row : kHelpers) {
        SCOPED_TRACE(row.name);
        os.clear_console();
        EXPECT_EQ(row.helper(fd, nullptr), -1);
        EXPECT_EQ(os.out(), "<K5> DBG:The parameter is NULL\n");
    }
    EXPECT_TRUE(weskio->requests().empty());
}

TEST_F(GpioHelpers, EachHelperIssuesOneRequestWithTheCallersRecord) {
    gpio_ctl out = {32, 1};
    EXPECT_EQ(gpio_set_dir_output(fd, &out), 0);
    gpio_ctl low = {32, 0};
    EXPECT_EQ(gpio_set_value(fd, &low), 0);
    // 7 is a value the pin does not read as, so the 1 found afterwards must have come from the
    // driver.
    gpio_ctl key = {36, 7};
    EXPECT_EQ(gpio_set_dir_input(fd, &key), 0);
    EXPECT_EQ(gpio_get_value(fd, &key), 0);
    EXPECT_EQ(key.value, 1u) << "the driver writes the level into the caller's record";

    EXPECT_EQ(trace(), (std::vector<std::string>{"0 out 32 = 1", "0 set 32 = 0", "0 in 36",
                                                 "0 get 36 -> 1"}));
    EXPECT_EQ(weskio->pin(32).direction, Model::Direction::kOutput);
    EXPECT_EQ(weskio->pin(36).direction, Model::Direction::kInput);
    // Pin 32 was first driven to 1 by the direction request and then to 0, and the last level
    // counts. Pin 36 was made an input and is not listed.
    EXPECT_EQ(weskio->driven_pins(), (std::map<uint32_t, uint32_t>{{32, 0}}));
    EXPECT_EQ(os.out(), "");
}

TEST_F(GpioHelpers, AnyNonZeroResultIsAFailureWithThePinNamed) {
    // The driver may answer with a positive number as well as with -1; a helper that tested for
    // less than 0 would take the 2 for success.
    for (int result : {-1, 2}) {
        for (const auto &row : kHelpers) {
            SCOPED_TRACE(std::string(row.name) + " returning " + std::to_string(result));
            weskio->clear_faults();
            weskio->inject(fails(row.code, 30, 0, 1, result));
            os.clear_console();
            gpio_ctl rec = {30, 1};
            EXPECT_EQ(row.helper(fd, &rec), -1);
            EXPECT_EQ(os.out(), row.failure_line);
        }
    }
    // Two results times four helpers: one request each, with no retry after a failure.
    EXPECT_EQ(weskio->requests().size(), 8u);
}

TEST_F(GpioHelpers, MotorHelpersPassTheStepNumberByValue) {
    EXPECT_EQ(day_icr(fd, 10), 0);
    EXPECT_EQ(night_icr(fd, 7), 0);
    EXPECT_EQ(trace(), (std::vector<std::string>{"0 day 10", "0 night 7"}));
    EXPECT_EQ(os.out(), "");

    for (int result : {-1, 3}) {
        SCOPED_TRACE(result);
        weskio->clear_faults();
        weskio->inject(fails(WESKIO_ICR_DAY, std::nullopt, 0, 1, result));
        weskio->inject(fails(WESKIO_ICR_NIGHT, std::nullopt, 0, 1, result));
        os.clear_console();
        EXPECT_EQ(day_icr(fd, 10), -1);
        EXPECT_EQ(night_icr(fd, 10), -1);
        EXPECT_EQ(os.out(), "<K5> DBG:day ICR failed!\n<K5> DBG:night ICR failed!\n");
    }
}

// The model: what k5_sim and the routine tests rely on.
class GpioWeskioModel : public GpioHelpers {
protected:
    uint32_t read(uint32_t pin) {
        // 99 is no level, so a record the driver left alone would be noticed.
        gpio_ctl rec = {pin, 99};
        EXPECT_EQ(gpio_get_value(fd, &rec), 0);
        return rec.value;
    }
    void drive(uint32_t pin, uint32_t level) {
        gpio_ctl rec = {pin, level};
        EXPECT_EQ(gpio_set_value(fd, &rec), 0);
    }
};

// Output 30 feeds input 28 and output 31 feeds input 29, both inverted: driving 30 to 1 makes 28
// read 0. Pin 32 reads back the level it was last driven to.
TEST_F(GpioWeskioModel, FactoryFixtureLoopsAlarmsBackInvertedAndTheResetLineStraight) {
    EXPECT_EQ(read(28), 1u) << "an undriven alarm output leaves its input idle";
    drive(30, 1);
    EXPECT_EQ(read(28), 0u);
    EXPECT_EQ(read(29), 1u) << "channel 2 is wired apart";
    drive(31, 1);
    drive(30, 0);
    EXPECT_EQ(read(28), 1u);
    EXPECT_EQ(read(29), 0u);
    drive(32, 1);
    EXPECT_EQ(read(32), 1u);
    drive(32, 0);
    EXPECT_EQ(read(32), 0u);
    EXPECT_EQ(read(36), 1u) << "keys idle, not pressed";
}

TEST_F(GpioWeskioModel, StuckPinsBeatScriptedSamplesWhichBeatTheWiring) {
    // The order tried is stuck level, next scripted sample, then wiring. A read uses up one
    // sample, but level() does not, and neither does a read while the pin is stuck.
    weskio->script(28, {0, 0});
    EXPECT_EQ(weskio->level(28), 0u) << "a peek uses up no sample";
    EXPECT_EQ(read(28), 0u);
    EXPECT_EQ(read(28), 0u);
    EXPECT_EQ(read(28), 1u) << "after the samples the wiring reads again";
    weskio->script(28, {0});
    weskio->stick(28, 1);
    EXPECT_EQ(read(28), 1u);
    weskio->unstick(28);
    EXPECT_EQ(read(28), 0u) << "the sample was kept while the pin was stuck";
    weskio->stick(30, 1);
    EXPECT_EQ(read(28), 0u) << "a stuck source drives the line it is wired to";
}

TEST_F(GpioWeskioModel, FaultsHitTheirRequestAndPinAfterTheGivenSuccesses) {
    // The arguments are the request, the pin or nullopt for any, the matching requests let through
    // first, the number of failures and the result. One pass and two failures give 0, -1, -1, 0
    // over four tries.
    weskio->inject(fails(WESKIO_GPIO_SET, 31, 1, 2));
    weskio->inject(fails(WESKIO_GPIO_GET, std::nullopt, 0, 1, 5));
    drive(30, 1);  // another pin: not counted
    gpio_ctl rec = {31, 1};
    std::vector<int> results;
    // The ioctl is called directly because the helpers turn a failure into -1 whatever the driver
    // answered.
    for (int i = 0; i < 4; ++i)
        results.push_back(sys::ioctl(fd, WESKIO_GPIO_SET, &rec));
    EXPECT_EQ(results, (std::vector<int>{0, -1, -1, 0}));

    gpio_ctl in = {29, 0};
    EXPECT_EQ(sys::ioctl(fd, WESKIO_GPIO_GET, &in), 5);
    EXPECT_EQ(in.value, 0u) << "a positive result still carries out the request";
    auto log = weskio->requests();
    ASSERT_EQ(log.size(), 6u);
    EXPECT_EQ(log[2].err, EIO);
    EXPECT_EQ(sim::describe(log[2]), "set 31 = 1 fails -1 errno 5");
    EXPECT_EQ(sim::describe(log[5]), "get 29 fails 5");
}

TEST_F(GpioWeskioModel, RequestsInTheWrongFormAreRefused) {
    gpio_ctl rec = {30, 1};
    // The cast makes the argument a pointer, while 1UL is a plain number. Motor requests want a
    // number and pin requests a record, so the calls here use the wrong form or a null record.
    EXPECT_EQ(sys::ioctl(fd, WESKIO_ICR_DAY, static_cast<void *>(&rec)), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(sys::ioctl(fd, WESKIO_GPIO_SET, 1UL), -1);
    EXPECT_EQ(errno, EFAULT);
    EXPECT_EQ(sys::ioctl(fd, WESKIO_GPIO_SET, static_cast<void *>(nullptr)), -1);
    EXPECT_EQ(errno, EFAULT);
    EXPECT_TRUE(weskio->driven_pins().empty());
}

TEST_F(GpioWeskioModel, ServesTheDeviceTypeInItsTwoHalves72BytesApart) {
    weskio->set_dev_type(0x2100A);
    boot_parms parms;
    // A byte the driver does not write keeps 0xEE, which the check of byte 255 would show.
    std::memset(&parms, 0xEE, sizeof parms);
    ASSERT_EQ(read_boot_parms(fd, &parms), 0);
    unsigned char raw[sizeof(boot_parms)];
    std::memcpy(raw, &parms, sizeof raw);
    uint16_t high, low;
    // The offsets fix the layout: 0x2100A is split into 0x0002 at byte 28 and 0x100A at byte 100,
    // 72 bytes on. memcpy reads them whatever their alignment.
    std::memcpy(&high, raw + 28, 2);
    std::memcpy(&low, raw + 100, 2);
    EXPECT_EQ(high, 0x0002);
    EXPECT_EQ(low, 0x100A);
    EXPECT_EQ(raw[255], 0) << "the whole record is filled";
    EXPECT_EQ(boot_parms_dev_type(parms), 0x2100Au);
}

TEST_F(GpioWeskioModel, EveryOpenSharesTheOneDriverAndIsCounted) {
    int second = sys::open(WESKIO_DEVICE, O_RDWR);
    ASSERT_GE(second, 0);
    gpio_ctl rec = {32, 1};
    EXPECT_EQ(gpio_set_value(second, &rec), 0);
    EXPECT_EQ(weskio->open_files(), 2);
    sys::close(second);
    // The level set through the second descriptor is still there after that one is closed, since
    // the pins belong to the driver. open_flags() is a history and keeps the closed one.
    EXPECT_EQ(read(32), 1u);
    EXPECT_EQ(weskio->open_files(), 1);
    EXPECT_EQ(weskio->open_flags(), (std::vector<int>{O_RDWR, O_RDWR}));
}

// The eleven codes of these routines, sent as commands through the dispatcher.
struct RoutedCode {
    int code;
    std::vector<std::string> on_fixture;  // the report's values on the factory fixture
};

// Codes are sent in this order and the reports matched by index. Two of the routines report five
// values instead of one verdict.
const RoutedCode kRoutedCodes[] = {
    {513, {"Pass"}},
    {515, {"Pass"}},
    {1792, {"Pass"}},
    {2048, {"Pass"}},
    {2304, {"Pass"}},
    {2560, {"Pass"}},
    {2816, {"Pass"}},
    {3072, {"Pass"}},
    {3840, {"Pass"}},
    {4096, std::vector<std::string>(5, "1")},
    {7680, std::vector<std::string>(5, "1")},
};

class GpioRouting : public WeskioFixture {
protected:
    void send(int code) {
        std::string text = "<?xml version=\"1.0\" encoding=\"GBK\"?>\r\n<TestItem>\r\n<TestCode>" +
                           std::to_string(code) + "</TestCode>\r\n</TestItem>\r\n";
        std::vector<unsigned char> buf(text.begin(), text.end());
        // The NUL is added to the buffer but not counted in the length passed on.
        buf.push_back(0);
        EXPECT_EQ(process_client_operation(buf.data(), static_cast<int>(text.size())), 0);
    }
};

// The eleven routines run one after another on the same board, so one that left a pin in a bad
// state could upset those after it.
TEST_F(GpioRouting, EachCodeRunsItsRoutineOnTheFixture) {
    for (const auto &c : kRoutedCodes)
        send(c.code);
    auto sent = reports();
    ASSERT_EQ(sent.size(), std::size(kRoutedCodes));
    for (size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE("code " + std::to_string(kRoutedCodes[i].code));
        EXPECT_EQ(sent[i].code, kRoutedCodes[i].code);
        EXPECT_EQ(sent[i].values, kRoutedCodes[i].on_fixture);
    }
    EXPECT_EQ(os.err(), "");
}

TEST_F(GpioRouting, WithoutTheDriverEachCodeFailsAndTheServerGoesOn) {
    os.board().detach(WESKIO_DEVICE);
    for (const auto &c : kRoutedCodes)
        send(c.code);
    auto sent = reports();
    ASSERT_EQ(sent.size(), std::size(kRoutedCodes));
    for (size_t i = 0; i < sent.size(); ++i) {
        const int code = kRoutedCodes[i].code;
        SCOPED_TRACE("code " + std::to_string(code));
        EXPECT_EQ(sent[i].code, code);
        // The two routines with five values report five zeros where the others report one Fail.
        // The dispatcher still returns 0, as send() checks.
        EXPECT_EQ(sent[i].values, code == 4096 || code == 7680 ? std::vector<std::string>(5, "0")
                                                               : std::vector<std::string>{"Fail"});
    }
    // One line for each code; the 11 has to follow the size of the table.
    EXPECT_EQ(os.err(), repeat("Open /dev/weskio: No such file or directory\n", 11));
}

}  // namespace
