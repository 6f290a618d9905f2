#include "station/records/records_cli.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <nlohmann/json.hpp>
#include <ostream>
#include <vector>

#include "station/model/json_text.h"
#include "station/model/junit.h"
#include "station/model/reasons.h"
#include "station/model/record_json.h"
#include "station/model/yield_json.h"
#include "station/model/text.h"
#include "station/os/files.h"
#include "station/os/time.h"
#include "station/records/aggregates_quality.h"
#include "station/records/db.h"
#include "station/records/mes_tables.h"
#include "station/records/quality.h"
#include "station/records/records_query.h"
#include "station/records/store.h"

namespace station {

struct RecordsCommand {
    CLI::App *records = nullptr;
    CLI::App *yield = nullptr, *board = nullptr, *exporter = nullptr, *status = nullptr,
             *resend = nullptr, *fixtures = nullptr, *tests = nullptr, *failures = nullptr,
             *trend = nullptr;
    const std::string *db = nullptr;
    const std::string *station_name = nullptr;
    std::string own_db;  // --db given after `records`
    std::string since, until, plan, station, line, serial, by, format = "json";
    bool json = false;
};

namespace {

// The quality reports on a server come from its aggregates over a window of whole hours
// (aggregates_quality.h), else from the rows.
bool tests_report(Db &db, const RecordFilter &f, TestsReport *r, std::string *error) {
    return aggregates::from_aggregates(db, f) ? aggregates::quality_tests(db, f, r, error)
                                              : quality_tests(db, f, r, error);
}
bool yield_report(Db &db, const RecordFilter &f, QualityBy by, YieldBreakdown *r,
                  std::string *error) {
    return aggregates::from_aggregates(db, f) ? aggregates::quality_yield(db, f, by, r, error)
                                              : quality_yield(db, f, by, r, error);
}
bool failures_report(Db &db, const RecordFilter &f, FailuresReport *r, std::string *error) {
    return aggregates::from_aggregates(db, f) ? aggregates::quality_failures(db, f, r, error)
                                              : quality_failures(db, f, r, error);
}

const char *const kRecordsFooter =
    "The records are read from --db (given before or after `records`; default: the user's\n"
    "data folder, k5/records.db). DATE is a local date 2026-12-21 or date and time\n"
    "2026-12-21T08:30; --until with a date alone takes that whole day. yield, tests,\n"
    "failures, trend, fixtures, board and status print tables (--json: JSON);\n"
    "export writes JSON Lines unless --format says junit or csv. Production numbers, MACs\n"
    "and labels match in any case.\n"
    "\n"
    "Exit status: 0 done, 1 the database could not be reached or a query failed,\n"
    "2 usage error or a database that cannot be used (not ours, newer, older, a\n"
    "malformed URL, a refused login), 3 no runs of the board asked for. Every command but\n"
    "resend only reads: an SQLite file is opened read-only.";

// Display width of UTF-8 text: wide (CJK) characters take two columns.
size_t width(const std::string &text) {
    size_t w = 0;
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        uint32_t cp = c;
        size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        if (n > 1) {
            cp = c & (0xFF >> (n + 1));
            for (size_t k = 1; k < n && i + k < text.size(); ++k)
                cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        }
        w += (cp >= 0x1100 &&
              (cp <= 0x115F || (cp >= 0x2E80 && cp <= 0xA4CF) || (cp >= 0xAC00 && cp <= 0xD7A3) ||
               (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0xFE30 && cp <= 0xFE4F) ||
               (cp >= 0xFF00 && cp <= 0xFF60) || (cp >= 0xFFE0 && cp <= 0xFFE6)))
                 ? 2
                 : 1;
        i += n;
    }
    return w;
}

bool numeric(const std::string &text) {
    return !text.empty() && text.find_first_not_of("0123456789.% -") == std::string::npos;
}

// Columns aligned: numbers to the right, texts to the left.
// A head of empty texts is not printed.
void print_table(std::ostream &out, const std::vector<std::string> &head,
                 const std::vector<std::vector<std::string>> &rows,
                 const std::string &indent = "") {
    std::vector<size_t> widths(head.size());
    std::vector<bool> right(head.size(), true);
    for (size_t c = 0; c < head.size(); ++c)
        widths[c] = width(head[c]);
    for (const auto &row : rows) {
        for (size_t c = 0; c < row.size() && c < head.size(); ++c) {
            widths[c] = std::max(widths[c], width(row[c]));
            if (!row[c].empty() && !numeric(row[c]))
                right[c] = false;
        }
    }
    auto line = [&](const std::vector<std::string> &cells) {
        std::string text;
        for (size_t c = 0; c < head.size(); ++c) {
            const std::string cell = c < cells.size() ? cells[c] : "";
            const std::string shown = terminal_text(cell);  // same width: a control is a blank
            std::string pad(widths[c] - std::min(widths[c], width(shown)), ' ');
            bool last = c + 1 == head.size();
            text += right[c] ? pad + shown : shown + (last ? "" : pad);
            if (!last)
                text += "  ";
        }
        out << indent << text << '\n';
    };
    bool named = false;
    for (const std::string &h : head)
        named |= !h.empty();
    if (named)
        line(head);
    for (const auto &row : rows)
        line(row);
}

std::string host_name() {
    const std::string name = os::host_name();
    return name.empty() ? "station" : name;
}

bool make_filter(const RecordsCommand &c, RecordFilter *filter, std::string *error) {
    filter->plan = c.plan;
    filter->station = c.station;
    filter->line = c.line;
    return (c.since.empty() || parse_local_time(c.since, false, &filter->since_ms, error)) &&
           (c.until.empty() || parse_local_time(c.until, true, &filter->until_ms, error));
}

void add_filters(CLI::App *app, RecordsCommand *c) {
    app->add_option("--since", c->since,
                    "runs started on or after this local date (YYYY-MM-DD[THH:MM])");
    app->add_option("--until", c->until,
                    "runs started up to this local date (a date: its whole day)");
    app->add_option("--plan", c->plan, "only runs of this plan");
    app->add_option("--station", c->station, "only runs of this station");
    app->add_option("--line-name", c->line, "only runs of this line")->type_name("NAME");
}

std::string percent(std::optional<double> value) {
    if (!value)
        return "-";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f %%", 100.0 * *value);
    return buf;
}

std::string reason_english(const std::string &code) {
    const Reason *r = find_reason(code);
    return r ? r->english : "";
}

std::string window_text(const YieldReport &y) {
    if (!y.since_ms && !y.until_ms)
        return "every run";
    if (!y.until_ms)
        return "runs started from " + local_time_text(y.since_ms);
    if (!y.since_ms)
        return "runs started before " + local_time_text(y.until_ms);
    return "runs started from " + local_time_text(y.since_ms) + " to before " +
           local_time_text(y.until_ms);
}

std::string filters_text(const YieldReport &y, const std::string &line = "") {
    std::string text;
    if (!y.plan.empty())
        text = "plan " + y.plan;
    if (!y.station.empty())
        text += (text.empty() ? "" : ", ") + std::string("station ") + y.station;
    if (!line.empty())
        text += (text.empty() ? "" : ", ") + std::string("line ") + line;
    return text.empty() ? "none (every plan and station)" : text;
}

// The window and filters of a report, as the yield report says them.
std::vector<std::vector<std::string>> filter_rows(const RecordFilter &f) {
    YieldReport y;
    y.since_ms = f.since_ms;
    y.until_ms = f.until_ms;
    y.plan = f.plan;
    y.station = f.station;
    return {{"window", window_text(y) + " (local time)"}, {"filters", filters_text(y, f.line)}};
}

// A duration: milliseconds below a second, else seconds.
std::string duration_text(std::optional<int64_t> ms) {
    if (!ms)
        return "-";
    char buf[32];
    if (*ms < 1000)
        std::snprintf(buf, sizeof buf, "%lld ms", static_cast<long long>(*ms));
    else
        std::snprintf(buf, sizeof buf, "%.2f s", static_cast<double>(*ms) / 1000.0);
    return buf;
}

std::string of(int64_t part, int64_t whole) {
    return std::to_string(part) + " of " + std::to_string(whole);
}

std::string reasons_text(const YieldFigures::Failure &r) {
    std::string text;
    for (const auto &reason : r.reasons)
        text += (text.empty() ? "" : ", ") + (reason.first.empty() ? "-" : reason.first) + " " +
                std::to_string(reason.second);
    return text;
}

// The operator's mis-scans, apart from the boards' failures.
std::string mis_scans_text(const YieldFigures &f, const YieldReport &y) {
    std::string text = std::to_string(f.mis_scans()) +
                       " (the operator's, in no figure above: " + std::to_string(f.refused_scans) +
                       " scans refused, " + std::to_string(f.label_mismatch_runs) +
                       " runs failed as label.mismatch";
    if (!y.plan.empty())
        text += "; a refused scan belongs to no plan, so none counts with --plan";
    return text + ")";
}

int show_yield(const RecordsCommand &c, Db &db, const RecordFilter &filter, std::ostream &out,
               std::ostream &err) {
    YieldBy by = YieldBy::kNone;
    // By model, line or operator each board counts once, in the group of its first run.
    QualityBy per_board = QualityBy::kNone;
    if (!c.by.empty() && !yield_by_from_name(c.by, &by) &&
        (!quality_by_from_name(c.by, &per_board) || per_board == QualityBy::kHour)) {
        err << "k5_station: --by takes slot, station, plan, hour, day, model, line or operator, "
               "not '"
            << c.by << "'\n";
        return 2;
    }
    YieldReport y;
    YieldBreakdown groups;
    std::string error;
    if (!query_yield(db, filter, by, &y, &error) ||
        (per_board != QualityBy::kNone && !yield_report(db, filter, per_board, &groups, &error))) {
        err << "k5_station: " << error << '\n';
        return 1;
    }
    const YieldFigures &f = y.total;
    if (c.json) {
        nlohmann::json j = yield_report_json(y);
        j["filters"]["line"] = filter.line.empty() ? nlohmann::json() : nlohmann::json(filter.line);
        if (per_board != QualityBy::kNone) {
            j["by"] = quality_by_name(per_board);
            j["groups"] = yield_breakdown_json(groups)["groups"];
        }
        out << json_text(j, 2) << '\n';
        return 0;
    }
    std::vector<std::vector<std::string>> head = {
        {"window", window_text(y) + " (local time)"},
        {"filters", filters_text(y, filter.line)},
        {"runs", std::to_string(f.runs) + " (pass " + std::to_string(f.passed) + ", fail " +
                     std::to_string(f.failed) + ", error " + std::to_string(f.errors) +
                     ", interrupted " + std::to_string(f.interrupted) + ", running " +
                     std::to_string(f.running) + ")"},
        {"boards tested", std::to_string(f.boards) + " (with a pass or fail run)"},
        {"first-pass yield", percent(f.first_pass_yield()) + " (" + of(f.first_pass, f.boards) +
                                 " boards passed their first run with no retry)"},
        {"final yield", percent(f.final_yield()) + " (" + of(f.final_passed, f.boards) +
                            " boards passed their last run)"},
        {"retest rate", percent(f.retest_rate()) + " (" + of(f.retested, f.boards) +
                            " boards tested more than once)"},
        {"run pass rate", percent(f.run_pass_rate()) + " (" + of(f.passed, f.passed + f.failed) +
                              " pass-or-fail runs passed)"},
        {"mis-scans", mis_scans_text(f, y)},
        {"golden checks",
         std::to_string(f.golden_runs) +
             " golden boards' runs, checks of the fixture, left out of the figures"},
    };
    if (y.first_start_ms)
        head.insert(head.begin() + 1, {"runs seen", local_time_text(y.first_start_ms) + " to " +
                                                        local_time_text(y.last_start_ms)});
    print_table(out, {"", ""}, head);

    std::vector<std::vector<std::string>> rows;
    if (per_board != QualityBy::kNone) {
        for (const YieldGroup &g : groups.groups)
            rows.push_back({g.value, std::to_string(g.boards), percent(g.first_pass_yield()),
                            percent(g.final_yield()), percent(g.retest_rate()),
                            percent(g.run_pass_rate()), std::to_string(g.runs),
                            std::to_string(g.errors)});
        out << "\nby " << quality_by_name(per_board)
            << " (each board counted once, where its first run is, with all its runs)\n";
        print_table(out,
                    {quality_by_name(per_board), "boards", "first-pass", "final", "retest",
                     "run pass", "runs", "errors"},
                    rows);
        rows.clear();
    }
    if (by != YieldBy::kNone) {
        for (const auto &[value, g] : y.groups)
            rows.push_back({value, std::to_string(g.boards), percent(g.first_pass_yield()),
                            percent(g.final_yield()), percent(g.retest_rate()),
                            percent(g.run_pass_rate()), std::to_string(g.runs),
                            std::to_string(g.errors), std::to_string(g.mis_scans())});
        out << "\nby " << yield_by_name(by) << '\n';
        print_table(out,
                    {yield_by_name(by), "boards", "first-pass", "final", "retest", "run pass",
                     "runs", "errors", "mis-scans"},
                    rows);
        rows.clear();
    }
    for (const auto &t : f.tests) {
        char per_run[32];
        std::snprintf(per_run, sizeof per_run, "%.2f",
                      t.runs ? static_cast<double>(t.retries) / static_cast<double>(t.runs) : 0.0);
        rows.push_back({std::to_string(t.code), t.name, std::to_string(t.runs),
                        std::to_string(t.attempts), std::to_string(t.retries), per_run});
    }
    if (!rows.empty()) {
        out << "\nretries per test\n";
        print_table(out, {"code", "name", "runs", "attempts", "retries", "per run"}, rows);
    }
    rows.clear();
    int64_t total = 0, running = 0;
    for (const auto &r : f.pareto)
        total += r.boards;
    for (const auto &r : f.pareto) {
        running += r.boards;
        const bool test = r.code != 0;
        rows.push_back(
            {test ? std::to_string(r.code) : r.reason, test ? r.name : reason_english(r.reason),
             std::to_string(r.boards),
             test ? std::to_string(r.count) + " attempts" : std::to_string(r.count) + " runs",
             percent(YieldFigures::ratio(r.boards, total)),
             percent(YieldFigures::ratio(running, total)), reasons_text(r)});
    }
    if (!rows.empty()) {
        out << "\nfailures, most failing boards first\n";
        print_table(out,
                    {"test/reason", "name", "boards", "failed", "share", "cumulative", "reasons"},
                    rows);
    }
    rows.clear();
    for (const auto &[value, g] : y.groups) {
        for (const auto &r : g.pareto)
            rows.push_back({value, r.code ? std::to_string(r.code) : r.reason,
                            r.code ? r.name : reason_english(r.reason), std::to_string(r.boards),
                            std::to_string(r.count) + (r.code ? " attempts" : " runs"),
                            reasons_text(r)});
    }
    if (!rows.empty()) {
        out << "\nfailures by " << yield_by_name(by) << '\n';
        print_table(out, {yield_by_name(by), "test/reason", "name", "boards", "failed", "reasons"},
                    rows);
    }
    return 0;
}

// Per test, the most board time first: which test is the bottleneck.
int show_tests(const RecordsCommand &c, Db &db, const RecordFilter &filter, std::ostream &out,
               std::ostream &err) {
    TestsReport r;
    std::string error;
    if (!tests_report(db, filter, &r, &error)) {
        err << "k5_station: " << error << '\n';
        return 1;
    }
    if (c.json) {
        out << json_text(tests_report_json(r), 2) << '\n';
        return 0;
    }
    std::vector<std::vector<std::string>> head = filter_rows(filter);
    head.push_back({"runs", std::to_string(r.runs) +
                                " (production runs that ended; golden checks and mis-scans "
                                "apart)"});
    head.push_back({"board time",
                    duration_text(r.board_ms) + " in all attempts (the operator's waits apart)"});
    print_table(out, {"", ""}, head);
    std::vector<TestFigures> tests = r.tests;
    std::stable_sort(tests.begin(), tests.end(), [](const TestFigures &a, const TestFigures &b) {
        return a.board_ms > b.board_ms;
    });
    std::vector<std::vector<std::string>> rows;
    for (const TestFigures &t : tests)
        rows.push_back(
            {std::to_string(t.code), t.name, std::to_string(t.runs), std::to_string(t.attempts),
             std::to_string(t.failed), percent(t.failure_rate()), std::to_string(t.errors),
             percent(t.retest_rate()), duration_text(t.median_ms()), duration_text(t.p95_ms()),
             percent(r.share(t)), duration_text(t.operator_ms)});
    if (!rows.empty()) {
        out << "\nper test, the most board time first\n";
        print_table(out,
                    {"code", "name", "runs", "attempts", "failed", "failure rate", "errors",
                     "retest rate", "median", "p95", "time share", "operator"},
                    rows);
    }
    return 0;
}

// What ended each failed or error run, most runs first.
int show_failures(const RecordsCommand &c, Db &db, const RecordFilter &filter, std::ostream &out,
                  std::ostream &err) {
    FailuresReport r;
    std::string error;
    if (!failures_report(db, filter, &r, &error)) {
        err << "k5_station: " << error << '\n';
        return 1;
    }
    if (c.json) {
        out << json_text(failures_report_json(r), 2) << '\n';
        return 0;
    }
    std::vector<std::vector<std::string>> head = filter_rows(filter);
    head.push_back({"failed runs", std::to_string(r.runs) + " (fail or error) of " +
                                       std::to_string(r.boards) + " boards"});
    print_table(out, {"", ""}, head);
    std::vector<std::vector<std::string>> rows;
    int64_t running = 0;
    for (const FailureCause &f : r.causes) {
        running += f.runs;
        rows.push_back({f.code ? std::to_string(f.code) : "-",
                        f.code ? f.name : std::string("(the run's own)"), f.reason,
                        reason_english(f.reason), std::to_string(f.runs), std::to_string(f.boards),
                        percent(YieldFigures::ratio(f.runs, r.runs)),
                        percent(YieldFigures::ratio(running, r.runs))});
    }
    if (!rows.empty()) {
        out << "\nwhat ended each run, most runs first\n";
        print_table(
            out, {"test", "name", "reason", "reason text", "runs", "boards", "share", "cumulative"},
            rows);
    }
    return 0;
}

// First-pass yield hour by hour, each board in the hour of its first run.
int show_trend(const RecordsCommand &c, Db &db, const RecordFilter &filter, std::ostream &out,
               std::ostream &err) {
    YieldBreakdown r;
    std::string error;
    if (!yield_report(db, filter, QualityBy::kHour, &r, &error)) {
        err << "k5_station: " << error << '\n';
        return 1;
    }
    if (c.json) {
        out << json_text(yield_breakdown_json(r), 2) << '\n';
        return 0;
    }
    std::vector<std::vector<std::string>> head = filter_rows(filter);
    head.push_back({"boards tested", std::to_string(r.total.boards) + ", first-pass yield " +
                                         percent(r.total.first_pass_yield())});
    print_table(out, {"", ""}, head);
    std::vector<std::vector<std::string>> rows;
    for (const YieldGroup &g : r.groups) {
        const std::optional<double> fpy = g.first_pass_yield();
        rows.push_back({g.value, std::to_string(g.boards), percent(fpy), percent(g.final_yield()),
                        percent(g.retest_rate()), std::to_string(g.runs), std::to_string(g.errors),
                        fpy ? std::string(static_cast<size_t>(std::lround(*fpy * 20)), '#') +
                                  std::string(20 - static_cast<size_t>(std::lround(*fpy * 20)), '.')
                            : std::string()});
    }
    if (!rows.empty()) {
        out << "\nby hour of each board's first run\n";
        print_table(out,
                    {"hour", "boards", "first-pass", "final", "retest", "runs", "errors",
                     "first-pass yield"},
                    rows);
    }
    return 0;
}

nlohmann::json ratio_json(std::optional<double> value) {
    return value ? nlohmann::json(*value) : nlohmann::json();
}

int show_fixtures(const RecordsCommand &c, Db &db, const RecordFilter &filter, std::ostream &out,
                  std::ostream &err) {
    FixtureHealth h;
    std::string error;
    if (!query_fixture_health(db, filter, &h, &error)) {
        err << "k5_station: " << error << '\n';
        return 1;
    }
    auto time_json = [](int64_t ms) {
        return ms ? nlohmann::json(rfc3339_utc(ms)) : nlohmann::json();
    };
    if (c.json) {
        nlohmann::json j = {
            {"window", {{"since", time_json(h.since_ms)}, {"until", time_json(h.until_ms)}}},
            {"line_alarms", h.line_alarms},
            {"slots", nlohmann::json::array()}};
        for (const FixtureHealth::Slot &s : h.slots) {
            nlohmann::json slot = {{"station", s.station},
                                   {"slot", s.slot},
                                   {"runs", s.runs},
                                   {"golden_runs", s.golden_runs},
                                   {"suspicions", s.suspicions},
                                   {"holds", s.holds},
                                   {"releases", s.releases},
                                   {"golden_passes", s.golden_passes},
                                   {"golden_failures", s.golden_failures},
                                   {"last_proven", time_json(s.last_proven_ms)},
                                   {"tests", nlohmann::json::array()}};
            for (const FixtureHealth::Test &t : s.tests)
                slot["tests"].push_back(
                    {{"code", t.code},
                     {"name", t.name},
                     {"runs", t.runs},
                     {"first_pass", t.first_pass},
                     {"first_pass_yield", ratio_json(t.first_pass_yield())},
                     {"line_runs", t.line_runs},
                     {"line_first_pass", t.line_first_pass},
                     {"line_first_pass_yield", ratio_json(t.line_first_pass_yield())},
                     {"suspicions", t.suspicions}});
            j["slots"].push_back(std::move(slot));
        }
        out << json_text(j, 2) << '\n';
        return 0;
    }
    YieldReport window;
    window.since_ms = h.since_ms;
    window.until_ms = h.until_ms;
    out << "window       " << window_text(window) << " (local time)\n"
        << "line alarms  " << h.line_alarms << "\n\nslots\n";
    std::vector<std::vector<std::string>> rows;
    for (const FixtureHealth::Slot &s : h.slots)
        rows.push_back({s.station, s.slot, std::to_string(s.runs), std::to_string(s.suspicions),
                        std::to_string(s.holds), std::to_string(s.releases),
                        std::to_string(s.golden_passes) + " pass, " +
                            std::to_string(s.golden_failures) + " fail",
                        s.last_proven_ms ? local_time_text(s.last_proven_ms) : "never"});
    print_table(out,
                {"station", "slot", "runs", "suspicions", "holds", "releases", "golden checks",
                 "last proven"},
                rows);
    rows.clear();
    for (const FixtureHealth::Slot &s : h.slots)
        for (const FixtureHealth::Test &t : s.tests)
            rows.push_back({s.station, s.slot, std::to_string(t.code), t.name,
                            percent(t.first_pass_yield()) + " (" + of(t.first_pass, t.runs) + ")",
                            percent(t.line_first_pass_yield()) + " (" +
                                of(t.line_first_pass, t.line_runs) + ")",
                            std::to_string(t.suspicions)});
    if (!rows.empty()) {
        out << "\nfirst-pass yield per test, the slot's beside the line's\n";
        print_table(out, {"station", "slot", "code", "name", "slot", "line", "suspicions"}, rows);
    }
    return 0;
}

// A run's check-in and check-out, as the station's local file holds them.
nlohmann::json mes_json(Db *local, const std::string &run_id) {
    nlohmann::json j = nlohmann::json::array();
    if (!local)
        return j;
    for (const MesExchange &e : mes_exchanges(*local, run_id))
        j.push_back({{"kind", e.kind},
                     {"outcome", e.outcome},
                     {"text", e.text},
                     {"time", e.time_ms ? rfc3339_utc(e.time_ms) : ""},
                     {"tries", e.tries}});
    return j;
}

void print_mes(std::ostream &out, Db *local, const std::string &run_id) {
    if (!local)
        return;
    for (const MesExchange &e : mes_exchanges(*local, run_id)) {
        out << "  MES " << (e.kind == "checkin" ? "check-in " : "check-out ") << e.outcome;
        if (e.time_ms)
            out << "  " << local_time_text(e.time_ms);
        if (e.tries > 1)
            out << "  after " << e.tries << " tries";
        else if (e.kind == "checkout" && e.outcome == "queued" && e.tries == 1)
            out << "  1 try failed";
        if (!e.text.empty())
            out << "  " << terminal_text(e.text);
        out << '\n';
    }
}

int show_board(const RecordsCommand &c, Db &db, Db *local, std::ostream &out, std::ostream &err) {
    std::vector<RunRecord> runs;
    std::string error;
    if (!load_runs(db, RecordFilter(), c.serial, &runs, &error)) {
        err << "k5_station: " << error << '\n';
        return 1;
    }
    if (runs.empty())
        err << "k5_station: no runs of board '" << c.serial
            << "' (production number, MAC or label, in any case)\n";
    if (c.json) {
        nlohmann::json j = nlohmann::json::array();
        for (const RunRecord &run : runs) {
            j.push_back(nlohmann::json::parse(record_json(run), nullptr, false));
            nlohmann::json mes = mes_json(local, run.run_id);
            if (!mes.empty())
                j.back()["mes"] = mes;
        }
        out << json_text(j, 2) << '\n';
    }
    if (runs.empty())
        return kRecordsNotFound;
    if (c.json)
        return 0;
    for (const RunRecord &run : runs) {
        out << local_time_text(run.start_ms) << "  " << outcome_name(run.outcome)
            << (run.reason_code.empty() ? "" : " (" + run.reason_code + ")") << "  station "
            << run.station << (run.slot.empty() ? "" : " slot " + run.slot) << "  plan "
            << run.plan_name << "  run " << run.run_id << '\n';
        out << "  board " << run.board.prod_no << "  MAC " << run.board.mac[0]
            << (run.board.label.empty() ? "" : "  label " + run.board.label) << "  address "
            << run.board.address << ':' << run.board.port << '\n';
        print_mes(out, local, run.run_id);
        std::vector<std::vector<std::string>> rows;
        // The operator's waits in a column of their own, when the run had any.
        bool waited = false;
        for (const Attempt &a : run.attempts)
            waited |= a.operator_ms > 0;
        for (const Attempt &a : run.attempts) {
            std::string values;
            for (const auto &v : a.values)
                values += (values.empty() ? "" : " ") + v;
            rows.push_back({std::to_string(a.position), std::to_string(a.code), a.name,
                            std::to_string(a.attempt), outcome_name(a.outcome), a.reason_code,
                            values, std::to_string(a.duration_ms)});
            if (waited)
                rows.back().push_back(std::to_string(a.operator_ms));
            rows.back().push_back(a.detail);
        }
        std::vector<std::string> head = {"#",       "code",   "name",   "try",
                                         "outcome", "reason", "values", "ms"};
        if (waited)
            head.push_back("operator ms");
        head.push_back("detail");
        if (!rows.empty())
            print_table(out, head, rows, "  ");
        out << '\n';
    }
    return 0;
}

// The runs go out one at a time as they are read: memory holds one run and a buffer, however
// many there are. A JUnit document's head carries the totals of its suites, so the suites wait
// in a temporary file until the last one is counted.
int show_export(const RecordsCommand &c, Db &db, const RecordFilter &filter, std::ostream &out,
                std::ostream &err) {
    std::string buffer;
    auto drain = [&](std::ostream &to, bool force) {
        if (force || buffer.size() >= (1u << 16)) {
            to.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            buffer.clear();
        }
        return static_cast<bool>(to);
    };
    std::unique_ptr<std::FILE, int (*)(std::FILE *)> spill(nullptr, std::fclose);
    JUnitTotals totals;
    size_t index = 0;
    if (c.format == "junit") {
        spill.reset(os::temp_file());
        if (!spill) {
            err << "k5_station: no temporary file for the JUnit document: " << std::strerror(errno)
                << '\n';
            return 1;
        }
    } else if (c.format == "csv") {
        buffer = csv_header();
    }
    bool written = true;
    std::string error;
    const bool ok = each_run(
        db, filter, c.serial,
        [&](const RunRecord &run) {
            if (c.format == "csv") {
                append_csv_rows(run, &buffer);
            } else if (c.format == "junit") {
                buffer += junit_suite(run, index++, &totals);
                if (buffer.size() >= (1u << 16)) {
                    written =
                        std::fwrite(buffer.data(), 1, buffer.size(), spill.get()) == buffer.size();
                    buffer.clear();
                }
                return written;
            } else {
                buffer += record_json(run);
                buffer += '\n';
            }
            written = drain(out, false);
            return written;
        },
        &error);
    if (!ok) {
        err << "k5_station: " << error << '\n';
        return 1;
    }
    if (c.format == "junit" && written) {
        written = std::fwrite(buffer.data(), 1, buffer.size(), spill.get()) == buffer.size();
        buffer.clear();
        out << junit_head("k5_station", totals);
        std::rewind(spill.get());
        char block[1 << 16];
        size_t n;
        while (written && (n = std::fread(block, 1, sizeof block, spill.get())) > 0)
            written = static_cast<bool>(out.write(block, static_cast<std::streamsize>(n)));
        written = written && !std::ferror(spill.get());
        out << junit_tail();
    }
    if (!written || !drain(out, true) || !out.flush()) {
        err << "k5_station: the export could not be written whole\n";
        return 1;
    }
    return 0;
}

// How long ago, in the largest whole unit.
std::string age_text(int64_t ms) {
    const int64_t s = std::max<int64_t>(ms / 1000, 0);
    if (s < 120)
        return std::to_string(s) + " s";
    if (s < 7200)
        return std::to_string(s / 60) + " min";
    if (s < 2 * 86400)
        return std::to_string(s / 3600) + " h";
    return std::to_string(s / 86400) + " d";
}

int show_status(const RecordsCommand &c, Store &store, Db *local, std::ostream &out) {
    StoreStatus s = store.status();
    const std::vector<MesBacklog> mes = local ? mes_backlog(*local) : std::vector<MesBacklog>();
    // This server's backlog; what is queued for another server is only shown, never sent.
    int64_t backlog = 0, elsewhere = 0;
    for (const auto &b : s.backlog)
        (b.this_server ? backlog : elsewhere) += b.items;
    const int64_t now = os::now_ms();
    if (c.json) {
        nlohmann::json j = {{"database", s.target},
                            {"server", s.server},
                            {"runs", s.runs},
                            {"attempts", s.attempts},
                            {"open_runs", s.open_runs},
                            {"backlog", backlog},
                            {"backlog_other_servers", elsewhere},
                            {"stations", nlohmann::json::array()}};
        if (s.server) {
            j["spool"] = s.spool;
            j["system_identifier"] =
                s.server_id.empty() ? nlohmann::json() : nlohmann::json(s.server_id);
        }
        for (const auto &b : s.backlog)
            j["stations"].push_back(
                {{"station", b.station},
                 {"server", b.server.empty() ? nlohmann::json() : nlohmann::json(b.server)},
                 {"system_identifier",
                  b.server_id.empty() ? nlohmann::json() : nlohmann::json(b.server_id)},
                 {"this_server", b.this_server},
                 {"backlog", b.items},
                 {"oldest", b.oldest_ms ? rfc3339_utc(b.oldest_ms) : ""},
                 {"age_s", b.oldest_ms ? (now - b.oldest_ms) / 1000 : 0},
                 {"uploaded", b.uploaded},
                 {"last_upload", b.last_upload_ms ? rfc3339_utc(b.last_upload_ms) : ""},
                 {"last_error", b.last_error},
                 {"last_error_time", b.last_error_ms ? rfc3339_utc(b.last_error_ms) : ""}});
        j["mes"] = nlohmann::json::array();
        for (const MesBacklog &m : mes)
            j["mes"].push_back(
                {{"station", m.station},
                 {"target", m.target},
                 {"backlog", m.queued},
                 {"rejected", m.rejected},
                 {"sent", m.sent},
                 {"last_sent", m.last_sent_ms ? rfc3339_utc(m.last_sent_ms) : ""},
                 {"last_error", m.last_error},
                 {"last_error_time", m.last_error_ms ? rfc3339_utc(m.last_error_ms) : ""}});
        out << json_text(j, 2) << '\n';
        return 0;
    }
    std::vector<std::vector<std::string>> rows = {{"database", s.target}};
    if (s.server)
        rows.push_back({"spool", s.spool});
    rows.push_back({s.server ? "spooled runs" : "runs", std::to_string(s.runs)});
    rows.push_back({s.server ? "spooled attempts" : "attempts", std::to_string(s.attempts)});
    rows.push_back({"open runs", std::to_string(s.open_runs)});
    if (s.server) {
        rows.push_back({"system identifier", s.server_id.empty() ? "(not reached)" : s.server_id});
        rows.push_back({"backlog", std::to_string(backlog)});
    }
    if (elsewhere)
        rows.push_back({"for other servers", std::to_string(elsewhere) +
                                                 " (not sent here: only a line on that server "
                                                 "sends them)"});
    print_table(out, {"", ""}, rows);
    if (!s.backlog.empty()) {
        std::vector<std::vector<std::string>> lines;
        for (const auto &b : s.backlog) {
            std::string server = b.this_server      ? "this one"
                                 : b.server.empty() ? "not known"
                                                    : b.server;
            if (!b.this_server && !b.server_id.empty())
                server += " (system " + b.server_id + ")";
            lines.push_back({b.station, server, std::to_string(b.items),
                             b.oldest_ms ? age_text(now - b.oldest_ms) : "",
                             std::to_string(b.uploaded), local_time_text(b.last_upload_ms),
                             local_time_text(b.last_error_ms), b.last_error});
        }
        out << '\n';
        print_table(out,
                    {"station", "server", "backlog", "oldest", "uploaded", "last upload",
                     "last error at", "last error"},
                    lines);
    }
    if (!mes.empty()) {
        std::vector<std::vector<std::string>> lines;
        for (const MesBacklog &m : mes)
            lines.push_back({m.station, m.target, std::to_string(m.queued),
                             std::to_string(m.rejected), std::to_string(m.sent),
                             local_time_text(m.last_sent_ms), local_time_text(m.last_error_ms),
                             m.last_error});
        out << '\n';
        print_table(out,
                    {"station", "MES", "MES backlog", "refused", "checked out", "last check-out",
                     "last error at", "last error"},
                    lines);
    }
    return 0;
}

}  // namespace

std::shared_ptr<RecordsCommand> add_records_command(CLI::App &app, const std::string *db,
                                                    const std::string *station_name) {
    auto c = std::make_shared<RecordsCommand>();
    c->db = db;
    c->station_name = station_name;
    c->records =
        app.add_subcommand("records",
                           "Query the stored records: yield, tests, failures, trend, board, "
                           "export, status");
    c->records->require_subcommand(1)->fallthrough();
    c->records
        ->add_option("--db", c->own_db,
                     postgres_available()
                         ? "the records: an SQLite file or postgresql://USER@HOST/DB"
                         : "the records: an SQLite file")
        ->type_name("PATH|URL");
    c->records->footer(kRecordsFooter);

    c->yield = c->records->add_subcommand(
        "yield",
        "Per board: first-pass and final yield, retest rate; run pass rate; failures by test");
    add_filters(c->yield, c.get());
    c->yield
        ->add_option("--by", c->by,
                     "every figure also per slot, station, plan, hour or day; or boards by the "
                     "model, line or operator of their first run")
        ->type_name("slot|station|plan|hour|day|model|line|operator")
        ->check(
            CLI::IsMember({"slot", "station", "plan", "hour", "day", "model", "line", "operator"}));
    c->yield->add_flag("--json", c->json, "machine-readable output");

    c->board = c->records->add_subcommand("board", "Every run and attempt of one board");
    c->board->add_option("serial", c->serial, "production number, MAC or label")->required();
    c->board->add_flag("--json", c->json, "machine-readable output");

    c->exporter =
        c->records->add_subcommand("export", "Every run of the filters to standard output");
    c->exporter->add_option("--format", c->format, "json (one record per line), junit or csv")
        ->check(CLI::IsMember({"json", "junit", "csv"}));
    add_filters(c->exporter, c.get());
    c->exporter->add_option("--board", c->serial, "only the runs of this board");

    c->status =
        c->records->add_subcommand("status", "The database, the upload backlog and its last error");
    c->status->add_flag("--json", c->json, "machine-readable output");

    c->resend = c->records->add_subcommand(
        "resend", "Queue again the check-outs the MES refused for good (once it is mended)");
    c->fixtures = c->records->add_subcommand(
        "fixtures",
        "Per slot and test: first-pass yield beside the line's, suspicions, holds, "
        "golden checks, when last proven");
    add_filters(c->fixtures, c.get());
    c->fixtures->add_flag("--json", c->json, "machine-readable output");
    c->tests = c->records->add_subcommand(
        "tests",
        "Per test: attempts, failure and retest rates, the board's time (median, 95th "
        "percentile) and its share: the bottleneck");
    c->failures = c->records->add_subcommand(
        "failures", "What ended each failed run: its test and reason, most runs first");
    c->trend = c->records->add_subcommand(
        "trend", "First-pass yield hour by hour, each board in the hour of its first run");
    for (CLI::App *sub : {c->tests, c->failures, c->trend}) {
        add_filters(sub, c.get());
        sub->add_flag("--json", c->json, "machine-readable output");
    }
    for (CLI::App *sub : {c->yield, c->board, c->exporter, c->status, c->resend, c->fixtures,
                          c->tests, c->failures, c->trend})
        sub->fallthrough()->footer(kRecordsFooter);
    return c;
}

bool records_selected(const RecordsCommand &command) {
    return command.records && command.records->parsed();
}

int run_records_command(const RecordsCommand &c, std::ostream &out, std::ostream &err) {
    RecordFilter filter;
    std::string error;
    if (!make_filter(c, &filter, &error)) {
        err << "k5_station: " << error << '\n';
        return 2;
    }
    StoreOptions options;
    options.db = !c.own_db.empty() ? c.own_db : c.db ? *c.db : std::string();
    options.station = c.station_name && !c.station_name->empty() ? *c.station_name : host_name();
    options.for_line = false;
    // Every records command but resend only reads: an SQLite file (an archived copy on
    // read-only media too) is opened read-only.
    options.read_only = !c.resend->parsed();
    std::unique_ptr<Store> store = open_store(options, &error);
    if (!store) {
        err << "k5_station: " << error << '\n';
        return 2;
    }
    if (c.resend->parsed()) {
        // The station's sender takes them at once when it runs, else at its next start.
        std::unique_ptr<Db> spool = open_sqlite(store->local_path(), false, &error);
        const int64_t n = spool ? mes_resend(*spool, options.station) : -1;
        if (n < 0) {
            err << "k5_station: " << store->local_path() << ": "
                << (spool ? spool->error().message : error) << '\n';
            return 1;
        }
        out << n << " refused check-out(s) of station " << options.station
            << " queued again: the station sends them at once while it runs, else at its next "
               "start\n";
        return 0;
    }
    // The MES's exchanges live in the station's local file only.
    std::string local_error;
    std::unique_ptr<Db> local = open_sqlite_read_only(store->local_path(), &local_error);
    if (c.status->parsed())
        return show_status(c, *store, local.get(), out);
    bool unusable = false;
    Db *db = store->query_db(&error, &unusable);
    if (!db) {
        err << "k5_station: " << error << '\n';
        return unusable ? 2 : 1;
    }
    if (c.yield->parsed())
        return show_yield(c, *db, filter, out, err);
    if (c.fixtures->parsed())
        return show_fixtures(c, *db, filter, out, err);
    if (c.tests->parsed())
        return show_tests(c, *db, filter, out, err);
    if (c.failures->parsed())
        return show_failures(c, *db, filter, out, err);
    if (c.trend->parsed())
        return show_trend(c, *db, filter, out, err);
    if (c.board->parsed())
        return show_board(c, *db, local.get(), out, err);
    return show_export(c, *db, filter, out, err);
}

}  // namespace station
