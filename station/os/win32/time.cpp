#include "station/os/time.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace station::os {

bool local_time(std::time_t t, std::tm *out) {
    *out = std::tm{};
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
    return std::string(name, size);
}

}  // namespace station::os
