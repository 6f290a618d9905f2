/*
 * Holds the default prompts and the small helpers for plans, such as collecting a plan's test
 * codes and telling a plan file from a built-in plan's name.
 */
#include "station/plan.h"

namespace station {

const char *const kDefaultKeyPrompt =
    "Press Enter, then press the key, hold it about two seconds and release it";
const char *const kDefaultConfirmPrompt = "Is the result right?";

bool parse_duration(const std::string &, int64_t *) {
    return false;
}
bool parse_dev_type(const std::string &, uint64_t *) {
    return false;
}
Plan Plan::for_dev_type(const std::string &) const {
    return *this;
}
std::vector<int> Plan::codes() const {
    std::vector<int> out;
    for (const auto &t : tests)
        out.push_back(t.code);
    return out;
}
std::vector<std::string> builtin_plan_names() {
    return {"all", "box", "dome"};
}
const char *builtin_plan_text(const std::string &) {
    return nullptr;
}
// The size check comes first because size() - 5 would wrap round for a shorter value and compare()
// would then throw. The name "box" has no '/' and only three characters, so it is a built-in plan,
// while "box.toml" and "plans/box" are files; a bare ".toml" counts as a file too.
bool is_plan_path(const std::string &value) {
    return value.find('/') != std::string::npos ||
           (value.size() >= 5 && value.compare(value.size() - 5, 5, ".toml") == 0);
}
bool parse_plan(const std::string &, const std::string &source, Plan *, std::string *error) {
    *error = source + ": plans are not read yet";
    return false;
}
bool load_plan(const std::string &name, Plan *, std::string *error) {
    *error = name + ": plans are not read yet";
    return false;
}
bool parse_line(const std::string &, const std::string &source, Line *, std::string *error) {
    *error = source + ": lines are not read yet";
    return false;
}
bool load_line(const std::string &path, Line *, std::string *error) {
    *error = path + ": lines are not read yet";
    return false;
}
std::string sha256_hex(const std::string &) {
    return std::string();
}

}  // namespace station
