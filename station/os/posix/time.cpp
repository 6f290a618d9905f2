#include "station/os/time.h"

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

}  // namespace station::os
