#include "board/util.h"
#include "platform/sys.h"

void rs485_ctl(int weskio_fd, unsigned int gpio_ctrl, unsigned int en) {
    // The direction-output request makes the pin an output and drives the level in one go.
    const unsigned int level = en ? 1 : 0;
    gpio_ctl rs485_data;
    rs485_data.gpio_id = gpio_ctrl;
    rs485_data.value = level;
    if (gpio_set_dir_output(weskio_fd, &rs485_data) != 0) {
        sys::printf("<K5> ERR:Setting rs485 gpio[%u] value[%u] failure!\n", gpio_ctrl, level);
    }
}
