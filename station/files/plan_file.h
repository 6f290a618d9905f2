// Test plans and line files (TOML): the built-in plans, and reading plan and line files into
// the values of model/plan.h. Reading does no I/O beyond the load_* functions that read the
// named files; parse_* work on text.
#pragma once

#include <string>
#include <vector>

#include "station/model/plan.h"

namespace station {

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

// Parses a line file's TOML text (slots and their defaults; plans are not loaded). Checks
// duplicate slot ids and duplicate host:port pairs. False with "SOURCE:LINE: problem".
bool parse_line(const std::string &text, const std::string &source, Line *line, std::string *error);
// Reads a line file and every plan its slots name; a relative plan path is taken from the
// line file's folder.
bool load_line(const std::string &path, Line *line, std::string *error);

// Hex of the SHA-256 of `bytes` (lower case, 64 characters).
std::string sha256_hex(const std::string &bytes);

}  // namespace station
