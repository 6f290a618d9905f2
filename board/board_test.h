// The board's test handlers, the pin map and the command dispatcher.
#pragma once

#include <cstddef>
#include <cstdint>

typedef uint8_t UINT8;

// The board's pin map in the I/O driver's numbering.
typedef struct gpio_pin_tab {
    UINT8 alarm_in1;
    UINT8 alarm_in2;
    UINT8 alarm_out1;
    UINT8 alarm_out2;
    UINT8 ircut_2b;
    UINT8 ircut_1b;
    UINT8 IRCUT_en;
    UINT8 IRCUT_motor_feedback;
    UINT8 photoelectricSW_en;
    UINT8 IR_feedback;
    UINT8 IR_en;
    UINT8 red_led_ctrl;
    UINT8 blue_led_ctrl;
    UINT8 RS485_tx_en;
    UINT8 autoIris_cs;
    UINT8 camerafront_reset;
    UINT8 FPGA_reset;
    UINT8 manual_restore_defaultcfg;
    UINT8 manual_wps;
} gpio_pin_tab;
static_assert(sizeof(gpio_pin_tab) == 19, "gpio_pin_tab layout");

// Filled once by gpio_pin_cfg after the test station connected; read-only afterwards.
extern gpio_pin_tab g_gpio_sets;
int gpio_pin_cfg();

struct K5TestCodeInfo;

// Whether this board answers the identity code and the last test's account; a board without
// them answers both as unknown codes, as a server from before them did. Only the simulator
// turns it off.
extern bool g_board_info_enabled;

// The catalogue entry of a code as this board serves it: null for an unknown code, and for the
// identity and account codes while they are turned off.
const K5TestCodeInfo *served_test_code(int code);

// Parses one command and runs or answers it: 2 for the quit code, 0 otherwise, -1 for null.
int process_client_operation(unsigned char *pcRecvBuf, int iLen);

// The dispatcher's table: the test routine of a code, or null for a code answered at once.
using K5Routine = void (*)();
K5Routine k5_find_routine(int code);
extern const size_t k5_routine_count;

// Opens "/dev/weskio" for a test routine; when it cannot be opened, prints the system error
// on standard error, sends Fail for test_code and returns -1.
int open_weskio(int test_code);

// The test routines; each sends exactly one result report.
void alarm_test_1i1o();
void alarm_test_2i2o();
void rs485_test();
void rtc_test();
void ircut_test_box();
void ircut_test_l_box();
void ircut_test_r_box();
void ircut_test_dome();
void ircut_test_l_dome();
void ircut_test_r_dome();
void reset_sensor_test();
void manual_reset_test();
void manual_wps_test();
void sd_card_test();
// Reports the board's identity from the device parameter block.
void board_info_report();
