// Test plans and line files (TOML): which tests a board runs, in what order, with what retries,
// limits, prompts and rules; and which boards a line tests. Reading them does no I/O beyond the
// load_* functions that read the named files; parse_* work on text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "station/lang.h"

namespace station {

constexpr int64_t kDefaultTestLimitMs = 120000;  // well above the board's own waits
constexpr int64_t kDefaultWaitMs = 60000;        // a board still booting refuses connections
constexpr int64_t kDefaultSilenceMs = 15000;     // the server sends a heartbeat every 5 s
constexpr uint16_t kDefaultPort = 36001;
constexpr int kMaxRetries = 100;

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

// The TOML text of a built-in plan, or null.
const char *builtin_plan_text(const std::string &name);
// The names of the built-in plans.
const std::vector<std::string> &builtin_plan_names();

// Whether a --plan value names a file rather than a built-in plan: it holds '/' or ends in
// ".toml".
bool is_plan_path(const std::string &value);

// Parses a plan's TOML text; `source` names it in messages. False with "SOURCE:LINE: problem".
bool parse_plan(const std::string &text, const std::string &source, Plan *plan, std::string *error);
// The plan of tests named on the command line: "all", short names ("rtc") and decimal codes
// (not the quit code, not the board-info code). False with the problem.
bool plan_of_tests(const std::vector<std::string> &tests, Plan *plan, std::string *error);
// A built-in plan by name, or the plan file at that path.
bool load_plan(const std::string &name_or_path, Plan *plan, std::string *error);

// Whether `id` may name a slot: 1 to 32 characters, each an ASCII letter or digit, a CJK
// ideograph, '-', '_' or '.', and not only dots, so that it goes into a URL path as one segment
// and reads the same on every screen. False with the reason.
bool slot_id_valid(const std::string &id, std::string *why);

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

struct Line {
    std::string source;
    std::vector<Slot> slots;
};

// Parses a line file's TOML text (slots and their defaults; plans are not loaded). Checks
// duplicate slot ids and duplicate host:port pairs. False with "SOURCE:LINE: problem".
bool parse_line(const std::string &text, const std::string &source, Line *line, std::string *error);
// Reads a line file and every plan its slots name; a relative plan path is taken from the
// line file's folder.
bool load_line(const std::string &path, Line *line, std::string *error);

// Hex of the SHA-256 of `bytes` (lower case, 64 characters).
std::string sha256_hex(const std::string &bytes);

}  // namespace station
