// The alarm loop-back tests: channel 1 alone (513) and both channels (515).
#include <fcntl.h>

#include "board/board_test.h"
#include "board/util.h"
#include "common/k5_server.h"
#include "common/test_codes.h"
#include "platform/sys.h"

// Runs the alarm loop-back checks and turns each command into a single result report. Both
// routines open the driver through open_weskio, which has already sent Fail when it returns a
// negative descriptor, so they simply return then. On the later paths the descriptor is closed
// first and the report follows, 1 for pass and 0 for fail.
void alarm_test_1i1o() {
    int weskio_fd = open_weskio(K5_TESTCODE_ARLARM_ONE);
    if (weskio_fd < 0)
        return;

    boot_parms parms = {};
    if (read_boot_parms(weskio_fd, &parms) != 0) {
        sys::close(weskio_fd);
        generate_and_send_xml_result(K5_TESTCODE_ARLARM_ONE, 0);
        return;
    }
    // Camera modules answer an outside trigger instead of looping the output back.
    const uint32_t dev_type = boot_parms_dev_type(parms);
    int ret;
    if (dev_type_in(dev_type, kAlarmZemoDevTypes)) {
        ret = alarm_test_ZEMO(weskio_fd, g_gpio_sets.alarm_in1, g_gpio_sets.alarm_out1, 1);
    } else {
        ret = alarm_test(weskio_fd, g_gpio_sets.alarm_in1, g_gpio_sets.alarm_out1, 1);
    }
    sys::close(weskio_fd);

    // Only -1 counts as a failure; any other return value ends in a Pass report.
    if (ret == -1) {
        generate_and_send_xml_result(K5_TESTCODE_ARLARM_ONE, 0);
        sys::puts("报警输入和输出1测试失败!");
        return;
    }
    generate_and_send_xml_result(K5_TESTCODE_ARLARM_ONE, 1);
}

// Reads no boot parameters, so alarm_test runs here whatever the device type. A failure on either
// channel reports 0 under the same code; only the console line tells which channel it was.
void alarm_test_2i2o() {
    int weskio_fd = open_weskio(K5_TESTCODE_ARLARM_TWO);
    if (weskio_fd < 0)
        return;

    // Channel 2 is tested only after channel 1 passed.
    if (alarm_test(weskio_fd, g_gpio_sets.alarm_in1, g_gpio_sets.alarm_out1, 1) == -1) {
        sys::close(weskio_fd);
        generate_and_send_xml_result(K5_TESTCODE_ARLARM_TWO, 0);
        sys::puts("报警输入和输出1测试失败!");
        return;
    }
    int ret = alarm_test(weskio_fd, g_gpio_sets.alarm_in2, g_gpio_sets.alarm_out2, 2);
    sys::close(weskio_fd);

    if (ret == -1) {
        generate_and_send_xml_result(K5_TESTCODE_ARLARM_TWO, 0);
        sys::puts("报警输入和输出2测试失败!");
        return;
    }
    generate_and_send_xml_result(K5_TESTCODE_ARLARM_TWO, 1);
}
