/*
 * Sets, removes and rereads through the POSIX calls; setting a variable replaces its old value.
 */
#include "tests/support/env.h"

#include <cstdlib>
#include <ctime>

namespace k5test {

void set_env(const std::string &name, const std::string &value) {
    setenv(name.c_str(), value.c_str(), 1);
}

void unset_env(const std::string &name) {
    unsetenv(name.c_str());
}

void reread_time_zone() {
    tzset();
}

}  // namespace k5test
