/*
 * Finds the configuration file and looks into it. config_path_in picks the path from the arguments
 * or a fallback, config_file_problem tests that the file reads and parses as TOML, and
 * config_file_keys lists its dotted keys, giving none unless that test passes. Nothing is kept
 * between calls.
 */
#include "station/config_file.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <toml++/toml.h>

#include "station/file_checks.h"

namespace station {

// A relative path in the variable is ignored, as the XDG rules want. With HOME=/home/op and no
// variable, .config gives /home/op/.config; an empty result means that no home was found.
std::string user_folder(const char *xdg_variable, const char *below_home) {
    const char *xdg = std::getenv(xdg_variable);
    if (xdg && xdg[0] == '/')
        return xdg;
    const char *home = std::getenv("HOME");
    if (!home || !*home) {
        const passwd *pw = getpwuid(getuid());
        if (!pw || !pw->pw_dir || !*pw->pw_dir)
            return {};
        home = pw->pw_dir;
    }
    return std::string(home) + "/" + below_home;
}

std::string default_config_path() {
    const std::string base = user_folder("XDG_CONFIG_HOME", ".config");
    return base.empty() ? std::string() : base + "/k5/station.toml";  // no home: no default
}

std::string config_file_problem(const std::string &path) {
    struct stat st {};
    if (path.empty() || (::stat(path.c_str(), &st) != 0 && errno == ENOENT))
        return {};  // none: the option parser says whether one was asked for
    std::string text, error;
    if (!read_input_file(path, &text, &error))
        return error;
    try {
        (void)toml::parse(text, path);
    } catch (const toml::parse_error &e) {
        std::string where = path;
        if (e.source().begin.line > 0)
            where += ":" + std::to_string(e.source().begin.line);
        return where + ": " + std::string(e.description());
    }
    return {};
}

namespace {

// A key url under [mes] comes out as mes.url; an array is one leaf, and an empty table adds
// nothing.
void collect_keys(const toml::table &table, const std::string &prefix,
                  std::vector<std::string> *keys) {
    for (const auto &[key, node] : table) {
        const std::string name = prefix + std::string(key.str());
        if (const toml::table *sub = node.as_table())
            collect_keys(*sub, name + ".", keys);
        else
            keys->push_back(name);
    }
}

}  // namespace

std::vector<std::string> config_file_keys(const std::string &path) {
    std::vector<std::string> keys;
    std::string text, error;
    if (path.empty() || !config_file_problem(path).empty() || !read_input_file(path, &text, &error))
        return keys;
    // The file is read anew after the check and may have changed since, so a parse error here
    // leaves the list empty.
    try {
        collect_keys(toml::parse(text, path), "", &keys);
    } catch (const toml::parse_error &) {
    }
    return keys;
}

// The last --config wins, so --config a --config=b gives b; one at the very end without a value
// changes nothing.
std::string config_path_in(int argc, const char *const *argv, const std::string &fallback) {
    std::string path = fallback;
    const std::string option = "--config", with_value = option + "=";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--")
            break;
        if (arg == option && i + 1 < argc)
            path = argv[++i];
        else if (arg.rfind(with_value, 0) == 0)
            path = arg.substr(with_value.size());
    }
    return path;
}

}  // namespace station
