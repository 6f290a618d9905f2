// What an MES answers, as the station reads it: an HTTP check-in's body, an AMQP
// ValidateUnitsResponse, and the texts kept of either. JSON and text alone, no I/O, so that the
// fuzz target takes them as they are.
#include <nlohmann/json.hpp>
#include <string>

#include "station/mes/cfx_messages.h"
#include "station/mes/mes.h"
#include "station/model/json_text.h"
#include "station/model/text.h"

namespace station {

// The factory's message names, shared by the messages built (cfx_messages.cpp) and read here.
const char *const kCfxVersion = "1.7";
const char *const kCfxValidateRequest = "CFX.Production.ValidateUnitsRequest";
const char *const kCfxValidateResponse = "CFX.Production.ValidateUnitsResponse";
const char *const kCfxWorkStarted = "CFX.Production.WorkStarted";
const char *const kCfxUnitsTested = "CFX.Production.TestAndInspection.UnitsTested";
const char *const kCfxWorkCompleted = "CFX.Production.WorkCompleted";

namespace {

using nlohmann::json;

// A missing key, a value that is no string and a j that is no object all give the empty string.
std::string text_of(const json &j, const char *key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// The limit counts bytes of UTF-8. Newlines and tabs turn into spaces, so that the words on either
// side stay apart.
std::string clean_mes_text(const std::string &text, size_t limit) {
    const std::string utf8 = valid_utf8(text);
    std::string out;
    for (size_t i = 0; i < utf8.size() && out.size() < limit;) {
        const size_t start = i;
        const long cp = next_code_point(utf8, &i);
        if (cp < 0)
            i = start + 1;  // never on valid UTF-8; keeps the loop moving regardless
        else if (cp == '\n' || cp == '\t')
            out += ' ';
        else if (!is_terminal_control(cp))
            out.append(utf8, start, i - start);
    }
    // The loop tests the size before it appends, so a multi-byte character can overshoot: with a
    // limit of 120, 119 bytes plus a 3-byte character make 122.
    return cut_utf8(out, limit);
}

// A field mapped to an empty name counts as not mapped and keeps the station's own name.
std::string mes_field_name(const MesConfig &config, const char *ours) {
    auto it = config.fields.find(ours);
    return it == config.fields.end() || it->second.empty() ? ours : it->second;
}

std::string mes_answer_start(const std::string &reply) {
    const std::string c = clean_mes_text(reply);
    return c.empty() ? "" : ": " + c;
}

// Both flags can be false: 503 or 429 is neither accepted nor refused, while 404 is refused and
// 204 accepted.
CheckOutResult read_checkout_answer(long status, const std::string &reply) {
    CheckOutResult result;
    result.accepted = status >= 200 && status <= 299;
    // A request the MES will not take as it is; a time-out or a throttle passes.
    result.refused = status >= 400 && status <= 499 && status != 408 && status != 429;
    result.text = "HTTP " + std::to_string(status) + mes_answer_start(reply);
    return result;
}

// Only a 2xx status with a boolean allow field decides anything. The other returns fill in the
// text alone and leave kind at its default.
CheckInAnswer read_checkin_answer(const MesConfig &config, long status, const std::string &reply) {
    CheckInAnswer answer;
    if (status < 200 || status > 299) {
        answer.text = "HTTP " + std::to_string(status) + mes_answer_start(reply);
        return answer;
    }
    // A key named twice is no answer: which of the two the MES meant cannot be told.
    const nlohmann::json j = parse_json_strict(reply);
    const std::string allow = mes_field_name(config, "allow");
    const std::string reason = mes_field_name(config, "reason");
    if (j.is_discarded()) {
        answer.text = "HTTP " + std::to_string(status) +
                      ": an answer that is not JSON, or names a key twice" +
                      mes_answer_start(reply);
        return answer;
    }
    // The key is looked for first because indexing a const json by a missing key is undefined.
    // "true" in quotes or 1 is no answer.
    if (!j.is_object() || !j.contains(allow) || !j[allow].is_boolean()) {
        answer.text = "HTTP " + std::to_string(status) + ": an answer without \"" + allow +
                      "\": true or false" + mes_answer_start(reply);
        return answer;
    }
    if (j[allow].get<bool>()) {
        answer.kind = CheckInAnswer::kAllow;
        return answer;
    }
    answer.kind = CheckInAnswer::kDeny;
    if (j.contains(reason) && j[reason].is_string())
        answer.text = clean_mes_text(j[reason].get<std::string>());
    if (answer.text.empty())
        answer.text = "no reason given";
    return answer;
}

// Checks the envelope, then the body, then weighs the overall Result against the single
// validations. Allowing takes Success and no validation object with a Result other than Passed.
CheckInAnswer cfx_read_validate_response(const std::string &text, const std::string &request_id) {
    CheckInAnswer answer;
    const json j = parse_json_strict(text);  // a key named twice makes it malformed
    if (!j.is_object() || text_of(j, "MessageName") != kCfxValidateResponse ||
        !j.contains("MessageBody") || !j["MessageBody"].is_object()) {
        answer.text = std::string("an answer that is not a ") + kCfxValidateResponse + ": " +
                      clean_mes_text(text, 120);
        return answer;
    }
    // A missing or non-string RequestID is let through; the AMQP adapter has already matched the
    // message by its correlation id.
    if (j.contains("RequestID") && j["RequestID"].is_string() && j["RequestID"] != request_id) {
        answer.text = "an answer to another request";
        return answer;
    }
    const json &body = j["MessageBody"];
    if (!body.contains("Result") || !body["Result"].is_object() ||
        !body["Result"].contains("Result") || !body["Result"]["Result"].is_string()) {
        answer.text = "a ValidateUnitsResponse without Result.Result";
        return answer;
    }
    const std::string result = body["Result"]["Result"];
    std::string message = clean_mes_text(text_of(body["Result"], "Message"));
    bool passed = result == "Success";
    // Anything that is no object is ignored, but an object without a Result counts as not passed.
    // Success with one entry whose Result is Failed and which has no Message ends as a denial
    // reading "validation Failed".
    auto look = [&](const json &v) {
        if (!v.is_object())
            return;
        const std::string r = text_of(v, "Result");
        if (r == "Passed")
            return;
        // The first failure replaces a message that came with Success, which would not explain a
        // denial; later failures leave it alone. A message that came with Failed is kept.
        if (passed || message.empty()) {
            const std::string m = clean_mes_text(text_of(v, "Message"));
            message = m.empty() ? "validation " + (r.empty() ? std::string("not passed") : r) : m;
        }
        passed = false;
    };
    // Looked at before the list, so that its reason is the one kept when several validations fail.
    if (body.contains("PrimaryResult"))
        look(body["PrimaryResult"]);
    if (body.contains("ValidationResults") && body["ValidationResults"].is_array()) {
        for (const json &v : body["ValidationResults"])
            look(v);
    }
    if (passed) {
        answer.kind = CheckInAnswer::kAllow;
        return answer;
    }
    // Tests result, not passed: Success overruled by a validation goes on to the denial, while an
    // unknown word decides nothing even if the validations passed.
    if (result != "Success" && result != "Failed") {
        answer.text =
            "a ValidateUnitsResponse whose Result is '" + clean_mes_text(result, 40) + "'";
        return answer;
    }
    answer.kind = CheckInAnswer::kDeny;
    answer.text = message.empty() ? "no reason given" : message;
    return answer;
}

}  // namespace station
