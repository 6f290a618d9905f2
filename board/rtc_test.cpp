// Real-time clock: six readings one second apart; the seconds must advance by 5 or 6.
#include <fcntl.h>
#include <linux/rtc.h>

#include <cstring>

#include "board/board_test.h"
#include "common/k5_server.h"
#include "common/test_codes.h"
#include "platform/sys.h"

static_assert(RTC_RD_TIME == 0x80247009UL, "RTC_RD_TIME encoding");

namespace {

constexpr const char *RTC_DEVICE = "/dev/rtc";
constexpr int kReads = 6;

// Seconds from the first to the last reading; a last value not above the first means the
// minute wrapped (or the clock stood still, which gives 60).
int rtc_span(int first_sec, int last_sec) {
    return last_sec > first_sec ? last_sec - first_sec : last_sec + 60 - first_sec;
}

}  // namespace

void rtc_test() {
    sys::puts("\n############RTC测试开始##############");

    int rtc_fd = sys::open(RTC_DEVICE, O_RDWR);
    if (rtc_fd < 0) {
        sys::puts("打开RTC设备失败");
        generate_and_send_xml_result(K5_TESTCODE_RTC, 0);
        return;
    }

    struct rtc_time rtc_tm;
    std::memset(&rtc_tm, 0, sizeof rtc_tm);
    int span_sec = 0;
    for (int read_times = 0; read_times < kReads; read_times++) {
        if (sys::ioctl(rtc_fd, RTC_RD_TIME, static_cast<void *>(&rtc_tm)) < 0) {
            sys::close(rtc_fd);
            sys::puts("RTC读取失败");
            generate_and_send_xml_result(K5_TESTCODE_RTC, 0);
            return;
        }
        if (read_times == 0)
            span_sec = rtc_tm.tm_sec;
        sys::printf("%04d-%02d-%02d %02d:%02d:%02d\n", rtc_tm.tm_year + 1900, rtc_tm.tm_mon + 1,
                    rtc_tm.tm_mday, rtc_tm.tm_hour, rtc_tm.tm_min, rtc_tm.tm_sec);
        sys::sleep(1);
    }
    sys::close(rtc_fd);

    span_sec = rtc_span(span_sec, rtc_tm.tm_sec);
    if (span_sec == 5 || span_sec == 6) {
        sys::puts("rtc测试成功");
        generate_and_send_xml_result(K5_TESTCODE_RTC, 1);
    } else {
        sys::puts("RTC测试失败");
        generate_and_send_xml_result(K5_TESTCODE_RTC, 0);
    }
}
