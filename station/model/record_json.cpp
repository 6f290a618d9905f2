/*
 * Turns a run record, a line event or a guard event into a single JSON text. Each builder fills an
 * object through put(), sends texts that may be unknown through text_or_null() and times through
 * rfc3339_utc(), and hands the finished object to json_text(). Members come out in the order of
 * the put() calls, so moving a call changes the written line. The builders share no state, and
 * each result depends on the record given.
 */
#include "station/model/record_json.h"

#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

#include "station/model/json_text.h"
#include "station/os/time.h"

namespace station {
namespace {

// Fields in the order the record is read: run, board, plan, times, verdict, attempts.
using json = nlohmann::ordered_json;

// An empty text becomes null rather than "", so a reader has one form to test for a value that is
// not known.
json text_or_null(const std::string &text) {
    return text.empty() ? json(nullptr) : json(text);
}

// A member appended in order: the keys of a record are distinct and written once, so the
// ordered map's search for an existing key is spared; values are moved, never copied.
void put(json *object, const char *key, json value) {
    // get_ref throws if the value is not an object, so the caller starts from json::object(). A
    // key put twice would appear twice in the output, as nothing here looks for it.
    object->get_ref<json::object_t &>().emplace_back(key, std::move(value));
}

}  // namespace

std::string rfc3339_utc(int64_t ms) {
    // Division rounds toward zero, so times before the epoch are shifted to round down and keep
    // the rest within 0 to 999. For ms = -1, secs is -1000 / 1000 = -1 and rest is -1 + 1000 =
    // 999, the last millisecond of 1969.
    const int64_t secs = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
    const int64_t rest = ms - secs * 1000;
    const std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
    os::utc_time(t, &tm);
    // Seven ints at their full width of 11 characters, seven separators and the end byte take 85
    // bytes, so even odd field values fit.
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(rest));
    return buf;
}

// The nested values are built first as locals and then moved into the outer object, which leaves
// them unusable afterwards; read nothing from them after their put().
std::string record_json(const RunRecord &run) {
    json attempts = json::array();
    attempts.get_ref<json::array_t &>().reserve(run.attempts.size());
    for (const Attempt &a : run.attempts) {
        json o = json::object();
        // Room for the fourteen members put every time and the optional account_not_kept. A member
        // more than that only costs a reallocation.
        o.get_ref<json::object_t &>().reserve(15);
        put(&o, "position", a.position);
        put(&o, "code", a.code);
        put(&o, "name", a.name);
        put(&o, "attempt", a.attempt);
        put(&o, "outcome", outcome_name(a.outcome));
        put(&o, "values", a.values);
        put(&o, "reason_code", text_or_null(a.reason_code));
        put(&o, "reason_text", text_or_null(a.reason_text));
        put(&o, "start", rfc3339_utc(a.start_ms));
        put(&o, "duration_ms", a.duration_ms);
        put(&o, "operator_ms", a.operator_ms);
        put(&o, "detail", text_or_null(a.detail));
        put(&o, "account_state", text_or_null(a.account_state));
        put(&o, "account", a.account);
        // The key is left out when nothing was dropped, so a reader takes its absence as zero.
        if (a.account_not_kept > 0)
            put(&o, "account_not_kept", a.account_not_kept);
        attempts.get_ref<json::array_t &>().push_back(std::move(o));
    }
    const BoardIdentity &b = run.board;
    json board = json::object();
    put(&board, "address", b.address);
    put(&board, "port", b.port);
    // The array has two entries whatever is known: with only the first address set it is [address,
    // null], so an entry's index still tells which address it is.
    put(&board, "mac", json::array({text_or_null(b.mac[0]), text_or_null(b.mac[1])}));
    put(&board, "prod_no", text_or_null(b.prod_no));
    put(&board, "prod_date", text_or_null(b.prod_date));
    put(&board, "model", text_or_null(b.model));
    put(&board, "dev_type", text_or_null(b.dev_type));
    put(&board, "server_version", text_or_null(b.server_version));
    put(&board, "label", text_or_null(b.label));
    json plan = json::object();
    put(&plan, "name", run.plan_name);
    put(&plan, "sha256", run.plan_sha256);
    json j = json::object();
    put(&j, "run_id", run.run_id);
    put(&j, "station", run.station);
    put(&j, "line", text_or_null(run.line_name));
    put(&j, "operator", text_or_null(run.operator_id));
    put(&j, "slot", text_or_null(run.slot));
    put(&j, "board", std::move(board));
    put(&j, "plan", std::move(plan));
    put(&j, "start", rfc3339_utc(run.start_ms));
    // An end of 0 marks a run still open; formatting it would give a time in 1970.
    put(&j, "end", run.end_ms == 0 ? json(nullptr) : json(rfc3339_utc(run.end_ms)));
    put(&j, "outcome", outcome_name(run.outcome));
    put(&j, "reason_code", text_or_null(run.reason_code));
    put(&j, "reason_text", text_or_null(run.reason_text));
    put(&j, "planned_codes", run.planned_codes);
    put(&j, "attempts", std::move(attempts));
    // Written only when it differs from the usual, so a line without the key is a production run.
    if (run.purpose != kPurposeProduction)
        put(&j, "purpose", run.purpose);
    // Texts are cleaned UTF-8 already; a stray byte still never makes the line unreadable.
    return json_text(j);
}

std::string event_json(const LineEventRecord &e) {
    json j = json::object();
    put(&j, "event", e.kind);
    put(&j, "event_id", e.event_id);
    put(&j, "station", e.station);
    put(&j, "operator", text_or_null(e.operator_id));
    put(&j, "slot", text_or_null(e.slot));
    put(&j, "label", text_or_null(e.label));
    put(&j, "detail", text_or_null(e.detail));
    put(&j, "time", rfc3339_utc(e.time_ms));
    return json_text(j);
}

// Counts are written even at zero; null is kept for the test code, the score and the texts that
// may be missing.
std::string guard_json(const GuardRecord &g) {
    json j = json::object();
    put(&j, "event", "guard");
    put(&j, "kind", guard_kind_name(g.kind));
    put(&j, "event_id", g.event_id);
    put(&j, "station", g.station);
    put(&j, "slot", text_or_null(g.slot));
    // Code 0 means that the event names no test.
    put(&j, "test_code", g.test_code ? json(g.test_code) : json(nullptr));
    put(&j, "slot_failures", g.slot_failures);
    put(&j, "slot_boards", g.slot_boards);
    put(&j, "line_failures", g.line_failures);
    put(&j, "line_boards", g.line_boards);
    put(&j, "slots", g.slots);
    // The condition asks whether a score is present, not what it is, so a score of zero is still
    // written as a number.
    put(&j, "score", g.score ? json(*g.score) : json(nullptr));
    put(&j, "rule", text_or_null(g.rule));
    put(&j, "operator", text_or_null(g.operator_id));
    put(&j, "run_id", text_or_null(g.run_id));
    put(&j, "detail", text_or_null(g.detail));
    put(&j, "time", rfc3339_utc(g.time_ms));
    return json_text(j);
}

}  // namespace station
