// The command dispatcher and the board's pin map.
#include "board/board_test.h"

#include <fcntl.h>

#include <cstdlib>
#include <iterator>
#include <string>

#include "common/k5_server.h"
#include "common/markupstl.h"
#include "board/wesklib.h"
#include "common/test_codes.h"
#include "common/test_log.h"
#include "platform/sys.h"

// Takes the TestCode out of a received XML command, looks it up in the catalogue and then in the
// routine table, and either runs the routine, which sends its own report, or answers at once. The
// pin map has to be filled by gpio_pin_cfg before a routine runs, because the routines take their
// pin numbers from it. The flag beside it gates both the two codes that ask about the board and
// the keeping of the test account.
gpio_pin_tab g_gpio_sets;
bool g_board_info_enabled = true;

const K5TestCodeInfo *served_test_code(int code) {
    if ((code == K5_TESTCODE_BOARD_INFO || code == K5_TESTCODE_TEST_LOG) && !g_board_info_enabled)
        return nullptr;
    return k5_find_test_code(code);
}

// Pins not assigned here stay 0, as the map is a zero-initialized global. The restore-defaults and
// WPS keys share pin 36, so both key tests sample the same line.
int gpio_pin_cfg() {
    g_gpio_sets.alarm_in1 = 28;
    g_gpio_sets.alarm_in2 = 29;
    g_gpio_sets.alarm_out1 = 30;
    g_gpio_sets.alarm_out2 = 31;
    g_gpio_sets.ircut_2b = 83;
    g_gpio_sets.ircut_1b = 82;
    g_gpio_sets.RS485_tx_en = 38;
    g_gpio_sets.camerafront_reset = 32;
    g_gpio_sets.manual_restore_defaultcfg = 36;
    g_gpio_sets.manual_wps = 36;
    return 0;
}

// The caller owns a valid descriptor and must close it. After a negative one it must not report
// again, since Fail has already gone out.
int open_weskio(int test_code) {
    int fd = sys::open(WESKIO_DEVICE, O_RDWR);
    if (fd < 0) {
        sys::perror("Open /dev/weskio");
        generate_and_send_xml_result(test_code, 0);
    }
    return fd;
}

namespace {

struct Routine {
    int code;
    void (*run)();
};

// The codes that run a routine: the fourteen tests, the identity and the last test's account.
constexpr Routine kRoutines[] = {
    {K5_TESTCODE_ARLARM_ONE, alarm_test_1i1o},
    {K5_TESTCODE_ARLARM_TWO, alarm_test_2i2o},
    {K5_TESTCODE_RS485, rs485_test},
    {K5_TESTCODE_RTC, rtc_test},
    {K5_TESTCODE_GUN_LR, ircut_test_box},
    {K5_TESTCODE_GUN_L, ircut_test_l_box},
    {K5_TESTCODE_GUN_R, ircut_test_r_box},
    {K5_TESTCODE_DOME_LR, ircut_test_dome},
    {K5_TESTCODE_DOME_L, ircut_test_l_dome},
    {K5_TESTCODE_DOME_R, ircut_test_r_dome},
    {K5_TESTCODE_RESET, reset_sensor_test},
    {K5_TESTCODE_MANUAL_RESET, manual_reset_test},
    {K5_TESTCODE_SD, sd_card_test},
    {K5_TESTCODE_WPS, manual_wps_test},
    {K5_TESTCODE_BOARD_INFO, board_info_report},
    {K5_TESTCODE_TEST_LOG, test_log_report},
};

// Whether a command's console lines make the last test's account: every command but the quit
// code and the two that ask about the board, on a board that answers them.
bool keeps_account(int code) {
    return g_board_info_enabled && code != K5_TESTCODE_QUIT && code != K5_TESTCODE_BOARD_INFO &&
           code != K5_TESTCODE_TEST_LOG;
}

}  // namespace

const size_t k5_routine_count = std::size(kRoutines);

K5Routine k5_find_routine(int code) {
    for (const Routine &r : kRoutines) {
        if (r.code == code)
            return r.run;
    }
    return nullptr;
}

int process_client_operation(unsigned char *pcRecvBuf, int /*iLen*/) {
    if (pcRecvBuf == nullptr)
        return -1;

    CMarkupSTL msg2;
    msg2.SetDoc(reinterpret_cast<const char *>(pcRecvBuf));
    msg2.FindChildElem("TestCode", false);
    // atoi gives 0 for missing or non-numeric text, so such a command is looked up as code 0.
    const int iTestCode = std::atoi(msg2.GetChildData().c_str());
    const bool account = keeps_account(iTestCode);
    if (account)
        test_log_begin();
    debug_info(iTestCode);

    // Quit sends no report, and this early return skips no test_log_end, because keeps_account is
    // false for the quit code.
    if (iTestCode == K5_TESTCODE_QUIT) {
        sys::puts("recv quit command");
        return 2;
    }
    const K5TestCodeInfo *info = served_test_code(iTestCode);
    // The catalogue check comes first, so a board-query code that is turned off gets no routine
    // although kRoutines still lists it.
    const K5Routine command_function = info != nullptr ? k5_find_routine(iTestCode) : nullptr;
    if (command_function == nullptr) {
        const bool temperature = info && info->action == K5Action::kReportNoTemp;
        generate_and_send_xml_result(iTestCode, temperature ? -1 : 0);
    } else {
        reset_g_iTimeCount();
        command_function();
    }
    // Uses the value taken before the routine ran, so that begin and end stay paired.
    if (account)
        test_log_end();
    return 0;
}
