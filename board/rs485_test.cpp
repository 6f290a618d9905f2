// RS485 loop-back: two Pelco-P frames out of the port, five times, and the same form back.
#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "board/board_test.h"
#include "board/uart232.h"
#include "board/util.h"
#include "common/k5_server.h"
#include "common/test_codes.h"
#include "platform/sys.h"

namespace {

// Sends sixteen bytes out of the RS485 port in each round and expects sixteen back whose two
// halves both pass cmd_check. The test first takes the port over with a shell command, then
// configures the UART and opens the I/O driver, which switches the line between sending and
// receiving. The rounds share two counters, one for send and one for receive errors, and a single
// error in either fails the whole test. The port is handed back on every way out.
constexpr int kRounds = 5;
constexpr int kReplyLen = 16;
constexpr int kRecvBufLen = 20;
constexpr int kRecvTimeoutSec = 1;
constexpr unsigned kSendSettleSec = 2;

// Pan left at speed 0x1B, then stop; each frame ends with the XOR of its first seven bytes.
const unsigned char ptz_cmd[kReplyLen] = {0xA0, 0x00, 0x00, 0x04, 0x1B, 0x00, 0xAF, 0x10,
                                          0xA0, 0x00, 0x00, 0x00, 0x0F, 0x00, 0xAF, 0x00};

// Hands the port back to the board's own use.
void rs485_release_port() {
    sys::sleep(1);
    sys::system("setSerial485Status 1");
}

void print_bytes(const unsigned char *bytes, int len) {
    for (int i = 0; i < len; i++)
        sys::printf("%x ", static_cast<unsigned>(bytes[i]));
    sys::printf("\n");
}

// One round: send, wait for the line to settle, then listen. Counts what went wrong.
void rs485_round(int tty_fd, int weskio_fd, int &error_cnt, int &error_recv) {
    rs485_ctl(weskio_fd, g_gpio_sets.RS485_tx_en, 1);
    if (sys::write(tty_fd, ptz_cmd, sizeof ptz_cmd) != kReplyLen) {
        sys::puts("RS485发送失败");
        error_cnt++;
        return;
    }
    sys::puts("RS485发送成功");
    // write can return while bytes are still queued in the UART. At 9600 baud with ten bits a
    // character, sixteen bytes need about 17 ms, so the line is not switched to receiving until
    // well after they have left.
    sys::sleep(kSendSettleSec);

    fd_set read_set;
    FD_ZERO(&read_set);
    FD_SET(tty_fd, &read_set);
    // On Linux select changes both the set and the timeout, so they are built anew for each round.
    struct timeval select_timeout = {kRecvTimeoutSec, 0};

    rs485_ctl(weskio_fd, g_gpio_sets.RS485_tx_en, 0);
    unsigned char buf_recv[kRecvBufLen];
    std::memset(buf_recv, 0, sizeof buf_recv);

    int ready = sys::select(tty_fd + 1, &read_set, nullptr, nullptr, &select_timeout);
    if (ready == 0) {
        sys::printf("select: timeout (wait %ds)\n", kRecvTimeoutSec);
        error_recv++;
        return;
    }
    if (ready < 0) {
        sys::printf("select: %s\n", std::strerror(errno));
        error_recv++;
        return;
    }

    // One read has to return all sixteen bytes; a shorter result counts as a receive error, and a
    // negative one prints no bytes.
    int ret = static_cast<int>(sys::read(tty_fd, buf_recv, kReplyLen));
    if (ret != kReplyLen) {
        sys::printf("RS485接收失败, ret = %d\n", ret);
        sys::printf("RS485接收的数据 : ");
        print_bytes(buf_recv, ret > 0 ? ret : 0);
        error_recv++;
        return;
    }
    // The reply is not compared with ptz_cmd: any two frames that start with 0xA0 and carry a
    // matching check byte pass.
    if (cmd_check(buf_recv, 8) == 0 && cmd_check(buf_recv + 8, 8) == 0) {
        sys::puts(" RS485接收数据成功");
    } else {
        sys::puts(" PTZ命令 错误");
        error_recv++;
    }
    sys::printf("RS485接收的数据,ret = %d : ", ret);
    print_bytes(buf_recv, ret);
}

}  // namespace

int cmd_check(const unsigned char *cmd_buf, int cmd_len) {
    if (cmd_buf == nullptr || cmd_len == 0) {
        sys::puts("param error!");
        return -1;
    }
    if (cmd_buf[0] == 0xA0 && cmd_len == 8) {
        sys::puts("Pelco-P command");
        // For the first frame of ptz_cmd the XOR runs 0xA0, 0xA4 after 0x04, 0xBF after 0x1B and
        // 0x10 after 0xAF, which equals its eighth byte. Zero bytes leave it unchanged.
        unsigned char sum = 0;
        for (int i = 0; i < cmd_len - 1; i++)
            sum ^= cmd_buf[i];
        return sum == cmd_buf[cmd_len - 1] ? 0 : -1;
    }
    sys::puts("command error!");
    return -1;
}

void rs485_test() {
    sys::system("setSerial485Status 0");
    sys::sleep(1);

    int tty_fd = sys::open(UART_DEVICE, O_RDWR);
    if (tty_fd < 0) {
        sys::printf("设备RS485不存在%s\n", UART_DEVICE);
        rs485_release_port();
        generate_and_send_xml_result(K5_TESTCODE_RS485, 0);
        return;
    }
    sys::puts("设备RS485打开成功.");

    // 9600 8N1, the character format of Pelco-P; no flow control.
    UART232CTL uart_cfg;
    uart_cfg.baudrate = 9600;
    uart_cfg.data = 3;
    uart_cfg.stop = 0;
    uart_cfg.parity = 0;
    uart_cfg.flowcontrol = 0;
    int ret = sys::ioctl(tty_fd, UART232_SET_CONFIG, static_cast<void *>(&uart_cfg));
    if (ret < 0)
        sys::printf(" uart232 initialization failed, ret=%d\n", ret);

    // Opened directly because open_weskio would send Fail by itself; here the port is closed and
    // handed back before the report goes out.
    int weskio_fd = sys::open(WESKIO_DEVICE, O_RDWR);
    if (weskio_fd < 0) {
        sys::printf("open %s failure!, info :%s\n", WESKIO_DEVICE, std::strerror(errno));
        sys::close(tty_fd);
        rs485_release_port();
        generate_and_send_xml_result(K5_TESTCODE_RS485, 0);
        return;
    }

    sys::puts("RS485测试开始");
    int error_cnt = 0;
    int error_recv = 0;
    for (int round = 0; round < kRounds; round++)
        rs485_round(tty_fd, weskio_fd, error_cnt, error_recv);

    sys::puts("RS485测试完毕");
    sys::puts("测试总计:");
    sys::printf("发送错误次数 : %d\n", error_cnt);
    sys::printf("接收错误次数 : %d\n", error_recv);
    if (error_cnt == 0 && error_recv == 0) {
        sys::puts("RS485测试全部成功");
        generate_and_send_xml_result(K5_TESTCODE_RS485, 1);
    } else {
        generate_and_send_xml_result(K5_TESTCODE_RS485, 0);
    }

    sys::close(weskio_fd);
    sys::close(tty_fd);
    // Comes after the close, so the board gets the port back only once this test no longer holds
    // it.
    rs485_release_port();
}
