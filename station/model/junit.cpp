/*
 * Renders run records as JUnit XML and reads such a document back so that suites can be added to
 * it. junit_suite turns one run into text and adds its figures to a running total; junit_head
 * prints that total, so it has to be called after the last suite although its text comes first.
 * junit_read_back does not parse XML in general: it matches the exact line shapes written here, so
 * a change to the head, to a suite's start or end, or to the tail must be made on both sides. Kept
 * suites are copied as text, and their totals are summed again from their start tags.
 */
#include "station/model/junit.h"

#include <algorithm>
#include <cstdio>

#include "station/model/reasons.h"
#include "station/model/record_json.h"
#include "station/model/record_view.h"
#include "station/model/text.h"

namespace station {
namespace {

// "2026-12-21T01:43:21": JUnit's timestamp, UTC, without a zone as its readers expect.
std::string junit_timestamp(int64_t ms) {
    // The first 19 characters are the date and time to the second; a fraction and the zone come
    // after them and are cut.
    const std::string full = rfc3339_utc(ms);
    return full.substr(0, 19);
}

// Three decimals keep the full millisecond, so ms_of gets the same number back: 12345 is written
// "12.345" and read as 12345. A negative duration is written as "0.000", as ms_of takes no sign.
std::string seconds(int64_t ms) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f", static_cast<double>(ms < 0 ? 0 : ms) / 1000.0);
    return buf;
}

std::string attr(const std::string &text) {
    return xml_escape(text);
}

std::string joined(const std::vector<std::string> &values) {
    std::string out;
    for (const auto &v : values)
        out += (out.empty() ? "" : " ") + v;
    return out;
}

// The testcase a run's own failure goes to when no attempt carries it.
std::string run_case_name(const std::string &reason_code) {
    // rfind with position 0 can match at the start alone, which makes it a prefix test.
    if (reason_code.rfind("board.", 0) == 0)
        return "connect";
    if (reason_code.rfind("identity.", 0) == 0 || reason_code.rfind("label.", 0) == 0 ||
        reason_code.rfind("slot.", 0) == 0)
        return "identity";
    return "run";
}

}  // namespace

// One run's testsuite; adds its figures to `total`.
std::string junit_suite(const RunRecord &run, size_t index, JUnitTotals *total) {
    // The cases are gathered first and written afterwards, because the start tag carries their
    // counts. `total` is added to and never reset, so one object can collect a whole document; it
    // must not be null.
    struct Case {
        std::string classname, name;
        int64_t ms = 0;
        Outcome outcome = Outcome::kSkipped;
        std::string reason_code, reason_text, detail, history;
        std::string account;  // the board's accounts of the failed attempts
    };
    std::vector<Case> cases;
    const bool open = run.outcome == Outcome::kRunning;
    const bool failed_run = run.outcome == Outcome::kFail || run.outcome == Outcome::kError ||
                            run.outcome == Outcome::kInterrupted;
    // Says whether the run's reason needs no case of its own. It starts true for a run without a
    // reason code and turns true below once an attempt carries the same code, so that one failure
    // is not counted twice.
    bool reason_shown = run.reason_code.empty();
    std::vector<TestRow> rows;
    // A board that was never tested: one case for what stopped it, nothing skipped.
    const bool never_tested =
        run.attempts.empty() && failed_run && run_case_name(run.reason_code) == "connect";
    if (!never_tested) {
        // One case per test of the plan, from its last attempt; the positions of the plan
        // first, then any attempt of a position the plan does not list.
        rows = test_rows(run);
        for (const TestRow &row : rows) {
            Case c;
            c.classname = "k5." + test_short_name(row.code);
            c.ms = row.total_ms;
            if (row.last != nullptr) {
                const Attempt &a = *row.last;
                // JUnit has no state for a test still going on, so a last attempt that is running
                // is shown as skipped; the tally below counts it there too.
                c.outcome = a.outcome == Outcome::kRunning ? Outcome::kSkipped : a.outcome;
                c.reason_code = a.reason_code;
                c.reason_text = a.reason_text;
                c.detail = joined(a.values);
            }
            // Every attempt of a retried test, in the case's output.
            for (const Attempt &a : run.attempts) {
                if (a.position != row.position)
                    continue;
                // Looks at every attempt of the row, not just the last: a reason met in an earlier
                // try also counts as shown.
                reason_shown = reason_shown || a.reason_code == run.reason_code;
                // An account state other than "read" or "none" adds nothing to the output.
                if (a.account_state == "read") {
                    if (!a.detail.empty())
                        c.account +=
                            "attempt " + std::to_string(a.attempt) + " detail: " + a.detail + "\n";
                    c.account += "board's account of attempt " + std::to_string(a.attempt) + ":\n";
                    for (const std::string &line : a.account)
                        c.account += line + "\n";
                } else if (a.account_state == "none") {
                    c.account += "attempt " + std::to_string(a.attempt) +
                                 ": no account (the board does not tell it)\n";
                }
                // A test tried once has no history, as its outcome and values are already in the
                // case itself.
                if (row.attempts > 1)
                    c.history += "attempt " + std::to_string(a.attempt) + ": " +
                                 outcome_name(a.outcome) +
                                 (a.values.empty() ? "" : " (" + joined(a.values) + ")") +
                                 (a.reason_code.empty()
                                      ? ""
                                      : ", " + reason_in(a.reason_code, a.reason_text, Lang::kEn)) +
                                 "\n";
            }
            c.name = std::to_string(row.code) + " " + row.name;
            cases.push_back(std::move(c));
        }
    }
    int station_failures = 0, station_errors = 0;  // the station's own case
    // The run failed for a reason that no test's attempt carries, so the station gets a case for
    // it; otherwise the suite could show no failure at all.
    if (!open && failed_run && !reason_shown) {
        Case c;
        c.classname = "k5.station";
        c.name = run_case_name(run.reason_code);
        // An interrupted run becomes an error here: of the failed outcomes, kFail alone stays a
        // failure.
        c.outcome = run.outcome == Outcome::kFail ? Outcome::kFail : Outcome::kError;
        c.reason_code = run.reason_code;
        c.reason_text = run.reason_text;
        // The conditional picks which of the two counters is incremented.
        ++(c.outcome == Outcome::kFail ? station_failures : station_errors);
        // What stopped the run before its tests ("connect", "identity") goes in front of them; a
        // general "run" failure goes after them.
        cases.insert(never_tested || c.name != "run" ? cases.begin() : cases.end(), c);
    }

    // The tests' tallies and the station's own case.
    const Tally t = tally(rows);
    JUnitTotals counts;
    counts.tests = static_cast<int>(cases.size());
    counts.failures = t.failed + station_failures;
    counts.errors = t.errors + station_errors;
    // Pending and running tests are written as skipped cases, so they are counted as skipped.
    counts.skipped = t.skipped + t.pending + t.running;
    for (const Case &c : cases)
        counts.ms += c.ms;
    // The run's own span replaces the sum of its cases, as it also covers the time between tests.
    // Without an end later than the start, the sum stands.
    if (run.end_ms > run.start_ms)
        counts.ms = run.end_ms - run.start_ms;

    // Unique per run, so that a CI server never merges two boards, nor two runs of one: the
    // slot and address, the board's key and the run.
    std::string name = (run.slot.empty() ? "" : run.slot + " ") + run.board.address + ":" +
                       std::to_string(run.board.port);
    const std::string board = board_key(run.board);
    if (!board.empty())
        name += " " + board;
    if (!run.run_id.empty())
        name += " run " + run.run_id;

    // junit_read_back depends on this layout: two blanks before the tag, a quote right before the
    // closing '>', then a line break. It looks attributes up by name, so their order is free, but
    // it needs tests, failures, errors and time.
    std::string x =
        "  <testsuite name=\"" + attr(name) + "\" tests=\"" + std::to_string(counts.tests) +
        "\" failures=\"" + std::to_string(counts.failures) + "\" errors=\"" +
        std::to_string(counts.errors) + "\" skipped=\"" + std::to_string(counts.skipped) +
        "\" time=\"" + seconds(counts.ms) + "\" timestamp=\"" + junit_timestamp(run.start_ms) +
        "\" hostname=\"" + attr(run.board.address) + "\" id=\"" + std::to_string(index) + "\">\n";
    const std::pair<const char *, std::string> properties[] = {
        {"run_id", run.run_id},
        {"station", run.station},
        {"operator", run.operator_id},
        {"slot", run.slot},
        {"board.address", run.board.address},
        {"board.port", std::to_string(run.board.port)},
        {"board.mac1", run.board.mac[0]},
        {"board.mac2", run.board.mac[1]},
        {"board.prod_no", run.board.prod_no},
        {"board.prod_date", run.board.prod_date},
        {"board.model", run.board.model},
        {"board.dev_type", run.board.dev_type},
        {"board.server_version", run.board.server_version},
        {"board.label", run.board.label},
        {"plan.name", run.plan_name},
        {"plan.sha256", run.plan_sha256},
        {"outcome", outcome_name(run.outcome)},
        {"reason", run.reason_code},
    };
    x += "    <properties>\n";
    for (const auto &[key, value] : properties) {
        // A property without a value is left out, so a reader tells an unknown one by its absence.
        if (!value.empty())
            x += "      <property name=\"" + std::string(key) + "\" value=\"" + attr(value) +
                 "\"/>\n";
    }
    x += "    </properties>\n";
    for (const Case &c : cases) {
        x += "    <testcase classname=\"" + attr(c.classname) + "\" name=\"" + attr(c.name) +
             "\" time=\"" + seconds(c.ms) + "\"";
        const std::string message = attr(reason_in(c.reason_code, c.reason_text, Lang::kEn));
        const std::string type = attr(c.reason_code);
        std::string body;
        switch (c.outcome) {
            case Outcome::kPass:
                break;
            case Outcome::kFail:
                body = "      <failure message=\"" + message + "\" type=\"" + type + "\">" +
                       attr(c.detail) + "</failure>\n";
                break;
            case Outcome::kError:
            case Outcome::kInterrupted:
                body = "      <error message=\"" + message + "\" type=\"" + type + "\">" +
                       attr(c.detail) + "</error>\n";
                break;
            case Outcome::kSkipped:
            case Outcome::kRunning:
                // A skipped test with a reason text gives it. Without one, the message depends on
                // the run: "not run yet" while it is going on, "not run" once it has ended.
                if (!c.reason_text.empty())
                    body = "      <skipped message=\"" + message + "\"/>\n";
                else
                    body = open ? "      <skipped message=\"not run yet\"/>\n"
                                : "      <skipped message=\"not run\"/>\n";
                break;
        }
        if (!c.history.empty() || !c.account.empty())
            body += "      <system-out>" + attr(c.history + c.account) + "</system-out>\n";
        // A case with nothing inside, such as a pass at the first try without an account, is
        // written as a self-closing element.
        x += body.empty() ? "/>\n" : ">\n" + body + "    </testcase>\n";
    }
    x += "  </testsuite>\n";

    total->tests += counts.tests;
    total->failures += counts.failures;
    total->errors += counts.errors;
    total->skipped += counts.skipped;
    total->ms += counts.ms;
    return x;
}

// Its first line must stay equal to kDeclaration, byte for byte, or junit_read_back refuses the
// station's own files. The skipped total is not written here; it stands in the suites.
std::string junit_head(const std::string &name, const JUnitTotals &total) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"" + attr(name) +
           "\" time=\"" + seconds(total.ms) + "\" tests=\"" + std::to_string(total.tests) +
           "\" failures=\"" + std::to_string(total.failures) + "\" errors=\"" +
           std::to_string(total.errors) + "\">\n";
}

const char *junit_tail() {
    return "</testsuites>\n";
}

namespace {

constexpr const char *kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
// 13 characters, the length that junit_read_back compares.
constexpr const char *kSuiteStart = "  <testsuite ";
// The leading line break ties the match to the start of a line with exactly two blanks.
constexpr const char *kSuiteEnd = "\n  </testsuite>\n";

// The value of the attribute `name` in a start tag as junit_suite writes it; false when absent.
bool attribute(const std::string &tag, const char *name, std::string *value) {
    // The blank in front keeps a name from matching the end of a longer one: "name" is not found
    // inside "hostname". The opening quote does the same at the other end, for "time" and
    // "timestamp".
    const std::string key = std::string(" ") + name + "=\"";
    const size_t at = tag.find(key);
    if (at == std::string::npos)
        return false;
    const size_t from = at + key.size();
    const size_t to = tag.find('"', from);
    if (to == std::string::npos)
        return false;
    *value = tag.substr(from, to - from);
    return true;
}

// A count: 1 to 9 digits.
bool count_of(const std::string &text, int *n) {
    // Nine digits are at most 999999999, which fits an int, so the loop cannot overflow. On a bad
    // character `n` may hold part of the number and must not be used.
    if (text.empty() || text.size() > 9)
        return false;
    *n = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        *n = *n * 10 + (c - '0');
    }
    return true;
}

// Seconds as junit_suite writes them ("12.345", or fewer decimals) in ms.
bool ms_of(const std::string &text, int64_t *ms) {
    const size_t dot = text.find('.');
    const std::string whole = text.substr(0, dot);
    const std::string part = dot == std::string::npos ? "" : text.substr(dot + 1);
    int seconds = 0, fraction = 0;
    if (!count_of(whole, &seconds) || part.size() > 3 ||
        (!part.empty() && !count_of(part, &fraction)))
        return false;
    // Pads the fraction to three digits: "12.5" gives 5, then 50, then 500, so 12500 ms. "12" has
    // no fraction and gives 12000; more than three decimals are refused.
    for (size_t i = part.size(); i < 3; ++i)
        fraction *= 10;
    *ms = int64_t{seconds} * 1000 + fraction;
    return true;
}

}  // namespace

// Works from both ends: the head and the tail are checked first, then the suites between them must
// follow one another without a gap. After a false return `kept` may hold the suites accepted so
// far, so use it only when the result is true.
bool junit_read_back(const std::string &text, JUnitKept *kept, std::string *why) {
    *kept = JUnitKept();
    if (text.empty())
        return true;
    auto line_of = [&](size_t at) {
        // The line breaks before `at`, plus one, as lines are counted from 1.
        return std::to_string(
            1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
    };
    if (!is_utf8(text)) {
        *why = "it is not UTF-8 text";
        return false;
    }
    const std::string declaration = kDeclaration;
    if (text.compare(0, declaration.size(), declaration) != 0) {
        *why = "line 1 is not the XML declaration this station writes";
        return false;
    }
    // A tag ends at its first '>' (one in a value is written &gt;), then the line does.
    auto tag_end = [&](size_t from) {
        const size_t gt = text.find('>', from);
        // What it returns is the position of the line break after the '>', so a caller adds 1 to
        // reach the next line.
        return gt == std::string::npos || gt + 1 >= text.size() || text[gt - 1] != '"' ||
                       text[gt + 1] != '\n'
                   ? std::string::npos
                   : gt + 1;
    };
    size_t at = declaration.size();
    const size_t head_end = tag_end(at);
    if (text.compare(at, 12, "<testsuites ") != 0 || head_end == std::string::npos) {
        *why = "line 2 is not the <testsuites> element this station writes";
        return false;
    }
    at = head_end + 1;
    const std::string tail = junit_tail();
    // The length is checked first so that the tail cannot overlap the head. With no suites the two
    // meet exactly, and the loop below does not run.
    if (text.size() < at + tail.size() ||
        text.compare(text.size() - tail.size(), tail.size(), tail) != 0) {
        *why = "it does not end with </testsuites> (cut short?)";
        return false;
    }
    const size_t end = text.size() - tail.size();
    const std::string suite_end = kSuiteEnd;
    while (at < end) {
        const size_t start_end = tag_end(at);
        const size_t close = text.find(suite_end, at);
        // The end must lie before the document's tail, and the start tag must end no later than
        // the line break that begins the end mark; the two positions are equal for a suite with
        // nothing inside.
        if (text.compare(at, 13, kSuiteStart) != 0 || close == std::string::npos ||
            close + suite_end.size() > end || start_end == std::string::npos || start_end > close) {
            *why = "line " + line_of(at) + " is not a <testsuite> of this station's, whole";
            return false;
        }
        // The suite's own "<testsuite" stands at `at` + 2, so the search from `at` + 3 finds the
        // next one. Finding none gives npos, the largest size_t, which is not below `close`.
        const size_t inner = text.find("<testsuite", at + 3);
        if (inner < close) {
            *why = "line " + line_of(inner) + " opens a <testsuite> inside another";
            return false;
        }
        const std::string tag = text.substr(at, start_end - at);
        JUnitTotals t;
        std::string tests, failures, errors, skipped = "0", time;
        // The result is ignored on purpose: when the attribute is absent, `skipped` keeps its "0".
        attribute(tag, "skipped", &skipped);  // not in every writer's suites
        if (!attribute(tag, "tests", &tests) || !attribute(tag, "failures", &failures) ||
            !attribute(tag, "errors", &errors) || !attribute(tag, "time", &time) ||
            !count_of(tests, &t.tests) || !count_of(failures, &t.failures) ||
            !count_of(errors, &t.errors) || !count_of(skipped, &t.skipped) || !ms_of(time, &t.ms)) {
            *why = "line " + line_of(at) + ": a <testsuite> without its counts and time";
            return false;
        }
        // Summed from the suites; the figures in the document's head are not compared with them.
        kept->totals.tests += t.tests;
        kept->totals.failures += t.failures;
        kept->totals.errors += t.errors;
        kept->totals.skipped += t.skipped;
        kept->totals.ms += t.ms;
        ++kept->count;
        const size_t next = close + suite_end.size();
        // Copied with its final line break, so new suites can follow directly. As `next` never
        // passes `end`, the loop stops exactly at the tail.
        kept->suites.append(text, at, next - at);
        at = next;
    }
    return true;
}

std::string junit_xml(const std::vector<RunRecord> &runs, const std::string &name) {
    JUnitTotals total;
    std::string suites;
    // The suites are built before the head, because this loop is what fills `total`.
    for (size_t i = 0; i < runs.size(); ++i)
        suites += junit_suite(runs[i], i, &total);
    return junit_head(name, total) + suites + junit_tail();
}

}  // namespace station
