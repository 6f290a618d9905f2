#include "station/records/quality.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

#include "station/model/reasons.h"
#include "station/model/record_json.h"
#include "station/os/time.h"
#include "station/records/store_schema.h"

namespace station {
namespace {

constexpr int kExact = 16;      // below this many ms, a bucket per ms
constexpr int kPerOctave = 16;  // above, buckets per doubling

const char *const kByNames[] = {"", "model", "line", "operator", "hour"};

std::optional<double> ratio(int64_t part, int64_t whole) {
    if (whole == 0)
        return std::nullopt;
    return static_cast<double>(part) / static_cast<double>(whole);
}

std::string or_dash(const std::string &text) {
    return text.empty() ? "-" : text;
}

// What the figures read of a run and of each attempt.
const schema::RunColumns &run_columns() {
    static const schema::RunColumns columns({"run_id", "station", "line_name", "operator_id",
                                             "model", "start_ms", "outcome", "reason_code"});
    return columns;
}
const schema::AttemptColumns &attempt_columns() {
    static const schema::AttemptColumns columns({"position", "attempt", "code", "name", "outcome",
                                                 "reason_code", "duration_ms", "operator_ms"});
    return columns;
}

// Each counted run of the filter with its attempts, oldest first, and its board's key (empty:
// a board of its own). One run is held at a time. The same statement on both databases.
bool each_counted_run(Db &db, const RecordFilter &filter,
                      const std::function<void(const RunRecord &, const std::string &)> &take,
                      std::string *error) {
    std::vector<DbValue> p;
    const std::string w = record_where(filter, &p) +
                          " AND r.outcome <> 'running' AND r.purpose = ? AND (r.reason_code IS "
                          "NULL OR r.reason_code <> ?)";
    p.push_back(std::string(kPurposeProduction));
    p.push_back(std::string(reason::kLabelMismatch));
    const size_t attempt_at = 1 + run_columns().size();
    RunRecord run;
    std::string board;
    bool open = false;
    auto flush = [&] {
        if (open)
            take(run, board);
        open = false;
    };
    const bool ok = db.each("SELECT r.board_key, " + run_columns().list("r") + ", " +
                                attempt_columns().list("a") +
                                " FROM runs r LEFT JOIN attempts a ON a.run_id = r.run_id" + w +
                                " ORDER BY r.start_ms, r.run_id, a.position, a.attempt",
                            p, [&](const DbRow &row) {
                                if (!open || run.run_id != row[1].value_or("")) {
                                    flush();
                                    open = true;
                                    board = row[0].value_or("");
                                    run = RunRecord();
                                    run_columns().read(row, 1, &run);
                                }
                                if (row[attempt_at]) {
                                    Attempt a;
                                    attempt_columns().read(row, attempt_at, &a);
                                    run.attempts.push_back(std::move(a));
                                }
                                return true;
                            });
    if (!ok) {
        *error = "quality query: " + db.error().message;
        return false;
    }
    flush();
    return true;
}

bool ran(const Attempt &a) {
    return a.outcome == Outcome::kPass || a.outcome == Outcome::kFail ||
           a.outcome == Outcome::kError;
}

// A board's key, or one of its own for a run without any.
std::string board_of(const RunRecord &run, const std::string &key) {
    return key.empty() ? "\x01" + run.run_id : key;
}

// The UTC hour a run started in: its start, and that start in local time.
std::pair<std::string, int64_t> hour_of(int64_t ms) {
    const int64_t start = aggregates::hour_floor(ms);
    return {os::local_date_time(start).substr(0, 16), start};
}

}  // namespace

int duration_bucket(int64_t ms) {
    const std::vector<int64_t> &bounds = aggregates::duration_buckets();
    const auto above = std::upper_bound(bounds.begin(), bounds.end(), std::max<int64_t>(ms, 0));
    return static_cast<int>(above - bounds.begin()) - 1;
}

std::optional<int64_t> TestFigures::median_ms() const {
    const double ms = durations.percentile(0.5);
    return ms < 0 ? std::nullopt : std::optional<int64_t>(std::llround(ms));
}

std::optional<int64_t> TestFigures::p95_ms() const {
    const double ms = durations.percentile(0.95);
    return ms < 0 ? std::nullopt : std::optional<int64_t>(std::llround(ms));
}

std::optional<double> TestFigures::failure_rate() const {
    return ratio(failed, attempts);
}
std::optional<double> TestFigures::retest_rate() const {
    return ratio(retested, runs);
}
std::optional<double> TestsReport::share(const TestFigures &test) const {
    return ratio(test.board_ms, board_ms);
}
std::optional<double> YieldGroup::first_pass_yield() const {
    return ratio(first_pass, boards);
}
std::optional<double> YieldGroup::final_yield() const {
    return ratio(final_passed, boards);
}
std::optional<double> YieldGroup::retest_rate() const {
    return ratio(retested, boards);
}
std::optional<double> YieldGroup::run_pass_rate() const {
    return ratio(passed, passed + failed);
}

const char *quality_by_name(QualityBy by) {
    return kByNames[static_cast<int>(by)];
}

bool quality_by_from_name(const std::string &name, QualityBy *by) {
    for (int i = 1; i < static_cast<int>(sizeof kByNames / sizeof kByNames[0]); ++i) {
        if (name == kByNames[i]) {
            *by = static_cast<QualityBy>(i);
            return true;
        }
    }
    return false;
}

bool quality_tests(Db &db, const RecordFilter &filter, TestsReport *report, std::string *error) {
    *report = TestsReport();
    report->filter = filter;
    std::map<int, TestFigures> tests;
    const bool ok = each_counted_run(
        db, filter,
        [&](const RunRecord &run, const std::string &) {
            ++report->runs;
            std::set<int> tried, retried;
            for (const Attempt &a : run.attempts) {
                if (!ran(a))
                    continue;
                TestFigures &t = tests[a.code];
                if (t.attempts == 0) {
                    t.code = a.code;
                    t.name = a.name;
                }
                ++t.attempts;
                t.failed += a.outcome == Outcome::kFail;
                t.errors += a.outcome == Outcome::kError;
                const int64_t ms = std::max<int64_t>(a.duration_ms, 0);
                t.board_ms += ms;
                t.operator_ms += std::max<int64_t>(a.operator_ms, 0);
                ++t.durations.buckets[duration_bucket(ms)];
                report->board_ms += ms;
                if (tried.insert(a.code).second)
                    ++t.runs;
                if (a.attempt > 1 && retried.insert(a.code).second)
                    ++t.retested;
            }
        },
        error);
    if (!ok)
        return false;
    for (auto &entry : tests)
        report->tests.push_back(std::move(entry.second));
    return true;
}

bool quality_yield(Db &db, const RecordFilter &filter, QualityBy by, YieldBreakdown *report,
                   std::string *error) {
    *report = YieldBreakdown();
    report->filter = filter;
    report->by = by;
    struct Board {
        std::string group;
        int tested = 0;
        bool first_pass = false, last_pass = false;
    };
    std::unordered_map<std::string, Board> boards;
    std::map<std::string, YieldGroup> groups;
    auto group_of = [&](const RunRecord &run) -> std::string {
        switch (by) {
            case QualityBy::kNone:
                return "";
            case QualityBy::kModel:
                return or_dash(run.board.model);
            case QualityBy::kLine:
                return or_dash(run.line_name);
            case QualityBy::kOperator:
                return or_dash(run.operator_id);
            case QualityBy::kHour: {
                // Keyed by the hour's start: a local hour repeated when clocks go back is two.
                const auto [hour, start] = hour_of(run.start_ms);
                char key[24];
                std::snprintf(key, sizeof key, "%020lld", static_cast<long long>(start));
                YieldGroup &g = groups[key];
                g.start_ms = start;
                g.value = hour;
                return key;
            }
        }
        return "";
    };
    const bool ok = each_counted_run(
        db, filter,
        [&](const RunRecord &run, const std::string &key) {
            auto [it, fresh] = boards.try_emplace(board_of(run, key));
            Board &b = it->second;
            if (fresh)
                b.group = group_of(run);
            for (YieldGroup *g : {&report->total, &groups[b.group]}) {
                ++g->runs;
                g->passed += run.outcome == Outcome::kPass;
                g->failed += run.outcome == Outcome::kFail;
                g->errors += run.outcome == Outcome::kError;
                g->interrupted += run.outcome == Outcome::kInterrupted;
            }
            if (run.outcome != Outcome::kPass && run.outcome != Outcome::kFail)
                return;
            bool retried = false;
            for (const Attempt &a : run.attempts)
                retried |= a.attempt > 1;
            if (b.tested++ == 0)
                b.first_pass = run.outcome == Outcome::kPass && !retried;
            b.last_pass = run.outcome == Outcome::kPass;
        },
        error);
    if (!ok)
        return false;
    for (const auto &[key, b] : boards) {
        if (b.tested == 0)
            continue;
        for (YieldGroup *g : {&report->total, &groups[b.group]}) {
            ++g->boards;
            g->first_pass += b.first_pass;
            g->final_passed += b.last_pass;
            g->retested += b.tested > 1;
        }
    }
    if (by != QualityBy::kNone) {
        for (auto &[key, g] : groups) {
            if (by != QualityBy::kHour)
                g.value = key;
            report->groups.push_back(std::move(g));
        }
    }
    return true;
}

bool quality_failures(Db &db, const RecordFilter &filter, FailuresReport *report,
                      std::string *error) {
    *report = FailuresReport();
    report->filter = filter;
    struct Cause {
        std::string name;
        int64_t runs = 0;
        std::set<std::string> boards;
    };
    std::map<std::pair<int, std::string>, Cause> causes;
    std::set<std::string> failing;
    const bool ok = each_counted_run(
        db, filter,
        [&](const RunRecord &run, const std::string &key) {
            if (run.outcome != Outcome::kFail && run.outcome != Outcome::kError)
                return;
            // The last attempt of each place of the plan, in the plan's order.
            std::map<int, const Attempt *> last;
            for (const Attempt &a : run.attempts) {
                const Attempt *&l = last[a.position];
                if (!l || a.attempt >= l->attempt)
                    l = &a;
            }
            const Attempt *ended = nullptr;
            for (const auto &entry : last) {
                const Attempt *a = entry.second;
                if (a->outcome == Outcome::kFail || a->outcome == Outcome::kError) {
                    ended = a;
                    break;
                }
            }
            const std::string reason = or_dash(ended ? ended->reason_code : run.reason_code);
            Cause &c = causes[{ended ? ended->code : 0, reason}];
            if (ended && c.name.empty())
                c.name = ended->name;
            ++c.runs;
            const std::string board = board_of(run, key);
            c.boards.insert(board);
            failing.insert(board);
            ++report->runs;
        },
        error);
    if (!ok)
        return false;
    report->boards = static_cast<int64_t>(failing.size());
    for (const auto &[id, c] : causes)
        report->causes.push_back(
            {id.first, c.name, id.second, c.runs, static_cast<int64_t>(c.boards.size())});
    std::stable_sort(report->causes.begin(), report->causes.end(),
                     [](const FailureCause &a, const FailureCause &b) { return a.runs > b.runs; });
    return true;
}

namespace {

using nlohmann::json;

template <class T>
json or_null(const std::optional<T> &value) {
    return value ? json(*value) : json(nullptr);
}

json text_or_null(const std::string &text) {
    return text.empty() ? json(nullptr) : json(text);
}

}  // namespace

json quality_filter_json(const RecordFilter &f) {
    auto time = [](int64_t ms) { return ms ? json(rfc3339_utc(ms)) : json(nullptr); };
    return {{"window", {{"since", time(f.since_ms)}, {"until", time(f.until_ms)}}},
            {"filters",
             {{"plan", text_or_null(f.plan)},
              {"station", text_or_null(f.station)},
              {"line", text_or_null(f.line)}}}};
}

json tests_report_json(const TestsReport &r) {
    json j = quality_filter_json(r.filter);
    j["runs"] = r.runs;
    j["board_ms"] = r.board_ms;
    json &tests = j["tests"] = json::array();
    for (const TestFigures &t : r.tests)
        tests.push_back({{"code", t.code},
                         {"name", t.name},
                         {"runs", t.runs},
                         {"attempts", t.attempts},
                         {"failed", t.failed},
                         {"errors", t.errors},
                         {"retested", t.retested},
                         {"failure_rate", or_null(t.failure_rate())},
                         {"retest_rate", or_null(t.retest_rate())},
                         {"median_ms", or_null(t.median_ms())},
                         {"p95_ms", or_null(t.p95_ms())},
                         {"board_ms", t.board_ms},
                         {"share", or_null(r.share(t))},
                         {"operator_ms", t.operator_ms}});
    return j;
}

json yield_group_json(const YieldGroup &g) {
    return {{"value", g.value},
            {"start", g.start_ms ? json(rfc3339_utc(g.start_ms)) : json(nullptr)},
            {"runs", g.runs},
            {"passed", g.passed},
            {"failed", g.failed},
            {"errors", g.errors},
            {"interrupted", g.interrupted},
            {"boards", g.boards},
            {"first_pass", g.first_pass},
            {"first_pass_yield", or_null(g.first_pass_yield())},
            {"final_passed", g.final_passed},
            {"final_yield", or_null(g.final_yield())},
            {"retested", g.retested},
            {"retest_rate", or_null(g.retest_rate())},
            {"run_pass_rate", or_null(g.run_pass_rate())}};
}

json yield_breakdown_json(const YieldBreakdown &r) {
    json j = quality_filter_json(r.filter);
    j["by"] = r.by == QualityBy::kNone ? json(nullptr) : json(quality_by_name(r.by));
    json total = yield_group_json(r.total);
    total.erase("value");
    total.erase("start");
    j["total"] = std::move(total);
    json &groups = j["groups"] = json::array();
    for (const YieldGroup &g : r.groups) {
        json one = yield_group_json(g);
        if (r.by != QualityBy::kHour)
            one.erase("start");
        groups.push_back(std::move(one));
    }
    return j;
}

json failures_report_json(const FailuresReport &r) {
    json j = quality_filter_json(r.filter);
    j["runs"] = r.runs;
    j["boards"] = r.boards;
    json &causes = j["causes"] = json::array();
    for (const FailureCause &c : r.causes) {
        const Reason *reason = find_reason(c.reason);
        causes.push_back({{"code", c.code ? json(c.code) : json(nullptr)},
                          {"name", text_or_null(c.name)},
                          {"reason", c.reason},
                          {"text", reason ? json(reason->english) : json(nullptr)},
                          {"runs", c.runs},
                          {"boards", c.boards},
                          {"share", or_null(ratio(c.runs, r.runs))}});
    }
    return j;
}

}  // namespace station
