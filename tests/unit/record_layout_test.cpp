// The records shared with drivers and the station, as byte images: the same bytes on every
// target (32-bit and 64-bit ARM under emulation, x86-64), whatever its alignment rules.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "board/uart232.h"
#include "board/wesklib.h"
#include "common/k5_server.h"

namespace {

template <typename Record>
std::vector<uint8_t> image(const Record &record) {
    std::vector<uint8_t> bytes(sizeof record);
    std::memcpy(bytes.data(), &record, sizeof record);
    return bytes;
}

TEST(RecordLayout, GpioCtlIsTwoLittleEndianWords) {
    const gpio_ctl pin{0x11223344u, 0x55667788u};
    EXPECT_EQ(image(pin), (std::vector<uint8_t>{0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55}));
}

TEST(RecordLayout, Uart232CtlIsFiveLittleEndianInts) {
    const UART232CTL line{9600, 3, 0, 2, -1};
    EXPECT_EQ(image(line), (std::vector<uint8_t>{0x80, 0x25, 0, 0, 3, 0, 0,    0,    0,    0,
                                                 0,    0,    2, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST(RecordLayout, FrameRecordStartsWithTheLengthThenTheText) {
    K5_MSG_STRU msg{};
    msg.iMsgLen = 0x123;
    std::memcpy(msg.acXmlContent, "<a/>", 4);
    const auto bytes = image(msg);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 8),
              (std::vector<uint8_t>{0x23, 0x01, 0, 0, '<', 'a', '/', '>'}));
}

// The parameter block as the driver fills it: fields read from their byte offsets.
TEST(RecordLayout, BootParmsFieldsSitAtTheDriversOffsets) {
    uint8_t raw[256] = {};
    auto put = [&](size_t offset, std::initializer_list<uint8_t> bytes) {
        std::memcpy(raw + offset, bytes.begin(), bytes.size());
    };
    put(0, {0x78, 0x56, 0x34, 0x12});    // magicNumber
    put(28, {0x02, 0x00});               // devType_high
    put(44, {0x04, 0x00, 0x01, 0x00});   // encodeChans, decodeChans
    put(52, {0x02});                     // alarminNum
    put(53 + 6 + 5, {0xAB});             // macAddr[1][5]
    put(100, {0x0A, 0x10, 0x01, 0x07});  // devType, ICRSupport, deviceTypeSecond
    put(104, {0x00, 0x00, 0x08, 0x00});  // ubootAdrs
    put(207, {0x7F});                    // PTSupport
    put(212, {0x04, 0x03, 0x02, 0x01});  // Dome.dwDomeVersion
    put(255, {'Z'});                     // the last byte of Dome.strSpareString

    boot_parms parms;
    std::memcpy(&parms, raw, sizeof parms);
    EXPECT_EQ(parms.magicNumber, 0x12345678u);
    EXPECT_EQ(parms.devType_high, 2);
    EXPECT_EQ(parms.encodeChans, 4);
    EXPECT_EQ(parms.decodeChans, 1);
    EXPECT_EQ(parms.alarminNum, 2);
    EXPECT_EQ(parms.macAddr[1][5], 0xAB);
    EXPECT_EQ(parms.devType, 0x100A);
    EXPECT_EQ(parms.ICRSupport, 1);
    EXPECT_EQ(parms.deviceTypeSecond, 7);
    EXPECT_EQ(parms.ubootAdrs, 0x80000u);
    EXPECT_EQ(parms.PTSupport, 0x7F);
    EXPECT_EQ(parms.Dome.dwDomeVersion, 0x01020304u);
    EXPECT_EQ(parms.Dome.strSpareString[32], 'Z');
    EXPECT_EQ(boot_parms_dev_type(parms), 0x2100Au);
}

}  // namespace
