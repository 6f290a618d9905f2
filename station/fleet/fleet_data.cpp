/*
 * Turns the records and the stations' last reported states into the two JSON documents the pages
 * show: one of all stations grouped by line, one of a single station in depth. Both start from the
 * status rows, which live_json reduces to a state word and counts, and add yields and failures
 * over windows such as the shift and the local day. Nothing is kept between calls; the caller
 * passes the connection and the time. Each read stops at the first failing query and writes its
 * document last, so on false the caller's document is as it was.
 */
#include "station/fleet/fleet_data.h"

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <deque>
#include <map>
#include <optional>

#include "station/model/reasons.h"
#include "station/model/record_view.h"
#include "station/model/yield.h"
#include "station/os/time.h"
#include "station/records/aggregates.h"
#include "station/records/aggregates_quality.h"
#include "station/records/quality.h"
#include "station/records/records_query.h"
#include "station/records/station_status.h"

namespace station {

using nlohmann::json;

namespace {

constexpr int64_t kHourMs = 3600 * 1000;
constexpr int64_t kDayMs = 24 * kHourMs;

// An absent ratio becomes null, which a page can tell from a true 0.
json ratio(const std::optional<double> &r) {
    return r ? json(*r) : json(nullptr);
}

json figures_json(const YieldFigures &f) {
    return {{"boards", f.boards},
            {"first_pass", f.first_pass},
            {"final_passed", f.final_passed},
            {"runs", f.runs},
            {"fpy", ratio(f.first_pass_yield())},
            {"final_yield", ratio(f.final_yield())}};
}

json suspicions_json(const std::vector<StationLive::Suspicion> &list) {
    json out = json::array();
    for (const StationLive::Suspicion &s : list)
        out.push_back({{"slot", s.slot},
                       {"test", s.test},
                       {"name", s.test_name.empty() ? test_name(s.test) : s.test_name},
                       {"name_en", test_short_name(s.test)},
                       {"failures", s.failures},
                       {"boards", s.boards}});
    return out;
}

// The live part of a station: its state word, its slots, its backlog and its suspicions.
json live_json(const StationStatusRow *s, int64_t server_now, const FleetSettings &settings) {
    json j;
    if (s == nullptr) {
        j["state"] = "silent";
        j["heard_s"] = nullptr;  // never told its state
        j["slots"] = {{"testing", 0}, {"waiting", 0}, {"held", 0}, {"idle", 0}};
        j["backlog"] = nullptr;
        j["suspicions"] = json::array();
        return j;
    }
    // Measured against server_now, not the caller's now_ms, and held at 0 should seen_ms lie ahead
    // of it.
    const int64_t age = std::max<int64_t>(0, server_now - s->seen_ms);
    const StationLive &l = s->live;
    // The order of the tests decides: one held slot beside three testing ones gives "held".
    // Silence outranks the slot counts because they are only as fresh as the last report. An age
    // equal to silent_ms is not silent yet.
    std::string state = "idle";
    if (s->closed)
        state = "closed";  // ended by its operator: not a fault, however long ago
    else if (age > settings.silent_ms)
        state = "silent";
    else if (l.held > 0)
        state = "held";
    else if (l.waiting > 0)
        state = "waiting";
    else if (l.testing > 0)
        state = "testing";
    j["state"] = state;
    j["heard_s"] = age / 1000;
    j["version"] = l.version;
    j["plans"] = l.plans;
    j["slots"] = {
        {"testing", l.testing}, {"waiting", l.waiting}, {"held", l.held}, {"idle", l.idle}};
    j["boards_hour_told"] = s->boards_hour;  // as the station counts them
    j["backlog"] = s->backlog;
    // Both times come from the station's own row, so the age does not depend on how far server_now
    // is from them. With backlog_oldest_ms 10000 and station_ms 25500 it is 15 s; with no oldest
    // time, or one not earlier than station_ms, it is null.
    j["backlog_age_s"] = s->backlog_oldest_ms && s->station_ms > s->backlog_oldest_ms
                             ? json((s->station_ms - s->backlog_oldest_ms) / 1000)
                             : json(nullptr);
    j["last_error"] = s->last_error.empty() ? json(nullptr) : json(s->last_error);
    j["last_error_ms"] = s->last_error_ms ? json(s->last_error_ms) : json(nullptr);
    j["suspicions"] = suspicions_json(l.suspicions);
    return j;
}

// The stations the records know of, and their live states.
bool stations_and_states(Db &db, std::vector<std::string> *names,
                         std::map<std::string, StationStatusRow> *states, int64_t *server_now,
                         std::string *error) {
    std::vector<StationStatusRow> rows;
    if (!read_station_status(db, &rows, server_now, error))
        return false;
    for (StationStatusRow &r : rows)
        (*states)[r.station] = std::move(r);
    std::vector<DbRow> found;
    if (!db.exec("SELECT name FROM stations ORDER BY name", {}, &found)) {
        *error = db.error().message;
        return false;
    }
    // The map's keys form the union of both sources, sorted and without doubles. A station in the
    // table but without a status row is still listed, as is one that has a status row but is not
    // in the table.
    std::map<std::string, bool> all;
    for (const DbRow &r : found)
        all[r[0].value_or("")] = true;
    for (const auto &[name, s] : *states)
        all[name] = true;
    for (const auto &[name, known] : all)
        names->push_back(name);
    return true;
}

// Each station's figures since `since_ms`: from the rows for a short window (the last hour,
// exact to the ms), from the hourly aggregates for a long one (whole hours: a shift, a day).
bool by_station(Db &db, int64_t since_ms, bool from_aggregates,
                std::map<std::string, YieldFigures> *out, std::string *error) {
    RecordFilter filter;
    filter.since_ms = since_ms;
    YieldReport report;
    if (!(from_aggregates ? aggregates::query_yield(db, filter, YieldBy::kStation, &report, error)
                          : query_yield(db, filter, YieldBy::kStation, &report, error)))
        return false;
    for (auto &[value, figures] : report.groups)
        (*out)[value] = std::move(figures);
    return true;
}

int64_t local_midnight(int64_t now_ms) {
    // Starts from midnight UTC, which stands if the parse sets nothing: a now_ms of 90000000 gives
    // 86400000. The parse then replaces it with the start of the local date, which is the day the
    // figures are meant for.
    int64_t ms = now_ms - now_ms % kDayMs;
    std::string ignored;
    parse_local_time(os::local_date(now_ms), false, &ms, &ignored);
    return ms;
}

// What ended failed runs: the test (none for a run's own reason) and the reason, in both
// languages, with its runs and boards.
json cause_json(const FailureCause &c) {
    // A reason of "-" is treated as none. With code 0 no test ended the runs, so the code is null
    // and both names are taken from the reason instead.
    const std::string reason = c.reason == "-" ? "" : c.reason;
    return {{"code", c.code ? json(c.code) : json(nullptr)},
            {"name", c.code ? (c.name.empty() ? test_name(c.code) : c.name)
                            : reason_in(reason, "", Lang::kZh)},
            {"name_en", c.code ? test_short_name(c.code) : reason_in(reason, "", Lang::kEn)},
            {"reason", reason},
            {"reason_zh", reason_in(reason, "", Lang::kZh)},
            {"reason_en", reason_in(reason, "", Lang::kEn)},
            {"runs", c.runs},
            {"boards", c.boards}};
}

// A failed run with the test that ended it and the board's account of that test.
json failure_run_json(const RunRecord &run) {
    json f = {{"run_id", run.run_id},
              {"slot", run.slot},
              {"start_ms", run.start_ms},
              {"outcome", run.outcome == Outcome::kFail ? "fail" : "error"},
              {"prod_no", run.board.prod_no},
              {"mac", run.board.mac[0]},
              {"reason", run.reason_code},
              {"reason_zh", reason_in(run.reason_code, run.reason_text, Lang::kZh)},
              {"reason_en", reason_in(run.reason_code, run.reason_text, Lang::kEn)}};
    // Walks back from the last attempt to the latest failed one: of A failed, A passed, B failed,
    // it takes B. Attempts with any other outcome are passed over, and a run without a failed
    // attempt gets no test keys at all, so a reader of this JSON must allow for their absence.
    for (auto a = run.attempts.rbegin(); a != run.attempts.rend(); ++a) {
        if (a->outcome != Outcome::kFail)
            continue;
        f["test"] = a->code;
        f["test_name"] = a->name.empty() ? test_name(a->code) : a->name;
        f["test_name_en"] = test_short_name(a->code);
        f["test_reason_zh"] = reason_in(a->reason_code, a->reason_text, Lang::kZh);
        f["test_reason_en"] = reason_in(a->reason_code, a->reason_text, Lang::kEn);
        f["detail"] = a->detail;
        f["account"] = a->account;
        break;
    }
    return f;
}

}  // namespace

bool parse_shift_start(const std::string &text, int *minutes) {
    int h = 0, m = 0;
    char tail = 0;
    // The trailing %c must find nothing, hence exactly 2 conversions. "07:30" gives 7 * 60 + 30 =
    // 450; "07:3x" has the right length but converts a third item and is refused, as are "7:30" by
    // its length and "24:00" by its range. On false, minutes is left as it was.
    if (text.size() != 5 || text[2] != ':' ||
        std::sscanf(text.c_str(), "%2d:%2d%c", &h, &m, &tail) != 2 || h < 0 || h > 23 || m < 0 ||
        m > 59)
        return false;
    *minutes = h * 60 + m;
    return true;
}

int64_t shift_start_ms(int64_t now_ms, const std::vector<int> &starts) {
    int64_t since = 0, until = 0;
    aggregates::shift_window(now_ms, starts, &since, &until);
    return since;
}

bool read_fleet(Db &db, const FleetSettings &settings, int64_t now_ms, json *doc,
                std::string *error) {
    std::vector<std::string> names;
    std::map<std::string, StationStatusRow> states;
    int64_t server_now = 0;
    if (!stations_and_states(db, &names, &states, &server_now, error))
        return false;
    const int64_t hour = now_ms - kHourMs;
    const int64_t shift = shift_start_ms(now_ms, settings.shift_starts);
    const int64_t day = local_midnight(now_ms);
    std::map<std::string, YieldFigures> in_hour, in_shift, in_day;
    // Each window is one query for all stations together; the loop below only looks the figures
    // up.
    if (!by_station(db, hour, false, &in_hour, error) ||
        !by_station(db, shift, true, &in_shift, error) ||
        !by_station(db, day, true, &in_day, error))
        return false;
    // Keyed by line name, so the lines come out sorted, and stations keep the order of names
    // within each. Stations without a status row or a line name share the empty key, which sorts
    // first.
    std::map<std::string, json> lines;
    for (const std::string &name : names) {
        const auto found = states.find(name);
        const StationStatusRow *s = found == states.end() ? nullptr : &found->second;
        json j = live_json(s, server_now, settings);
        j["name"] = name;
        // A station may have no group in a window; operator[] then adds default figures, so it is
        // still shown.
        const YieldFigures &h = in_hour[name], &sh = in_shift[name], &d = in_day[name];
        j["hour"] = figures_json(h);
        j["shift"] = figures_json(sh);
        j["day"] = figures_json(d);
        j["boards_hour"] = h.boards;
        // What ended most of the day's failed runs: the test and its reason.
        j["top"] = nullptr;
        // The query below runs once per station, so it is spent only on those with a failed or
        // errored run today.
        if (d.failed + d.errors > 0) {
            RecordFilter filter;
            filter.station = name;
            filter.since_ms = day;
            FailuresReport failures;
            if (!aggregates::quality_failures(db, filter, &failures, error))
                return false;
            // Taking the front relies on the report listing its causes most first, as does the cut
            // to five in read_station_page.
            if (!failures.causes.empty())
                j["top"] = cause_json(failures.causes.front());
        }
        const std::string line = s ? s->live.line : "";
        // operator[] makes a null entry for a line met for the first time; it has to become an
        // object with an array before a station can be pushed.
        json &group = lines[line];
        if (group.is_null())
            group = {{"line", line}, {"stations", json::array()}};
        group["stations"].push_back(std::move(j));
    }
    json list = json::array();
    for (auto &[line, group] : lines)
        list.push_back(std::move(group));
    *doc = {{"now", now_ms},
            {"silent_after_s", settings.silent_ms / 1000},
            {"since", {{"hour", hour}, {"shift", shift}, {"day", day}}},
            {"lines", std::move(list)}};
    return true;
}

bool read_station_page(Db &db, const FleetSettings &settings, const std::string &station,
                       int64_t now_ms, json *doc, std::string *error) {
    std::vector<StationStatusRow> rows;
    int64_t server_now = 0;
    if (!read_station_status(db, &rows, &server_now, error))
        return false;
    // A station without a status row leaves s null, which live_json shows as silent; it does not
    // make the read fail.
    const StationStatusRow *s = nullptr;
    for (const StationStatusRow &r : rows)
        if (r.station == station)
            s = &r;
    json j = live_json(s, server_now, settings);
    j["name"] = station;
    j["line"] = s ? s->live.line : "";
    const int64_t shift = shift_start_ms(now_ms, settings.shift_starts);
    const int64_t day = local_midnight(now_ms);
    // The slots' yield over the shift and the day.
    for (const auto &[key, window] : {std::make_pair("day", day), std::make_pair("shift", shift)}) {
        RecordFilter filter;
        filter.station = station;
        filter.since_ms = window;
        YieldReport report;
        if (!query_yield(db, filter, YieldBy::kSlot, &report, error))
            return false;
        json slots = json::array();
        for (const auto &[slot, figures] : report.groups) {
            json g = figures_json(figures);
            g["slot"] = slot;
            slots.push_back(std::move(g));
        }
        j["slots_" + std::string(key)] = std::move(slots);
        j[key] = figures_json(report.total);
    }
    // The last failures: the runs since the oldest of them (a day at most), read with their
    // attempts and the board's account.
    std::vector<DbRow> oldest;
    // The inner query takes the latest failures of the past 24 hours, and MIN finds where they
    // begin, so that each_run need not read the whole day with its attempts. With last_failures 2
    // and failures at 1000, 2000 and 3000, the inner rows are 3000 and 2000, and reading starts at
    // 2000.
    if (!db.exec("SELECT MIN(start_ms) FROM (SELECT start_ms FROM runs WHERE station = ? AND "
                 "start_ms >= ? AND outcome IN ('fail', 'error') ORDER BY start_ms DESC LIMIT ?) "
                 "AS last",
                 {station, now_ms - kDayMs, static_cast<int64_t>(settings.last_failures)},
                 &oldest)) {
        *error = db.error().message;
        return false;
    }
    std::deque<json> failures;
    // MIN over no rows still returns one row, holding NULL, so the column is tested as well as the
    // row. Without a failure nothing is read and "failures" is an empty array.
    if (!oldest.empty() && oldest[0][0]) {
        RecordFilter filter;
        filter.station = station;
        filter.since_ms = std::strtoll(oldest[0][0]->c_str(), nullptr, 10);
        const bool ok = each_run(
            db, filter, "",
            [&](const RunRecord &run) {
                // The filter sets only the station and the start time, so runs that passed in
                // between arrive here too.
                if (run.outcome != Outcome::kFail && run.outcome != Outcome::kError)
                    return true;
                failures.push_back(failure_run_json(run));
                // More than last_failures can turn up when several runs share the oldest start
                // time or another failed after the query above. Dropping from the front keeps the
                // latest, provided that runs come oldest first; the reversed loop below relies on
                // the same order to put the newest first.
                if (failures.size() > settings.last_failures)
                    failures.pop_front();
                return true;
            },
            error);
        if (!ok)
            return false;
    }
    json last = json::array();
    for (auto f = failures.rbegin(); f != failures.rend(); ++f)
        last.push_back(std::move(*f));
    j["failures"] = std::move(last);
    // Each test today: its attempts, failure rate, the board's time (median, 95th percentile)
    // and its share of a board's time; and what ended the day's failed runs, most first.
    RecordFilter filter;
    // One filter serves both reports, so tests and causes cover the same window from local
    // midnight.
    filter.station = station;
    filter.since_ms = day;
    TestsReport tests_report;
    FailuresReport failures_report;
    if (!aggregates::quality_tests(db, filter, &tests_report, error) ||
        !aggregates::quality_failures(db, filter, &failures_report, error))
        return false;
    json tests = json::array();
    // A test without a median or a percentile gets null for it rather than 0.
    for (const TestFigures &t : tests_report.tests) {
        tests.push_back({{"code", t.code},
                         {"name", t.name.empty() ? test_name(t.code) : t.name},
                         {"name_en", test_short_name(t.code)},
                         {"attempts", t.attempts},
                         {"failure_rate", ratio(t.failure_rate())},
                         {"median_ms", t.median_ms() ? json(*t.median_ms()) : json(nullptr)},
                         {"p95_ms", t.p95_ms() ? json(*t.p95_ms()) : json(nullptr)},
                         {"share", ratio(tests_report.share(t))}});
    }
    j["tests"] = std::move(tests);
    json causes = json::array();
    for (const FailureCause &c : failures_report.causes) {
        if (causes.size() == 5)
            break;
        causes.push_back(cause_json(c));
    }
    j["causes"] = std::move(causes);
    *doc = std::move(j);
    return true;
}

}  // namespace station
