/*
 * Converts times with the reentrant C library calls, whose results go into the caller's buffer
 * rather than a shared one, and asks the system for the host name and thread CPU time.
 */
#include "station/os/time.h"

#include <sys/resource.h>
#include <unistd.h>

#include <climits>

namespace station::os {

bool local_time(std::time_t t, std::tm *out) {
    if (localtime_r(&t, out) != nullptr)
        return true;
    *out = std::tm{};
    return false;
}

bool utc_time(std::time_t t, std::tm *out) {
    if (gmtime_r(&t, out) != nullptr)
        return true;
    *out = std::tm{};
    return false;
}

std::string host_name() {
#ifdef HOST_NAME_MAX
    char name[HOST_NAME_MAX + 1] = {};
#else
    char name[256] = {};
#endif
    // A name that fills the buffer may come back without its terminator.
    if (gethostname(name, sizeof name - 1) != 0)
        return "";
    return name;
}

bool thread_cpu(int64_t *user_us, int64_t *sys_us) {
#ifdef RUSAGE_THREAD
    // Seconds and microseconds are joined in 64 bits: 2 s and 500 µs give 2000500. Both outputs
    // are written after the call succeeds.
    struct rusage u;
    if (getrusage(RUSAGE_THREAD, &u) != 0)
        return false;
    *user_us = int64_t{u.ru_utime.tv_sec} * 1000000 + u.ru_utime.tv_usec;
    *sys_us = int64_t{u.ru_stime.tv_sec} * 1000000 + u.ru_stime.tv_usec;
    return true;
#else
    (void)user_us;
    (void)sys_us;
    return false;
#endif
}

}  // namespace station::os
