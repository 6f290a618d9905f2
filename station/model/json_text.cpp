/*
 * Writes JSON without throwing on bad UTF-8, and reads it with a check for repeated keys that runs
 * inside the parser, since the finished document no longer shows them.
 */
#include "station/model/json_text.h"

#include <set>
#include <vector>

namespace station {

std::string json_text(const nlohmann::json &doc, int indent) {
    return doc.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string json_text(const nlohmann::ordered_json &doc, int indent) {
    return doc.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

nlohmann::json parse_json_strict(const std::string &text) {
    using nlohmann::json;
    // The keys of each object open at the moment, innermost last.
    std::vector<std::set<std::string>> open;
    bool duplicate = false;
    json::parser_callback_t check = [&](int, json::parse_event_t event, json &parsed) {
        switch (event) {
            case json::parse_event_t::object_start:
                open.emplace_back();
                break;
            case json::parse_event_t::object_end:
                if (!open.empty())
                    open.pop_back();
                break;
            case json::parse_event_t::key:
                // One set per open object: {"a":{"b":1},"b":2} passes, {"a":1,"a":2} does not.
                if (!open.empty() && !open.back().insert(parsed.get<std::string>()).second)
                    duplicate = true;
                break;
            default:
                break;
        }
        return true;
    };
    // The last `false` makes a syntax error return a discarded value instead of throwing.
    json doc = json::parse(text, check, false);
    if (duplicate)
        return json(json::value_t::discarded);
    return doc;
}

}  // namespace station
