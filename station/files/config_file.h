// The station's configuration file: a TOML table of options by their long names, read by the
// command line's parser. What is here is where the file is by default and whether it is TOML
// at all, since the option parser says little about a broken file.
#pragma once

#include <string>
#include <vector>

namespace station {

// station.toml in the user's configuration folder: $XDG_CONFIG_HOME/k5/station.toml, else
// ~/.config/k5/station.toml; %APPDATA%\k5\station.toml on Windows. Empty without a home.
std::string default_config_path();

// Empty when the file at `path` is well-formed TOML (or is not there), else "PATH:LINE:
// problem", or "PATH: problem" when it is no regular file of a few MiB at most.
std::string config_file_problem(const std::string &path);

// The keys of the configuration file at `path`, a table's written "TABLE.KEY"; none when it
// is not there or not TOML.
std::vector<std::string> config_file_keys(const std::string &path);

// The line of the configuration file at `path` where `key` is written ("port"; a table's key
// "mes.url"; a table "mes"), for a message about its value; 0 when it is not there.
int config_key_line(const std::string &path, const std::string &key);

// The file a command line names with --config FILE or --config=FILE (the last one), else
// `fallback`: known before the option parser reads it, so that it is checked first.
std::string config_path_in(int argc, const char *const *argv, const std::string &fallback);

}  // namespace station
