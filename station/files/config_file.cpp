/*
 * Finds the configuration file, tells whether it is well-formed TOML, and answers where its keys
 * are written. The path is picked from the command line or the default, then the problem check
 * runs, and the key functions run that check themselves before they read and parse the file again.
 * Nothing is kept between calls, so each answer reflects the file as it is at that moment.
 */
#include "station/files/config_file.h"

#include <algorithm>
#include <toml++/toml.h>

#include "station/files/file_checks.h"
#include "station/model/text.h"
#include "station/os/files.h"
#include "station/os/text.h"

namespace station {
namespace {

// The file's text as UTF-8: a file that is not is read in the locale's character set (written
// by an editor of a GBK desktop); the option parser reads the values so as well.
void locale_text_as_utf8(std::string *text) {
    std::string utf8;
    // Text that is UTF-8 already is left alone. When the conversion fails the text stays as it
    // was, and the TOML parser then judges it.
    if (!is_utf8(*text) && os::locale_to_utf8(*text, &utf8))
        *text = std::move(utf8);
}

}  // namespace

std::string default_config_path() {
    const std::string base = os::user_folder(os::UserFolder::kConfig);
    return base.empty() ? std::string() : os::join_path(base, "station.toml");  // no home: none
}

std::string config_file_problem(const std::string &path) {
    os::FileInfo info;
    std::string reason;
    if (path.empty() ||
        (os::file_info(path, &info, &reason) && info.kind == os::FileKind::kMissing))
        return {};  // none: the option parser says whether one was asked for
    std::string text, error;
    if (!read_input_file(path, &text, &error))
        return error;
    // The conversion comes before the parse, because TOML must be UTF-8.
    locale_text_as_utf8(&text);
    try {
        (void)toml::parse(text, path);
    } catch (const toml::parse_error &e) {
        std::string where = path;
        // A line of 0 means that the parser has no position; the message is then "PATH: problem"
        // without a number.
        if (e.source().begin.line > 0)
            where += ":" + std::to_string(e.source().begin.line);
        return where + ": " + std::string(e.description());
    }
    return {};
}

namespace {

// Walks nested tables depth first, with the prefix carrying the path so far: url under [mes] is
// reached with prefix "mes." and gives "mes.url". A table itself adds no name, so an empty one
// leaves no trace; an array counts as one key.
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
    // A missing file passes the problem check, but then fails to read, so it gives no keys either.
    if (path.empty() || !config_file_problem(path).empty() || !read_input_file(path, &text, &error))
        return keys;
    locale_text_as_utf8(&text);
    try {
        collect_keys(toml::parse(text, path), "", &keys);
    } catch (const toml::parse_error &) {
    }
    return keys;
}

int config_key_line(const std::string &path, const std::string &key) {
    std::string text, error;
    if (path.empty() || !config_file_problem(path).empty() || !read_input_file(path, &text, &error))
        return 0;
    locale_text_as_utf8(&text);
    try {
        const toml::table doc = toml::parse(text, path);
        const toml::node *node = &doc;
        // Takes one dotted part per turn. For "mes.url", start 0 finds the dot at 3 and looks up
        // "mes"; start 4 finds no dot, so the part ends at 7 and "url" is looked up; start 8 is
        // past the size and ends the loop. A part that is missing, or whose parent is no table,
        // makes node null.
        for (size_t start = 0; node != nullptr && start <= key.size();) {
            const size_t dot = std::min(key.find('.', start), key.size());
            const toml::table *table = node->as_table();
            node = table == nullptr ? nullptr : table->get(key.substr(start, dot - start));
            start = dot + 1;
        }
        return node == nullptr ? 0 : static_cast<int>(node->source().begin.line);
    } catch (const toml::parse_error &) {
        return 0;
    }
}

std::string config_path_in(int argc, const char *const *argv, const std::string &fallback) {
    std::string path = fallback;
    const std::string option = "--config", with_value = option + "=";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // What follows "--" is no option, even if it reads "--config".
        if (arg == "--")
            break;
        // The file name is skipped as well, so that it is not taken for an option itself. A
        // "--config" with nothing after it leaves the path as it was.
        if (arg == option && i + 1 < argc)
            path = argv[++i];
        else if (arg.rfind(with_value, 0) == 0)
            path = arg.substr(with_value.size());
    }
    return path;
}

}  // namespace station
