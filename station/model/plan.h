// Test plans and lines as values: which tests a board runs, in what order, with what retries,
// limits, prompts and rules; and which boards a line tests. Reading them from files is
// files/plan_file.h; what is here is pure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "station/model/lang.h"

namespace station {

constexpr int64_t kDefaultTestLimitMs = 120000;  // well above the board's own waits
constexpr int64_t kDefaultWaitMs = 60000;        // a board still booting refuses connections
constexpr int64_t kDefaultSilenceMs = 15000;     // the server sends a heartbeat every 5 s
constexpr uint16_t kDefaultPort = 36001;
constexpr int kMaxRetries = 100;
// The code of the board-info report, asked before a plan's tests and never one of them.
constexpr int kBoardInfoCode = 32512;

// The levels a key test samples.
constexpr size_t kKeyLevels = 5;
// Whether a code's report carries the five sampled key levels (the reset and WPS keys).
bool is_key_test(int code);

// A key rule's five levels "1,0,0,1,1", each "0" or "1"; false when it is not such a rule.
bool key_rule_levels(const std::string &rule, std::vector<std::string> *levels);
// Whether a key rule is well formed: empty, or five 0/1 levels separated by commas.
bool valid_key_rule(const std::string &rule);

// The prompt of a key test (4096 or 7680) whose plan gives none: it names the key.
LocalText default_key_prompt(int code);
// The question of `confirm = true`.
extern const LocalText kDefaultConfirmPrompt;

// "30s", "500ms", "2m", "1h": a whole number and a unit, at least 0. False for anything else.
bool parse_duration(const std::string &text, int64_t *ms);

// One test of a plan.
struct PlanTest {
    int code = 0;
    std::string name;                        // the catalogue's short name, else the code in decimal
    int retries = 0;                         // after a Fail, up to this many more attempts
    int64_t limit_ms = kDefaultTestLimitMs;  // for its report; heartbeats do not extend it
    // Key tests only: shown before the command goes out (the operator confirms it), and the
    // rule: empty for "both levels seen", else an exact pattern of five levels "1,0,0,1,1".
    // Prompts are given per language (`prompt = { zh = "…", en = "…" }`) or once for both.
    LocalText prompt;
    std::string rule;
    // The operator's y/n after the report is the verdict (for what only a person sees).
    bool confirm = false;
    LocalText confirm_prompt;
};

// Tests chosen by the device type the board reports.
struct Variant {
    std::string name;                 // the built-in plan's name, or the variant's own name
    std::vector<uint64_t> dev_types;  // the codes it is for
    std::vector<PlanTest> tests;
};

// A device-type code written in hex with its "0x" (as the identity report writes it) or in
// decimal. False when it is not such a number.
bool parse_dev_type(const std::string &text, uint64_t *value);
// The variant that lists the device type `dev_type` (as the identity report gives it), or
// null (none lists it, or it is empty or unreadable).
const Variant *find_variant(const std::vector<Variant> &variants, const std::string &dev_type);

struct Plan {
    std::string name;
    std::string source;           // the built-in plan's name, or the file as given
    std::string sha256;           // hex of the SHA-256 of the plan's text
    std::vector<PlanTest> tests;  // the tests when no variant applies
    int64_t wait_ms = kDefaultWaitMs;
    int64_t silence_ms = kDefaultSilenceMs;
    bool scan = false;  // ask for the board's label before the slot starts
    // The first failed test ends the run; the tests after it are recorded as skipped.
    bool stop_on_fail = false;
    std::vector<Variant> variants;

    // The codes of `tests`, in order.
    std::vector<int> codes() const;
};

// Whether `id` may name a slot: 1 to 32 characters, each an ASCII letter or digit, a CJK
// ideograph, '-', '_' or '.', and not only dots, so that it goes into a URL path as one segment
// and reads the same on every screen. False with the reason.
bool slot_id_valid(const std::string &id, std::string *why);
// Whether `name` may name a line: the same characters as a slot's id, 1 to 64 of them, so that
// the records and the fleet's page show it as written. False with the reason.
bool line_name_valid(const std::string &name, std::string *why);

// Whether a board's host may be connected to as written: a host of digits and dots only must
// be an IPv4 address, four numbers from 0 to 255 without leading zeros (the resolver would
// read "127.1" or "010.0.0.1" as another address, and "127.0.44.300" as a name to look up).
// Any other host is a name or an IPv6 address and is left to the resolver. False with why.
bool host_valid(const std::string &host, std::string *why);

// One place of the line: a board's address and the plan it runs.
struct Slot {
    std::string id;
    std::string host;
    uint16_t port = kDefaultPort;
    std::string plan_ref = "all";  // as written: a built-in plan's name or a plan file
    std::string serial;            // the expected production number; empty: none
    int line = 0;                  // where the slot is written, for messages
    Plan plan;                     // filled by load_line
};

// The line file's [guard] table: what the station does when a slot fails good boards.
struct GuardSpec {
    enum class Mode { kOff, kWarn, kHold };
    Mode mode = Mode::kWarn;
    // The rule's settings given, each by its key (slot_window, max_p_value, ...) with the line
    // it is written on; the others keep the rule's defaults. Checked by the line's setup.
    struct Setting {
        std::string key;
        double value = 0;
        int line = 0;
    };
    std::vector<Setting> settings;
    // Known-good boards: production numbers, and MACs written "mac:aa:bb:cc:dd:ee:ff".
    std::vector<std::string> golden;
    int64_t golden_every_ms = 0;  // a slot not proven by a golden board for this long; 0: never
    int line = 0;                 // where the table is written; 0: none
};

struct Line {
    std::string source;
    std::string name;   // the line's name (`line = "…"`); empty: none given
    int name_line = 0;  // where it is written, for messages
    std::vector<Slot> slots;
    GuardSpec guard;
};

}  // namespace station
