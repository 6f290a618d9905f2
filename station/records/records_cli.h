// The `records` subcommand of k5_station: yield, board, export and status, on either database.
#pragma once

#include <CLI/CLI.hpp>
#include <iosfwd>
#include <memory>
#include <string>

namespace station {

struct RecordsCommand;

// Adds `records` with its subcommands to the app. `db` and `station_name` are the app's own
// options (--db, --station), read when the command runs; `records` lets them be given after
// it too. Call run_records_command after parsing when records_selected is true.
std::shared_ptr<RecordsCommand> add_records_command(CLI::App &app, const std::string *db,
                                                    const std::string *station_name);

bool records_selected(const RecordsCommand &command);

// `records board` of a board with no runs.
constexpr int kRecordsNotFound = 3;

// Runs the parsed command: 0 done, 1 the query failed (a server that cannot be reached), 2 a
// database that cannot be used (not ours, newer, read-only, a malformed URL, a refused login),
// kRecordsNotFound no runs of the board asked for.
int run_records_command(const RecordsCommand &command, std::ostream &out, std::ostream &err);

}  // namespace station
