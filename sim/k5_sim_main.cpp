// k5_sim: the server, the dispatcher and every test, unchanged, on a simulated board wired like
// the factory fixture, with time running faster if asked and faults to order.
#include <arpa/inet.h>
#include <langinfo.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "board/board_test.h"
#include "common/k5_server.h"
#include "platform/sys.h"
#include "sim/fixture.h"
#include "sim/sim_os.h"

namespace {

// Turns the command line into a simulated board, puts it under the K5 server and runs the server
// until it returns or a signal ends the process. parse_options fills Options, make_fixture wires
// the devices from it, and main installs the simulated system before it calls k5_server_main.
// Value parsers reject bad text by throwing BadValue, which the option wrapper turns into a
// command-line error, so a wrong option ends in usage_error. Order matters in main: signals are
// blocked before the signal thread starts, and g_sd_directory is set before that thread can read
// it.
constexpr int kExitUsage = 2;

[[noreturn]] void usage_error(const std::string &message) {
    std::fprintf(stderr, "k5_sim: %s\nTry 'k5_sim --help'.\n", message.c_str());
    std::exit(kExitUsage);
}

// Thrown by an option's action for a value it cannot take; reported after the option's name.
struct BadValue : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Call this only from inside an option's action: the wrapper in parse_options is the one place
// that catches BadValue. Being noreturn, it lets the parsers go on without an else branch.
[[noreturn]] void bad_value(const std::string &message) {
    throw BadValue(message);
}

// Accepts the text only if all of it is one number no greater than max; *value is left alone on
// failure.
bool parse_ulong(const std::string &text, int base, unsigned long max, unsigned long *value) {
    // strtoul skips a leading space and takes a sign, turning "-1" into the largest unsigned long,
    // so these are refused first.
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ')
        return false;
    char *stop = nullptr;
    // strtoul reports overflow only through errno and never clears it, so an old value would look
    // like a failure.
    errno = 0;
    unsigned long v = std::strtoul(text.c_str(), &stop, base);
    if (*stop != '\0' || errno != 0 || v > max)
        return false;
    *value = v;
    return true;
}

uint32_t parse_level(const std::string &text) {
    if (text != "0" && text != "1")
        bad_value("level must be 0 or 1, not '" + text + "'");
    return text == "1" ? 1 : 0;
}

// Sleeps and time-outs are divided by the speed: far outside this range they overflow or
// vanish.
constexpr double kMinSpeed = 0.01;
constexpr double kMaxSpeed = 1000;

double parse_speed(const std::string &text) {
    char *stop = nullptr;
    errno = 0;
    const double speed = std::strtod(text.c_str(), &stop);
    // strtod skips leading white space, hence the isspace test. The range test is written as a
    // negation so that "nan", which fails every comparison, is rejected too; "inf" fails the upper
    // bound.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0])) || *stop != '\0' ||
        errno != 0 || !(speed >= kMinSpeed && speed <= kMaxSpeed)) {
        bad_value("expected a number from 0.01 to 1000, not '" + text + "'");
    }
    return speed;
}

sim::IdentitySetup::Mac parse_mac(const std::string &text) {
    sim::IdentitySetup::Mac mac{};
    bool ok = text.size() == 17;
    // Colons belong at indexes 2, 5, 8, 11 and 14, where i % 3 is 2, and hexadecimal digits
    // everywhere else. Once this has passed, stoul below cannot throw.
    for (size_t i = 0; ok && i < 17; ++i)
        ok = i % 3 == 2 ? text[i] == ':' : std::isxdigit(static_cast<unsigned char>(text[i])) != 0;
    if (!ok)
        bad_value("expected a MAC address such as 02:00:00:00:00:01, not '" + text + "'");
    // Byte i has its two digits at 3 * i: for 02:00:00:00:00:01 byte 5 is read from index 15,
    // "01", and becomes 1.
    for (size_t i = 0; i < 6; ++i)
        mac[i] = static_cast<uint8_t>(std::stoul(text.substr(3 * i, 2), nullptr, 16));
    return mac;
}

// The limit counts bytes, not characters, so a UTF-8 letter may use up several. Text that is too
// long is refused rather than cut, and an empty text counts as a given field.
std::string parse_field(const std::string &text, size_t max) {
    if (text.size() > max)
        bad_value("at most " + std::to_string(max) + " bytes, not '" + text + "'");
    return text;
}

// "5s", "500ms", "2m" or a number of seconds; false for anything else.
bool parse_delay(const std::string &text, double *seconds) {
    size_t digits = 0;
    while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits])))
        ++digits;
    if (digits == 0 || digits > 7)
        return false;
    const double n = std::stod(text.substr(0, digits));
    const std::string unit = text.substr(digits);
    if (unit.empty() || unit == "s")
        *seconds = n;
    else if (unit == "ms")
        *seconds = n / 1000;
    else if (unit == "m")
        *seconds = n * 60;
    else
        return false;
    return true;
}

struct Options {
    sim::SimOs::Config os;
    sim::FixtureSetup fixture;
    std::string sd_dir;
    // Serve again after each session: as the same board, or (a delay given) as the next
    // board of this place after that delay, in the board's time.
    bool again = false;
    bool next_board = false;
    double delay_s = 0;
    // The operator takes the board off once the server has waited this long for a command (the
    // verdict seen), in the board's time; 0: never.
    double take_off_s = 0;
    // Tests failed at random, each board drawing afresh: code and probability, in the order
    // given, from a generator seeded by `seed` and the board's number (--again DELAY).
    std::vector<std::pair<int, double>> fail_rates;
    uint64_t seed = 1;
};

// Which of the tests failed at random this board fails: the same seed and board number give
// the same draws, whatever else the simulator does.
void draw_failures(Options &options) {
    if (options.fail_rates.empty())
        return;
    std::seed_seq seq{static_cast<uint32_t>(options.seed),
                      static_cast<uint32_t>(options.seed >> 32),
                      options.fixture.identity.generation};
    std::mt19937_64 random(seq);
    for (const auto &[code, p] : options.fail_rates) {
        const double draw = static_cast<double>(random() >> 11) * 0x1.0p-53;
        if (draw < p)
            sim::make_fail(options.fixture, code);
    }
}

Options parse_options(int argc, char **argv) {
    Options o;
    std::setlocale(LC_CTYPE, "");
    o.os.utf8 = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
    sim::FixtureSetup &f = o.fixture;

    CLI::App app(
        "Runs the K5 server on a simulated board wired like the factory fixture: without\n"
        "faults every test passes except the two key tests, whose keys nobody presses (every\n"
        "level reads 1, which a station judges a failure) unless --key-samples gives the\n"
        "levels of a press, e.g. 1,0,0,1,1. Connect a test station (k5_station) to the port.",
        "k5_sim");
    app.footer(
        "MAC, production number and model default to values derived from the address and port\n"
        "the board listens on: the boards of a line differ, and a board started again keeps\n"
        "its identity.\n\n"
        "A board serves one station session and then ends, as the board's server does (its\n"
        "start-up script starts it again). --again serves again after every session: alone, as\n"
        "the same board (the start-up script's respawn); with a delay, as the next board put\n"
        "into this place after that delay (the operator's hands), with stepped MACs and\n"
        "production number. A continuous station keeps a tested board's session open until\n"
        "the board is taken off (else the server's idle limit of half an hour ends it):\n"
        "--take-off AFTER pulls it once the verdict has waited AFTER, so that a continuous\n"
        "line is one k5_sim --again DELAY --take-off AFTER per slot.\n\n"
        "Exit status: the server's (0 after the quit code, 255 otherwise), 2 for a wrong option;\n"
        "with --again, 128+N after signal N ends it.");
    app.get_formatter()->column_width(30);
    // Words that are no option are reported below in the simulator's own terms.
    app.allow_extras();

    // Every option acts as it is read, in the order given: a later one wins, and the ones that
    // may be given again add up.
    auto option = [&](const std::string &name, const std::string &value_name,
                      const std::string &help, std::function<void(const std::string &)> take) {
        auto act = [name, take = std::move(take)](const std::string &v) {
            try {
                take(v);
            } catch (const BadValue &e) {
                throw CLI::ValidationError(name, e.what());
            }
        };
        app.add_option_function<std::string>(name, std::move(act), help)
            ->type_name(value_name)
            ->trigger_on_parse();
    };
    auto flag = [&](const std::string &name, const std::string &help, std::function<void()> act) {
        app.add_flag_callback(name, std::move(act), help)->trigger_on_parse();
    };

    option("--port", "N", "listen on port N (default 36001; 0 picks a free one)",
           [&](const std::string &v) {
               unsigned long n = 0;
               if (!parse_ulong(v, 10, 65535, &n))
                   bad_value("expected a port from 0 to 65535, not '" + v + "'");
               o.os.port = static_cast<uint16_t>(n);
           });
    option("--bind", "ADDR", "listen on IPv4 address ADDR (default 127.0.0.1)",
           [&](const std::string &v) {
               struct in_addr addr;
               if (inet_pton(AF_INET, v.c_str(), &addr) != 1)
                   bad_value("expected an IPv4 address, not '" + v + "'");
               o.os.address = addr.s_addr;
           });
    option("--speed", "N",
           "run time N times faster (0.01 to 1000): sleeps and time-outs divided by N",
           [&](const std::string &v) { o.os.speed = parse_speed(v); });
    flag("--utf8", "show the GBK console as UTF-8 (default on a UTF-8 locale)",
         [&] { o.os.utf8 = true; });
    flag("--gbk", "show the console bytes unchanged, as GBK", [&] { o.os.utf8 = false; });
    flag("--no-weskio", "no I/O driver /dev/weskio", [&] { f.no_weskio = true; });
    flag("--no-uart", "no RS485 UART /dev/uart1", [&] { f.no_uart = true; });
    flag("--no-rtc", "no real-time clock /dev/rtc", [&] { f.no_rtc = true; });
    flag("--no-sdcard", "no SD card in the slot", [&] { f.no_sdcard = true; });
    option("--stuck-alarm-in", "CH=L",
           "alarm input of channel CH (1 or 2) stuck at level L (0 or 1); may be given again",
           [&](const std::string &v) {
               const size_t eq = v.find('=');
               const std::string ch = v.substr(0, eq);
               if (eq == std::string::npos || (ch != "1" && ch != "2"))
                   bad_value("expected CH=LEVEL with CH 1 or 2, not '" + v + "'");
               f.stuck_alarm_in[ch == "2" ? 2 : 1] = parse_level(v.substr(eq + 1));
           });
    option("--stuck-reset", "L", "sensor reset line stuck at level L (0 or 1)",
           [&](const std::string &v) { f.stuck_reset = parse_level(v); });
    option("--rs485", "MODE", "RS485 line: loopback (default), silent or garbled",
           [&](const std::string &v) {
               if (v == "loopback") {
                   f.rs485 = sim::FixtureSetup::Rs485::kLoopback;
               } else if (v == "silent") {
                   f.rs485 = sim::FixtureSetup::Rs485::kSilent;
               } else if (v == "garbled") {
                   f.rs485 = sim::FixtureSetup::Rs485::kGarbled;
               } else {
                   bad_value("expected loopback, silent or garbled, not '" + v + "'");
               }
           });
    flag("--sd-full", "SD card with less free space than the test needs",
         [&] { f.sd_full = true; });
    flag("--sd-zeros", "SD card that reads back zeros", [&] { f.sd_zeros = true; });
    flag("--rtc-stopped", "real-time clock that stands still", [&] { f.rtc_stopped = true; });
    option("--key-samples", "LIST", "key line levels read by each key test, e.g. 0,1,1,0,0",
           [&](const std::string &v) {
               f.key_samples.clear();
               size_t start = 0;
               for (;;) {
                   const size_t comma = v.find(',', start);
                   f.key_samples.push_back(parse_level(v.substr(start, comma - start)));
                   if (comma == std::string::npos)
                       break;
                   start = comma + 1;
               }
               if (f.key_samples.size() > 64)
                   bad_value("at most 64 levels");
           });
    option("--fail-request", "NAME",
           "driver request that fails: set-value, get-value, dir-in, dir-out, day, night or "
           "parms; may be given again",
           [&](const std::string &v) {
               unsigned long code;
               if (!sim::find_request(v, &code)) {
                   bad_value("unknown request '" + v +
                             "' (set-value, get-value, dir-in, dir-out, day, night, parms)");
               }
               f.failing_requests.push_back(code);
           });
    option("--dev-type", "CODE", "device-type code of the parameter block (e.g. 0x21001)",
           [&](const std::string &v) {
               unsigned long n = 0;
               if (!parse_ulong(v, 0, 0xFFFFFFFFul, &n))
                   bad_value("expected a 32-bit code, not '" + v + "'");
               f.dev_type = static_cast<uint32_t>(n);
           });
    option("--sd-dir", "DIR",
           "keep the SD card's files below DIR (default: the system's temporary directory); "
           "removed at exit",
           [&](const std::string &v) {
               struct stat st;
               if (::stat(v.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
                   bad_value("'" + v + "' is not a directory");
               o.sd_dir = v;
           });
    option("--mac", "MAC", "the parameter block's first MAC address (aa:bb:cc:dd:ee:ff)",
           [&](const std::string &v) { f.identity.mac[0] = parse_mac(v); });
    option("--mac2", "MAC", "its second MAC address",
           [&](const std::string &v) { f.identity.mac[1] = parse_mac(v); });
    option("--prod-no", "TEXT", "its production number, at most 9 bytes",
           [&](const std::string &v) { f.identity.prod_no = parse_field(v, 9); });
    option("--prod-date", "TEXT", "its production date, at most 8 bytes (default 20260101)",
           [&](const std::string &v) { f.identity.prod_date = parse_field(v, 8); });
    option("--model", "TEXT", "its device model, at most 64 bytes",
           [&](const std::string &v) { f.identity.model = parse_field(v, 64); });
    app.add_option_function<std::string>(
           "--again",
           [&](const std::string &v) {
               o.again = true;
               if (v.empty())
                   return;
               if (!parse_delay(v, &o.delay_s))
                   throw CLI::ValidationError(
                       "--again", "expected a delay such as 5s or 500ms, not '" + v + "'");
               o.next_board = true;
           },
           "serve again after each session: as the same board, or after DELAY as the next "
           "board of this place (a new identity); runs until a signal ends it")
        ->type_name("[DELAY]")
        ->expected(0, 1)
        ->default_str("")
        ->trigger_on_parse();
    option("--take-off", "AFTER",
           "the board is taken off the fixture (its link reset) once it has waited AFTER (5s, "
           "500ms) for the station's next command, as an operator does after the verdict",
           [&](const std::string &v) {
               if (!parse_delay(v, &o.take_off_s) || o.take_off_s <= 0)
                   bad_value("expected a time such as 5s or 500ms, not '" + v + "'");
           });
    option("--fail-rate", "TEST=P",
           "each board fails TEST (alarm1, alarm2, rs485, rtc, sensor-reset, sd, or its code) "
           "with probability P (0 to 1), drawn afresh for every new board; may be given again",
           [&](const std::string &v) {
               const size_t eq = v.find('=');
               const std::string name = v.substr(0, eq);
               int code = 0;
               for (const sim::FailableTest &t : sim::failable_tests()) {
                   if (name == t.name || name == std::to_string(t.code))
                       code = t.code;
               }
               if (eq == std::string::npos || code == 0)
                   bad_value(
                       "expected TEST=P with TEST one of alarm1, alarm2, rs485, rtc, "
                       "sensor-reset, sd (or its code), not '" +
                       v + "'");
               const std::string p = v.substr(eq + 1);
               char *end = nullptr;
               errno = 0;
               const double rate = p.empty() ? -1 : std::strtod(p.c_str(), &end);
               if (p.empty() || errno != 0 || *end != '\0' || !(rate >= 0 && rate <= 1))
                   bad_value("expected a probability from 0 to 1, not '" + p + "'");
               o.fail_rates.emplace_back(code, rate);
           });
    option("--seed", "N", "the seed of the random failures (default 1)", [&](const std::string &v) {
        unsigned long n = 0;
        if (!parse_ulong(v, 10, 0xFFFFFFFFul, &n))
            bad_value("expected a whole number, not '" + v + "'");
        o.seed = n;
    });
    option("--fault-file", "PATH",
           "the RS485 line is silent while a file PATH exists (looked at by each RS485 test): "
           "the fixture breaking in a running slot",
           [&](const std::string &v) {
               if (v.empty())
                   bad_value("expected a path");
               f.rs485_fault_file = v;
           });
    flag("--no-board-info",
         "answer the identity code 32512 and the account code 32513 as unknown codes, as an "
         "older server",
         [&] { f.no_board_info = true; });

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        std::exit(app.exit(e));
    } catch (const CLI::ParseError &e) {
        usage_error(e.what());
    }
    const std::vector<std::string> extras = app.remaining();
    if (o.next_board && (f.identity.mac[0] || f.identity.mac[1] || f.identity.prod_no))
        usage_error(
            "--again with a delay steps the identity from the address: no --mac, --mac2 "
            "or --prod-no beside it");
    if (!extras.empty()) {
        const std::string &word = extras.front();
        usage_error((word.rfind("-", 0) == 0 ? "unknown option '" : "unexpected argument '") +
                    word + "'");
    }
    return o;
}

// The SD card's files, removed when the simulator ends however it ends.
std::string g_sd_directory;

// Does nothing while no directory is recorded. The error_code form reports a failed removal
// without throwing, as the process is ending anyway. The call is needed because main leaks the
// fixture and leaves through _exit, so the card model's own destructor does not do the removal.
void remove_sd_directory() {
    if (g_sd_directory.empty())
        return;
    std::error_code ec;
    std::filesystem::remove_all(g_sd_directory, ec);
}

// The signals whose default ends the process (SIGPIPE aside, which is ignored).
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM};

// Ends the simulator on one of kEndingSignals after removing the card's files. The signals
// are blocked in every other thread, so they all arrive here.
void *signal_thread(void *arg) {
    auto *set = static_cast<sigset_t *>(arg);
    int sig = 0;
    // sigwait returns an error number on failure, so the wait is repeated until a signal has
    // really been taken.
    while (sigwait(set, &sig) != 0) {
    }
    remove_sd_directory();
    // Follows the shell's convention: SIGINT, 2, gives 130 and SIGTERM, 15, gives 143. _exit runs
    // no static destructors, which other threads might still depend on.
    _exit(128 + sig);
}

// The card's files below `dir`, as the card model keeps them in the temporary directory.
std::shared_ptr<sim::Fixture> make_fixture(sim::SimBoard &board, const Options &o) {
    const char *old = std::getenv("TMPDIR");
    // Copied because setenv may invalidate the string getenv returned; afterwards old only tells
    // whether the variable was set at all.
    const std::string saved = old ? old : "";
    // Has to come before the fixture is built, since the card model looks up the temporary
    // directory once, in its constructor. The old state is restored right after, so the rest of
    // the process sees its usual environment.
    if (!o.sd_dir.empty())
        setenv("TMPDIR", o.sd_dir.c_str(), 1);
    auto fixture = std::make_shared<sim::Fixture>(board, o.fixture);
    if (!o.sd_dir.empty()) {
        if (old) {
            setenv("TMPDIR", saved.c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
    }
    return fixture;
}

// The operator's hands: once the server has waited `after_us` of board time for a command, the
// board leaves the fixture as a pulled board does, its link reset (no orderly close) and the
// process gone, its card removed.
void watch_for_take_off(sim::SimOs *os, int64_t after_us) {
    std::thread([os, after_us] {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            const int64_t idle = os->idle_since_us();
            if (idle == 0 || os->now_us() - idle < after_us)
                continue;
            struct linger reset {
                1, 0
            };
            ::setsockopt(g_iSockClient, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            ::close(g_iSockClient);
            std::fprintf(stderr, "k5_sim: taken off the fixture\n");
            std::fflush(stderr);
            remove_sd_directory();
            _exit(255);
        }
    }).detach();
}

// One board's session: the server until it ends, then the card's files removed.
[[noreturn]] void serve_once(Options options) {
    // Every signal that would end the simulator and can be caught goes to the signal thread,
    // which removes the card's files first. A console or station that has gone only makes
    // writes fail.
    static sigset_t signals;
    sigemptyset(&signals);
    for (int sig : kEndingSignals)
        sigaddset(&signals, sig);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    // The identity code as on this board; the default identity from the endpoint the station
    // reached, known once it has connected.
    g_board_info_enabled = !options.fixture.no_board_info;
    options.fixture.endpoint = [] {
        sim::Endpoint e;
        struct sockaddr_in local;
        socklen_t len = sizeof local;
        if (::getsockname(g_iSockClient, reinterpret_cast<struct sockaddr *>(&local), &len) == 0 &&
            local.sin_family == AF_INET) {
            e.address = local.sin_addr.s_addr;
            e.port = ntohs(local.sin_port);
        }
        return e;
    };

    // Neither is ever destroyed: the server's heartbeat thread may still use them while the
    // process ends.
    draw_failures(options);
    auto *os = new sim::SimOs(options.os);
    auto fixture = make_fixture(os->board(), options);
    new std::shared_ptr<sim::Fixture>(fixture);
    if (fixture->sdcard) {
        g_sd_directory = fixture->sdcard->directory();
        if (g_sd_directory.empty()) {
            std::fprintf(stderr,
                         "k5_sim: no directory for the SD card's files; the card will not mount\n");
        }
    }

    pthread_t waiter;
    if (pthread_create(&waiter, nullptr, signal_thread, &signals) != 0) {
        std::fprintf(stderr, "k5_sim: cannot start the signal thread\n");
        remove_sd_directory();
        _exit(1);
    }

    if (options.take_off_s > 0)
        watch_for_take_off(os, static_cast<int64_t>(options.take_off_s * 1e6));
    std::fprintf(stderr, "k5_sim: %s; speed %g\n", fixture->describe().c_str(), options.os.speed);
    std::fflush(stderr);
    sys::install(os);
    const int status = k5_server_main();
    remove_sd_directory();
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(status & 0xFF);
}

bool ended_by_signal(int status) {
    for (int sig : kEndingSignals) {
        if (status == 128 + sig)
            return true;
    }
    return false;
}

// Sessions one after another, each in a process of its own as the board's start-up script
// runs its server: a session leaves nothing behind for the next. A session that never listened
// (the port taken, say) is followed after a second, not at once. A signal ends the
// simulator: the session in flight gets SIGTERM as its parent ends and removes its card.
int serve_again(Options options) {
    const pid_t parent = ::getpid();
    // Port 0 is chosen once: the next sessions listen where the first one did.
    if (options.os.port == 0) {
        const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in at {};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = options.os.address;
        socklen_t len = sizeof at;
        if (probe < 0 || ::bind(probe, reinterpret_cast<struct sockaddr *>(&at), sizeof at) != 0 ||
            ::getsockname(probe, reinterpret_cast<struct sockaddr *>(&at), &len) != 0) {
            std::fprintf(stderr, "k5_sim: no free port: %s\n", std::strerror(errno));
            return 1;
        }
        ::close(probe);
        options.os.port = ntohs(at.sin_port);
    }
    for (unsigned generation = 0;;) {
        options.fixture.identity.generation = generation;
        int listening[2];
        if (::pipe(listening) != 0) {
            std::fprintf(stderr, "k5_sim: cannot start a session: %s\n", std::strerror(errno));
            return 1;
        }
        options.os.listening_fd = listening[1];
        std::fflush(stderr);
        const pid_t child = ::fork();
        if (child < 0) {
            std::fprintf(stderr, "k5_sim: cannot start a session: %s\n", std::strerror(errno));
            return 1;
        }
        if (child == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent)
                _exit(1);
            serve_once(options);
        }
        int wstatus = 0;
        while (::waitpid(child, &wstatus, 0) < 0 && errno == EINTR) {
        }
        ::close(listening[1]);
        char byte = 0;
        const bool listened = ::read(listening[0], &byte, 1) == 1;
        ::close(listening[0]);
        const int status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
        if (ended_by_signal(status))
            return status;
        if (!listened)
            std::this_thread::sleep_for(std::chrono::seconds(1));
        if (options.next_board) {
            std::fprintf(stderr, "k5_sim: session ended (status %d); the next board in %gs\n",
                         status, options.delay_s);
            std::this_thread::sleep_for(
                std::chrono::duration<double>(options.delay_s / options.os.speed));
            ++generation;
        } else {
            std::fprintf(stderr, "k5_sim: session ended (status %d); serving again\n", status);
        }
    }
}

}  // namespace

int main(int argc, char **argv) {
    Options options = parse_options(argc, argv);
    if (options.again)
        return serve_again(std::move(options));
    serve_once(std::move(options));
}
