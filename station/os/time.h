// Time and host name: the broken-down clock in local time and in UTC, and this PC's name.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace station::os {

// The broken-down form of `t` in the local time zone, or in UTC. A time the system cannot
// convert gives false and leaves `out` zeroed.
bool local_time(std::time_t t, std::tm *out);
bool utc_time(std::time_t t, std::tm *out);

// This computer's host name, or "" when the system does not tell it.
std::string host_name();

// The calling thread's CPU time so far, user and system, in µs; false (and both left as they
// are) when the system does not tell it.
bool thread_cpu(int64_t *user_us, int64_t *sys_us);

}  // namespace station::os
