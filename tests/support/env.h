// The process's environment for the tests: a variable set or removed, and the C runtime's
// time zone read again (after TZ changed).
#pragma once

#include <string>

namespace k5test {

void set_env(const std::string &name, const std::string &value);
void unset_env(const std::string &name);
void reread_time_zone();

}  // namespace k5test
