// The clock's readings that every system gives alike, on top of the seam's local_time.
#include "station/os/time.h"

#include <chrono>

namespace station::os {
namespace {

// Integer division drops the milliseconds, so 1999 ms reads as second 1. `tm` starts zeroed, so no
// field is ever read uninitialised.
std::tm local_tm(int64_t ms) {
    std::tm tm{};
    local_time(static_cast<std::time_t>(ms / 1000), &tm);
    return tm;
}

}  // namespace

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string local_date(int64_t ms) {
    const std::tm tm = local_tm(ms);
    char buf[32];
    // strftime returns 0 when the text does not fit; the ten characters of a date and their
    // terminator fit well within 32.
    return std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm) ? buf : "";
}

std::string local_hour(int64_t ms) {
    const std::tm tm = local_tm(ms);
    char buf[32];
    // The ":00" is literal text, so 09:43 gives "09:00".
    return std::strftime(buf, sizeof buf, "%Y-%m-%d %H:00", &tm) ? buf : "";
}

std::string local_date_time(int64_t ms) {
    const std::tm tm = local_tm(ms);
    char buf[32];
    return std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm) ? buf : "";
}

}  // namespace station::os
