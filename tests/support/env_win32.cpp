#include "tests/support/env.h"

#include <cstdlib>
#include <ctime>

namespace k5test {

void set_env(const std::string &name, const std::string &value) {
    _putenv_s(name.c_str(), value.c_str());
}

void unset_env(const std::string &name) {
    _putenv_s(name.c_str(), "");  // an empty value removes the variable
}

void reread_time_zone() {
    _tzset();
}

}  // namespace k5test
