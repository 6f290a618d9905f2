// Single-line tests: the image-sensor reset line, and the restore-defaults and WPS keys.
#include <fcntl.h>

#include "board/board_test.h"
#include "board/util.h"
#include "common/k5_server.h"
#include "common/test_codes.h"
#include "platform/sys.h"

namespace {

constexpr int kCycles = 5;
constexpr unsigned kSettleSec = 1;  // after each level driven, and between key samples

// One cycle of the reset line: driven high, read back, driven low, read back. Returns the
// failures it counted (0 to 2); a failed request ends the cycle.
int reset_cycle(int weskio_fd, gpio_ctl *front_data) {
    int failures = 0;
    front_data->value = 1;
    if (gpio_set_value(weskio_fd, front_data) != 0) {
        sys::puts("设置前端芯片复位引脚为高电平失败(gpio_set_value ERR).");
        return failures + 1;
    }
    sys::sleep(kSettleSec);
    if (gpio_get_value(weskio_fd, front_data) != 0) {
        sys::puts("读取前端芯片复位引脚测试失败(gpio_get_value ERR).");
        return failures + 1;
    }
    if (front_data->value == 1) {
        sys::printf("前端芯片复位引脚测试成功，读取front_data.value = %u\n", front_data->value);
    } else {
        sys::printf("前端芯片复位引脚测试失败,应该为高电平，读取front_data.value = %u\n",
                    front_data->value);
        ++failures;
    }

    front_data->value = 0;
    if (gpio_set_value(weskio_fd, front_data) != 0) {
        sys::puts("设置前端芯片复位引脚为低电平失败(gpio_set_value ERR).");
        return failures + 1;
    }
    sys::sleep(kSettleSec);
    if (gpio_get_value(weskio_fd, front_data) != 0) {
        sys::puts("读取前端芯片复位引脚测试失败(gpio_get_value ERR).");
        return failures + 1;
    }
    if (front_data->value == 0) {
        sys::printf("前端芯片复位引脚测试成功，读取front_data.value = %u\n", front_data->value);
    } else {
        sys::printf("前端芯片复位引脚测试失败,应该为低电平，读取front_data.value = %u\n",
                    front_data->value);
        ++failures;
    }
    return failures;
}

// The texts of one key test.
struct KeyTexts {
    const char *start;
    const char *read_failed;
    const char *read_ok;  // followed by the level read
    const char *end;
};

const KeyTexts kRestoreTexts = {
    "\n=================恢复设备缺省参数引脚测试开始=================\n",
    "恢复设备缺省参数引脚测试失败",
    "恢复设备缺省参数引脚测试成功.Read value = ",
    "\n=================恢复设备缺省参数引脚测试结束=================",
};

const KeyTexts kWpsTexts = {
    "\n=================WPS引脚测试开始=================\n",
    "WPS引脚测试失败",
    "WPS引脚测试成功.Read value = ",
    "\n=================WPS引脚测试结束=================",
};

// Samples a key five times, a second apart, and reports the levels: bit k of the result is
// set when sample k (1 to 5) read a non-zero level. A failed read skips its pause.
void sample_key(int weskio_fd, int test_code, gpio_ctl *key_data, const KeyTexts &texts) {
    int counter = 0;
    int tmp = 0;
    int k = 1;
    for (int test_count = kCycles; test_count-- > 0; ++k) {
        if (gpio_get_value(weskio_fd, key_data) != 0) {
            sys::puts(texts.read_failed);
            ++counter;
            continue;
        }
        sys::printf("%s%d\n", texts.read_ok, static_cast<int>(key_data->value));
        if (key_data->value != 0)
            tmp |= 1 << k;
        sys::sleep(kSettleSec);
    }
    sys::puts(texts.end);
    if (counter == 0) {
        sys::puts("!!!测试完全成功!!!");
    } else {
        sys::printf("总计:成功次数=%d，失败次数=%d\n", kCycles - counter, counter);
    }
    generate_and_send_xml_result(test_code, tmp);
}

}  // namespace

void reset_sensor_test() {
    int weskio_fd = open_weskio(K5_TESTCODE_RESET);
    if (weskio_fd < 0)
        return;
    sys::puts("\n================前端芯片复位引脚测试开始================\n");

    gpio_ctl front_data = {g_gpio_sets.camerafront_reset, 0};
    if (gpio_set_dir_output(weskio_fd, &front_data) != 0) {
        sys::puts("初始化前端芯片复位引脚失败(gpio_set_dir_output ERR).");
        generate_and_send_xml_result(K5_TESTCODE_RESET, 0);
        sys::close(weskio_fd);
        return;
    }

    // counter (failed checks and requests, up to two a cycle) decides the verdict; the summary
    // counts whole cycles, so that its two figures add up to the five cycles.
    int counter = 0;
    int failed_cycles = 0;
    for (int test_count = kCycles; test_count-- > 0;) {
        int failures = reset_cycle(weskio_fd, &front_data);
        counter += failures;
        if (failures != 0)
            ++failed_cycles;
    }
    sys::puts("\n================前端芯片复位引脚测试结束================");
    if (counter == 0) {
        sys::puts("!!!测试完全成功!!!");
        generate_and_send_xml_result(K5_TESTCODE_RESET, 1);
    } else {
        sys::printf("总计:成功次数=%d,失败次数=%d\n", kCycles - failed_cycles, failed_cycles);
        generate_and_send_xml_result(K5_TESTCODE_RESET, 0);
    }
    sys::close(weskio_fd);
}

void manual_reset_test() {
    int weskio_fd = open_weskio(K5_TESTCODE_MANUAL_RESET);
    if (weskio_fd < 0)
        return;
    sys::puts(kRestoreTexts.start);

    gpio_ctl reset_data = {g_gpio_sets.manual_restore_defaultcfg, 0};
    if (gpio_set_dir_input(weskio_fd, &reset_data) == -1) {
        sys::puts("初始化恢复设备缺省参数引脚测试失败(WESKIO_GPIO_DIR ERR)");
        generate_and_send_xml_result(K5_TESTCODE_MANUAL_RESET, 0);
        sys::close(weskio_fd);
        return;
    }
    sample_key(weskio_fd, K5_TESTCODE_MANUAL_RESET, &reset_data, kRestoreTexts);
    sys::close(weskio_fd);
}

void manual_wps_test() {
    int weskio_fd = open_weskio(K5_TESTCODE_WPS);
    if (weskio_fd < 0)
        return;
    sys::puts(kWpsTexts.start);

    // The key line is sampled as it is: no direction request.
    gpio_ctl wps_data = {};
    wps_data.gpio_id = g_gpio_sets.manual_wps;
    sample_key(weskio_fd, K5_TESTCODE_WPS, &wps_data, kWpsTexts);
    sys::close(weskio_fd);
}
