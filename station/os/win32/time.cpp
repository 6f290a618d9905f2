/*
 * Wraps the Windows calls for calendar time, host name and thread CPU time, and reports failure as
 * false or an empty string.
 */
#include "station/os/time.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace station::os {

bool local_time(std::time_t t, std::tm *out) {
    *out = std::tm{};
    // Microsoft's version takes the result first and may set its fields to -1 on failure, hence
    // the second clearing.
    if (localtime_s(out, &t) == 0)
        return true;
    *out = std::tm{};
    return false;
}

bool utc_time(std::time_t t, std::tm *out) {
    *out = std::tm{};
    if (gmtime_s(out, &t) == 0)
        return true;
    *out = std::tm{};
    return false;
}

std::string host_name() {
    // The DNS host name needs no network start-up, unlike gethostname.
    char name[256] = {};
    DWORD size = sizeof name;
    if (!GetComputerNameExA(ComputerNameDnsHostname, name, &size) || size == 0)
        return "";
    // On success size leaves out the terminating null.
    return std::string(name, size);
}

bool thread_cpu(int64_t *user_us, int64_t *sys_us) {
    FILETIME created, exited, kernel, user;
    if (!GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user))
        return false;
    // FILETIME counts 100 ns.
    auto us = [](const FILETIME &t) {
        // 25,000 ticks give 2,500 us.
        return static_cast<int64_t>((uint64_t{t.dwHighDateTime} << 32 | t.dwLowDateTime) / 10);
    };
    *user_us = us(user);
    *sys_us = us(kernel);
    return true;
}

}  // namespace station::os
