/*
 * Keeps the catalogue as one constant table and searches it from the top, either by numeric code
 * or by short name. Both lookups hand out pointers into the table itself, so an entry stays valid
 * for the whole run and is not the caller's to free. No state changes after start, so no order of
 * calls is needed.
 */
#include "common/test_codes.h"

#include <cstring>

namespace {
using L = K5ConsoleLine;
using A = K5Action;
}  // namespace

// External linkage comes from the extern declaration in the header; without that include, a const
// at namespace scope would be private to this file.
const char *const K5_UNSUPPORTED_TEST_NAME = "不支持的测试项";

// Fills the first two fields of a row from one token, so number and name cannot drift apart:
// K5_TESTCODE_RS485 gives 1024 and "K5_TESTCODE_RS485".
#define K5_CODE(name) name, #name

// Rows are positional and follow the field order of K5TestCodeInfo; a row that stops after the
// action gets a null short name and false for in_all. Row order matters, since the plan "all" runs
// in it. Keep the K5_TESTCODE_TEST_LOG row and its TestName: test_log_report uses both without a
// null check.
const K5TestCodeInfo k5_test_codes[] = {
    {K5_CODE(K5_TESTCODE_HEARTBEAT), L::kDefault, nullptr, A::kReportFail},
    {K5_CODE(K5_TESTCODE_ARLARM_ONE), L::kName, "测试报警量", A::kRoutine, "alarm1", true},
    {K5_CODE(K5_TESTCODE_ARLARM_TWO), L::kName, "测试报警量(二进二出)", A::kRoutine, "alarm2",
     true},
    {K5_CODE(K5_TESTCODE_RS485), L::kName, "测试485", A::kRoutine, "rs485", true},
    {K5_CODE(K5_TESTCODE_RTC), L::kName, "测试RTC时钟", A::kRoutine, "rtc", true},
    {K5_CODE(K5_TESTCODE_GUN_LR), L::kResetFirst, "测试枪机IRCUT左右", A::kRoutine, "ircut-box",
     true},
    {K5_CODE(K5_TESTCODE_GUN_L), L::kName, "测试枪机IRCUT左", A::kRoutine, "ircut-box-left", true},
    {K5_CODE(K5_TESTCODE_GUN_R), L::kName, "测试枪机IRCUT右", A::kRoutine, "ircut-box-right", true},
    {K5_CODE(K5_TESTCODE_DOME_LR), L::kName, "测试半球IRCUT左右", A::kRoutine, "ircut-dome", true},
    {K5_CODE(K5_TESTCODE_DOME_L), L::kName, "测试半球IRCUT左", A::kRoutine, "ircut-dome-left",
     true},
    {K5_CODE(K5_TESTCODE_DOME_R), L::kName, "测试半球IRCUT右", A::kRoutine, "ircut-dome-right",
     true},
    {K5_CODE(K5_TESTCODE_RESET), L::kName, "测试sensor reset", A::kRoutine, "sensor-reset", true},
    {K5_CODE(K5_TESTCODE_MANUAL_RESET), L::kName, "测试reset键", A::kRoutine, "reset-key", true},
    {K5_CODE(K5_TESTCODE_SD), L::kName, "测试SD", A::kRoutine, "sd", true},
    {K5_CODE(K5_TC_LEARN_REMOTE), L::kDefault, "学习遥控器", A::kReportFail},
    {K5_CODE(K5_TC_LEARN_DOOR_SENSOR_1), L::kDefault, "学习无线门磁1", A::kReportFail},
    {K5_CODE(K5_TC_LEARN_DOOR_SENSOR_2), L::kDefault, "学习无线门磁2", A::kReportFail},
    {K5_CODE(K5_TC_LEARN_DOOR_SENSOR_3), L::kDefault, "学习无线门磁3", A::kReportFail},
    {K5_CODE(K5_TC_LEARN_DOOR_SENSOR_4), L::kDefault, "学习无线门磁4", A::kReportFail},
    {K5_CODE(K5_TC_LEARN_DOOR_SENSOR_5), L::kDefault, "学习无线门磁5", A::kReportFail},
    {K5_CODE(K5_TC_LEARN_DOOR_SENSOR_6), L::kDefault, "学习无线门磁6", A::kReportFail},
    {K5_CODE(K5_TC_LEARN_DOOR_SENSOR_7), L::kDefault, "学习无线门磁7", A::kReportFail},
    {K5_CODE(K5_TC_LEARN_DOOR_SENSOR_8), L::kDefault, "学习无线门磁8", A::kReportFail},
    {K5_CODE(K5_TC_LENS_CRV_VERIFY_INIT), L::kName, "镜头曲线矫正初始化", A::kReportFail},
    {K5_CODE(K5_TC_LENS_CRV_VERIFY_SAVE), L::kName, "保存曲线", A::kReportFail},
    {K5_CODE(K5_TC_LENS_CRV_VERIFY_FAR), L::kName, "无穷远镜头曲线矫正", A::kReportFail},
    {K5_CODE(K5_TC_LENS_CRV_VERIFY_1P5), L::kName, "1.5米镜头曲线矫正", A::kReportFail},
    {K5_CODE(K5_TC_LENS_CRV_FOCUS_CHECK), L::kName, "过程聚焦测试", A::kReportFail},
    {K5_CODE(K5_TC_GET_CURR_TEMP_FRONT), L::kName, "获取前端板温度", A::kReportNoTemp},
    {K5_CODE(K5_TC_GET_CURR_TEMP_MAIN), L::kName, "获取主板温度", A::kReportNoTemp},
    {K5_CODE(K5_TC_OPEN_FRONT_HEATER), L::kName, "开启前端加热器", A::kReportFail},
    {K5_CODE(K5_TC_CLOSE_FRONT_HEATER), L::kName, "关闭前端加热器", A::kReportFail},
    {K5_CODE(K5_TC_OPEN_MAINB_HEATER), L::kName, "开启主板加热器", A::kReportFail},
    {K5_CODE(K5_TC_CLOSE_MAINB_HEATER), L::kName, "关闭主板加热器", A::kReportFail},
    {K5_CODE(K5_TC_OPEN_FAN), L::kName, "打开风扇", A::kReportFail},
    {K5_CODE(K5_TC_CLOSE_FAN), L::kName, "关闭风扇", A::kReportFail},
    {K5_CODE(K5_TESTCODE_WPS), L::kDefault, "测试WPS键", A::kRoutine, "wps-key", true},
    {K5_CODE(K5_TC_TEST_ABF_KEY), L::kName, "测试ABF键", A::kReportFail},
    // The board's identity: a routine, asked for before a plan and not part of "all".
    {K5_CODE(K5_TESTCODE_BOARD_INFO), L::kName, "读取板卡信息", A::kRoutine, "board-info", false},
    // The last test's console lines: a routine, asked for after a failure and not part of "all".
    {K5_CODE(K5_TESTCODE_TEST_LOG), L::kName, "读取测试记录", A::kRoutine, "test-log", false},
    {K5_CODE(K5_TESTCODE_QUIT), L::kName, nullptr, A::kQuit},
};

#undef K5_CODE

// Computed here because the header declares the array without a size, so sizeof cannot be applied
// to it elsewhere.
const size_t k5_test_code_count = sizeof k5_test_codes / sizeof k5_test_codes[0];

const K5TestCodeInfo *k5_find_test_code(int code) {
    for (const K5TestCodeInfo &info : k5_test_codes) {
        // The first match wins, so a second row with the same code would never be returned.
        if (info.code == code)
            return &info;
    }
    // Codes have gaps: 7430, between 7429 and 7432, ends here.
    return nullptr;
}

const K5TestCodeInfo *k5_find_short_name(const char *short_name) {
    for (const K5TestCodeInfo &info : k5_test_codes) {
        // The null test must come first: the heartbeat row at the top has no short name, and
        // strcmp on null is undefined. The match is exact and case-sensitive, so "SD" does not
        // find "sd". The argument itself must not be null.
        if (info.short_name != nullptr && std::strcmp(info.short_name, short_name) == 0)
            return &info;
    }
    return nullptr;
}
