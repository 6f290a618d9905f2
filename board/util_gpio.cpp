// GPIO and IR-cut helpers over the I/O driver, and the alarm loop-back procedures.
#include "board/util.h"
#include "platform/sys.h"

namespace {

// A passing round settles twice for half a second, so five passing rounds take about 5 seconds.
constexpr int kAlarmRounds = 5;
constexpr useconds_t kAlarmSettleUs = 500000;  // after each output change
constexpr unsigned kZemoPollSec = 1;           // between reads of the idle input
// The count must stay even so that the last write is a 0 and the output ends released.
constexpr int kZemoPulseWrites = 6;            // three pulses: 1, 0, 1, 0, 1, 0
// Failed attempts in a row, with no idle poll between them, after which the camera-module
// procedure stops retrying: a driver that keeps failing must not spin the main thread.
constexpr int kZemoMaxFailedAttempts = 10;

// Returns true for a null record, after printing the diagnostic. The GPIO helpers call it first
// because both the request and pin_number need a real record.
bool null_record(const gpio_ctl *gpio_data) {
    if (gpio_data != nullptr)
        return false;
    sys::printf("<K5> DBG:The parameter is NULL\n");
    return true;
}

// Converts the unsigned id for the %d in the helpers' messages. It dereferences its argument, so
// it may run only after null_record has returned false.
int pin_number(const gpio_ctl *gpio_data) {
    return static_cast<int>(gpio_data->gpio_id);
}

}  // namespace

int gpio_set_value(int dev_fd, gpio_ctl *gpio_data) {
    if (null_record(gpio_data))
        return -1;
    // The record travels by address, and any non-zero result counts as failure, not just a
    // negative one.
    if (sys::ioctl(dev_fd, WESKIO_GPIO_SET, static_cast<void *>(gpio_data)) != 0) {
        sys::printf("<K5> DBG:set gpio %d failure!\n", pin_number(gpio_data));
        return -1;
    }
    return 0;
}

int gpio_get_value(int dev_fd, gpio_ctl *gpio_data) {
    if (null_record(gpio_data))
        return -1;
    // The driver writes the level into the caller's record, so value is meaningful only after this
    // helper has returned 0.
    if (sys::ioctl(dev_fd, WESKIO_GPIO_GET, static_cast<void *>(gpio_data)) != 0) {
        sys::printf("<K5> DBG:get gpio %d failure!\n", pin_number(gpio_data));
        return -1;
    }
    return 0;
}

int gpio_set_dir_input(int dev_fd, gpio_ctl *gpio_data) {
    if (null_record(gpio_data))
        return -1;
    if (sys::ioctl(dev_fd, WESKIO_GPIO_DIR_IN, static_cast<void *>(gpio_data)) != 0) {
        sys::printf("<K5> DBG:set gpio pin %d 's direction to input failure!\n",
                    pin_number(gpio_data));
        return -1;
    }
    return 0;
}

int gpio_set_dir_output(int dev_fd, gpio_ctl *gpio_data) {
    if (null_record(gpio_data))
        return -1;
    // This request also drives the level in value, so the caller must fill in value beforehand;
    // alarm_start relies on this to begin with a released output.
    if (sys::ioctl(dev_fd, WESKIO_GPIO_DIR_OUT, static_cast<void *>(gpio_data)) != 0) {
        sys::printf("<K5> DBG:set gpio pin %d 's direction to output failure!\n",
                    pin_number(gpio_data));
        return -1;
    }
    return 0;
}

int day_icr(int dev_fd, unsigned int step_num) {
    // The step number itself is the request's argument; unlike the GPIO requests, no record
    // address is passed.
    if (sys::ioctl(dev_fd, WESKIO_ICR_DAY, static_cast<unsigned long>(step_num)) != 0) {
        sys::printf("<K5> DBG:day ICR failed!\n");
        return -1;
    }
    return 0;
}

int night_icr(int dev_fd, unsigned int step_num) {
    if (sys::ioctl(dev_fd, WESKIO_ICR_NIGHT, static_cast<unsigned long>(step_num)) != 0) {
        sys::printf("<K5> DBG:night ICR failed!\n");
        return -1;
    }
    return 0;
}

namespace {

// Makes the input an input and the output an output in the non-triggered state.
int alarm_start(int weskio_fd, gpio_ctl *alarm_in, gpio_ctl *alarm_out) {
    // The input is configured first, so if that fails the output pin is left untouched. The helper
    // has already printed its own line, and this one adds which role the pin had.
    if (gpio_set_dir_input(weskio_fd, alarm_in) != 0) {
        sys::printf("<K5> ERR:set alarm_in gpio[%u] direction input failure!\n", alarm_in->gpio_id);
        return -1;
    }
    if (gpio_set_dir_output(weskio_fd, alarm_out) != 0) {
        sys::printf("<K5> ERR:set alarm_out gpio[%u] direction output failure!\n",
                    alarm_out->gpio_id);
        return -1;
    }
    return 0;
}

// One round of trigger and release, each half checked on the input; -1 at the first error.
int alarm_round(int weskio_fd, gpio_ctl *alarm_in, gpio_ctl *alarm_out, unsigned int channel) {
    // The loop-back is inverted: output 1 must pull the input to 0, and output 0 must let it
    // return to 1. Checking both halves catches an input stuck at either level.
    alarm_out->value = 1;
    if (gpio_set_value(weskio_fd, alarm_out) != 0) {
        sys::printf("设置报警输出%u为触发状态失败.\n", channel);
        return -1;
    }
    // The input is read only after the new level has had time to settle; without the pause it
    // could still show the previous state.
    sys::usleep(kAlarmSettleUs);
    if (gpio_get_value(weskio_fd, alarm_in) != 0) {
        sys::printf("报警输出%u为触发状态,读取报警输入%u失败.\n", channel, channel);
        return -1;
    }
    if (alarm_in->value == 1) {
        sys::printf("报警输入%u,报警输出%u测试失败,alarm_in.value:%u.\n", channel, channel,
                    alarm_in->value);
        return -1;
    }
    alarm_out->value = 0;
    if (gpio_set_value(weskio_fd, alarm_out) != 0) {
        sys::printf("设置报警输出%u为非触发状态失败.\n", channel);
        return -1;
    }
    sys::usleep(kAlarmSettleUs);
    if (gpio_get_value(weskio_fd, alarm_in) != 0) {
        sys::printf("报警输出%u为非触发状态,读取报警输入%u失败.\n", channel, channel);
        return -1;
    }
    if (alarm_in->value == 0) {
        sys::printf("报警输入%u,报警输出%u测试失败,alarm_in.value :%u.\n", channel, channel,
                    alarm_in->value);
        return -1;
    }
    sys::printf("报警输入%u,报警输出%u测试成功.\n", channel, channel);
    return 0;
}

// Idle and failed are kept apart because alarm_test_ZEMO resets its failure run on the first and
// counts the second.
enum class ZemoStep { kDone, kIdle, kFailed };

// One pass of the camera-module sequence: read the input; while it is idle, wait a second;
// once triggered, answer with three pulses on the output.
ZemoStep zemo_attempt(int weskio_fd, gpio_ctl *alarm_in, gpio_ctl *alarm_out,
                      unsigned int channel) {
    if (gpio_get_value(weskio_fd, alarm_in) != 0) {
        sys::printf("报警输出%u为触发状态,读取报警输入%u失败.\n", channel, channel);
        return ZemoStep::kFailed;
    }
    // The input is active low here too: 1 means no trigger yet, and the sleep paces the caller's
    // polling loop.
    if (alarm_in->value == 1) {
        sys::sleep(kZemoPollSec);
        return ZemoStep::kIdle;
    }
    for (int i = 0; i < kZemoPulseWrites; ++i) {
        // Even i writes 1 and odd i writes 0, each held for half a second, so a full answer takes
        // about 3 seconds. A failed write abandons the sequence, and the next attempt reads the
        // input again before starting from the first pulse.
        alarm_out->value = (i % 2 == 0) ? 1 : 0;
        if (gpio_set_value(weskio_fd, alarm_out) != 0) {
            sys::printf("设置报警输出%u为触发状态失败.\n", channel);
            return ZemoStep::kFailed;
        }
        sys::usleep(kAlarmSettleUs);
    }
    return ZemoStep::kDone;
}

}  // namespace

int alarm_test(int weskio_fd, unsigned int gpio_in, unsigned int gpio_out, unsigned int channel) {
    gpio_ctl alarm_in = {gpio_in, 0};
    // The 0 is the released level that alarm_start drives when it makes the pin an output.
    gpio_ctl alarm_out = {gpio_out, 0};
    if (alarm_start(weskio_fd, &alarm_in, &alarm_out) != 0)
        return -1;

    int err_cnt = 0;
    // A failed round does not end the test. With two failures out of five, the summary reports 3
    // passed and 2 failed, and the result is -1.
    for (int counter = kAlarmRounds; counter > 0; --counter) {
        if (alarm_round(weskio_fd, &alarm_in, &alarm_out, channel) != 0)
            ++err_cnt;
    }
    sys::printf("\n================报警输入%u,报警输出%u测试结束================\n", channel,
                channel);
    if (err_cnt == 0) {
        sys::printf("!!!报警输入%u,报警输出%u测试全部成功!!!\n", channel, channel);
        return 0;
    }
    sys::printf("!!!报警输入%u,报警输出%u测试成功-%d-次，失败-%d-次!!!\n", channel, channel,
                kAlarmRounds - err_cnt, err_cnt);
    return -1;
}

int alarm_test_ZEMO(int weskio_fd, unsigned int gpio_in, unsigned int gpio_out,
                    unsigned int channel) {
    gpio_ctl alarm_in = {gpio_in, 0};
    gpio_ctl alarm_out = {gpio_out, 0};
    if (alarm_start(weskio_fd, &alarm_in, &alarm_out) != 0)
        return -1;

    int err_cnt = 0;
    int failed_in_a_row = 0;
    // Idle polls have no limit, so the call blocks until a trigger is answered or the failure
    // limit is reached.
    for (;;) {
        ZemoStep step = zemo_attempt(weskio_fd, &alarm_in, &alarm_out, channel);
        if (step == ZemoStep::kDone)
            break;
        if (step == ZemoStep::kIdle) {
            // Only the run is reset, not err_cnt: after nine failures and one idle poll, ten more
            // failures in a row are needed to give up, yet the result is already bound to be -1.
            failed_in_a_row = 0;
            continue;
        }
        ++err_cnt;
        if (++failed_in_a_row >= kZemoMaxFailedAttempts)
            break;
    }
    // Both exits from the loop arrive here. A completed pulse answer still returns -1 if an
    // earlier attempt failed, and giving up always does, since err_cnt is then at least 10.
    if (err_cnt == 0) {
        sys::printf("!!!报警输入%u,报警输出%u测试全部成功!!!\n", channel, channel);
        return 0;
    }
    sys::printf("!!!报警输入%u,报警输出%u失败!!!\n", channel, channel);
    return -1;
}
