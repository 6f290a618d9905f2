// The station's options: the command line and the configuration file read with CLI11, and
// every check of their values, done before anything is opened. The result is one checked
// value, or the exit status the station ends with once it has said why.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "station/line/run_setup.h"
#include "station/mes/mes.h"
#include "station/model/lang.h"
#include "station/model/plan.h"
#include "station/panel/panel.h"

namespace station {

constexpr int kExitUsage = 2;

// The options as checked.
struct StationOptions {
    // The line: a line file; else the boards (none: the one board at host and port), whose
    // plan is the tests named on the command line, else --plan.
    std::string line;
    std::vector<std::string> boards;
    std::string host = "127.0.0.1";
    uint16_t port = kDefaultPort;
    std::string plan;
    std::vector<std::string> tests;
    // Every run's limits, the time scale, prompts, quit, continuous, the MES's check-in.
    SetupOptions setup;
    std::string records, junit;  // the record files; empty: none
    std::string db;              // the record database; empty: the default file
    std::string station;         // --station, else the host name
    // --line-name (line-name in the configuration file), as given: the line file's own name
    // joins it in line_name_setup.
    std::string line_name;
    std::string operator_id;
    Lang lang = Lang::kEn;
    bool panel = false;  // --web: the operator panel at web's address
    WebConfig web;
    bool mes = false;  // --mes or [mes] url: the factory's MES at mes_config's
    MesConfig mes_config;
};

// What the command line asks for: the line, with its options; or an end now with `status`:
// the help (written on `out`), the records command (run here, while its parsed options live,
// writing on `out` and `err`), or a usage error (its message on `err`, naming the option and
// what it wants).
struct StationStart {
    bool run_line = false;
    int status = 0;
    StationOptions options;
};

StationStart read_options(int argc, char **argv, std::ostream &out, std::ostream &err);

}  // namespace station
