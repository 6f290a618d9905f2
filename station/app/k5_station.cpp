// k5_station: the station of a production line. Runs a plan on every board of the line at
// once, each on its own connection; identifies each board, judges every test, prompts the
// operator, and writes the records. The one-board form of an engineer at a PC is a line of one
// slot whose plan is the tests named on the command line.
#include <CLI/CLI.hpp>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "station/files/config_file.h"
#include "station/files/file_checks.h"
#include "station/files/plan_file.h"
#include "station/files/records_file.h"
#include "station/line/identity.h"
#include "station/line/judge.h"
#include "station/line/line.h"
#include "station/line/run_setup.h"
#include "station/mes/client.h"
#include "station/mes/http_adapter.h"
#include "station/mes/mes.h"
#include "station/model/text.h"
#include "station/os/console.h"
#include "station/os/files.h"
#include "station/os/time.h"
#include "station/panel/panel.h"
#include "station/records/db.h"
#include "station/records/records_cli.h"
#include "station/records/records_query.h"
#include "station/records/store.h"
#include "station/terminal/terminal_view.h"

namespace {

constexpr int kExitUsage = 2;
// Some record could not be stored: rescued to a file, or lost (the message says which).
constexpr int kExitNotStored = 4;

const char *kFooter =
    "TEST is a decimal test code or one of: alarm1 alarm2 rs485 rtc ircut-box\n"
    "ircut-box-left ircut-box-right ircut-dome ircut-dome-left ircut-dome-right\n"
    "sensor-reset reset-key sd wps-key, or all (the fourteen in this order). Tests given\n"
    "on the command line are the plan of every board; else --plan (default all).\n"
    "\n"
    "Durations are written 30s, 500ms, 2m.\n"
    "\n"
    "Exit status: 0 every board passed, 1 a board failed a test, 2 usage error,\n"
    "3 a board could not be reached, or its link broke or went silent (3 wins over 1);\n"
    "128+N when ended by signal N before the line was done.\n";

struct Options {
    std::string host = "127.0.0.1";
    int port = station::kDefaultPort;
    std::string port_text = std::to_string(station::kDefaultPort);  // as given
    std::vector<std::string> boards;
    std::string plan;
    std::string line;
    std::vector<std::string> tests;
    std::string records;
    std::string junit;
    std::string db;
    std::string station;
    std::string operator_id;
    std::string wait, silence, limit;
    double time_scale = 1;
    std::string time_scale_text = "1";  // as given
    bool no_prompt = false;
    bool quit = false;
    bool continuous = false;
    std::string lang = "en";       // of the terminal's questions and reasons
    std::string web;               // [ADDR:]PORT of the operator panel; empty: none
    std::string web_token_file;    // the panel's token, for an address other than loopback
    std::string web_head_timeout;  // how long a panel client may take to send a request
    // The factory's MES: --mes, or the configuration file's [mes] table.
    std::string mes;
    struct Mes {
        std::string url, policy = "block", timeout = "5s", retry = "1s";
        std::string checkin_path = "/checkin", checkout_path = "/checkout";
        std::map<std::string, std::string> fields;
        station::MesConfig amqp;  // its AMQP addresses and handles
    } mes_table;
};

[[noreturn]] void usage_error(const std::string &message) {
    std::fprintf(stderr, "k5_station: %s\nTry 'k5_station --help'.\n", message.c_str());
    std::exit(kExitUsage);
}

[[noreturn]] void input_error(const std::string &message) {
    std::fprintf(stderr, "k5_station: %s\n", message.c_str());
    std::exit(kExitUsage);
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

int64_t duration_option(const std::string &option, const std::string &value) {
    int64_t ms = 0;
    if (!station::parse_duration(value, &ms))
        usage_error(option + ": bad duration '" + value + "' (such as 30s or 500ms)");
    return ms;
}

// A plan that needs the operator, with neither a terminal on standard input nor the panel,
// would wait for no one: refused before any board, naming what would make it work.
void refuse_unattended(const station::Plan &plan, const std::string &where, bool no_prompt) {
    const std::string step = station::operator_step(plan, no_prompt);
    if (step.empty())
        return;
    const bool key_only = station::operator_step(plan, true).empty();
    input_error(where + "plan '" + plan.name + "' " + step +
                ", but standard input is not a terminal and there is no panel: run it at a "
                "terminal or with --web" +
                (key_only ? ", or with --no-prompt to judge the keys unasked" : ""));
}

// HOST, HOST:PORT or [IPv6]:PORT.
void split_board(const std::string &value, std::string *host, uint16_t *port) {
    std::string h = value, p;
    if (!value.empty() && value[0] == '[') {
        const size_t close = value.find(']');
        if (close == std::string::npos)
            usage_error("--board: bad address '" + value + "'");
        h = value.substr(1, close - 1);
        if (close + 1 < value.size()) {
            if (value[close + 1] != ':')
                usage_error("--board: bad address '" + value + "'");
            p = value.substr(close + 2);
        }
    } else if (value.find(':') != std::string::npos && value.find(':') == value.rfind(':')) {
        h = value.substr(0, value.find(':'));
        p = value.substr(value.find(':') + 1);
    }
    if (h.empty())
        usage_error("--board: no host in '" + value + "'");
    long n = station::kDefaultPort;
    if (!p.empty() && !parse_int(p, 1, 65535, &n))
        usage_error("bad port '" + p + "'");
    *host = h;
    *port = static_cast<uint16_t>(n);
}

// The panel's [ADDR:]PORT: a port alone is on loopback; an IPv6 address is written [ADDR]:PORT.
void split_web(const std::string &text, std::string *address, int *port) {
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
        usage_error("--web: expected [ADDR:]PORT, not '" + text + "'");
    *address = a;
    *port = static_cast<int>(n);
}

// The token in its file: the first line, without blanks around it.
std::string read_token(const std::string &path) {
    std::string text, error;
    if (!station::read_input_file(path, &text, &error, 4096))
        input_error("cannot read the panel's token: " + error);
    const std::string token = text.substr(0, text.find('\n'));
    const size_t start = token.find_first_not_of(" \t\r");
    const size_t end = token.find_last_not_of(" \t\r");
    return start == std::string::npos ? "" : token.substr(start, end - start + 1);
}

// The panel's line summary from the records: today's runs of this station, read on a
// connection of the panel's own (the local file, in WAL mode, reads beside the line's writes).
// A query that fails keeps the last summary and tries a new connection next time.
station::YieldQuery records_yield(const std::string &db, const std::string &station_name) {
    struct Reader {
        std::unique_ptr<station::Db> db;
        station::YieldReport last;
    };
    auto reader = std::make_shared<Reader>();
    return [reader, db, station_name]() {
        const time_t now = time(nullptr);
        std::tm local{};
        station::os::local_time(now, &local);
        char today[16];
        strftime(today, sizeof today, "%Y-%m-%d", &local);
        station::RecordFilter filter;
        filter.station = station_name;
        std::string error;
        if (!station::parse_local_time(today, false, &filter.since_ms, &error))
            return reader->last;
        if (!reader->db) {
            if (station::is_postgres_url(db)) {
                station::PgConnect status;
                reader->db = station::open_postgres(db, 5, &status, &error);
            } else {
                reader->db = station::open_sqlite(db.empty() ? station::default_db_path() : db,
                                                  false, &error);
            }
        }
        station::YieldReport report;
        if (!reader->db ||
            !station::query_yield(*reader->db, filter, station::YieldBy::kNone, &report, &error)) {
            reader->db.reset();
            return reader->last;
        }
        reader->last = report;
        return report;
    };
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
    for (const std::string &key : station::config_file_keys(path)) {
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

std::string host_name() {
    const std::string name = station::os::host_name();
    return name.empty() ? "station" : name;
}

std::atomic<station::LineScheduler *> g_line{nullptr};
volatile sig_atomic_t g_signal = 0;

void on_signal(int sig) {
    g_signal = sig;
    if (station::LineScheduler *line = g_line.load())
        line->stop();
}

}  // namespace

int main(int argc, char **argv) {
    argv = station::os::utf8_arguments(argc, argv);
    // UTF-8 and the status block's control sequences on a console that needs telling.
    station::os::prepare_console();
    Options o;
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
    // The help offers only what this build can use (the Windows build has no PostgreSQL and
    // no MES).
    std::string db_help =
        "where every run is stored: an SQLite file (default: the user's data folder, "
        "k5/records.db)";
    if (station::postgres_available())
        db_help += " or postgresql://USER@HOST/DB";
    app.add_option("--db", o.db, db_help)->type_name("PATH|URL");
    std::string mes_urls;
    if (station::mes_http_available())
        mes_urls =
            station::mes_amqp_available() ? "http://…, https://…, " : "http://… or https://…";
    if (station::mes_amqp_available())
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
    CLI::App *mes_table = app.add_subcommand("mes", "")->configurable();
    mes_table->group("");
    mes_table->add_option("--url", o.mes_table.url);
    mes_table->add_option("--policy", o.mes_table.policy);
    mes_table->add_option("--timeout", o.mes_table.timeout);
    mes_table->add_option("--retry", o.mes_table.retry);
    mes_table->add_option("--checkin_path", o.mes_table.checkin_path);
    mes_table->add_option("--checkout_path", o.mes_table.checkout_path);
    mes_table->add_option("--request_address", o.mes_table.amqp.request_address);
    mes_table->add_option("--reply_address", o.mes_table.amqp.reply_address);
    mes_table->add_option("--event_address", o.mes_table.amqp.event_address);
    mes_table->add_option("--handle", o.mes_table.amqp.handle);
    mes_table->add_option("--target", o.mes_table.amqp.target);
    CLI::App *mes_fields = mes_table->add_subcommand("fields", "")->configurable();
    for (const char *name : station::kCheckInFields)
        mes_fields->add_option(std::string("--") + name, o.mes_table.fields[name]);
    for (const char *name : station::kAnswerFields)
        mes_fields->add_option(std::string("--") + name, o.mes_table.fields[name]);
    auto records_command = station::add_records_command(app, &o.db, &o.station);
    // Every option may also come from the station's file; the command line wins over it.
    CLI::Option *config =
        app.set_config("--config", station::default_config_path(),
                       "read options from a TOML file of option = value (default: the user's "
                       "config folder, k5/station.toml, when there)")
            ->type_name("FILE");
    // A misspelt option is an error (named by unknown_config_key before the parser reads it).
    app.allow_config_extras(CLI::config_extras_mode::error);
    // Options the parser does not know, a value given twice: said below in the station's words.
    app.allow_extras();
    for (CLI::Option *option : app.get_options())
        option->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    // A broken file is named with its line, whatever the option parser made of it.
    auto check_config = [&] {
        const std::string problem = station::config_file_problem(config->as<std::string>());
        if (!problem.empty())
            input_error("configuration file " + problem);
    };
    // The --web option is declared here, beside the line's; its work joins below as a
    // LineObserver of the line.

    // The file is checked before the option parser reads it, which would read a FIFO or a
    // device without end.
    {
        const std::string problem = station::config_file_problem(
            station::config_path_in(argc, argv, station::default_config_path()));
        if (!problem.empty())
            input_error("configuration file " + problem);
    }
    {
        const std::string path =
            station::config_path_in(argc, argv, station::default_config_path());
        const std::string key = unknown_config_key(app, path);
        if (!key.empty())
            input_error("configuration file " + path + ": unknown option '" + key + "'");
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &) {
        std::fputs(app.help().c_str(), stdout);
        return 0;
    } catch (const CLI::ParseError &e) {
        check_config();
        if (dynamic_cast<const CLI::ConfigError *>(&e) || dynamic_cast<const CLI::FileError *>(&e))
            input_error("configuration file: " + std::string(e.what()));
        const std::string problem = missing_value(app, argc, argv);
        usage_error(problem.empty() ? e.what() : problem);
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
    if (station::records_selected(*records_command))
        return station::run_records_command(*records_command, std::cout, std::cerr);

    {
        long n = 0;
        if (!parse_int(o.port_text, 1, 65535, &n))
            usage_error("--port: expected a port from 1 to 65535, not '" + o.port_text + "'");
        o.port = static_cast<int>(n);
        char *end = nullptr;
        o.time_scale = std::strtod(o.time_scale_text.c_str(), &end);
        if (o.time_scale_text.empty() || *end != '\0' ||
            !(o.time_scale >= 0.01 && o.time_scale <= 1000))
            usage_error("--time-scale: expected a number from 0.01 to 1000, not '" +
                        o.time_scale_text + "'");
    }
    if (o.lang != "zh" && o.lang != "en")
        usage_error("--lang: expected zh or en, not '" + o.lang + "'");
    station::SetupOptions setup;
    setup.time_scale = o.time_scale;
    setup.quit = o.quit;
    if (!o.wait.empty())
        setup.wait_ms = duration_option("--wait", o.wait);
    if (!o.silence.empty())
        setup.silence_ms = duration_option("--silence", o.silence);
    if (!o.limit.empty())
        setup.limit_ms = duration_option("--limit", o.limit);
    if (setup.silence_ms == 0)
        usage_error("--silence must be above 0");
    if (setup.limit_ms == 0)
        usage_error("--limit must be above 0");
    // The panel keeps the line going and confirms prompts; without it, prompts need a terminal.
    station::WebConfig web;
    if (!o.web.empty()) {
        split_web(o.web, &web.address, &web.port);
        if (!o.web_token_file.empty())
            web.token = read_token(o.web_token_file);
        if (!o.web_head_timeout.empty()) {
            const int64_t ms = duration_option("--web-head-timeout", o.web_head_timeout);
            if (ms < 1 || ms > 3600 * 1000)
                usage_error("--web-head-timeout: from 1ms to 1h");
            web.head_timeout_ms = static_cast<int>(ms);
        }
        o.continuous = true;
    } else if (!o.web_token_file.empty() || !o.web_head_timeout.empty()) {
        usage_error(
            std::string(o.web_token_file.empty() ? "--web-head-timeout" : "--web-token-file") +
            " goes with --web");
    }
    const bool unattended = !station::os::is_terminal(station::os::kStandardInput) && o.web.empty();

    setup.no_prompt = o.no_prompt;

    // The slots, every plan and line file read before any board is touched.
    std::vector<station::Slot> planned;
    if (!o.line.empty()) {
        station::Line file;
        std::string error;
        if (!station::load_line(o.line, &file, &error))
            input_error(error);
        for (const station::Slot &s : file.slots) {
            if (unattended)
                refuse_unattended(
                    s.plan,
                    o.line + ":" + std::to_string(s.line) + ": slot '" + s.id + "': ", o.no_prompt);
        }
        planned = std::move(file.slots);
    } else {
        station::Plan chosen;
        std::string error;
        if (!o.tests.empty()) {
            if (!station::plan_of_tests(o.tests, &chosen, &error))
                usage_error(error);
        } else if (!o.plan.empty() || !o.boards.empty()) {
            if (!station::load_plan(o.plan.empty() ? "all" : o.plan, &chosen, &error))
                input_error(error);
        } else {
            usage_error("no test given");
        }
        std::vector<std::string> addresses = o.boards;
        if (addresses.empty())
            addresses.push_back(o.host + ":" + std::to_string(o.port));
        for (size_t i = 0; i < addresses.size(); ++i) {
            station::Slot slot;
            slot.id = std::to_string(i + 1);
            if (o.boards.empty()) {
                slot.host = o.host;
                slot.port = static_cast<uint16_t>(o.port);
            } else {
                split_board(addresses[i], &slot.host, &slot.port);
            }
            for (const station::Slot &other : planned) {
                if (other.host == slot.host && other.port == slot.port)
                    usage_error("--board " + addresses[i] + " is given twice");
            }
            slot.plan = chosen;
            planned.push_back(std::move(slot));
        }
        if (unattended)
            refuse_unattended(chosen, "", o.no_prompt);
    }
    std::vector<station::SlotSpec> slots;
    for (const station::Slot &slot : planned)
        slots.push_back(station::slot_setup(slot, setup));

    // The record files, opened now so that a path that cannot be written costs no test. The
    // line hands them each call once the record store has made it durable; they write on
    // threads of their own.
    std::vector<station::RecordSink *> sinks;
    std::unique_ptr<station::JsonLinesSink> records;
    std::unique_ptr<station::JUnitSink> junit;
    if (!o.records.empty()) {
        records = std::make_unique<station::JsonLinesSink>(o.records);
        std::string error;
        if (!records->open(&error))
            input_error("cannot write '" + o.records + "': " + error);
        sinks.push_back(records.get());
    }
    if (!o.junit.empty()) {
        junit = std::make_unique<station::JUnitSink>(o.junit);
        std::string error;
        if (!junit->open(&error))
            input_error("cannot write '" + o.junit + "': " + error);
        sinks.push_back(junit.get());
    }

    // The record store: every attempt is committed as it arrives. A database that cannot be
    // used stops the station here, before any board is touched.
    const std::string station_name = o.station.empty() ? host_name() : o.station;
    station::StoreOptions store_options;
    store_options.db = o.db;
    store_options.station = station_name;
    store_options.retry_ms =
        std::max<int64_t>(20, station::scaled_ms(store_options.retry_ms, o.time_scale));
    store_options.check_ms =
        std::max<int64_t>(20, station::scaled_ms(store_options.check_ms, o.time_scale));
    std::unique_ptr<station::Store> store;
    {
        std::string error;
        store = station::open_store(store_options, &error);
        if (!store)
            input_error(error);
        if (store->interrupted_at_start() > 0)
            std::fprintf(stderr,
                         "k5_station: %d run(s) that station %s left open marked interrupted\n",
                         store->interrupted_at_start(), station_name.c_str());
        if (store->server() && !store->last_error().empty())
            std::fprintf(stderr, "k5_station: %s; the records wait in the local spool\n",
                         store->last_error().c_str());
    }

    // The factory's MES: every board is checked in before its tests, every run checked out
    // through the spool in the store's local file.
    std::unique_ptr<station::MesClient> mes;
    if (o.mes_table.policy != "block" && o.mes_table.policy != "allow")
        input_error("[mes] policy: block or allow, not '" + o.mes_table.policy + "'");
    if (o.mes.empty())
        o.mes = o.mes_table.url;
    if (!o.mes.empty()) {
        station::MesConfig mes_config;
        mes_config.url = o.mes;
        mes_config.block = o.mes_table.policy != "allow";
        mes_config.timeout_ms = duration_option("[mes] timeout", o.mes_table.timeout);
        mes_config.retry_ms = duration_option("[mes] retry", o.mes_table.retry);
        mes_config.checkin_path = o.mes_table.checkin_path;
        mes_config.checkout_path = o.mes_table.checkout_path;
        mes_config.request_address = o.mes_table.amqp.request_address;
        mes_config.reply_address = o.mes_table.amqp.reply_address;
        mes_config.event_address = o.mes_table.amqp.event_address;
        mes_config.handle = o.mes_table.amqp.handle.empty() ? "k5.station." + station_name
                                                            : o.mes_table.amqp.handle;
        mes_config.target = o.mes_table.amqp.target;
        for (const auto &f : o.mes_table.fields) {
            if (!f.second.empty())
                mes_config.fields[f.first] = f.second;
        }
        std::string error;
        std::unique_ptr<station::MesAdapter> adapter =
            station::make_mes_adapter(mes_config, &error);
        if (!adapter)
            usage_error(error);
        mes = station::MesClient::open(mes_config, std::move(adapter), store->local_path(),
                                       station_name, &error);
        if (!mes)
            input_error(error);
        sinks.push_back(mes.get());
        for (station::SlotSpec &s : slots) {
            s.run.check_in = true;
            s.run.check_in_block = mes_config.block;
            // A batch line gives up on the MES after the plan's wait; a kept line waits on.
            s.run.check_in_wait_ms = o.continuous ? station::kNever : s.run.wait_ms;
            s.run.check_in_retry_ms = mes_config.retry_ms;  // the MES's time, not the board's
        }
    }

    // Input is read only when some slot can ask for it, or from the terminal whose foreground
    // this is (the operator's retest and abort): a process in the background of a terminal
    // would otherwise be stopped by its first read.
    bool asks = station::os::input_is_foreground_terminal();
    for (const station::SlotSpec &s : slots) {
        asks |= s.run.scan_label;
        auto prompts = [&](const std::vector<station::PlanTest> &list) {
            for (const station::PlanTest &t : list)
                asks |= t.confirm || (!o.no_prompt && station::is_key_test(t.code));
        };
        prompts(s.run.tests);
        for (const station::Variant &v : s.run.variants)
            prompts(v.tests);
    }

    station::LineSettings settings;
    settings.station = station_name;
    settings.operator_id = o.operator_id;
    settings.continuous = o.continuous;
    settings.check_in = mes.get();
    std::vector<std::pair<std::string, std::string>> slot_names;
    for (const station::SlotSpec &s : slots)
        slot_names.emplace_back(s.id, station::host_with_port(s.host, s.port));
    station::LineScheduler the_line(std::move(slots), settings, sinks);
    the_line.hold_for(store.get());

    station::TerminalView::Options view_options;
    view_options.tty = station::os::stdout_is_terminal();
    view_options.input_fd = asks ? station::os::kStandardInput : -1;
    station::parse_lang(o.lang, &view_options.lang);
    // The operator left: with a panel its questions wait there; without one nobody answers.
    if (o.web.empty())
        view_options.on_input_end = [&the_line] { the_line.operator_left(); };
    station::TerminalView view(stdout, view_options, &the_line, slot_names);
    the_line.add_observer(&view);
    // The web panel is one more observer, answering through the same OperatorActions.
    web.station = settings.station;
    std::unique_ptr<station::WebPanel> panel;
    if (!o.web.empty()) {
        panel =
            std::make_unique<station::WebPanel>(web, the_line, records_yield(o.db, station_name));
        std::string error;
        if (!panel->start(&error))
            input_error("panel: " + error);
        the_line.add_observer(panel.get());
        std::printf("k5_station: panel on %s\n", panel->url().c_str());
        std::fflush(stdout);
    }

    g_line.store(&the_line);
    station::os::on_stop_request(on_signal);

    view.start();
    int status = the_line.run();
    // Every record is stored, or rescued to a file, before anything still held back is shown.
    const std::vector<station::RunRecord> unstored =
        store->finish(std::chrono::milliseconds(2 * store_options.retry_ms + 1000));
    if (!unstored.empty()) {
        std::string rescue_path, error;
        if (store->rescue(unstored, &rescue_path, &error))
            std::fprintf(stderr,
                         "k5_station: %zu record(s) could not be stored in %s (%s); rescued to "
                         "%s\n",
                         unstored.size(), store->target().c_str(), store->fault().c_str(),
                         rescue_path.c_str());
        else
            std::fprintf(stderr,
                         "k5_station: %zu record(s) could not be stored in %s (%s) and are LOST: "
                         "%s\n",
                         unstored.size(), store->target().c_str(), store->fault().c_str(),
                         error.c_str());
    }
    the_line.release_all();
    // The record files' writers have every run now; the station ends once they hold them.
    if (records)
        records->flush();
    if (junit)
        junit->flush();
    // For the benchmarks: how long the records took to be durable.
    if (std::getenv("K5_STORE_STATS")) {
        const station::Store::Durability d = store->durability();
        int64_t line_user_us = -1, line_sys_us = -1;
        station::os::thread_cpu(&line_user_us, &line_sys_us);
        std::fprintf(stderr,
                     "k5_station: store: %llu calls in %llu commits; to durable p50 %lld us, "
                     "p99 %lld us, max %lld us; cpu ms (user/sys): line %lld/%lld, writer "
                     "%lld/%lld\n",
                     static_cast<unsigned long long>(d.calls),
                     static_cast<unsigned long long>(d.commits), static_cast<long long>(d.p50_us),
                     static_cast<long long>(d.p99_us), static_cast<long long>(d.max_us),
                     static_cast<long long>(line_user_us / 1000),
                     static_cast<long long>(line_sys_us / 1000),
                     static_cast<long long>(d.writer_user_us / 1000),
                     static_cast<long long>(d.writer_sys_us / 1000));
    }
    view.stop();
    if (panel) {
        panel->flush();
        panel->stop();
    }
    g_line.store(nullptr);

    const std::vector<station::RunRecord> results = the_line.results();
    std::fputs(station::TerminalView::summary(results, view_options.lang).c_str(), stdout);
    std::fflush(stdout);
    for (const station::RunRecord &r : results) {
        if (r.outcome == station::Outcome::kError) {
            std::fprintf(
                stderr, "k5_station: slot %s (%s): %s\n", r.slot.c_str(),
                station::host_with_port(r.board.address, r.board.port).c_str(),
                station::reason_in(r.reason_code, r.reason_text, view_options.lang).c_str());
        }
    }
    if (records && !records->last_error().empty())
        std::fprintf(stderr, "k5_station: %s: %s\n", o.records.c_str(),
                     records->last_error().c_str());
    if (junit && !junit->last_error().empty())
        std::fprintf(stderr, "k5_station: %s: %s\n", o.junit.c_str(), junit->last_error().c_str());
    if (unstored.empty() && !store->last_error().empty())
        std::fprintf(stderr, "k5_station: records in %s: %s\n", store->target().c_str(),
                     store->last_error().c_str());
    if (mes) {
        // The check-outs still queued go now, for a while; the next start sends the rest.
        mes->stop(std::chrono::seconds(10));
        if (const int64_t left = mes->backlog())
            std::fprintf(stderr,
                         "k5_station: MES %s: %lld check-out(s) wait in the spool for the "
                         "station's next start (%s)\n",
                         mes->target().c_str(), static_cast<long long>(left),
                         mes->last_error().c_str());
    }
    if (g_signal != 0 && !o.continuous)
        status = 128 + g_signal;
    else if (g_signal != 0)
        status = 0;
    if (!unstored.empty())
        status = kExitNotStored;
    return status;
}
