// The clock's broken-down forms and the host name, as the seam gives them on every system.
#include "station/os/time.h"

#include <gtest/gtest.h>

#include <ctime>
#include <limits>

namespace station::os {
namespace {

TEST(OsTime, UtcTimeBreaksDownKnownInstants) {
    struct Case {
        std::time_t t;
        int year, mon, mday, hour, min, sec, wday, yday;
    };
    const Case cases[] = {
        {0, 1970, 1, 1, 0, 0, 0, 4, 0},               // the epoch, a Thursday
        {951825599, 2000, 2, 29, 11, 59, 59, 2, 59},  // a leap day
        {1798761599, 2026, 12, 31, 23, 59, 59, 4, 364},
    };
    for (const Case &c : cases) {
        std::tm tm{};
        ASSERT_TRUE(utc_time(c.t, &tm)) << c.t;
        EXPECT_EQ(tm.tm_year + 1900, c.year) << c.t;
        EXPECT_EQ(tm.tm_mon + 1, c.mon) << c.t;
        EXPECT_EQ(tm.tm_mday, c.mday) << c.t;
        EXPECT_EQ(tm.tm_hour, c.hour) << c.t;
        EXPECT_EQ(tm.tm_min, c.min) << c.t;
        EXPECT_EQ(tm.tm_sec, c.sec) << c.t;
        EXPECT_EQ(tm.tm_wday, c.wday) << c.t;
        EXPECT_EQ(tm.tm_yday, c.yday) << c.t;
        EXPECT_EQ(tm.tm_isdst, 0) << c.t;
    }
}

TEST(OsTime, LocalTimeIsTheInverseOfMktime) {
    // Whatever the zone of the machine, the local form converts back to the same instant.
    for (std::time_t t : {std::time_t{86400}, std::time_t{1798761599}, std::time(nullptr)}) {
        std::tm tm{};
        ASSERT_TRUE(local_time(t, &tm)) << t;
        EXPECT_EQ(std::mktime(&tm), t) << t;
    }
}

TEST(OsTime, AnInstantBeyondTheCalendarIsRefusedAndZeroed) {
    if (sizeof(std::time_t) < 8)
        GTEST_SKIP() << "a 32-bit time_t ends in 2038, well within the calendar";
    const std::time_t far = std::numeric_limits<std::time_t>::max();
    std::tm tm{};
    tm.tm_year = 99;
    EXPECT_FALSE(utc_time(far, &tm));
    EXPECT_EQ(tm.tm_year, 0);
    tm.tm_mday = 7;
    EXPECT_FALSE(local_time(far, &tm));
    EXPECT_EQ(tm.tm_mday, 0);
}

TEST(OsTime, HostNameIsPrintableText) {
    const std::string name = host_name();
    ASSERT_FALSE(name.empty());
    EXPECT_LT(name.size(), 256u);
    for (unsigned char c : name)
        EXPECT_TRUE(c > 0x20 && c < 0x7f) << name;
}

}  // namespace
}  // namespace station::os
