// The one reading of a record: the rows of a run with retries, a test running, tests not run
// and positions the plan does not name; the board key and the names of a code.
#include "station/model/record_view.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace station {
namespace {

Attempt attempt(int position, int code, int number, Outcome outcome, int64_t ms,
                const char *name = "") {
    Attempt a;
    a.position = position;
    a.code = code;
    a.attempt = number;
    a.outcome = outcome;
    a.duration_ms = ms;
    a.name = name;
    return a;
}

// A plan of four tests: the first passed on its third attempt, the second failed, the third
// runs its second attempt, the fourth has not started; position 6 lies beyond the plan.
RunRecord open_run() {
    RunRecord r;
    r.planned_codes = {1536, 1024, 4096, 4352};
    r.attempts = {
        attempt(1, 1536, 1, Outcome::kFail, 100, "RTC from the board"),
        attempt(1, 1536, 2, Outcome::kError, 200),
        attempt(1, 1536, 3, Outcome::kPass, 300),
        attempt(2, 1024, 1, Outcome::kFail, 50, "测试485"),
        attempt(3, 4096, 1, Outcome::kFail, 70),
        attempt(6, 2048, 1, Outcome::kPass, 10, "extra"),
    };
    return r;
}

TEST(RecordView, RowsOfARunInFlight) {
    const RunRecord r = open_run();
    Attempt running = attempt(3, 4096, 2, Outcome::kRunning, 0, "测试reset键");
    const std::vector<TestRow> rows = test_rows(r, &running);
    struct Expected {
        int position, code;
        const char *name;
        bool planned;
        int attempts;
        int64_t total_ms;
        Outcome outcome;
        bool pending, running;
        int last_attempt;  // 0: none
    };
    const Expected expected[] = {
        {1, 1536, "RTC from the board", true, 3, 600, Outcome::kPass, false, false, 3},
        {2, 1024, "测试485", true, 1, 50, Outcome::kFail, false, false, 1},
        {3, 4096, "测试reset键", true, 1, 70, Outcome::kRunning, false, true, 1},
        {4, 4352, "测试SD", true, 0, 0, Outcome::kSkipped, true, false, 0},
        {6, 2048, "extra", false, 1, 10, Outcome::kPass, false, false, 1},
    };
    ASSERT_EQ(rows.size(), std::size(expected));
    for (size_t i = 0; i < rows.size(); ++i) {
        const TestRow &row = rows[i];
        const Expected &e = expected[i];
        SCOPED_TRACE("position " + std::to_string(e.position));
        EXPECT_EQ(row.position, e.position);
        EXPECT_EQ(row.code, e.code);
        EXPECT_EQ(row.name, e.name);
        EXPECT_EQ(row.planned, e.planned);
        EXPECT_EQ(row.attempts, e.attempts);
        EXPECT_EQ(row.total_ms, e.total_ms);
        EXPECT_EQ(row.outcome, e.outcome);
        EXPECT_EQ(row.pending, e.pending);
        EXPECT_EQ(row.running != nullptr, e.running);
        EXPECT_EQ(row.last ? row.last->attempt : 0, e.last_attempt);
    }
    const Tally t = tally(rows);
    EXPECT_EQ(t.passed, 2);
    EXPECT_EQ(t.failed, 1);
    EXPECT_EQ(t.running, 1);
    EXPECT_EQ(t.pending, 1);
    EXPECT_EQ(t.skipped + t.errors, 0);
    EXPECT_EQ(t.total(), 5);
}

TEST(RecordView, AClosedRunSkipsWhatItDidNotRunAndFailsOnTheFirstLastAttemptThatDidNot) {
    RunRecord r = open_run();
    r.end_ms = 5000;
    r.outcome = Outcome::kFail;
    r.attempts.push_back(attempt(3, 4096, 2, Outcome::kInterrupted, 5));
    const std::vector<TestRow> rows = test_rows(r);
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[2].outcome, Outcome::kInterrupted);
    EXPECT_EQ(rows[2].total_ms, 75);
    EXPECT_EQ(rows[3].outcome, Outcome::kSkipped);
    EXPECT_FALSE(rows[3].pending);
    const Tally t = tally(rows);
    EXPECT_EQ(t.skipped, 1);
    EXPECT_EQ(t.errors, 1);
    EXPECT_EQ(t.pending + t.running, 0);
    // A retry that passed mends its test: the first failure is the second test's.
    const TestRow *failed = first_failure(rows);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->position, 2);

    r.attempts = {attempt(1, 1536, 1, Outcome::kFail, 1), attempt(1, 1536, 2, Outcome::kPass, 1)};
    EXPECT_EQ(first_failure(test_rows(r)), nullptr);
}

TEST(RecordView, ARunWithoutAPlanShowsItsAttemptsInPositionOrder) {
    RunRecord r;
    r.attempts = {attempt(2, 1024, 1, Outcome::kPass, 1), attempt(1, 513, 1, Outcome::kPass, 1),
                  attempt(2, 1024, 2, Outcome::kPass, 1)};
    const std::vector<TestRow> rows = test_rows(r);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].code, 513);
    EXPECT_EQ(rows[0].name, "测试报警量");  // the catalogue's, the report having none
    EXPECT_FALSE(rows[0].planned);
    EXPECT_EQ(rows[1].attempts, 2);
    // A running attempt at a new position is a row of its own; one beyond the plan and
    // never tried is none.
    Attempt running = attempt(3, 4352, 1, Outcome::kRunning, 0);
    EXPECT_EQ(test_rows(r, &running).size(), 3u);
    EXPECT_EQ(test_row(r, 9).code, 0);
    EXPECT_TRUE(test_row(r, 9).pending);
}

TEST(RecordView, OneBoardKeyAndOneNameLookup) {
    struct Case {
        const char *prod_no, *mac, *label, *key;
    };
    const Case cases[] = {
        {"SN-1", "02:AB:00:00:00:01", "L-1", "SN-1"},
        {"", "02:AB:00:00:00:01", "L-1", "02:ab:00:00:00:01"},
        {"", "", "  L-1\t", "L-1"},
        {"", "", "", ""},
    };
    for (const Case &c : cases) {
        BoardIdentity b;
        b.prod_no = c.prod_no;
        b.mac[0] = c.mac;
        b.label = c.label;
        EXPECT_EQ(board_key(b), c.key) << c.prod_no << "|" << c.mac << "|" << c.label;
    }
    EXPECT_EQ(test_name(1536), "测试RTC时钟");
    EXPECT_EQ(test_name(12345), "不支持的测试项");
    EXPECT_EQ(test_short_name(1536), "rtc");
    EXPECT_EQ(test_short_name(6401), "K5_TC_LEARN_REMOTE");
    EXPECT_EQ(test_short_name(12345), "12345");
}

}  // namespace
}  // namespace station
