// The IR-cut filter tests: box cameras move the filter through the driver's motor requests,
// dome cameras pulse one of the motor's two control pins.
#include <fcntl.h>

#include "board/board_test.h"
#include "board/util.h"
#include "common/k5_server.h"
#include "common/test_codes.h"
#include "platform/sys.h"

namespace {

constexpr unsigned int kIcrStepNum = 10;
constexpr unsigned kBoxPauseSec = 1;             // between the two moves of the combined test
constexpr useconds_t kDomeHalfPulseUs = 500000;  // each half of a dome pulse

enum class IcrMove { kLeft, kRight };

// One box move. When the driver rejects it, reports Fail and returns -1.
int box_move(int fd, int test_code, IcrMove move) {
    const bool left = move == IcrMove::kLeft;
    sys::puts(left ? "ICR向左切换开始." : "ICR向右切换开始.");
    int ret = left ? day_icr(fd, kIcrStepNum) : night_icr(fd, kIcrStepNum);
    if (ret == 0)
        return 0;

    generate_and_send_xml_result(test_code, 0);
    if (left) {
        sys::printf("<K5> ERR:day_icr step number %d failure!\n", static_cast<int>(kIcrStepNum));
    } else {
        sys::printf("<K5> ERR:night_icr step number %d failure!\n", static_cast<int>(kIcrStepNum));
    }
    return -1;
}

void box_test(int test_code, const IcrMove *moves, int count) {
    int fd = open_weskio(test_code);
    if (fd < 0)
        return;
    bool moved = true;
    for (int i = 0; i < count && moved; ++i) {
        if (i > 0)
            sys::sleep(kBoxPauseSec);
        moved = box_move(fd, test_code, moves[i]) == 0;
    }
    if (moved)
        generate_and_send_xml_result(test_code, 1);
    sys::close(fd);
}

// One dome move: the pin high for half a second, then low for half a second. Returns -1 when
// a pin write failed; the pulse keeps its timing all the same.
int dome_pulse(int weskio_fd, unsigned int pin) {
    gpio_ctl ircut_data_high = {pin, 1};
    gpio_ctl ircut_data_low = {pin, 0};
    int ret = 0;
    if (gpio_set_value(weskio_fd, &ircut_data_high) != 0)
        ret = -1;
    sys::usleep(kDomeHalfPulseUs);
    if (gpio_set_value(weskio_fd, &ircut_data_low) != 0)
        ret = -1;
    sys::usleep(kDomeHalfPulseUs);
    return ret;
}

}  // namespace

void ircut_test_box() {
    const IcrMove moves[] = {IcrMove::kLeft, IcrMove::kRight};
    box_test(K5_TESTCODE_GUN_LR, moves, 2);
}

void ircut_test_l_box() {
    const IcrMove moves[] = {IcrMove::kLeft};
    box_test(K5_TESTCODE_GUN_L, moves, 1);
}

void ircut_test_r_box() {
    const IcrMove moves[] = {IcrMove::kRight};
    box_test(K5_TESTCODE_GUN_R, moves, 1);
}

// The dome tests report Fail when any pin write failed: the filter cannot have moved.
void ircut_test_dome() {
    int weskio_fd = open_weskio(K5_TESTCODE_DOME_LR);
    if (weskio_fd < 0)
        return;
    int ret = 0;
    sys::puts("ICR turn left start.");
    if (dome_pulse(weskio_fd, g_gpio_sets.ircut_1b) != 0)
        ret = -1;
    sys::puts("ICR turn left over.");
    sys::puts("ICR turn right start.");
    if (dome_pulse(weskio_fd, g_gpio_sets.ircut_2b) != 0)
        ret = -1;
    sys::puts("ICR turn right over.");
    generate_and_send_xml_result(K5_TESTCODE_DOME_LR, ret == 0 ? 1 : 0);
    sys::close(weskio_fd);
}

void ircut_test_l_dome() {
    int weskio_fd = open_weskio(K5_TESTCODE_DOME_L);
    if (weskio_fd < 0)
        return;
    sys::puts("ICR向左切换开始.");
    int ret = dome_pulse(weskio_fd, g_gpio_sets.ircut_1b);
    generate_and_send_xml_result(K5_TESTCODE_DOME_L, ret == 0 ? 1 : 0);
    sys::puts("ICR向左切换完毕.");
    sys::close(weskio_fd);
}

void ircut_test_r_dome() {
    int weskio_fd = open_weskio(K5_TESTCODE_DOME_R);
    if (weskio_fd < 0)
        return;
    sys::puts("ICR向右切换开始.");
    int ret = dome_pulse(weskio_fd, g_gpio_sets.ircut_2b);
    sys::puts("ICR向右切换完毕.");
    generate_and_send_xml_result(K5_TESTCODE_DOME_R, ret == 0 ? 1 : 0);
    sys::close(weskio_fd);
}
