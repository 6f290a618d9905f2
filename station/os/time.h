// Time and host name: the wall clock, the broken-down clock in local time and in UTC, local
// dates, and this PC's name.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace station::os {

// The broken-down form of `t` in the local time zone, or in UTC. A time the system cannot
// convert gives false and leaves `out` zeroed.
bool local_time(std::time_t t, std::tm *out);
bool utc_time(std::time_t t, std::tm *out);

// The wall clock: ms since the epoch (UTC).
int64_t now_ms();

// A time in ms since the epoch in the local time zone: its date "2026-12-21", its hour
// "2026-12-21 09:00", and its date and time "2026-12-21 09:43:21".
std::string local_date(int64_t ms);
std::string local_hour(int64_t ms);
std::string local_date_time(int64_t ms);

// This computer's host name, or "" when the system does not tell it.
std::string host_name();

// The calling thread's CPU time so far, user and system, in µs; false (and both left as they
// are) when the system does not tell it.
bool thread_cpu(int64_t *user_us, int64_t *sys_us);

}  // namespace station::os
