/*
 * Builds the quality reports by summing rows already kept per hour on the server, so no single run
 * is read. A small builder per question gives the SQL text with its bound values. Each report
 * function resets its report, holds a WindowScan while its statements run and copies the cells by
 * column position, so a SELECT list and the lambda reading it must change together. A failed
 * statement ends the report with the database's message in the error and a false return, when the
 * report may be partly filled.
 */
#include "station/records/aggregates_quality.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "station/os/time.h"
#include "station/records/aggregates.h"

namespace station {
namespace aggregates {
namespace {

using Statement = std::pair<std::string, std::vector<DbValue>>;

// Cells arrive as text, and a SUM over no rows is NULL, so an empty window reads as 0.
int64_t number(const std::optional<std::string> &cell) {
    return cell ? std::strtoll(cell->c_str(), nullptr, 10) : 0;
}

// Each statement over the filter's hours.
Statement over(const RecordFilter &filter, const std::string &select, const char *table,
               const std::string &rest = "") {
    // The window's text goes into s.first while its values go into s.second, which keeps
    // placeholders and parameters in step. The other pieces must therefore hold no placeholders,
    // and must name their columns by the alias g.
    Statement s;
    s.first = select + " FROM " + table + " g" + window_where(filter, &s.second) + rest;
    return s;
}

// One row per code: a test renamed within the window still gives one row, under the first of its
// names in sort order. HAVING leaves out a test none of whose attempts ran.
Statement tests_sql(const RecordFilter &filter) {
    return over(filter,
                "SELECT g.code, MIN(g.name), SUM(g.ran_runs), SUM(g.ran_attempts), SUM(g.failed), "
                "SUM(g.ran_errors), SUM(g.retested_runs), SUM(g.board_ms), SUM(g.operator_ms)",
                "agg_tests", " GROUP BY 1 HAVING SUM(g.ran_attempts) > 0");
}

// Without GROUP BY this gives one row even over an empty window. quality_tests reads the first
// column, quality_failures the second.
Statement runs_sql(const RecordFilter &filter) {
    return over(filter, "SELECT SUM(g.runs), SUM(g.failing_boards)", "agg_hours");
}

// The key is picked from fixed column names, since a column cannot be a bound parameter. With
// kNone it is a constant, so all hours fall in one group.
Statement yield_sql(const RecordFilter &filter, QualityBy by) {
    const char *key = "''";
    switch (by) {
        case QualityBy::kNone:
            break;
        case QualityBy::kModel:
            key = "g.model";
            break;
        case QualityBy::kLine:
            key = "g.line";
            break;
        case QualityBy::kOperator:
            key = "g.operator_id";
            break;
        case QualityBy::kHour:
            key = "g.hour_ms";
            break;
    }
    return over(filter,
                std::string("SELECT ") + key +
                    ", SUM(g.board_runs), SUM(g.board_passed), SUM(g.board_failed), "
                    "SUM(g.board_errors), SUM(g.board_interrupted), SUM(g.boards), "
                    "SUM(g.first_pass), SUM(g.final_passed), SUM(g.retested)",
                "agg_hours", " GROUP BY 1 ORDER BY 1");
}

// A test that failed 3 runs for one reason and 2 for another gives two rows. The ORDER BY decides
// how quality_failures lists causes with equal counts.
Statement causes_sql(const RecordFilter &filter) {
    return over(filter, "SELECT g.code, MIN(g.name), g.reason, SUM(g.runs), SUM(g.boards)",
                "agg_causes", " GROUP BY 1, 3 HAVING SUM(g.runs) > 0 ORDER BY 1, 3");
}

}  // namespace

// Uses the builders the reports use, so the plans shown are those of the statements they run.
std::vector<std::pair<std::string, std::vector<DbValue>>> quality_statements(
    const RecordFilter &filter, QualityBy by) {
    return {tests_sql(filter), durations_statement(filter), runs_sql(filter), yield_sql(filter, by),
            causes_sql(filter)};
}

bool quality_tests(Db &db, const RecordFilter &filter, TestsReport *report, std::string *error) {
    *report = TestsReport();
    report->filter = filter;
    std::map<int, TestFigures> tests;
    const WindowScan scan(db, filter);
    const Statement tests_statement = tests_sql(filter);
    bool ok = db.each(tests_statement.first, tests_statement.second, [&](const DbRow &row) {
        TestFigures &t = tests[static_cast<int>(number(row[0]))];
        t.code = static_cast<int>(number(row[0]));
        t.name = row[1].value_or("");
        t.runs = number(row[2]);
        t.attempts = number(row[3]);
        t.failed = number(row[4]);
        t.errors = number(row[5]);
        t.retested = number(row[6]);
        t.board_ms = number(row[7]);
        t.operator_ms = number(row[8]);
        report->board_ms += t.board_ms;
        return true;
    });
    if (ok) {
        const Statement runs = runs_sql(filter);
        ok = db.each(runs.first, runs.second, [&](const DbRow &row) {
            report->runs = number(row[0]);
            return true;
        });
    }
    if (ok) {
        const auto statement = durations_statement(filter);
        ok = db.each(statement.first, statement.second, [&](const DbRow &row) {
            // A code that has durations but no row from the first statement is passed over, so no
            // test appears with a histogram and no figures.
            auto it = tests.find(static_cast<int>(number(row[0])));
            if (it != tests.end())
                it->second.durations.buckets[static_cast<int>(number(row[1]))] += number(row[2]);
            return true;
        });
    }
    if (!ok) {
        *error = "aggregates: " + db.error().message;
        return false;
    }
    // The map is keyed by code, so the tests come out in ascending code.
    for (auto &entry : tests)
        report->tests.push_back(std::move(entry.second));
    return true;
}

// The total is added up here from the groups rather than asked for separately, so the two agree.
// With kNone the figures go into the total alone and the list of groups stays empty.
bool quality_yield(Db &db, const RecordFilter &filter, QualityBy by, YieldBreakdown *report,
                   std::string *error) {
    *report = YieldBreakdown();
    report->filter = filter;
    report->by = by;
    const WindowScan scan(db, filter);
    const Statement statement = yield_sql(filter, by);
    std::map<std::string, YieldGroup> groups;
    const bool ok = db.each(statement.first, statement.second, [&](const DbRow &row) {
        YieldGroup g;
        g.runs = number(row[1]);
        if (g.runs == 0)
            return true;  // a group whose boards have all moved to an earlier first run
        g.passed = number(row[2]);
        g.failed = number(row[3]);
        g.errors = number(row[4]);
        g.interrupted = number(row[5]);
        g.boards = number(row[6]);
        g.first_pass = number(row[7]);
        g.final_passed = number(row[8]);
        g.retested = number(row[9]);
        YieldGroup &total = report->total;
        total.runs += g.runs;
        total.passed += g.passed;
        total.failed += g.failed;
        total.errors += g.errors;
        total.interrupted += g.interrupted;
        total.boards += g.boards;
        total.first_pass += g.first_pass;
        total.final_passed += g.final_passed;
        total.retested += g.retested;
        if (by == QualityBy::kNone)
            return true;
        // An hour keeps its number in start_ms beside the local time shown; other keys are shown
        // as they are, with a dash for an empty or NULL one.
        if (by == QualityBy::kHour) {
            g.start_ms = number(row[0]);
            g.value = os::local_date_time(g.start_ms).substr(0, 16);
        } else {
            g.value = row[0].value_or("");
            if (g.value.empty())
                g.value = "-";
        }
        report->groups.push_back(std::move(g));
        return true;
    });
    if (!ok) {
        *error = "aggregates: " + db.error().message;
        return false;
    }
    // Hours keep the numeric order of the SQL, because their local times can repeat or step back
    // when clocks change. The others are sorted again: the server's collation may differ from
    // std::string's order, and a dash may have replaced a key.
    if (by != QualityBy::kHour)
        std::sort(report->groups.begin(), report->groups.end(),
                  [](const YieldGroup &a, const YieldGroup &b) { return a.value < b.value; });
    return true;
}

// The runs are added up from the causes, but the boards come from the hours: a board that failed
// for two reasons counts in both causes, and adding those up would count it twice.
bool quality_failures(Db &db, const RecordFilter &filter, FailuresReport *report,
                      std::string *error) {
    *report = FailuresReport();
    report->filter = filter;
    const WindowScan scan(db, filter);
    const Statement causes = causes_sql(filter);
    bool ok = db.each(causes.first, causes.second, [&](const DbRow &row) {
        FailureCause c;
        c.code = static_cast<int>(number(row[0]));
        c.name = row[1].value_or("");
        c.reason = row[2].value_or("");
        c.runs = number(row[3]);
        c.boards = number(row[4]);
        report->runs += c.runs;
        report->causes.push_back(std::move(c));
        return true;
    });
    if (ok) {
        const Statement runs = runs_sql(filter);
        ok = db.each(runs.first, runs.second, [&](const DbRow &row) {
            report->boards = number(row[1]);
            return true;
        });
    }
    if (!ok) {
        *error = "aggregates: " + db.error().message;
        return false;
    }
    // Most frequent first. Being stable, the sort turns runs of 2, 5, 2 into 5, 2, 2 with the two
    // equal causes still by code and reason.
    std::stable_sort(report->causes.begin(), report->causes.end(),
                     [](const FailureCause &a, const FailureCause &b) { return a.runs > b.runs; });
    return true;
}

// A bound qualifies when flooring leaves it unchanged: 7200000 ms is a whole hour, while 7260000
// ms floors to 7200000 and is refused. Both bounds must qualify, as an hour's figures cannot be
// split.
bool from_aggregates(const Db &db, const RecordFilter &filter) {
    return db.kind() == Db::kPostgres && hour_floor(filter.since_ms) == filter.since_ms &&
           hour_floor(filter.until_ms) == filter.until_ms;
}

}  // namespace aggregates
}  // namespace station
