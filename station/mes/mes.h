// The factory's MES as the station sees it: its settings, and one adapter interface over its
// wire shapes (HTTP/JSON, and the factory's JSON messages over AMQP 1.0). An adapter opens
// sessions; each session is used by one thread at a time and may keep its connection between calls.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "station/model/checkin.h"

namespace CLI {
class App;
}

namespace station {

// Whether an https MES's certificate is checked for revocation: always, so that a status that
// cannot be had fails the call (kCheck); a revoked certificate refused and a status that cannot
// be had allowed and told once (kBestEffort); not at all (kOff).
enum class Revocation { kCheck, kBestEffort, kOff };

struct MesConfig {
    std::string url;    // http://, https://, amqp:// or amqps://
    bool block = true;  // policy without an answer at check-in: wait (block) or test (allow)
    int64_t timeout_ms = 5000;  // for each request
    int64_t retry_ms = 1000;    // between check-ins while the MES does not answer
    Revocation revocation = Revocation::kBestEffort;  // over https
    std::string checkin_path = "/checkin";
    std::string checkout_path = "/checkout";
    // Field names of the check-in and of its answer as this factory's MES names them: ours
    // (station, slot, …, allow, reason) to theirs. Names not given stay ours.
    std::map<std::string, std::string> fields;
    // Over AMQP: where the route checks go, where the reply to each is asked for (a unique
    // suffix is added per request), where a run's messages go, and the envelope's Source and
    // Target. An empty handle becomes "k5.station.<station>".
    std::string request_address = "/queue/cfx.mes.requests";
    std::string reply_address = "/topic/cfx.reply.";
    std::string event_address = "/queue/cfx.mes.events";
    std::string handle;
    std::string target = "mes";
};

// Whether this build speaks AMQP (amqp://, amqps://).
bool mes_amqp_available();

// What the MES said, for the records and the operator: valid UTF-8 (a bad byte becomes U+FFFD),
// controls and bidirectional overrides dropped (a line break or tab a blank), at most `limit`
// bytes cut at a character's boundary.
std::string clean_mes_text(const std::string &text, size_t limit = 300);

// ": " and the start of an answer's body, cleaned; empty for an empty body.
std::string mes_answer_start(const std::string &reply);

// An HTTP check-in's answer: 2xx with {"allow": true} or {"allow": false, "reason": …} (under
// the [mes.fields] names), else no answer, with what was wrong. An answer that is not JSON or
// names a key twice is no answer.
CheckInAnswer read_checkin_answer(const MesConfig &config, long status, const std::string &reply);

// The check-in's fields in the order they are sent, each with its value: the one list of them,
// that both wire shapes write. `put(name, value)` is called for each; the value is a text or,
// for "macs", the board's two MACs.
template <class Put>
void each_check_in_field(const CheckInRequest &q, Put &&put) {
    put("station", q.station);
    put("slot", q.slot);
    put("operator", q.operator_id);
    put("run_id", q.run_id);
    put("serial", q.serial);
    put("label", q.label);
    put("macs", q.macs);
    put("model", q.model);
    put("dev_type", q.dev_type);
    put("plan", q.plan);
    put("plan_sha256", q.plan_sha256);
}

// The names of the check-in's fields, as each_check_in_field gives them, and of the answer's.
extern const std::vector<const char *> kCheckInFields;
extern const char *const kAnswerFields[2];

// The MES's name of one of our fields: its [mes.fields] mapping, else our own.
std::string mes_field_name(const MesConfig &config, const char *ours);

// The URL with what may be secret (a password, every parameter's value) shown as ***.
std::string mask_mes_url(const std::string &url);

// Checks the settings; false with a message for the operator.
bool check_mes_config(const MesConfig &config, std::string *error);

// The MES's options as written: the configuration file's [mes] table and its [mes.fields],
// bound straight to a MesConfig, with the texts that are checked once they are read.
struct MesOptions {
    MesConfig config;  // url, paths, AMQP addresses, handle, field names: as written
    std::string policy = "block";
    std::string timeout = "5s";
    std::string retry = "1s";
    std::string revocation = "best-effort";
};

// Adds the [mes] table to `app` as a hidden section of options, bound to `options` (which
// stays where it is while `app` parses).
void add_mes_options(CLI::App &app, MesOptions *options);

// The policy alone, checked whether or not an MES is named; false with the message.
bool check_mes_policy(const MesOptions &options, std::string *error);

// The checked settings of the MES at `url` (--mes, else [mes] url): the durations read, the
// policy, the handle "k5.station.<station>" unless one is given, the field names given, and
// the rules of check_mes_config. False with a usage error.
bool mes_config_of(const MesOptions &options, const std::string &url, const std::string &station,
                   MesConfig *config, std::string *error);

// What a check-out achieved: accepted (any 2xx), or not, with what the MES or the link said;
// and whether it was refused for good (an HTTP 4xx other than 408 and 429, a message the broker
// rejects, a record that makes no message), which sending it again as it is will not mend.
struct CheckOutResult {
    bool accepted = false;
    bool refused = false;
    std::string text;  // the status and the start of the answer, or the error
};

// An HTTP check-out's answer: 2xx accepted; a 4xx other than 408 (time-out) and 429 (throttle)
// refused for good; anything else to be sent again. The text says the status and the body's
// start. Every HTTP adapter reads its answers through it.
CheckOutResult read_checkout_answer(long status, const std::string &reply);

class MesSession {
public:
    virtual ~MesSession() = default;
    virtual CheckInAnswer check_in(const CheckInRequest &request) = 0;
    // The run's record (one JSON object) with the run id as its key, the same on every try.
    virtual CheckOutResult check_out(const std::string &run_id, const std::string &record) = 0;
};

class MesAdapter {
public:
    virtual ~MesAdapter() = default;
    virtual std::unique_ptr<MesSession> open_session() = 0;
};

// The adapter of the URL's scheme; null with the reason for one it does not know.
std::unique_ptr<MesAdapter> make_mes_adapter(const MesConfig &config, std::string *error);

}  // namespace station
