/*
 * Builds the JSON texts sent to the MES: one request for a check-in, and three messages for a
 * run's stored record, all through one envelope helper. The check-in takes its id and time from
 * the caller, while the check-out derives its ids from the run id and takes its times from the
 * record, so a record built twice gives the same ids and times. A record that cannot be parsed, or
 * lacks its run id or board, is turned down before the output is touched; fields missing elsewhere
 * become empty text, null or a default. No state is kept between calls.
 */
#include "station/mes/cfx_messages.h"

#include <nlohmann/json.hpp>

#include "station/files/plan_file.h"
#include "station/model/json_text.h"
#include "station/mes/mes.h"

namespace station {

namespace {

using nlohmann::json;

// RequestID goes out as null in requests and events alike. The body is taken by value and moved
// in, which spares a copy of what can be a long list of tests.
json envelope(const std::string &name, const std::string &time, const std::string &unique_id,
              const std::string &source, const std::string &target, json body) {
    return {{"MessageName", name},  {"Version", kCfxVersion},
            {"TimeStamp", time},    {"UniqueID", unique_id},
            {"Source", source},     {"Target", target},
            {"RequestID", nullptr}, {"MessageBody", std::move(body)}};
}

// Our outcomes as the envelope's results of a test and of a unit.
const char *test_result(const std::string &outcome) {
    if (outcome == "pass")
        return "Passed";
    if (outcome == "fail")
        return "Failed";
    if (outcome == "skipped")
        return "Skipped";
    return "Aborted";  // error, interrupted: could not be tested to the end
}

// Narrower than test_result: a skipped unit has no result of its own here, so "skipped" ends as
// Aborted, as do error, interrupted and a missing outcome.
const char *work_result(const std::string &outcome) {
    if (outcome == "pass")
        return "Completed";
    if (outcome == "fail")
        return "Failed";
    return "Aborted";
}

// Empty both for an absent key and for a value of another type, such as null or a number, so gaps
// in a record do not throw here.
std::string text_of(const json &j, const char *key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

json null_if_empty(const std::string &s) {
    return s.empty() ? json(nullptr) : json(s);
}

}  // namespace

// Keeps the first 32 hex digits of the hash, overwrites digits 12 and 16, and sets four hyphens,
// which makes the 36 characters. A change to this derivation gives new ids to check-outs already
// tried and still queued, and the MES could no longer match them to the earlier try.
std::string cfx_uuid_of(const std::string &key) {
    std::string hex = sha256_hex(key).substr(0, 32);
    hex[12] = '8';  // a UUID of version 8: made by the application from a name
    static const char variant[] = "89ab";
    // The low two bits of the digit pick one of 8, 9, a and b, the values a UUID's variant digit
    // may have: e is 14, 14 & 3 is 2, and the digit becomes a.
    hex[16] = variant[std::stoi(hex.substr(16, 1), nullptr, 16) & 3];
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
           hex.substr(16, 4) + "-" + hex.substr(20);
}

CfxMessage cfx_validate_request(const CheckInRequest &q, const std::string &source,
                                const std::string &target, const std::string &unique_id,
                                const std::string &time) {
    json check_in = json::object();
    // The keys follow whatever each_check_in_field visits, so a field added there appears in the
    // request without a change here. The lambda is generic because the values may differ in type.
    each_check_in_field(q, [&](const char *name, const auto &value) { check_in[name] = value; });
    json body = {
        {"Validations", json::array({"UnitRouteValidation", "UnitStatusValidation"})},
        {"PrimaryIdentifier", q.serial},
        {"Units",
         json::array(
             {{{"UnitIdentifier", q.serial}, {"PositionNumber", 1}, {"PositionName", q.slot}}})},
        // What the station knows of the board beyond its identifier, named as in the
        // HTTP check-in.
        {"CheckIn", std::move(check_in)}};
    CfxMessage m;
    m.name = kCfxValidateRequest;
    m.unique_id = unique_id;
    m.json = json_text(envelope(m.name, time, unique_id, source, target, std::move(body)));
    return m;
}

bool cfx_checkout_messages(const std::string &record, const std::string &source,
                           const std::string &target, std::vector<CfxMessage> *out,
                           std::string *error) {
    // With exceptions turned off, text that is not JSON parses to a discarded value, for which
    // is_object() is false; it ends in the same refusal as an array or a number.
    const json r = json::parse(record, nullptr, false);
    if (!r.is_object() || !r.contains("run_id") || !r["run_id"].is_string() ||
        !r.contains("board") || !r["board"].is_object()) {
        *error = "a check-out that is not a run's record";
        return false;
    }
    const std::string run_id = r["run_id"];
    const json &board = r["board"];
    const json &plan = r.contains("plan") && r["plan"].is_object() ? r["plan"] : json::object();
    const std::string serial = text_of(board, "prod_no");
    // A board without a serial is reported under its label; with neither, the identifier is empty.
    const std::string unit = serial.empty() ? text_of(board, "label") : serial;
    const std::string slot = text_of(r, "slot");
    const std::string outcome = text_of(r, "outcome");
    const std::string start = text_of(r, "start");
    // A run without an end time is reported as ending at its start, so UnitsTested and
    // WorkCompleted still carry a time.
    const std::string end =
        r.contains("end") && r["end"].is_string() ? r["end"].get<std::string>() : start;
    const json units =
        json::array({{{"UnitIdentifier", unit}, {"PositionNumber", 1}, {"PositionName", slot}}});

    json tests = json::array();
    if (r.contains("attempts") && r["attempts"].is_array()) {
        for (const json &a : r["attempts"]) {
            if (!a.is_object())
                continue;
            json measurements = json::array();
            if (a.contains("values") && a["values"].is_array()) {
                int sequence = 0;
                // Braced lists are evaluated left to right, so ++sequence has run before the name
                // is built: the second value gets Sequence 2 and "value 2". Value goes out as a
                // string whatever its type in the record.
                for (const json &v : a["values"])
                    measurements.push_back(
                        {{"Sequence", ++sequence},
                         {"MeasurementName", "value " + std::to_string(sequence)},
                         {"Value", v.is_string() ? v : json(json_text(v))}});
            }
            // Both numbers are part of the test's id: position 3, attempt 2 of run R hashes
            // "R/3/2", so a repeated test keeps an id apart from the first try.
            const int position = a.value("position", 0);
            const int attempt = a.value("attempt", 1);
            tests.push_back(
                {{"UniqueIdentifier", cfx_uuid_of(run_id + "/" + std::to_string(position) + "/" +
                                                  std::to_string(attempt))},
                 {"TestName", text_of(a, "name")},
                 {"TestCode", a.value("code", 0)},
                 {"Position", position},
                 {"Attempt", attempt},
                 {"TestStartTime", text_of(a, "start")},
                 {"DurationMs", a.value("duration_ms", 0)},
                 {"Result", test_result(text_of(a, "outcome"))},
                 {"ReasonCode", null_if_empty(text_of(a, "reason_code"))},
                 {"Message", null_if_empty(text_of(a, "reason_text"))},
                 {"Measurements", std::move(measurements)}});
        }
    }

    out->clear();
    // The id must be set before the envelope is built, because it is written inside it as well.
    // Hashing the run id with the message name keeps the three messages of one run apart.
    auto add = [&](const char *name, const std::string &time, json body) {
        CfxMessage m;
        m.name = name;
        m.unique_id = cfx_uuid_of(run_id + "/" + name);
        m.json = json_text(envelope(name, time, m.unique_id, source, target, std::move(body)));
        out->push_back(std::move(m));
    };
    add(kCfxWorkStarted, start,
        {{"TransactionID", run_id},
         {"PrimaryIdentifier", unit},
         {"HermesIdentifier", nullptr},
         {"Lane", 1},
         {"Stage", {{"StageSequence", 1}, {"StageName", slot}, {"StageType", "Work"}}},
         {"Units", units}});
    // Operator, plan name and plan hash are passed on as the record has them, or as null when
    // missing. The tests are moved in here, so the list is empty for anything added after this.
    add(kCfxUnitsTested, end,
        {{"TransactionID", run_id},
         {"TestMethod", "Functional"},
         {"Tester",
          {{"OperatorIdentifier", r.contains("operator") ? r["operator"] : json()},
           {"ActorType", "Human"}}},
         {"RecipeName", plan.contains("name") ? plan["name"] : json()},
         {"RecipeRevision", plan.contains("sha256") ? plan["sha256"] : json()},
         {"TestedUnits", json::array({{{"UnitIdentifier", unit},
                                       {"UnitPositionNumber", 1},
                                       {"OverallResult", test_result(outcome)},
                                       {"ReasonCode", null_if_empty(text_of(r, "reason_code"))},
                                       {"Message", null_if_empty(text_of(r, "reason_text"))},
                                       {"Tests", std::move(tests)}}})}});
    add(kCfxWorkCompleted, end,
        {{"TransactionID", run_id},
         {"PrimaryIdentifier", unit},
         {"HermesIdentifier", nullptr},
         {"UnitCount", 1},
         {"Units", units},
         {"Result", work_result(outcome)}});
    return true;
}

}  // namespace station
