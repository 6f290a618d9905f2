// The station's one way to write JSON: every JSON writer of the station dumps through here,
// so that no text, however it came in, can make a dump throw.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace station {

// The document as JSON text; a string that is not valid UTF-8 has its bad bytes written as
// U+FFFD. `indent` as nlohmann's dump: -1 for one line.
std::string json_text(const nlohmann::json &doc, int indent = -1);
std::string json_text(const nlohmann::ordered_json &doc, int indent = -1);

// The text parsed as JSON, refusing what a lenient reading would hide: an object that names a
// key twice (the last would win) is no JSON here. Discarded (is_discarded()) when malformed.
nlohmann::json parse_json_strict(const std::string &text);

}  // namespace station
