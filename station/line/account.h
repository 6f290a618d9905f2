// The board's account of a failed test: the console lines it printed while the test ran, asked
// for with the account code after a failure, and the one line that says most about why.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "station/line/report.h"

namespace station {

// The code that asks a board for its last test's console lines.
constexpr int kTestLogCode = 32513;

// The bytes of accounts kept (each line's text and its end): of one attempt, what the board's
// own buffer holds; of one run, beside the 256 KiB of its frames. The rest is counted.
constexpr size_t kAttemptAccountBytes = 16 * 1024;
constexpr size_t kRunAccountBytes = 256 * 1024;

// What became of the account of an attempt (the stored form).
namespace account_state {
constexpr const char *kNotAsked = "";        // a pass, or a failure the link could not ask about
constexpr const char *kRead = "read";        // the board answered with its lines
constexpr const char *kNone = "none";        // the board has no account code (an older server)
constexpr const char *kLost = "unanswered";  // asked, but the run ended before the answer
}  // namespace account_state

// The lines of an account report as UTF-8, escapes undone and cleaned. False for a board that
// answers the code as an unknown one; an empty account is true with no lines.
bool parse_account(const Message &report, std::vector<std::string> *lines);

// The bytes `lines` take as an account (each line with its end).
size_t account_bytes(const std::vector<std::string> &lines);

// Keeps the last lines of `lines` that fit in `budget` bytes, as a board's buffer keeps its
// latest; returns how many were let go.
int64_t keep_last_lines(std::vector<std::string> *lines, size_t budget);

// The line of a test's account that says most about its failure, by a small table of rules
// per test (error counts above zero first, then the test's own failure lines, then any line
// that speaks of failure or error); empty when no line does.
std::string account_detail(int code, const std::vector<std::string> &lines);

}  // namespace station
