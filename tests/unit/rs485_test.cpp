// The RS485 loop-back test on a simulated UART and I/O driver, on virtual time.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "board/board_test.h"
#include "board/uart232.h"
#include "board/util.h"
#include "platform/sys.h"
#include "sim/uart_model.h"
#include "sim/weskio_model.h"
#include "tests/support/board_fixture.h"

using namespace k5test;

namespace {

// Two eight-byte frames. The explicit length keeps the zero bytes, which would otherwise end the
// string after its first byte. The eighth byte of each frame is the XOR of the seven before it: A0
// ^ 04 ^ 1B ^ AF = 10 and A0 ^ 0F ^ AF = 00.
const std::string kPtzCmd("\xA0\x00\x00\x04\x1B\x00\xAF\x10\xA0\x00\x00\x00\x0F\x00\xAF\x00", 16);
// Bytes are printed in hex without leading zeros and with a space after each, so 0F shows as f and
// a space stands before the newline.
const char kPtzHex[] = "a0 0 0 4 1b 0 af 10 a0 0 0 0 f 0 af 0 \n";

// Puts a simulated I/O driver and UART behind the device paths and records shell commands, so that
// a test can call rs485_test() and then compare console text, pin requests, UART events and
// virtual time. A test that needs a device missing detaches it before the call.
class Rs485Test : public BoardFixture {
protected:
    Rs485Test() {
        os.board().attach("/dev/weskio", weskio);
        os.board().attach("/dev/uart1", uart);
        // Each shell command with the number of reports sent before it.
        os.board().set_shell([this](const char *command) {
            // The count after @ fixes the order against the report: @0 ran before it, @1 after it.
            shell.push_back(std::string(command) + " @" + std::to_string(os.frames().size()));
            return 0;
        });
    }

    std::vector<std::string> pin_requests() const {
        std::vector<std::string> out;
        for (const auto &r : weskio->requests())
            out.push_back(sim::describe(r));
        return out;
    }

    std::shared_ptr<sim::WeskioModel> weskio = sim::WeskioModel::factory_fixture();
    std::shared_ptr<sim::UartModel> uart = std::make_shared<sim::UartModel>();
    std::vector<std::string> shell;
};

const std::string kOpened = "设备RS485打开成功.\nRS485测试开始\n";
const std::string kGoodRound = std::string("RS485发送成功\nPelco-P command\nPelco-P command\n") +
                               " RS485接收数据成功\nRS485接收的数据,ret = 16 : " + kPtzHex;

std::string totals(int send_errors, int recv_errors) {
    return "RS485测试完毕\n测试总计:\n发送错误次数 : " + std::to_string(send_errors) +
           "\n接收错误次数 : " + std::to_string(recv_errors) + "\n";
}

std::string times5(const std::string &round) {
    std::string all;
    for (int i = 0; i < 5; i++)
        all += round;
    return all;
}

TEST_F(Rs485Test, EchoingLinePassesWithTheExactCommentaryPinsAndWaits) {
    rs485_test();

    expect_commentary(kOpened + times5(kGoodRound) + totals(0, 0) +
                      "RS485测试全部成功\n<report>\n");
    Report report = only_report();
    EXPECT_EQ(report.code, 1024);
    EXPECT_EQ(report.values, std::vector<std::string>{"Pass"});
    // The port is taken before anything else and handed back after the report.
    EXPECT_EQ(shell,
              (std::vector<std::string>{"setSerial485Status 0 @0", "setSerial485Status 1 @1"}));

    ASSERT_TRUE(uart->configured());
    sim::UartModel::Config cfg = uart->config();
    EXPECT_EQ(cfg.baudrate, 9600);
    EXPECT_EQ(cfg.data, 3);
    EXPECT_EQ(cfg.stop, 0);
    EXPECT_EQ(cfg.parity, 0);
    EXPECT_EQ(cfg.flowcontrol, 0);
    std::vector<sim::UartModel::Event> events = uart->events();
    // One open, one configuration request, a write and a read for each round, and one more event
    // at the end make 13. Round r therefore writes at index 2 + 2r and reads at 3 + 2r, so the
    // last round uses 10 and 11.
    ASSERT_EQ(events.size(), 1u + 1u + 5u * 2u + 1u);
    EXPECT_EQ(events[0].flags, O_RDWR);
    EXPECT_EQ(events[1].request, 0x40045501UL);
    for (int round = 0; round < 5; round++) {
        EXPECT_EQ(events[2 + 2 * round].bytes, kPtzCmd);
        EXPECT_EQ(events[3 + 2 * round].kind, sim::UartModel::Event::kRead);
    }

    // The pin goes to 1 before each send and back to 0 before the reply is checked.
    std::vector<std::string> expected_pins;
    for (int round = 0; round < 5; round++) {
        expected_pins.push_back("out 38 = 1");
        expected_pins.push_back("out 38 = 0");
    }
    EXPECT_EQ(pin_requests(), expected_pins);

    // 1 s before, 2 s after each send, 1 s after; the replies are there at once.
    std::vector<int64_t> waits;
    for (const auto &s : os.sleeps())
        waits.push_back(s.duration);
    EXPECT_EQ(waits, (std::vector<int64_t>{kSecond, 2 * kSecond, 2 * kSecond, 2 * kSecond,
                                           2 * kSecond, 2 * kSecond, kSecond}));
    EXPECT_EQ(os.now(), 12 * kSecond);
}

struct LineCase : NamedCase {
    std::function<void(VirtualOs &, sim::UartModel &)> setup;
    std::string round;  // what each of the five rounds prints
    bool sends;         // whether the rounds reach their receive step
    int send_errors, recv_errors;
    // It is 12 s when the replies come at once, 17 s when five selects each run into their 1 s
    // timeout, and 2 s when no send succeeds, since only the waits at both ends remain.
    int64_t duration;  // of the whole test
};

class Rs485LineTest : public Rs485Test, public ::testing::WithParamInterface<LineCase> {};

TEST_P(Rs485LineTest, EveryRoundRunsAndIsCounted) {
    const LineCase &c = GetParam();
    c.setup(os, *uart);

    rs485_test();

    // The verdict is derived from the two counts, so a case cannot state a result that disagrees
    // with them.
    const bool pass = c.send_errors == 0 && c.recv_errors == 0;
    expect_commentary(kOpened + times5(c.round) + totals(c.send_errors, c.recv_errors) +
                      (pass ? "RS485测试全部成功\n" : "") + "<report>\n");
    EXPECT_EQ(only_report().values, std::vector<std::string>{pass ? "Pass" : "Fail"});
    std::vector<std::string> expected_pins;
    for (int round = 0; round < 5; round++) {
        expected_pins.push_back("out 38 = 1");
        // A failed send ends the round without a request for 0 or a receive step, and the next
        // round asks for 1 again.
        if (c.sends)
            expected_pins.push_back("out 38 = 0");
    }
    EXPECT_EQ(pin_requests(), expected_pins);
    EXPECT_EQ(os.now(), c.duration);
    EXPECT_EQ(shell.back(), "setSerial485Status 1 @1");
}

std::string reply(const char *bytes, size_t n) {
    return std::string(bytes, n);
}

// Each fault covers all five rounds, so that one round text repeated five times describes the
// output. The scripts do this with five entries, and os.fail() by skipping 0 calls and failing 5.
INSTANTIATE_TEST_SUITE_P(
    Rs485, Rs485LineTest,
    ::testing::Values(
        LineCase{
            "NoReply",
            [](VirtualOs &, sim::UartModel &u) { u.set_reply(sim::UartModel::Reply::kSilent); },
            "RS485发送成功\nselect: timeout (wait 1s)\n", true, 0, 5, 17 * kSecond},
        LineCase{"WrongChecksumLeavesTheSecondFrameUnchecked",
                 [](VirtualOs &, sim::UartModel &u) {
                     // The eighth byte comes back as ef in place of 10. The command line is still
                     // printed, because the form is accepted before the checksum is compared, but
                     // only once, as the first bad frame ends the check.
                     u.set_reply(sim::UartModel::Reply::kWrongChecksum);
                 },
                 "RS485发送成功\nPelco-P command\n PTZ命令 错误\nRS485接收的数据,ret = 16 : "
                 "a0 0 0 4 1b 0 af ef a0 0 0 0 f 0 af 0 \n",
                 true, 0, 5, 12 * kSecond},
        LineCase{
            "FirstByteNotStx",
            [](VirtualOs &, sim::UartModel &u) { u.set_reply(sim::UartModel::Reply::kWrongStart); },
            "RS485发送成功\ncommand error!\n PTZ命令 错误\nRS485接收的数据,ret = 16 : "
            "0 0 0 4 1b 0 af 10 a0 0 0 0 f 0 af 0 \n",
            true, 0, 5, 12 * kSecond},
        LineCase{"ShortReplyPrintsExactlyTheBytesRead",
                 [](VirtualOs &, sim::UartModel &u) {
                     // Five bytes instead of 16 count as a receive error without any frame check,
                     // and the dump stops after the fifth byte.
                     u.script_replies(
                         std::vector<std::string>(5, reply("\xA0\x00\x8F\xFF\x0A", 5)));
                 },
                 "RS485发送成功\nRS485接收失败, ret = 5\nRS485接收的数据 : a0 0 8f ff a \n", true,
                 0, 5, 12 * kSecond},
        LineCase{"FailedReadPrintsNoBytes",
                 [](VirtualOs &os, sim::UartModel &) { os.fail("read", EIO, 0, 5); },
                 "RS485发送成功\nRS485接收失败, ret = -1\nRS485接收的数据 : \n", true, 0, 5,
                 12 * kSecond},
        LineCase{"SelectError",
                 [](VirtualOs &os, sim::UartModel &) { os.fail("select", EINTR, 0, 5); },
                 "RS485发送成功\nselect: Interrupted system call\n", true, 0, 5, 12 * kSecond},
        LineCase{"FailedAndShortWritesCostNoWaits",
                 [](VirtualOs &, sim::UartModel &u) {
                     // Each round uses one entry. Anything less than the full 16 bytes is a failed
                     // send, even 15.
                     u.script_writes({-1, 15, 0, -1, 1});
                 },
                 "RS485发送失败\n", false, 5, 0, 2 * kSecond},
        LineCase{"OtherWellFormedFramesPass",
                 [](VirtualOs &, sim::UartModel &u) {
                     // Address 1, tilt up at speed 0x20, then stop; checksums correct.
                     const std::string frames = reply(
                         "\xA0\x01\x00\x08\x00\x20\xAF\x26"
                         "\xA0\x01\x00\x00\x00\x00\xAF\x0E",
                         16);
                     // The reply need not equal what was sent; two frames with a valid form and
                     // checksum are enough.
                     u.script_replies(std::vector<std::string>(5, frames));
                 },
                 "RS485发送成功\nPelco-P command\nPelco-P command\n RS485接收数据成功\n"
                 "RS485接收的数据,ret = 16 : a0 1 0 8 0 20 af 26 a0 1 0 0 0 0 af e \n",
                 true, 0, 0, 12 * kSecond}),
    CaseName());

TEST_F(Rs485Test, MissingUartFailsAfterHandingThePortBack) {
    // Without the UART the I/O driver is not opened at all. The port is handed back before the
    // report here (@0), while a completed run does so after it (@1).
    os.board().detach("/dev/uart1");

    rs485_test();

    expect_commentary("设备RS485不存在/dev/uart1\n<report>\n");
    EXPECT_EQ(only_report().values, std::vector<std::string>{"Fail"});
    EXPECT_EQ(shell,
              (std::vector<std::string>{"setSerial485Status 0 @0", "setSerial485Status 1 @0"}));
    EXPECT_TRUE(weskio->open_flags().empty());
    EXPECT_EQ(os.now(), 2 * kSecond);
}

TEST_F(Rs485Test, MissingIoDriverClosesTheUartAndFails) {
    os.board().detach("/dev/weskio");

    rs485_test();

    expect_commentary(
        "设备RS485打开成功.\nopen /dev/weskio failure!, info :No such file or directory\n"
        "<report>\n");
    EXPECT_EQ(only_report().values, std::vector<std::string>{"Fail"});
    EXPECT_EQ(shell,
              (std::vector<std::string>{"setSerial485Status 0 @0", "setSerial485Status 1 @0"}));
    // The UART was opened before the I/O driver was tried, so this path has to close it again.
    EXPECT_EQ(uart->events().back().kind, sim::UartModel::Event::kClose);
    EXPECT_EQ(os.now(), 2 * kSecond);
}

TEST_F(Rs485Test, RefusedConfigurationIsReportedAndTheTestGoesOn) {
    uart->set_config_result(-1);

    rs485_test();

    // The refusal is printed between the two lines of kOpened, which is why they are spelled out
    // here.
    expect_commentary(
        "设备RS485打开成功.\n uart232 initialization failed, ret=-1\n"
        "RS485测试开始\n" +
        times5(kGoodRound) + totals(0, 0) + "RS485测试全部成功\n<report>\n");
    EXPECT_EQ(only_report().values, std::vector<std::string>{"Pass"});
}

TEST_F(Rs485Test, FailingTransmitEnableIsReportedButNotCounted) {
    sim::WeskioModel::Fault fault;
    fault.code = WESKIO_GPIO_DIR_OUT;
    // The fault has to last for the whole run, as each round makes two direction requests, ten in
    // all.
    fault.times = sim::WeskioModel::kForever;
    weskio->inject(fault);

    rs485_test();

    const std::string pin_on =
        "<K5> DBG:set gpio pin 38 's direction to output failure!\n"
        "<K5> ERR:Setting rs485 gpio[38] value[1] failure!\n";
    const std::string pin_off =
        "<K5> DBG:set gpio pin 38 's direction to output failure!\n"
        "<K5> ERR:Setting rs485 gpio[38] value[0] failure!\n";
    // The error for level 1 comes before the send text and the one for level 0 before the frame
    // check, which pins the order of steps within a round.
    const std::string round = pin_on + "RS485发送成功\n" + pin_off +
                              "Pelco-P command\nPelco-P command\n RS485接收数据成功\n"
                              "RS485接收的数据,ret = 16 : " +
                              kPtzHex;
    expect_commentary(kOpened + times5(round) + totals(0, 0) + "RS485测试全部成功\n<report>\n");
    EXPECT_EQ(only_report().values, std::vector<std::string>{"Pass"});
}

TEST_F(Rs485Test, TransmitEnableDrivesOneForAnyNonZeroLevel) {
    int fd = sys::open("/dev/weskio", O_RDWR);
    ASSERT_GE(fd, 0);
    rs485_ctl(fd, 38, 7);
    rs485_ctl(fd, 38, 0);
    sys::close(fd);
    EXPECT_EQ(pin_requests(), (std::vector<std::string>{"out 38 = 1", "out 38 = 0"}));
    EXPECT_EQ(os.out(), "");
}

TEST_F(Rs485Test, FrameCheckTakesFormAndChecksumOnly) {
    // The length is given apart from the frame so that the two can disagree: the cases for 7, 9
    // and 0 all pass the same eight good bytes. A wrong length or first byte is refused before the
    // checksum is compared and prints the command error, whereas a wrong checksum prints the
    // normal command line and shows only in the result of -1.
    struct Case : NamedCase {
        std::string frame;
        int len;
        int result;
        const char *output;
    };
    const std::string good = kPtzCmd.substr(0, 8);
    const std::vector<Case> cases = {
        {"Good", good, 8, 0, "Pelco-P command\n"},
        {"OtherGood", kPtzCmd.substr(8), 8, 0, "Pelco-P command\n"},
        {"WrongChecksum", good.substr(0, 7) + '\x11', 8, -1, "Pelco-P command\n"},
        {"OneByteShort", good, 7, -1, "command error!\n"},
        {"OneByteLong", good, 9, -1, "command error!\n"},
        {"WrongStart", '\x50' + good.substr(1), 8, -1, "command error!\n"},
        {"Empty", good, 0, -1, "param error!\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Console output builds up across calls, so each case has to start from an empty one.
        os.clear_console();
        EXPECT_EQ(cmd_check(reinterpret_cast<const unsigned char *>(c.frame.data()), c.len),
                  c.result)
            << hex(c.frame);
        EXPECT_EQ(os.out(), c.output);
    }
    os.clear_console();
    // A null frame is refused even with a valid length, with the same text as a zero length.
    EXPECT_EQ(cmd_check(nullptr, 8), -1);
    EXPECT_EQ(os.out(), "param error!\n");
}

}  // namespace
