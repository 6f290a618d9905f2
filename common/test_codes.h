// The catalogue of test codes: every code the server knows, its console name, the TestName of
// its result report, and what the dispatcher does with it.
#pragma once

#include <cstddef>

enum K5_TEST_CODE : int {
    K5_TESTCODE_HEARTBEAT = 255,
    K5_TESTCODE_ARLARM_ONE = 513,
    K5_TESTCODE_ARLARM_TWO = 515,
    K5_TESTCODE_RS485 = 1024,
    K5_TESTCODE_RTC = 1536,
    K5_TESTCODE_GUN_LR = 1792,
    K5_TESTCODE_GUN_L = 2048,
    K5_TESTCODE_GUN_R = 2304,
    K5_TESTCODE_DOME_LR = 2560,
    K5_TESTCODE_DOME_L = 2816,
    K5_TESTCODE_DOME_R = 3072,
    K5_TESTCODE_RESET = 3840,
    K5_TESTCODE_MANUAL_RESET = 4096,
    K5_TESTCODE_SD = 4352,
    K5_TC_LEARN_REMOTE = 6401,
    K5_TC_LEARN_DOOR_SENSOR_1 = 6402,
    K5_TC_LEARN_DOOR_SENSOR_2 = 6403,
    K5_TC_LEARN_DOOR_SENSOR_3 = 6404,
    K5_TC_LEARN_DOOR_SENSOR_4 = 6405,
    K5_TC_LEARN_DOOR_SENSOR_5 = 6406,
    K5_TC_LEARN_DOOR_SENSOR_6 = 6407,
    K5_TC_LEARN_DOOR_SENSOR_7 = 6408,
    K5_TC_LEARN_DOOR_SENSOR_8 = 6409,
    K5_TC_LENS_CRV_VERIFY_INIT = 6913,
    K5_TC_LENS_CRV_VERIFY_SAVE = 6914,
    K5_TC_LENS_CRV_VERIFY_FAR = 6915,
    K5_TC_LENS_CRV_VERIFY_1P5 = 6916,
    K5_TC_LENS_CRV_FOCUS_CHECK = 6917,
    K5_TC_GET_CURR_TEMP_FRONT = 7425,
    K5_TC_GET_CURR_TEMP_MAIN = 7426,
    K5_TC_OPEN_FRONT_HEATER = 7427,
    K5_TC_CLOSE_FRONT_HEATER = 7428,
    K5_TC_OPEN_MAINB_HEATER = 7429,
    K5_TC_CLOSE_MAINB_HEATER = 7432,
    K5_TC_OPEN_FAN = 7433,
    K5_TC_CLOSE_FAN = 7440,
    K5_TESTCODE_WPS = 7680,
    K5_TC_TEST_ABF_KEY = 13312,
    K5_TESTCODE_BOARD_INFO = 32512,
    K5_TESTCODE_TEST_LOG = 32513,
    K5_TESTCODE_QUIT = 62208,
};

// How debug_info shows a code.
enum class K5ConsoleLine {
    kName,        // the code's name, coloured
    kDefault,     // the word "default"
    kResetFirst,  // the name after the colour reset (1792 only)
};

// What the dispatcher does with a code.
enum class K5Action {
    kRoutine,       // runs a test routine, which sends its own report
    kReportFail,    // answers at once with result 0
    kReportNoTemp,  // answers at once with result -1 (no temperature read)
    kQuit,          // ends the program, no report
};

struct K5TestCodeInfo {
    int code;
    const char *name;  // symbolic name, also shown by debug_info
    K5ConsoleLine console;
    const char *test_name;  // GBK text of the report's TestName; null when the code has none
    K5Action action;
    const char *short_name = nullptr;  // the station's name for a test routine (ASCII)
    bool in_all = false;               // run by the station's plan "all", in catalogue order
};

extern const K5TestCodeInfo k5_test_codes[];
extern const size_t k5_test_code_count;

// The catalogue entry of a code, or null for an unknown code.
const K5TestCodeInfo *k5_find_test_code(int code);

// The catalogue entry whose short name is `short_name`, or null.
const K5TestCodeInfo *k5_find_short_name(const char *short_name);

// TestName of every code without one in the catalogue (GBK).
extern const char *const K5_UNSUPPORTED_TEST_NAME;
