/*
 * Builds SQL from a RecordFilter, streams the rows back and folds them into yield reports, whole
 * runs, fixture health or CSV. A clause and its parameter list are made together, so the values
 * must stay in the order of the question marks. Run queries join runs to attempts and sort by
 * start and run_id, which keeps a run's rows adjacent; a run is handed on when the id changes and
 * once more after the last row. load_runs and query_fixture_health go through each_run, while
 * query_yield reads a narrower set of columns itself. Database failures come back as false with a
 * text in `error`, except in todays_yield, which falls back on its last report.
 */
#include "station/records/records_query.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>

#include "station/model/junit.h"
#include "station/model/record_json.h"
#include "station/model/text.h"
#include "station/model/yield.h"
#include "station/os/time.h"
#include "station/records/store.h"
#include "station/records/store_schema.h"

namespace station {

// The clause opens with a condition that is true for any row, so each filter can append its AND
// without knowing whether it is the first. The statement must alias runs as `r`. A zero time or an
// empty text sets no bound. Callers that add placeholders of their own must append them after this
// clause and push their values after these.
std::string record_where(const RecordFilter &f, std::vector<DbValue> *params) {
    std::string sql = " WHERE 1 = 1";
    if (f.since_ms) {
        sql += " AND r.start_ms >= ?";
        params->push_back(f.since_ms);
    }
    // The end is exclusive: a run that starts exactly at until_ms belongs to the next window, so
    // adjoining windows count no run twice.
    if (f.until_ms) {
        sql += " AND r.start_ms < ?";
        params->push_back(f.until_ms);
    }
    if (!f.plan.empty()) {
        sql += " AND r.plan_name = ?";
        params->push_back(f.plan);
    }
    if (!f.station.empty()) {
        sql += " AND r.station = ?";
        params->push_back(f.station);
    }
    if (!f.line.empty()) {
        sql += " AND r.line_name = ?";
        params->push_back(f.line);
    }
    return sql;
}

namespace {

std::string where(const RecordFilter &f, std::vector<DbValue> *params) {
    return record_where(f, params);
}

// The filter on an event's time and station (events belong to no plan).
std::string event_where(const RecordFilter &f, std::vector<DbValue> *params) {
    std::string sql = " WHERE 1 = 1";
    if (f.since_ms) {
        sql += " AND e.time_ms >= ?";
        params->push_back(f.since_ms);
    }
    if (f.until_ms) {
        sql += " AND e.time_ms < ?";
        params->push_back(f.until_ms);
    }
    if (!f.station.empty()) {
        sql += " AND e.station = ?";
        params->push_back(f.station);
    }
    return sql;
}

// Each event of a table in the filter's window, oldest first, read through `columns`.
template <class Event>
bool each_event(Db &db, const char *table, const schema::Columns<Event> &columns,
                const RecordFilter &filter, const std::string &extra,
                const std::vector<DbValue> &extra_params,
                const std::function<void(const Event &)> &take, std::string *error) {
    std::vector<DbValue> p;
    // `extra` follows the filter's clause and its values follow the filter's values; swapping
    // either would bind them to the wrong placeholders.
    const std::string w = event_where(filter, &p) + extra;
    p.insert(p.end(), extra_params.begin(), extra_params.end());
    // event_id settles the order of events that share a millisecond, so repeated reads list them
    // alike.
    const bool ok = db.each("SELECT " + columns.list("e") + " FROM " + table + " e" + w +
                                " ORDER BY e.time_ms, e.event_id",
                            p, [&](const DbRow &row) {
                                // A new event for each row: fields outside `columns` keep their
                                // defaults instead of a value from the row before.
                                Event e;
                                columns.read(row, 0, &e);
                                take(e);
                                return true;
                            });
    if (!ok)
        *error = std::string("reading ") + table + ": " + db.error().message;
    return ok;
}

template <class Event>
bool load_events(Db &db, const char *table, const RecordFilter &filter, const std::string &extra,
                 const std::vector<DbValue> &extra_params, std::vector<Event> *events,
                 std::string *error) {
    // Emptied before the query, so after a failure the vector may hold the events read up to then,
    // but none from an earlier call.
    events->clear();
    // One static per Event type, since each instantiation of the template has its own.
    static const schema::Columns<Event> columns;
    return each_event<Event>(
        db, table, columns, filter, extra, extra_params,
        [&](const Event &e) { events->push_back(e); }, error);
}

// Text without a comma, quote or line break goes out as it is, and empty text adds nothing.
// Otherwise it is wrapped in quotes with inner quotes doubled: a"b,c becomes "a""b,c".
void append_csv_field(const std::string &text, std::string *out) {
    bool plain = true;
    for (char c : text)
        plain &= c != ',' && c != '"' && c != '\r' && c != '\n';
    if (plain) {
        *out += text;
        return;
    }
    *out += '"';
    for (char c : text) {
        if (c == '"')
            *out += '"';
        *out += c;
    }
    *out += '"';
}

}  // namespace

// Reads a date, a date with hours and minutes, or one with seconds too, in the process's local
// time zone, and gives milliseconds since the epoch. `end_of_day` matters for a bare date alone:
// it then means the midnight that closes that day, which suits the exclusive until_ms. `ms` is
// written only on success.
bool parse_local_time(const std::string &text, bool end_of_day, int64_t *ms, std::string *error) {
    std::tm tm{};
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    char sep = 0;
    int n = 0, used = 0;
    bool date_only = false;
    // %n stores how many characters were consumed and is not counted in sscanf's result. Comparing
    // it with the text's length sends "2024-03-05T14:30" on to the next form, although its first
    // ten characters match here.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d%n", &y, &mo, &d, &used) == 3 &&
        static_cast<size_t>(used) == text.size()) {
        date_only = true;
    } else if ((n = std::sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d%n", &y, &mo, &d, &sep, &h, &mi,
                                &used)) == 6 &&
               (sep == 'T' || sep == ' ')) {
        // Whatever follows the minutes must be exactly the seconds. In "2024-03-05 14:30:07"
        // `used` is 16 and `more` is 3, which together make the full 19 characters; anything after
        // that is refused.
        if (static_cast<size_t>(used) != text.size()) {
            int more = 0;
            if (std::sscanf(text.c_str() + used, ":%2d%n", &s, &more) != 1 ||
                static_cast<size_t>(used + more) != text.size()) {
                *error = "not a local date or time: " + text + " (YYYY-MM-DD[THH:MM[:SS]])";
                return false;
            }
        }
    } else {
        *error = "not a local date or time: " + text + " (YYYY-MM-DD[THH:MM[:SS]])";
        return false;
    }
    // Second 60 is let through for a leap second; mktime carries it into the next minute.
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) {
        *error = "not a valid date or time: " + text;
        return false;
    }
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    // mktime normalises a day past the month's end: 2024-12-31 with end_of_day becomes day 32,
    // which is 2025-01-01 00:00. Adding a calendar day instead of 24 hours stays right when the
    // clocks change.
    tm.tm_mday = d + (date_only && end_of_day ? 1 : 0);
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // A negative value makes mktime work out whether daylight saving applies on that date.
    tm.tm_isdst = -1;
    std::time_t t = std::mktime(&tm);
    // mktime reports failure as -1, which is also the last second before the epoch, so that moment
    // is refused too.
    if (t == static_cast<std::time_t>(-1)) {
        *error = "not a valid date or time: " + text;
        return false;
    }
    *ms = static_cast<int64_t>(t) * 1000;
    return true;
}

// Zero stands for a time that was not set and gives empty text, not a date in 1970.
std::string local_time_text(int64_t ms) {
    if (ms <= 0)
        return "";
    return os::local_date_time(ms);
}

namespace {

// What the yield query reads of a run and of each attempt (the tally's needs, yield.h).
const schema::RunColumns &yield_run_columns() {
    // The statement and the reader share this one list, so the SELECT order and the offsets used
    // in reading cannot drift apart. run_id must stay first: query_yield compares it at row[1].
    static const schema::RunColumns columns({"run_id", "station", "slot", "plan_name", "start_ms",
                                             "outcome", "reason_code", "purpose"});
    return columns;
}
const schema::AttemptColumns &yield_attempt_columns() {
    // `position` must stay first, because query_yield takes a null there to mean that the run has
    // no attempt.
    static const schema::AttemptColumns columns(
        {"position", "attempt", "code", "outcome", "reason_code", "name"});
    return columns;
}

}  // namespace

// The LEFT JOIN keeps runs without attempts, as one row whose attempt columns are null. run_id in
// the sort keeps two runs that started in the same millisecond from interleaving, which would
// split them into several runs in query_yield.
std::pair<std::string, std::vector<DbValue>> yield_statement(const RecordFilter &filter) {
    std::vector<DbValue> p;
    std::string w = where(filter, &p);
    // Every run with its attempts, in the order of the runs' starts: the tally reads them
    // once, as they come. The board's key first, then the run's columns and the attempt's.
    return {"SELECT r.board_key, " + yield_run_columns().list("r") + ", " +
                yield_attempt_columns().list("a") +
                " FROM runs r LEFT JOIN attempts a ON a.run_id = r.run_id" + w +
                " ORDER BY r.start_ms, r.run_id, a.position, a.attempt",
            p};
}

bool query_yield(Db &db, const RecordFilter &filter, YieldBy by, YieldReport *report,
                 std::string *error) {
    const schema::RunColumns &run_columns = yield_run_columns();
    const schema::AttemptColumns &attempt_columns = yield_attempt_columns();
    // board_key takes column 0 and the eight run columns take 1 to 8, so the attempt starts at 9.
    const size_t attempt_at = 1 + run_columns.size();
    YieldTally tally(by);
    RunRecord run;
    std::string board;
    bool open = false;
    // Passes the held run to the tally, if there is one. Clearing `open` makes a second call
    // harmless, and an empty result adds nothing.
    auto flush = [&] {
        if (open)
            tally.add(run, board);
        open = false;
    };
    const auto statement = yield_statement(filter);
    bool ok = db.each(statement.first, statement.second, [&](const DbRow &row) {
        // `open` is tested as well because before the first row `run` holds no id worth comparing.
        if (!open || run.run_id != row[1].value_or("")) {
            flush();
            open = true;
            board = row[0].value_or("");
            run_columns.read(row, 1, &run);
            // `run` is reused and attempts are not among the columns read, so without this the
            // earlier run's attempts would be counted again.
            run.attempts.clear();
        }
        if (row[attempt_at]) {
            Attempt a;
            attempt_columns.read(row, attempt_at, &a);
            run.attempts.push_back(std::move(a));
        }
        return true;
    });
    if (!ok) {
        *error = "yield query: " + db.error().message;
        return false;
    }
    // No further row arrives to close the last run, so it is added here.
    flush();
    // The scans refused in the window: the operator's mis-scans, of no plan (so none counts
    // where a plan is asked for).
    if (filter.plan.empty()) {
        static const schema::EventColumns event_columns({"station", "slot", "time_ms"});
        if (!each_event<LineEventRecord>(
                db, "line_events", event_columns, filter, " AND e.kind = ?", {kEventScanRefused},
                [&](const LineEventRecord &e) { tally.add_refused_scan(e); }, error))
            return false;
    }
    *report = tally.report();
    // Set after the assignment above, which replaces the whole report and would wipe them.
    report->since_ms = filter.since_ms;
    report->until_ms = filter.until_ms;
    report->plan = filter.plan;
    report->station = filter.station;
    return true;
}

// Streams whole runs to `take`, oldest first, until it returns false. The reference is to a record
// that is overwritten for the next run, so a caller that keeps a run must copy it. An empty
// `board` means all boards.
bool each_run(Db &db, const RecordFilter &filter, const std::string &board,
              const std::function<bool(const RunRecord &)> &take, std::string *error) {
    std::vector<DbValue> p;
    std::string w = where(filter, &p);
    if (!board.empty()) {
        // Production numbers and labels in any case, as MACs: an operator types what the
        // sticker shows.
        w += " AND (LOWER(r.prod_no) = ? OR r.mac = ? OR r.mac2 = ? OR LOWER(r.board_key) = ?)";
        // Both MAC columns are compared as stored, so a match relies on their being in lower case.
        const std::string key = lower(board);
        // One value for each of the four placeholders, after those of the filter.
        p.insert(p.end(), {key, key, key, key});
    }
    // One row per attempt (one for a run without any), the run's columns on each: a run is
    // whole when the next one begins, so that only one is held at a time.
    RunRecord run;
    // `more` keeps the last answer of `take`. It starts true, so the flush before the first row
    // lets reading begin.
    bool open = false, more = true;
    auto flush = [&] {
        if (open)
            more = take(run);
        open = false;
        return more;
    };
    // Every column of the run and of the attempt, read as the schema maps them.
    static const schema::RunColumns run_columns;
    static const schema::AttemptColumns attempt_columns;
    const size_t attempt_at = run_columns.size();
    // Attempts come in the order they were started, unlike the yield statement, which sorts them
    // by position in the plan.
    bool ok = db.each("SELECT " + run_columns.list("r") + ", " + attempt_columns.list("a") +
                          " FROM runs r LEFT JOIN attempts a ON a.run_id = r.run_id" + w +
                          " ORDER BY r.start_ms, r.run_id, a.start_ms, a.position, a.attempt",
                      p, [&](const DbRow &row) {
                          if (!open || run.run_id != row[0].value_or("")) {
                              // When `take` asks to stop, flush has already cleared `open`, so the
                              // final flush below does not deliver that run twice.
                              if (!flush())
                                  return false;
                              open = true;
                              // A full reset, which also drops the attempts gathered for the run
                              // before.
                              run = RunRecord();
                              run_columns.read(row, 0, &run);
                          }
                          if (!row[attempt_at])
                              return true;  // a run without attempts
                          Attempt a;
                          attempt_columns.read(row, attempt_at, &a);
                          run.attempts.push_back(std::move(a));
                          return true;
                      });
    if (!ok) {
        *error = "reading runs: " + db.error().message;
        return false;
    }
    // Delivers the last run; its answer is ignored, as nothing is left to stop.
    flush();
    return true;
}

bool load_runs(Db &db, const RecordFilter &filter, const std::string &board,
               std::vector<RunRecord> *runs, std::string *error, bool frames) {
    runs->clear();
    std::map<std::string, size_t> index;
    if (!each_run(
            db, filter, board,
            [&](const RunRecord &run) {
                // The size before push_back is the place the run is about to take; the frames
                // query uses it to find the run again.
                index[run.run_id] = runs->size();
                runs->push_back(run);
                return true;
            },
            error))
        return false;
    if (!frames)
        return true;
    std::vector<DbValue> p;
    // Filter alone, without the board: frames of other boards' runs are read too, and dropped
    // where the index lacks their run_id.
    std::string w = where(filter, &p);
    // The run's id first, then the frame's columns as the schema reads them.
    static const schema::FrameColumns frame_columns({"time_ms", "from_board", "bytes"});
    const bool ok = db.each("SELECT f.run_id, " + frame_columns.list("f") +
                                " FROM runs r JOIN frames f ON f.run_id = r.run_id" + w +
                                " ORDER BY r.start_ms, r.run_id, f.seq",
                            p, [&](const DbRow &row) {
                                auto it = index.find(row[0].value_or(""));
                                if (it == index.end())
                                    return true;
                                Frame f;
                                frame_columns.read(row, 1, &f);
                                (*runs)[it->second].frames.push_back(std::move(f));
                                return true;
                            });
    if (!ok)
        *error = "reading frames: " + db.error().message;
    return ok;
}

// An empty `kind` loads events of all kinds.
bool load_line_events(Db &db, const RecordFilter &filter, const std::string &kind,
                      std::vector<LineEventRecord> *events, std::string *error) {
    if (kind.empty())
        return load_events(db, "line_events", filter, "", {}, events, error);
    return load_events(db, "line_events", filter, " AND e.kind = ?", {kind}, events, error);
}

bool load_guard_events(Db &db, const RecordFilter &filter, const std::string &slot,
                       std::vector<GuardRecord> *events, std::string *error) {
    if (slot.empty())
        return load_events(db, "guard_events", filter, "", {}, events, error);
    return load_events(db, "guard_events", filter, " AND e.slot = ?", {slot}, events, error);
}

// Works in three steps: counts the runs per slot and test, adds the guard events, then copies the
// maps into `health` with the line's figures beside each test. Rows come out sorted by station and
// slot, and tests by code, because the maps are ordered. After a failure the window is filled in
// but there are no slots.
bool query_fixture_health(Db &db, const RecordFilter &filter, FixtureHealth *health,
                          std::string *error) {
    *health = FixtureHealth();
    health->since_ms = filter.since_ms;
    health->until_ms = filter.until_ms;
    health->station = filter.station;
    using SlotKey = std::pair<std::string, std::string>;
    std::map<SlotKey, FixtureHealth::Slot> slots;
    std::map<SlotKey, std::map<int, FixtureHealth::Test>> tests;
    // The line's figures per station and test, given to each of its slots' rows at the end.
    std::map<std::pair<std::string, int>, std::pair<int64_t, int64_t>> line;
    // Creates the row at first use, so a slot known only from guard events is listed too. The
    // reference stays valid while other slots are added, as a std::map does not move its elements.
    auto slot_of = [&](const std::string &station, const std::string &slot) -> auto & {
        FixtureHealth::Slot &s = slots[{station, slot}];
        s.station = station;
        s.slot = slot;
        return s;
    };
    const bool ok = each_run(
        db, filter, "",
        [&](const RunRecord &run) {
            // Runs without a slot share one "-" row per station. Golden runs are counted apart and
            // leave before the yield figures.
            FixtureHealth::Slot &s = slot_of(run.station, run.slot.empty() ? "-" : run.slot);
            if (run.purpose == kPurposeGolden) {
                ++s.golden_runs;
                return true;
            }
            // Runs that ended neither in pass nor in fail count towards no figure.
            if (run.outcome != Outcome::kPass && run.outcome != Outcome::kFail)
                return true;
            ++s.runs;
            // Per test of the run: passed at its first attempt with no retry.
            std::map<int, std::pair<std::string, bool>> run_tests;
            // A test seen again in the same run loses its first pass whatever the outcomes. With
            // code 12 failing at attempt 1 and passing at attempt 2, emplace stores false and the
            // second attempt leaves it false; the run counts once, with no first pass.
            for (const Attempt &a : run.attempts) {
                auto [it, fresh] = run_tests.emplace(
                    a.code, std::make_pair(a.name, a.attempt == 1 && a.outcome == Outcome::kPass));
                if (!fresh)
                    it->second.second = false;
            }
            for (const auto &[code, t] : run_tests) {
                FixtureHealth::Test &test = tests[{s.station, s.slot}][code];
                test.code = code;
                if (test.name.empty())
                    test.name = t.first;
                ++test.runs;
                test.first_pass += t.second;
                // Keyed without the slot, so the slots of a station add up. If one slot has 9
                // first passes in 10 runs and another 6 in 10, both rows show 15 of 20 for the
                // line.
                auto &l = line[{s.station, code}];
                ++l.first;
                l.second += t.second;
            }
            return true;
        },
        error);
    if (!ok)
        return false;
    // Every guard event up to the window's end: the last proof may come before the window.
    RecordFilter until = filter;
    until.since_ms = 0;
    std::vector<GuardRecord> events;
    if (!load_guard_events(db, until, "", &events, error))
        return false;
    for (const GuardRecord &e : events) {
        const bool in_window = !filter.since_ms || e.time_ms >= filter.since_ms;
        // Alarms and events without a slot end here and create no slot row.
        if (e.kind == GuardKind::kLineAlarm || e.slot.empty()) {
            health->line_alarms += in_window && e.kind == GuardKind::kLineAlarm;
            continue;
        }
        // Older events are dropped before slot_of, so of those before the window only a golden
        // pass can add a row or change one.
        if (!in_window && e.kind != GuardKind::kGoldenPass)
            continue;
        FixtureHealth::Slot &s = slot_of(e.station, e.slot);
        switch (e.kind) {
            case GuardKind::kSuspect:
                ++s.suspicions;
                // A zero code ties the suspicion to no test, so it counts on the slot alone. A
                // test that did not run in the window still gets an entry here, with zero runs.
                if (e.test_code) {
                    FixtureHealth::Test &t = tests[{s.station, s.slot}][e.test_code];
                    t.code = e.test_code;
                    ++t.suspicions;
                }
                break;
            case GuardKind::kHold:
                ++s.holds;
                break;
            case GuardKind::kRelease:
                ++s.releases;
                break;
            case GuardKind::kGoldenPass:
                // With a window from 1000 and passes at 400 and 1200, the last proof is 1200 and
                // one pass is counted; with the pass at 400 alone, the proof is 400 and the count
                // 0.
                s.last_proven_ms = std::max(s.last_proven_ms, e.time_ms);
                s.golden_passes += in_window;
                break;
            case GuardKind::kGoldenFail:
                ++s.golden_failures;
                break;
            case GuardKind::kLineAlarm:
                break;
        }
    }
    for (auto &[key, s] : slots) {
        for (auto &[code, t] : tests[key]) {
            // Missing for a test known from suspicions alone; its line figures then keep their
            // defaults.
            const auto l = line.find({s.station, code});
            if (l != line.end()) {
                t.line_runs = l->second.first;
                t.line_first_pass = l->second.second;
            }
            s.tests.push_back(t);
        }
        // Moved out only after its tests are attached; the map is not read again for this slot.
        health->slots.push_back(std::move(s));
    }
    return true;
}

// The order must match append_csv_rows: 16 columns of the run, 12 of the attempt, then the 4 in
// its tail.
const char *csv_header() {
    return "run_id,station,operator,slot,address,port,mac,mac2,prod_no,label,plan,plan_sha256,"
           "run_start,run_end,run_outcome,run_reason,position,code,name,attempt,outcome,values,"
           "reason_code,reason_text,start,duration_ms,operator_ms,detail,model,dev_type,line,"
           "purpose\r\n";
}

// Writes one row per attempt, each ending in CRLF, and appends to `out` without a header. A caller
// can thus write runs one by one after csv_header.
void append_csv_rows(const RunRecord &run, std::string *out) {
    // The run's columns, made once and repeated on each of its rows.
    std::string head;
    // The comma goes before a field, not after it, so head, attempt and tail join up without
    // further separators.
    auto field = [](const std::string &text, std::string *to, bool first = false) {
        if (!first)
            *to += ',';
        append_csv_field(text, to);
    };
    field(run.run_id, &head, true);
    for (const std::string *text : {&run.station, &run.operator_id, &run.slot, &run.board.address})
        field(*text, &head);
    field(std::to_string(run.board.port), &head);
    for (const std::string *text : {&run.board.mac[0], &run.board.mac[1], &run.board.prod_no,
                                    &run.board.label, &run.plan_name, &run.plan_sha256})
        field(*text, &head);
    // An unset time leaves the column empty.
    field(run.start_ms ? rfc3339_utc(run.start_ms) : "", &head);
    field(run.end_ms ? rfc3339_utc(run.end_ms) : "", &head);
    field(outcome_name(run.outcome), &head);
    field(run.reason_code, &head);
    // The columns added later, after the attempt's, so that the earlier ones keep their place.
    std::string tail;
    for (const std::string *text :
         {&run.board.model, &run.board.dev_type, &run.line_name, &run.purpose})
        field(*text, &tail);
    tail += "\r\n";
    // The literal below holds one comma for each attempt column; a new attempt column needs one
    // more, or the tail shifts.
    if (run.attempts.empty()) {
        // A run that made no attempt (an unreachable board) is a row with its test columns
        // empty.
        *out += head;
        *out += ",,,,,,,,,,,,";
        *out += tail;
        return;
    }
    for (const Attempt &a : run.attempts) {
        *out += head;
        auto field_ = [&](const std::string &text) { field(text, out); };
        field_(std::to_string(a.position));
        field_(std::to_string(a.code));
        field_(a.name);
        field_(std::to_string(a.attempt));
        field_(outcome_name(a.outcome));
        std::string values;
        // Several values share one column: "3.3" and "5.0" become 3.3;5.0.
        for (size_t i = 0; i < a.values.size(); ++i)
            values += (i ? ";" : "") + a.values[i];
        field_(values);
        field_(a.reason_code);
        field_(a.reason_text);
        field_(a.start_ms ? rfc3339_utc(a.start_ms) : "");
        field_(std::to_string(a.duration_ms));
        field_(std::to_string(a.operator_ms));
        field_(a.detail);
        *out += tail;
    }
}

std::string runs_csv(const std::vector<RunRecord> &runs) {
    std::string out = csv_header();
    for (const RunRecord &run : runs)
        append_csv_rows(run, &out);
    return out;
}

// Returns a function that can be called repeatedly for the yield since local midnight. Its copies
// share one reader, and so one connection and one last report; nothing here locks it, so calls
// must not overlap.
std::function<YieldReport()> todays_yield(const std::string &db, const std::string &station,
                                          std::function<int64_t()> now_ms) {
    struct Reader {
        std::unique_ptr<Db> db;
        YieldReport last;
    };
    auto reader = std::make_shared<Reader>();
    return [reader, db, station, now_ms]() {
        RecordFilter filter;
        filter.station = station;
        std::string error;
        // Worked out at each call, so the window moves on at midnight without a restart. until_ms
        // stays zero, which leaves the end open.
        const std::string today = os::local_date(now_ms ? now_ms() : os::now_ms());
        if (!parse_local_time(today, false, &filter.since_ms, &error))
            return reader->last;
        // Opened at the first call, and again after a failure has dropped it.
        if (!reader->db) {
            if (is_postgres_url(db)) {
                PgConnect status;
                reader->db = open_postgres(db, 5, &status, &error);
            } else {
                reader->db = open_sqlite(db.empty() ? default_db_path() : db, false, &error);
            }
        }
        YieldReport report;
        if (!reader->db || !query_yield(*reader->db, filter, YieldBy::kNone, &report, &error)) {
            // Dropping the connection makes the next call open a new one. Until that works the
            // caller sees the last good report, or an empty one if there has been none.
            reader->db.reset();
            return reader->last;
        }
        reader->last = report;
        return report;
    };
}

}  // namespace station
