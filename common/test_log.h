// The last test's account: the console lines the server printed while its most recent test ran,
// kept in a bounded buffer, so that a station can ask after a failure why the board failed.
#pragma once

#include <cstddef>

// The most the account keeps, as the ResultItems of its report: the oldest lines go first.
constexpr size_t K5_TEST_LOG_LIMIT = 16 * 1024;

// A command other than the quit code, the identity code and this code starts: the last account
// is forgotten and every console line of the calling thread goes into the new one until
// test_log_end. The heartbeat thread's lines and the echo of the frames sent stay out of it.
void test_log_begin();
void test_log_end();

// The routine of the account code: a report with one ResultItem per line, in order.
void test_log_report();

// The account's ResultItems as they go into the report (for the tests).
size_t test_log_items(const char **items);
