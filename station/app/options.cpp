#include "station/app/options.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "station/app/fleet_command.h"
#include "station/files/config_file.h"
#include "station/files/file_checks.h"
#include "station/mes/http_adapter.h"
#include "station/model/text.h"
#include "station/os/text.h"
#include "station/os/time.h"
#include "station/records/db.h"
#include "station/records/records_cli.h"

namespace station {
namespace {

const char *kFooter =
    "TEST is a decimal test code or one of: alarm1 alarm2 rs485 rtc ircut-box\n"
    "ircut-box-left ircut-box-right ircut-dome ircut-dome-left ircut-dome-right\n"
    "sensor-reset reset-key sd wps-key, or all (the fourteen in this order). Tests given\n"
    "on the command line are the plan of every board; else --plan (default all).\n"
    "\n"
    "Durations are written 30s, 500ms, 2m.\n"
    "\n"
    "Exit status: 0 every board passed, 1 a board failed a test, 2 usage error,\n"
    "3 a board could not be reached, or its link broke or went silent (3 wins over 1),\n"
    "4 some record could not be stored in the database (rescued to a file, or lost:\n"
    "the message says which; 4 wins over every other status);\n"
    "128+N when ended by signal N before the line was done.\n";

// The options as written, bound to the parser.
struct RawOptions {
    std::string host = "127.0.0.1";
    std::string port_text = std::to_string(kDefaultPort);  // as given
    std::vector<std::string> boards;
    std::string plan;
    std::string line;
    std::vector<std::string> tests;
    std::string records;
    std::string junit;
    std::string db;
    std::string station;
    std::string line_name;
    std::string operator_id;
    std::string wait, silence, limit;
    std::string time_scale_text = "1";  // as given
    bool no_prompt = false;
    bool quit = false;
    bool continuous = false;
    std::string lang = "en";       // of the terminal's questions and reasons
    std::string web;               // [ADDR:]PORT of the operator panel; empty: none
    std::string web_token_file;    // the panel's token, for an address other than loopback
    std::string web_head_timeout;  // how long a panel client may take to send a request
    std::string mes;               // --mes; else the configuration file's [mes] url
    MesOptions mes_table;          // the configuration file's [mes] table
    // `fleet`: its database, page, shifts, and how soon a station is silent.
    std::string fleet_db, fleet_web, fleet_token_file, fleet_silent_after, fleet_poll;
    std::vector<std::string> fleet_shifts;
};

// A usage error (the help named after it) or an input error, on its way to read_options.
struct OptionsError {
    std::string message;
    bool usage = true;
};

[[noreturn]] void usage_error(const std::string &message) {
    throw OptionsError{message, true};
}

[[noreturn]] void input_error(const std::string &message) {
    throw OptionsError{message, false};
}

bool parse_int(const std::string &text, long min, long max, long *value) {
    if (text.empty() || text[0] == ' ')
        return false;
    char *stop = nullptr;
    errno = 0;
    const long v = std::strtol(text.c_str(), &stop, 10);
    if (*stop != '\0' || errno != 0 || v < min || v > max)
        return false;
    *value = v;
    return true;
}

// Where the values came from: the command line, else the configuration file, whose line a
// problem with a value of its own names.
struct ValueSources {
    const CLI::App *app = nullptr;
    int argc = 0;
    char **argv = nullptr;
    std::string config;  // the configuration file's path

    // The option of that name: the station's, else a subcommand's (fleet --shifts).
    const CLI::Option *find(const std::string &name) const {
        if (const CLI::Option *own = app->get_option_no_throw(name))
            return own;
        for (const CLI::App *sub : app->get_subcommands([](const CLI::App *) { return true; }))
            if (const CLI::Option *found = sub->get_option_no_throw(name))
                return found;
        return nullptr;
    }

    // Whether the command line gives `option` (--NAME VALUE or --NAME=VALUE).
    bool on_command_line(const std::string &option) const {
        const CLI::Option *wanted = find(option);
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            if (arg == "--")
                break;
            if (arg.rfind("--", 0) == 0 && arg.size() > 2 &&
                find(arg.substr(0, arg.find('='))) == wanted)
                return true;
        }
        return false;
    }

    // A bad value of `option`, whose key in the file is `key`: said as the file's, with its
    // line, when the file gave it, else as a usage error.
    [[noreturn]] void bad_value(const std::string &option, const std::string &key,
                                const std::string &message) const {
        if (option.empty() || !on_command_line(option)) {
            if (const int line = config_key_line(config, key); line > 0)
                input_error("configuration file " + config + ":" + std::to_string(line) + ": " +
                            message);
        }
        usage_error(message);
    }
    [[noreturn]] void bad_value(const std::string &option, const std::string &message) const {
        bad_value(option, option.substr(2), message);
    }
};

// A duration option's value in ms; `table` names the configuration file's table of the
// option's key (fleet: [fleet] poll), none for the station's own.
int64_t duration_option(const ValueSources &from, const std::string &option,
                        const std::string &value, const std::string &table = "") {
    int64_t ms = 0;
    if (!parse_duration(value, &ms))
        from.bad_value(option, (table.empty() ? "" : table + ".") + option.substr(2),
                       option + ": bad duration '" + value + "' (such as 30s or 500ms)");
    return ms;
}

// The panel's [ADDR:]PORT: a port alone is on loopback; an IPv6 address is written [ADDR]:PORT.
void split_web(const ValueSources &from, const std::string &text, std::string *address, int *port) {
    std::string a = "127.0.0.1";
    std::string p = text;
    const size_t colon = text.rfind(':');
    if (colon != std::string::npos) {
        a = text.substr(0, colon);
        p = text.substr(colon + 1);
        if (a.size() > 2 && a.front() == '[' && a.back() == ']')
            a = a.substr(1, a.size() - 2);
    }
    long n;
    if (a.empty() || !parse_int(p, 0, 65535, &n))
        from.bad_value("--web", "--web: expected [ADDR:]PORT, not '" + text + "'");
    *address = a;
    *port = static_cast<int>(n);
}

// The token in its file: the first line, without blanks around it.
std::string read_token(const std::string &path) {
    std::string text, error;
    if (!read_input_file(path, &text, &error, 4096))
        input_error("cannot read the panel's token: " + error);
    const std::string token = text.substr(0, text.find('\n'));
    const size_t start = token.find_first_not_of(" \t\r");
    const size_t end = token.find_last_not_of(" \t\r");
    return start == std::string::npos ? "" : token.substr(start, end - start + 1);
}

// An option's name as the user writes it: its long name, else the positional's.
std::string option_name(const CLI::Option &option) {
    const std::vector<std::string> &names = option.get_lnames();
    return names.empty() ? option.get_name() : "--" + names.front();
}

// The option of `app` that an argument names (--NAME or --NAME=VALUE), or null.
const CLI::Option *named_option(const CLI::App &app, const std::string &arg) {
    if (arg.rfind("--", 0) != 0 || arg.size() < 3)
        return nullptr;
    return app.get_option_no_throw(arg.substr(0, arg.find('=')));
}

// What is wrong with a command line the parser took: an argument it does not know, an option
// given twice, or an option whose value is the next option (the parser takes the argument
// after an option as its value, whatever it is). Empty when nothing is.
std::string option_problem(const CLI::App &app) {
    for (const std::string &extra : app.remaining()) {
        if (!extra.empty() && extra[0] == '-')
            return "unknown option '" + extra + "'";
        return "unexpected argument '" + extra + "'";
    }
    for (const CLI::Option *option : app.get_options()) {
        if (option->get_items_expected_max() == 0)
            continue;  // a flag
        // --config may be given again: the last one is read (config_path_in).
        if (option->get_items_expected_max() == 1 && option->count() > 1 &&
            option_name(*option) != "--config")
            return option_name(*option) + " is given twice";
        for (const std::string &value : option->results()) {
            if (const CLI::Option *next = named_option(app, value))
                return option_name(*option) + " needs a value" +
                       (option->get_type_name().empty() ? ""
                                                        : " (" + option->get_type_name() + ")") +
                       ", not the option " + option_name(*next);
        }
    }
    return "";
}

// The option at the end of the command line that lacks its value, said as such; empty when
// that is not the parser's problem.
std::string missing_value(const CLI::App &app, int argc, char **argv) {
    if (argc < 2)
        return "";
    const std::string last = argv[argc - 1];
    const CLI::Option *option = named_option(app, last);
    if (option == nullptr || last.find('=') != std::string::npos ||
        option->get_items_expected_max() == 0)
        return "";
    return option_name(*option) + " needs a value" +
           (option->get_type_name().empty() ? "" : " (" + option->get_type_name() + ")");
}

// The first key of the configuration file at `path` that names no option (dotted for a
// table's), or empty. The option parser would only say it could not parse it.
std::string unknown_config_key(CLI::App &app, const std::string &path) {
    for (const std::string &key : config_file_keys(path)) {
        const CLI::App *in = &app;
        std::string rest = key;
        for (size_t dot = rest.find('.'); dot != std::string::npos && in; dot = rest.find('.')) {
            const std::string name = rest.substr(0, dot);
            const std::vector<const CLI::App *> subs =
                in->get_subcommands([&](const CLI::App *sub) { return sub->get_name() == name; });
            in = subs.empty() ? nullptr : subs.front();
            rest = rest.substr(dot + 1);
        }
        // Looked up as the parser looks a key up.
        const CLI::Option *option = nullptr;
        if (in != nullptr) {
            option = in->get_option_no_throw("--" + rest);
            if (option == nullptr && rest.size() == 1)
                option = in->get_option_no_throw("-" + rest);
            if (option == nullptr)
                option = in->get_option_no_throw(rest);
        }
        if (option == nullptr)
            return key;
    }
    return "";
}

// Every value of the options, from the command line or the configuration file, as UTF-8: a
// value that is not is read in the locale's character set (a name typed in a GBK shell), and
// refused only when it is not valid there either.
void read_values_as_utf8(CLI::App &app) {
    for (CLI::Option *option : app.get_options()) {
        if (option->get_items_expected_max() == 0)
            continue;  // a flag
        option->transform(CLI::Validator(
            [](std::string &value) -> std::string {
                if (is_utf8(value))
                    return {};
                std::string utf8;
                if (!os::locale_to_utf8(value, &utf8))
                    return "a value that is neither UTF-8 nor text of the locale's character "
                           "set (" +
                           os::locale_charset() + ")";
                value = std::move(utf8);
                return {};
            },
            ""));
    }
    for (CLI::App *sub : app.get_subcommands(std::function<bool(CLI::App *)>()))
        read_values_as_utf8(*sub);
}

// Whether a URL carries a password: user:password@ before its host, or a password parameter.
bool url_has_password(const std::string &url) {
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos)
        return false;
    const size_t begin = scheme + 3;
    const size_t end = url.find_first_of("/?#", begin);
    const std::string authority = url.substr(begin, end == std::string::npos ? end : end - begin);
    const size_t at = authority.rfind('@');
    if (at != std::string::npos && authority.find(':') < at)
        return true;
    const size_t query = url.find('?');
    return query != std::string::npos && (url.find("?password=", query) != std::string::npos ||
                                          url.find("&password=", query) != std::string::npos);
}

// A password on the command line is in the process list, where every user of the machine can
// read it: the station says where it belongs instead (never the password itself).
void warn_of_passwords(int argc, char **argv, const std::string &config_path, std::ostream &err) {
    const std::string file = config_path.empty() ? "the configuration file" : config_path;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--")
            break;
        for (const std::string option : {"--db", "--mes"}) {
            std::string value;
            if (arg == option && i + 1 < argc)
                value = argv[i + 1];
            else if (arg.rfind(option + "=", 0) == 0)
                value = arg.substr(option.size() + 1);
            else
                continue;
            if (!url_has_password(value))
                continue;
            if (option == "--db")
                err << "k5_station: warning: the password in --db can be read by every user of "
                       "this machine in the process list; give the URL without it and put the "
                       "password in PostgreSQL's password file (~/.pgpass, on Windows "
                       "%APPDATA%\\postgresql\\pgpass.conf, or the file PGPASSFILE names), or "
                       "the whole URL in the configuration file ("
                    << file << ": db = \"...\")\n";
            else
                err << "k5_station: warning: the password in --mes can be read by every user "
                       "of this machine in the process list; put the URL in the configuration "
                       "file instead ("
                    << file << ": [mes] url = \"...\")\n";
        }
    }
}

// The key of the configuration file that a problem of the [mes] table names: "[mes] KEY: …"
// is mes.KEY, "[mes]: …" the table, "[mes.fields]: …" its fields.
std::string mes_key(const std::string &problem) {
    if (problem.rfind("[mes", 0) != 0)
        return "mes";
    const size_t close = problem.find(']');
    std::string key = problem.substr(1, close == std::string::npos ? 3 : close - 1);
    const size_t colon = problem.find(':', close);
    if (close != std::string::npos && colon != std::string::npos && colon > close + 1 &&
        problem[close + 1] == ' ')
        key += "." + problem.substr(close + 2, colon - close - 2);
    return key;
}

std::string host_name() {
    const std::string name = os::host_name();
    return name.empty() ? "station" : name;
}

// Reads and checks; a problem is thrown as an OptionsError. Returns false when the records
// command ran (its status in *status) or the help was asked for.
bool read_checked(int argc, char **argv, std::ostream &out, std::ostream &err, StationOptions *so,
                  int *status) {
    RawOptions o;
    CLI::App app{
        "Tests the boards of a line at once, each on its own connection: every board "
        "runs its plan;\nthe station identifies it, judges each test, prompts the "
        "operator and records the run.",
        "k5_station"};
    app.footer(kFooter);
    auto *host = app.add_option("--host", o.host, "the board's address, for a line of one board")
                     ->capture_default_str();
    auto *port = app.add_option("--port", o.port_text, "the board's port, for a line of one board")
                     ->type_name("PORT")
                     ->capture_default_str();
    auto *boards =
        app.add_option("--board", o.boards, "a board of the line as HOST[:PORT] (repeatable)")
            ->type_name("HOST[:PORT]")
            ->allow_extra_args(false);
    auto *plan =
        app.add_option("--plan", o.plan, "the plan of every board: all, box, dome, or a plan file")
            ->type_name("NAME|PATH");
    auto *line = app.add_option("--line", o.line, "a line file: its slots and their plans")
                     ->type_name("FILE");
    auto *tests = app.add_option("TEST", o.tests, "tests to run, in order (see below)");
    app.add_option("--records", o.records, "append one JSON line per board run to FILE")
        ->type_name("FILE");
    app.add_option("--junit", o.junit, "write the results as JUnit XML to FILE")->type_name("FILE");
    app.add_option("--station", o.station,
                   "the station's name in the records (default: host name)");
    app.add_option("--line-name", o.line_name,
                   "the line this station belongs to, in the records and the factory's view "
                   "(a line file says it as line = \"NAME\")")
        ->type_name("NAME");
    app.add_option("--operator", o.operator_id, "the operator's id in the records")
        ->type_name("ID");
    app.add_option("--wait", o.wait, "how long a board that refuses connections is retried")
        ->type_name("DURATION");
    app.add_option("--silence", o.silence, "how long a board may send nothing")
        ->type_name("DURATION");
    app.add_option("--limit", o.limit, "the time limit of every test's report")
        ->type_name("DURATION");
    app.add_option("--time-scale", o.time_scale_text,
                   "divide every station limit by N (beside k5_sim --speed N)")
        ->type_name("N")
        ->capture_default_str();
    app.add_flag("--no-prompt", o.no_prompt, "judge key tests without asking the operator first");
    app.add_flag("--quit", o.quit, "send the quit code (62208) to each board after its run");
    app.add_flag("--continuous", o.continuous,
                 "keep testing: after a run each slot waits for its next board; Ctrl-C ends");
    app.add_option("--lang", o.lang,
                   "the terminal's language: zh or en (prompts, questions and reasons)")
        ->type_name("zh|en")
        ->capture_default_str();
    app.add_option("--web", o.web,
                   "serve the operator panel on [ADDR:]PORT (loopback unless ADDR is given; "
                   "port 0: a free one); implies --continuous")
        ->type_name("[ADDR:]PORT");
    app.add_option("--web-token-file", o.web_token_file,
                   "a file whose first line is the token the panel asks for (needed on an "
                   "address other than loopback)")
        ->type_name("FILE");
    app.add_option("--web-head-timeout", o.web_head_timeout,
                   "how long a panel client may take to send a whole request (default 5s)")
        ->type_name("DURATION");
    // The help offers only what this build can use (a build may lack PostgreSQL, or the MES
    // over HTTP or AMQP).
    std::string db_help =
        "where every run is stored: an SQLite file (default: the user's data folder, "
        "k5/records.db)";
    if (postgres_available())
        db_help += " or postgresql://USER@HOST/DB";
    app.add_option("--db", o.db, db_help)->type_name("PATH|URL");
    std::string mes_urls;
    if (mes_http_available())
        mes_urls = mes_amqp_available() ? "http://…, https://…, " : "http://… or https://…";
    if (mes_amqp_available())
        mes_urls += "amqp://… or amqps://…";
    app.add_option("--mes", o.mes,
                   mes_urls.empty()
                       ? "the factory's MES: this station is built without it and refuses the "
                         "option"
                       : "check every board in with the factory's MES before its tests and send "
                         "it every run (" +
                             mes_urls + "; also [mes] url in the configuration file)")
        ->type_name("URL");
    // The configuration file's [mes] table: a hidden section of options.
    add_mes_options(app, &o.mes_table);
    auto records_command = add_records_command(app, &o.db, &o.station);
    CLI::App *fleet =
        app.add_subcommand("fleet",
                           "Every station of the factory on one read-only page, from the "
                           "central database (a role that may write is refused)")
            ->configurable();
    fleet->footer(
        "The page only reads: it is served until Ctrl-C, and asks the database every --poll.\n"
        "Give it a role that may read and not write (the test engineer's guide, \"A read-only\n"
        "role\").\n\n"
        "Exit status: 0 ended by Ctrl-C, 2 usage error, a role that may write, or the page's\n"
        "address cannot be used.");
    fleet->add_option("--db", o.fleet_db, "the central database: postgresql://USER@HOST/DB")
        ->type_name("URL");
    fleet->add_option("--web", o.fleet_web, "the page's [ADDR:]PORT (a port alone: loopback)")
        ->type_name("[ADDR:]PORT");
    fleet
        ->add_option("--web-token-file", o.fleet_token_file,
                     "a file whose first line is the token the page asks for (needed on an "
                     "address other than loopback)")
        ->type_name("FILE");
    fleet
        ->add_option("--shifts", o.fleet_shifts,
                     "the shifts' first times in local time (default 08:00 20:00; also [fleet] "
                     "shifts in the configuration file)")
        ->type_name("HH:MM ...");
    fleet
        ->add_option("--silent-after", o.fleet_silent_after,
                     "a station not heard from this long is silent (default 60s)")
        ->type_name("DURATION");
    fleet->add_option("--poll", o.fleet_poll, "how often the database is read (default 3s)")
        ->type_name("DURATION");
    // Every option may also come from the station's file; the command line wins over it.
    CLI::Option *config =
        app.set_config("--config", default_config_path(),
                       "read options from a TOML file of option = value (default: the user's "
                       "config folder, k5/station.toml, when there)")
            ->type_name("FILE");
    // A misspelt option is an error (named by unknown_config_key before the parser reads it).
    app.allow_config_extras(CLI::config_extras_mode::error);
    // Options the parser does not know, a value given twice: said below in the station's words.
    app.allow_extras();
    for (CLI::Option *option : app.get_options())
        option->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    read_values_as_utf8(app);
    // A broken file is named with its line, whatever the option parser made of it.
    auto check_config = [&] {
        const std::string problem = config_file_problem(config->as<std::string>());
        if (!problem.empty())
            input_error("configuration file " + problem);
    };
    // The --web option is declared here, beside the line's; its work joins below as a
    // LineObserver of the line.

    // The file is checked before the option parser reads it, which would read a FIFO or a
    // device without end.
    {
        const std::string problem =
            config_file_problem(config_path_in(argc, argv, default_config_path()));
        if (!problem.empty())
            input_error("configuration file " + problem);
    }
    {
        const std::string path = config_path_in(argc, argv, default_config_path());
        const std::string key = unknown_config_key(app, path);
        if (!key.empty())
            input_error("configuration file " + path + ": unknown option '" + key + "'");
    }
    const ValueSources from{&app, argc, argv, config_path_in(argc, argv, default_config_path())};
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &) {
        out << app.help();
        *status = 0;
        return false;
    } catch (const CLI::ParseError &e) {
        check_config();
        if (dynamic_cast<const CLI::ConfigError *>(&e) || dynamic_cast<const CLI::FileError *>(&e))
            input_error("configuration file: " + std::string(e.what()));
        const std::string problem = missing_value(app, argc, argv);
        if (!problem.empty())
            usage_error(problem);
        // A value the parser could not take names its option: the file's, when it gave it.
        const std::string what = e.what();
        for (const std::string &key : config_file_keys(from.config)) {
            const std::string option = "--" + key;
            const size_t at = what.find(option);
            const char after = at == std::string::npos || at + option.size() >= what.size()
                                   ? ' '
                                   : what[at + option.size()];
            if (at != std::string::npos && key.find('.') == std::string::npos &&
                !std::isalnum(static_cast<unsigned char>(after)) && after != '-' && after != '_')
                from.bad_value(option, what);
        }
        usage_error(what);
    }
    {
        const std::string problem = option_problem(app);
        if (!problem.empty())
            usage_error(problem);
        if (line->count() > 0) {
            for (const CLI::Option *other : {boards, host, port, plan, tests}) {
                if (other->count() > 0)
                    usage_error("--line excludes " + option_name(*other) +
                                ": the line file names every slot's board and plan");
            }
        }
        for (const CLI::Option *other : {host, port}) {
            if (boards->count() > 0 && other->count() > 0)
                usage_error("--board excludes " + option_name(*other) +
                            ": write the port in --board HOST:PORT");
        }
        if (plan->count() > 0 && tests->count() > 0)
            usage_error("--plan excludes tests named on the command line: they are the plan");
    }
    check_config();
    warn_of_passwords(argc, argv, config_path_in(argc, argv, default_config_path()), err);
    if (records_selected(*records_command)) {
        *status = run_records_command(*records_command, out, err);
        return false;
    }
    // The [fleet] table of a station's file leaves the line as it is: only the command runs it.
    bool fleet_named = false;
    for (int i = 1; i < argc; ++i)
        fleet_named |= std::string(argv[i]) == "fleet";
    if (fleet->parsed() && fleet_named) {
        FleetConfig c;
        c.db = o.fleet_db.empty() ? o.db : o.fleet_db;
        if (c.db.empty() || !is_postgres_url(c.db))
            usage_error("fleet: --db postgresql://… names the central database");
        if (!postgres_available())
            usage_error("fleet: this station is built without PostgreSQL");
        std::string error;
        if (!check_postgres_url(c.db, &error))
            usage_error("fleet: --db: " + error);
        if (o.fleet_web.empty())
            usage_error("fleet: --web [ADDR:]PORT says where to serve the page");
        split_web(from, o.fleet_web, &c.address, &c.port);
        if (!o.fleet_token_file.empty())
            c.token = read_token(o.fleet_token_file);
        if (!o.fleet_shifts.empty()) {
            c.settings.shift_starts.clear();
            for (const std::string &text : o.fleet_shifts) {
                int minutes = 0;
                if (!parse_shift_start(text, &minutes))
                    from.bad_value("--shifts", "fleet.shifts",
                                   "fleet shifts: HH:MM, not '" + text + "'");
                c.settings.shift_starts.push_back(minutes);
            }
            std::sort(c.settings.shift_starts.begin(), c.settings.shift_starts.end());
        }
        if (!o.fleet_silent_after.empty()) {
            c.settings.silent_ms =
                duration_option(from, "--silent-after", o.fleet_silent_after, "fleet");
            if (c.settings.silent_ms < 1)
                from.bad_value("--silent-after", "fleet.silent-after",
                               "--silent-after must be above 0");
        }
        if (!o.fleet_poll.empty()) {
            c.poll_ms = duration_option(from, "--poll", o.fleet_poll, "fleet");
            if (c.poll_ms < 10 || c.poll_ms > 60000)
                from.bad_value("--poll", "fleet.poll", "--poll: from 10ms to 60s");
        }
        *status = run_fleet(c, out, err);
        return false;
    }

    SetupOptions &setup = so->setup;
    {
        long n = 0;
        if (!parse_int(o.port_text, 1, 65535, &n))
            from.bad_value("--port",
                           "--port: expected a port from 1 to 65535, not '" + o.port_text + "'");
        so->port = static_cast<uint16_t>(n);
        char *end = nullptr;
        setup.time_scale = std::strtod(o.time_scale_text.c_str(), &end);
        if (o.time_scale_text.empty() || *end != '\0' ||
            !(setup.time_scale >= 0.01 && setup.time_scale <= 1000))
            from.bad_value("--time-scale",
                           "--time-scale: expected a number from 0.01 to 1000, not '" +
                               o.time_scale_text + "'");
    }
    if (!parse_lang(o.lang, &so->lang))
        from.bad_value("--lang", "--lang: expected zh or en, not '" + o.lang + "'");
    setup.quit = o.quit;
    setup.no_prompt = o.no_prompt;
    if (!o.wait.empty())
        setup.wait_ms = duration_option(from, "--wait", o.wait);
    if (!o.silence.empty())
        setup.silence_ms = duration_option(from, "--silence", o.silence);
    if (!o.limit.empty())
        setup.limit_ms = duration_option(from, "--limit", o.limit);
    if (setup.silence_ms == 0)
        from.bad_value("--silence", "--silence must be above 0");
    if (setup.limit_ms == 0)
        from.bad_value("--limit", "--limit must be above 0");
    so->station = o.station.empty() ? host_name() : o.station;
    if (std::string why; !o.line_name.empty() && !line_name_valid(o.line_name, &why))
        from.bad_value("--line-name", "--line-name: " + why);
    so->line_name = o.line_name;
    // The panel keeps the line going and confirms prompts; without it, prompts need a terminal.
    if (!o.web.empty()) {
        so->panel = true;
        split_web(from, o.web, &so->web.address, &so->web.port);
        if (!o.web_token_file.empty())
            so->web.token = read_token(o.web_token_file);
        if (!o.web_head_timeout.empty()) {
            const int64_t ms = duration_option(from, "--web-head-timeout", o.web_head_timeout);
            if (ms < 1 || ms > 3600 * 1000)
                from.bad_value("--web-head-timeout", "--web-head-timeout: from 1ms to 1h");
            so->web.head_timeout_ms = static_cast<int>(ms);
        }
        so->web.station = so->station;
        o.continuous = true;
    } else if (!o.web_token_file.empty() || !o.web_head_timeout.empty()) {
        usage_error(
            std::string(o.web_token_file.empty() ? "--web-head-timeout" : "--web-token-file") +
            " goes with --web");
    }
    setup.continuous = o.continuous;
    // The factory's MES: every board is checked in before its tests.
    {
        std::string error;
        if (!check_mes_policy(o.mes_table, &error))
            from.bad_value("", mes_key(error), error);
        const std::string url = o.mes.empty() ? o.mes_table.config.url : o.mes;
        if (!url.empty()) {
            if (!mes_config_of(o.mes_table, url, so->station, &so->mes_config, &error)) {
                const bool of_url = error.rfind("--mes:", 0) == 0;
                from.bad_value(of_url && !o.mes.empty() ? "--mes" : "",
                               of_url ? "mes.url" : mes_key(error), error);
            }
            so->mes = true;
            setup.check_in = true;
            setup.check_in_block = so->mes_config.block;
            setup.check_in_retry_ms = so->mes_config.retry_ms;
        }
    }
    so->line = o.line;
    so->boards = o.boards;
    so->host = o.host;
    so->plan = o.plan;
    so->tests = o.tests;
    so->records = o.records;
    so->junit = o.junit;
    so->db = o.db;
    so->operator_id = o.operator_id;
    return true;
}

}  // namespace

StationStart read_options(int argc, char **argv, std::ostream &out, std::ostream &err) {
    StationStart start;
    try {
        start.run_line = read_checked(argc, argv, out, err, &start.options, &start.status);
    } catch (const OptionsError &e) {
        err << "k5_station: " << e.message << '\n';
        if (e.usage)
            err << "Try 'k5_station --help'.\n";
        start.run_line = false;
        start.status = kExitUsage;
    }
    if (start.run_line)
        start.status = 0;
    return start;
}

}  // namespace station
