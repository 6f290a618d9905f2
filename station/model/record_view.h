// The one reading of a run's record: a row per test of its plan (and per position the plan does
// not name) from the last attempt, with the attempt count, the time summed over the attempts
// and whether the test runs or waits; the board's key; the names of a test code; the tallies.
// The terminal, JUnit, the panel, the run's verdict and the store all read a record this way.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "station/model/record.h"

namespace station {

// The catalogue's TestName of a code as UTF-8; for a code without one, the name the board
// gives an unknown code (不支持的测试项).
const std::string &test_name(int code);
// The station's short name of a code ("rtc"), else its symbolic name, else the code in decimal.
std::string test_short_name(int code);
// The station's short name of a code where the catalogue gives one ("reset-key"): the test's
// English name; empty for a code that has only its TestName.
std::string test_english_name(int code);

// A board's key across runs: its production number, else its MAC (lower case), else its
// label (without blanks around it); empty when none is known.
std::string board_key(const BoardIdentity &board);

// One test of a run as it stands.
struct TestRow {
    int position = 0;  // 1-based
    int code = 0;
    std::string name;      // the latest report's TestName, else the catalogue's
    bool planned = true;   // false for a position the plan does not name
    int attempts = 0;      // attempts finished
    int64_t total_ms = 0;  // their durations summed
    // The last finished attempt, or null; it points into the record read.
    const Attempt *last = nullptr;
    // The attempt in flight at this position, or null; it points to the one given.
    const Attempt *running = nullptr;
    // The last attempt's outcome; kRunning while an attempt runs; kSkipped when none was made.
    Outcome outcome = Outcome::kSkipped;
    bool pending = false;  // no attempt made yet and the run still open
    // The failure's detail: the board's own line about its last attempt; empty on a pass and
    // while an attempt runs.
    std::string detail;
};

// The rows of a record: the plan's positions in order, then any other position in its order.
// `running` is the attempt in flight (the record holds finished attempts only), or null.
std::vector<TestRow> test_rows(const RunRecord &run, const Attempt *running = nullptr);

// The row of one position, as test_rows gives it (a position beyond the plan with no attempt:
// pending or skipped, code 0).
TestRow test_row(const RunRecord &run, int position, const Attempt *running = nullptr);

// Whether a position is one of the plan's.
bool in_plan(const RunRecord &run, int position);

struct Tally {
    int passed = 0, failed = 0, errors = 0, skipped = 0, running = 0, pending = 0;
    int total() const { return passed + failed + errors + skipped + running + pending; }
};
// The rows counted by outcome; an interrupted attempt counts as an error.
Tally tally(const std::vector<TestRow> &rows);

// The same count of a run's finished tests kept as its attempts finish, one at a time, without
// reading the record again: each position by its last attempt (the highest attempt number), so
// that a test retried and passed is one pass.
class RowTally {
public:
    void clear() { *this = RowTally(); }
    void add(const Attempt &attempt);
    const Tally &tally() const { return tally_; }

private:
    struct Last {
        int position, attempt;
        Outcome outcome;
    };
    std::vector<Last> last_;
    Tally tally_;
};

// The first row whose last attempt did not pass (what fails a finished run), or null.
const TestRow *first_failure(const std::vector<TestRow> &rows);

}  // namespace station
