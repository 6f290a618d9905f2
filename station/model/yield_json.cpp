/*
 * Turns a finished yield report into JSON in two shapes that share one set of counts, so both give
 * the same figures for the same report. The full report merges the figures of the total, and then
 * of each group, into objects that already hold their own keys. The summary takes the total's
 * counts alone and adds a short list of failures. Nothing is counted here except the ratios, which
 * the figures work out when asked, and a value that does not exist is written as null.
 */
#include "station/model/yield_json.h"

#include "station/model/reasons.h"
#include "station/model/record_json.h"
#include "station/model/record_view.h"
#include "station/os/time.h"

namespace station {

using nlohmann::json;

namespace {

// Null keeps "nothing to divide by" apart from a true zero: 0 of 4 boards gives 0.0, 3 of 4 gives
// 0.75, 0 of 0 gives null.
json ratio_json(std::optional<double> value) {
    return value ? json(*value) : json(nullptr);
}

// Zero means no bound or no run in the report, so it must not be written as a date in 1970.
json time_json(int64_t ms) {
    return ms ? json(rfc3339_utc(ms)) : json(nullptr);
}

json text_json(const std::string &text) {
    return text.empty() ? json(nullptr) : json(text);
}

// The counts and the ratios (null when there is nothing to divide by).
json counts_json(const YieldFigures &f) {
    return json{
        {"runs", f.runs},
        {"passed", f.passed},
        {"failed", f.failed},
        {"errors", f.errors},
        {"interrupted", f.interrupted},
        {"running", f.running},
        {"boards", f.boards},
        {"first_pass", f.first_pass},
        {"first_pass_yield", ratio_json(f.first_pass_yield())},
        {"final_passed", f.final_passed},
        {"final_yield", ratio_json(f.final_yield())},
        {"retested", f.retested},
        {"retest_rate", ratio_json(f.retest_rate())},
        {"run_pass_rate", ratio_json(f.run_pass_rate())},
        {"mis_scans", f.mis_scans()},
        {"refused_scans", f.refused_scans},
        {"label_mismatch_runs", f.label_mismatch_runs},
        {"golden_runs", f.golden_runs},
    };
}

// The counts with every test attempted and the whole failure Pareto.
json figures_json(const YieldFigures &f) {
    json j = counts_json(f);
    json &tests = j["tests"] = json::array();
    for (const auto &t : f.tests)
        tests.push_back({{"code", t.code},
                         {"name", t.name},
                         {"runs", t.runs},
                         {"attempts", t.attempts},
                         {"retries", t.retries}});
    json &pareto = j["pareto"] = json::array();
    for (const auto &r : f.pareto) {
        // Code 0 marks a run-level row: its count is of runs, not attempts, and it has no list of
        // reasons, so it gets keys of its own.
        if (r.code == 0) {
            const Reason *reason = find_reason(r.reason);
            pareto.push_back({{"kind", "run"},
                              {"reason", r.reason},
                              {"text", reason ? reason->english : ""},
                              {"boards", r.boards},
                              {"runs", r.count}});
            continue;
        }
        // Made an array at once, so that a row without reasons gives [] rather than null.
        json reasons = json::array();
        for (const auto &reason : r.reasons)
            reasons.push_back({{"reason", reason.first}, {"count", reason.second}});
        pareto.push_back({{"kind", "test"},
                          {"code", r.code},
                          {"name", r.name},
                          {"boards", r.boards},
                          {"attempts", r.count},
                          {"reasons", reasons}});
    }
    return j;
}

}  // namespace

json yield_report_json(const YieldReport &y) {
    json j = {
        {"window", {{"since", time_json(y.since_ms)}, {"until", time_json(y.until_ms)}}},
        {"filters", {{"plan", text_json(y.plan)}, {"station", text_json(y.station)}}},
        {"by", y.by == YieldBy::kNone ? json(nullptr) : json(yield_by_name(y.by))},
        {"first_run", time_json(y.first_start_ms)},
        {"last_run", time_json(y.last_start_ms)},
    };
    // update() overwrites keys of the same name, so a new figure must not be called "window",
    // "filters", "by", "first_run" or "last_run".
    j.update(figures_json(y.total));
    // Without a breakdown the key is absent; with one that found no groups it is an empty array.
    if (y.by != YieldBy::kNone) {
        json &groups = j["groups"] = json::array();
        for (const auto &[value, figures] : y.groups) {
            json g = {{"value", value}};
            g.update(figures_json(figures));
            groups.push_back(std::move(g));
        }
    }
    return j;
}

json yield_summary_json(const YieldReport &y) {
    const YieldFigures &f = y.total;
    json top = json::array();
    for (const YieldFigures::Failure &r : f.pareto) {
        // Taking the first five gives the largest only because the Pareto comes sorted, most
        // failing boards first.
        if (top.size() == 5)
            break;
        // The count shown is of boards: a test with 7 failed attempts on 3 boards shows 3.
        if (r.code != 0) {
            top.push_back(json{{"code", r.code},
                               {"name", r.name.empty() ? test_name(r.code) : r.name},
                               {"name_en", test_short_name(r.code)},
                               {"count", r.boards}});
        } else {
            // A run-level reason, named as the reasons are everywhere.
            top.push_back(json{{"code", nullptr},
                               {"reason", r.reason},
                               {"name", reason_in(r.reason, "", Lang::kZh)},
                               {"name_en", reason_in(r.reason, "", Lang::kEn)},
                               {"count", r.boards}});
        }
    }
    json j = counts_json(f);
    // A local date here, where the full report writes the same moment as a UTC time.
    j["since"] = y.since_ms ? json(os::local_date(y.since_ms)) : json(nullptr);
    j["top_failures"] = std::move(top);
    return j;
}

}  // namespace station
