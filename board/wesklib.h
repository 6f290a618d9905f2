// The I/O driver "/dev/weskio": its records and request numbers. The layouts are those of the
// driver's ABI and hold on every target (32-bit and 64-bit ARM, x86-64).
#pragma once

#include <linux/ioctl.h>

#include <cstddef>
#include <cstdint>

constexpr const char *WESKIO_DEVICE = "/dev/weskio";

// A pin: its number in the driver's numbering and its level (0 low, 1 high).
typedef struct gpio_ctl {
    uint32_t gpio_id;
    uint32_t value;
} gpio_ctl;

// Every request has type 'h' and a size field of 4, whatever the record passed.
constexpr unsigned long WESKIO_GET_BOOT_PARMS = 0x80046801UL;  // fills a boot_parms record
constexpr unsigned long WESKIO_GPIO_GET = 0x8004680BUL;        // gpio_ctl: value <- level
constexpr unsigned long WESKIO_GPIO_SET = 0x4004680CUL;        // gpio_ctl: drive value
constexpr unsigned long WESKIO_GPIO_DIR_IN = 0x4004680DUL;     // gpio_ctl: make an input
constexpr unsigned long WESKIO_GPIO_DIR_OUT = 0x4004680EUL;    // gpio_ctl: make an output
constexpr unsigned long WESKIO_ICR_DAY = 0x40046831UL;         // step number by value
constexpr unsigned long WESKIO_ICR_NIGHT = 0x40046832UL;       // step number by value

static_assert(WESKIO_GET_BOOT_PARMS == _IOR('h', 1, int), "request encoding");
static_assert(WESKIO_GPIO_GET == _IOR('h', 11, int), "request encoding");
static_assert(WESKIO_GPIO_SET == _IOW('h', 12, int), "request encoding");
static_assert(WESKIO_GPIO_DIR_IN == _IOW('h', 13, int), "request encoding");
static_assert(WESKIO_GPIO_DIR_OUT == _IOW('h', 14, int), "request encoding");
static_assert(WESKIO_ICR_DAY == _IOW('h', 49, int), "request encoding");
static_assert(WESKIO_ICR_NIGHT == _IOW('h', 50, int), "request encoding");

typedef struct DOME_INFOS {
    uint8_t domeSpeedType;
    uint8_t domeHouseType;
    uint8_t bInteligence;
    uint8_t bFillLightType;
    uint32_t dwDomeVersion;
    uint8_t bTVStantard;
    uint8_t bPowerType;
    uint8_t bInterfaceType;
    uint8_t bSpecialPerformance;
    uint8_t bViolenceProtectType;
    uint8_t bIndustryAppType;
    uint8_t bDisplayDevModel;
    uint8_t strSpareString[33];
} DOME_INFOS;

// The device parameter block the driver hands out.
typedef struct boot_parms {
    uint32_t magicNumber;
    uint32_t paraChecksum;
    uint32_t paraLength;
    uint32_t encryptVer;
    uint32_t language;
    uint32_t deviceClass;
    uint32_t oemCode;
    uint16_t devType_high;  // high half of the device-type code
    uint8_t reservedFeature[14];
    uint16_t encodeChans;
    uint16_t decodeChans;
    uint8_t irisType;
    uint8_t res4[3];
    uint8_t alarminNum;
    uint8_t macAddr[2][6];
    uint8_t prodDate[8];
    uint8_t prodNo[9];
    uint8_t defVideoStandard;
    uint8_t cpuFreq;
    uint8_t dspFreq;
    uint8_t zone;
    uint8_t audioInSupport;
    uint8_t sensorType;
    uint8_t usbNums;
    uint8_t resetSupport;
    uint8_t alarmoutNums;
    uint8_t sensorVersion;
    uint8_t audiooutSupport;
    uint8_t videooutType;
    uint8_t videoinType;
    uint8_t FPGAType;
    uint8_t HWVersion;
    uint8_t IRSupport;
    uint8_t wifiSupport;
    uint8_t eZoomLensSupport;
    uint16_t devType;  // low half of the device-type code
    uint8_t ICRSupport;
    uint8_t deviceTypeSecond;
    uint32_t ubootAdrs;
    uint32_t ubootSize;
    uint32_t ubootCheckSum;
    uint32_t tinyKernelAdrs;
    uint32_t tinyKernelSize;
    uint32_t tinyKernelCheckSum;
    uint8_t devModel[64];
    uint8_t writeDate[8];
    uint32_t crypto;
    uint8_t abfType;
    uint8_t driveChipType;
    uint8_t pirisSupport;
    uint8_t PTSupport;
    DOME_INFOS Dome;
} TMPBOOT_PARMS;

static_assert(sizeof(gpio_ctl) == 8 && offsetof(gpio_ctl, value) == 4, "gpio_ctl layout");
static_assert(sizeof(DOME_INFOS) == 48, "DOME_INFOS layout");
static_assert(sizeof(boot_parms) == 256, "boot_parms layout");
static_assert(offsetof(boot_parms, devType_high) == 28, "boot_parms layout");
static_assert(offsetof(boot_parms, reservedFeature) == 30, "boot_parms layout");
static_assert(offsetof(boot_parms, encodeChans) == 44, "boot_parms layout");
static_assert(offsetof(boot_parms, decodeChans) == 46, "boot_parms layout");
static_assert(offsetof(boot_parms, irisType) == 48, "boot_parms layout");
static_assert(offsetof(boot_parms, alarminNum) == 52, "boot_parms layout");
static_assert(offsetof(boot_parms, macAddr) == 53, "boot_parms layout");
static_assert(offsetof(boot_parms, prodDate) == 65, "boot_parms layout");
static_assert(offsetof(boot_parms, prodNo) == 73, "boot_parms layout");
static_assert(offsetof(boot_parms, defVideoStandard) == 82, "boot_parms layout");
static_assert(offsetof(boot_parms, eZoomLensSupport) == 99, "boot_parms layout");
static_assert(offsetof(boot_parms, devType) == 100, "boot_parms layout");
static_assert(offsetof(boot_parms, ICRSupport) == 102, "boot_parms layout");
static_assert(offsetof(boot_parms, deviceTypeSecond) == 103, "boot_parms layout");
static_assert(offsetof(boot_parms, ubootAdrs) == 104, "boot_parms layout");
static_assert(offsetof(boot_parms, tinyKernelCheckSum) == 124, "boot_parms layout");
static_assert(offsetof(boot_parms, devModel) == 128, "boot_parms layout");
static_assert(offsetof(boot_parms, writeDate) == 192, "boot_parms layout");
static_assert(offsetof(boot_parms, crypto) == 200, "boot_parms layout");
static_assert(offsetof(boot_parms, abfType) == 204, "boot_parms layout");
static_assert(offsetof(boot_parms, PTSupport) == 207, "boot_parms layout");
static_assert(offsetof(boot_parms, Dome) == 208, "boot_parms layout");
static_assert(offsetof(boot_parms, Dome.dwDomeVersion) == 212, "boot_parms layout");
static_assert(offsetof(boot_parms, Dome.bTVStantard) == 216, "boot_parms layout");
static_assert(offsetof(boot_parms, Dome.bDisplayDevModel) == 222, "boot_parms layout");
static_assert(offsetof(boot_parms, Dome.strSpareString) == 223, "boot_parms layout");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the driver's records are little-endian");

// The twenty camera-module device types, 0x21000 to 0x21013; the name ends in the code's
// last two hexadecimal digits.
enum dev_type : uint32_t {
    DEV_TYPE_MODULE_00 = 0x21000,
    DEV_TYPE_MODULE_01 = 0x21001,
    DEV_TYPE_MODULE_02 = 0x21002,
    DEV_TYPE_MODULE_03 = 0x21003,
    DEV_TYPE_MODULE_04 = 0x21004,
    DEV_TYPE_MODULE_05 = 0x21005,
    DEV_TYPE_MODULE_06 = 0x21006,
    DEV_TYPE_MODULE_07 = 0x21007,
    DEV_TYPE_MODULE_08 = 0x21008,
    DEV_TYPE_MODULE_09 = 0x21009,
    DEV_TYPE_MODULE_0A = 0x2100A,
    DEV_TYPE_MODULE_0B = 0x2100B,
    DEV_TYPE_MODULE_0C = 0x2100C,
    DEV_TYPE_MODULE_0D = 0x2100D,
    DEV_TYPE_MODULE_0E = 0x2100E,
    DEV_TYPE_MODULE_0F = 0x2100F,
    DEV_TYPE_MODULE_10 = 0x21010,
    DEV_TYPE_MODULE_11 = 0x21011,
    DEV_TYPE_MODULE_12 = 0x21012,
    DEV_TYPE_MODULE_13 = 0x21013,
};

// The device-type code: devType_high in the high half, devType in the low half.
constexpr uint32_t boot_parms_dev_type(const boot_parms &parms) {
    return (static_cast<uint32_t>(parms.devType_high) << 16) | parms.devType;
}

// Device types whose single-channel alarm test waits for an outside trigger.
constexpr uint32_t kAlarmZemoDevTypes[] = {0x21000, 0x21002, 0x21004, 0x21006, 0x21008,
                                           0x2100A, 0x2100B, 0x2100C, 0x21010, 0x21012};
// Device types whose SD card is "/dev/mmc11" (the others use "/dev/mmc01").
constexpr uint32_t kSdMmc11DevTypes[] = {0x21001, 0x21003, 0x21005, 0x21007, 0x21009,
                                         0x2100A, 0x2100B, 0x2100D, 0x21011, 0x21013};

template <size_t N>
constexpr bool dev_type_in(uint32_t code, const uint32_t (&set)[N]) {
    for (uint32_t member : set) {
        if (member == code)
            return true;
    }
    return false;
}
