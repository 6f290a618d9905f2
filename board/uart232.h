// The UART driver behind "/dev/uart1": its configuration record and request, and the check of
// one Pelco-P frame received on the RS485 line.
#pragma once

#include <linux/ioctl.h>

#include <cstddef>
#include <cstdint>

constexpr const char *UART_DEVICE = "/dev/uart1";

// Line settings handed to the driver by address.
typedef struct UART232CTL {
    int32_t baudrate;     // bits per second
    int32_t data;         // data-width code: 3 is 8 data bits
    int32_t stop;         // stop-bit code: 0 is 1 stop bit
    int32_t parity;       // parity code: 0 is none
    int32_t flowcontrol;  // flow-control code: 0 is none
} UART232CTL;

static_assert(sizeof(UART232CTL) == 20, "UART232CTL layout");
static_assert(offsetof(UART232CTL, data) == 4, "UART232CTL layout");
static_assert(offsetof(UART232CTL, stop) == 8, "UART232CTL layout");
static_assert(offsetof(UART232CTL, parity) == 12, "UART232CTL layout");
static_assert(offsetof(UART232CTL, flowcontrol) == 16, "UART232CTL layout");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the driver's records are little-endian");

// Applies a UART232CTL record; the size field says 4, whatever the record's size.
constexpr unsigned long UART232_SET_CONFIG = 0x40045501UL;
static_assert(UART232_SET_CONFIG == _IOW('U', 1, int), "request encoding");

// 0 when cmd_buf holds one Pelco-P frame (8 bytes, STX 0xA0, XOR checksum last), else -1.
int cmd_check(const unsigned char *cmd_buf, int cmd_len);
