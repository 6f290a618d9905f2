// Board helpers: one I/O-driver request per GPIO and IR-cut helper, the alarm procedures, the
// RS485 transmit-enable control and the SD card helpers.
#pragma once

#include <sys/time.h>

#include "board/wesklib.h"

// GPIO helpers: one request on the caller's descriptor; 0, or -1 with a diagnostic line.
int gpio_set_value(int dev_fd, gpio_ctl *gpio_data);
int gpio_get_value(int dev_fd, gpio_ctl *gpio_data);
int gpio_set_dir_input(int dev_fd, gpio_ctl *gpio_data);
int gpio_set_dir_output(int dev_fd, gpio_ctl *gpio_data);

// IR-cut motor: day (left) and night (right) positions, the step number passed by value.
int day_icr(int dev_fd, unsigned int step_num);
int night_icr(int dev_fd, unsigned int step_num);

// Reads the device parameter block on an open driver descriptor into *parms. On failure prints
// the ioctl error line and returns -1; else returns 0.
int read_boot_parms(int weskio_fd, boot_parms *parms);

// Alarm procedures for one channel on an open driver descriptor: 0 when every round passed,
// -1 otherwise.
int alarm_test(int weskio_fd, unsigned int gpio_in, unsigned int gpio_out, unsigned int channel);
int alarm_test_ZEMO(int weskio_fd, unsigned int gpio_in, unsigned int gpio_out,
                    unsigned int channel);

// Drives the RS485 transmit-enable pin: on for any non-zero en.
void rs485_ctl(int weskio_fd, unsigned int gpio_ctrl, unsigned int en);

// SD card helpers.
int sd_test_rw(char *dev_name);
int check_disksize(const char *path, unsigned int needsize);
double get_interval(struct timeval start_time, struct timeval end_time);
