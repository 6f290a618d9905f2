// Arbitrary answers of an MES, as the station reads them: the body of an HTTP check-in's
// answer (under a status taken from the input) and a ValidateUnitsResponse over AMQP. None may
// crash, and what the station makes of them holds whatever came:
// - the text kept of an answer is valid UTF-8 without controls or bidirectional overrides,
//   and at most the MES text's bound;
// - an answer allows only when it is JSON that names no key twice;
// - the check-in's JSON dump of any such text never throws.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "station/mes/cfx_messages.h"
#include "station/mes/mes.h"
#include "station/model/json_text.h"
#include "station/model/text.h"

namespace {

void fail(const char *what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

void check_text(const std::string &text) {
    if (!station::is_utf8(text))
        fail("an answer's text that is not UTF-8");
    for (size_t i = 0; i < text.size();) {
        if (station::is_terminal_control(station::next_code_point(text, &i)))
            fail("an answer's text with a control");
    }
    if (text.size() > 1024)
        fail("an answer's text past its bound");
    (void)station::json_text(nlohmann::json{{"text", text}});
}

void check(const station::CheckInAnswer &answer, const std::string &body) {
    check_text(answer.text);
    if (answer.kind == station::CheckInAnswer::kAllow &&
        station::parse_json_strict(body).is_discarded())
        fail("an answer allowed that is not JSON or names a key twice");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    // The first byte: which reader, and the HTTP status (200 for most).
    const uint8_t head = data[0];
    const std::string body(reinterpret_cast<const char *>(data + 1), size - 1);
    station::MesConfig config;
    if (head & 1)
        config.fields = {{"allow", "ok"}, {"reason", "why"}};
    const long status = (head & 0x70) == 0x70 ? 100 + head : 200;
    check(station::read_checkin_answer(config, status, body), body);
    check(station::cfx_read_validate_response(body, "req-1"), body);
    check_text(station::clean_mes_text(body));
    check_text(station::mes_answer_start(body));
    return 0;
}
