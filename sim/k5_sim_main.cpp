// k5_sim: the server, the dispatcher and every test, unchanged, on a simulated board wired like
// the factory fixture, with time running faster if asked and faults to order.
#include <arpa/inet.h>
#include <langinfo.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "board/board_test.h"
#include "common/k5_server.h"
#include "platform/sys.h"
#include "sim/fixture.h"
#include "sim/sim_os.h"

namespace {

constexpr int kExitUsage = 2;

const char *kHelp =
    "usage: k5_sim [OPTION]...\n"
    "\n"
    "Runs the K5 server on a simulated board wired like the factory fixture: every test\n"
    "passes unless a fault is asked for. Connect a test station (k5_station) to the port.\n"
    "\n"
    "  --port N                listen on port N (default 36001; 0 picks a free one)\n"
    "  --bind ADDR             listen on IPv4 address ADDR (default 127.0.0.1)\n"
    "  --speed N               run time N times faster: sleeps and time-outs divided by N\n"
    "  --utf8                  show the GBK console as UTF-8 (default on a UTF-8 locale)\n"
    "  --gbk                   show the console bytes unchanged, as GBK\n"
    "  --no-weskio             no I/O driver /dev/weskio\n"
    "  --no-uart               no RS485 UART /dev/uart1\n"
    "  --no-rtc                no real-time clock /dev/rtc\n"
    "  --no-sdcard             no SD card in the slot\n"
    "  --stuck-alarm-in CH=L   alarm input of channel CH (1 or 2) stuck at level L (0 or 1)\n"
    "  --stuck-reset L         sensor reset line stuck at level L (0 or 1)\n"
    "  --rs485 MODE            RS485 line: loopback (default), silent or garbled\n"
    "  --sd-full               SD card with less free space than the test needs\n"
    "  --sd-zeros              SD card that reads back zeros\n"
    "  --rtc-stopped           real-time clock that stands still\n"
    "  --key-samples LIST      key line levels read by each key test, e.g. 0,1,1,0,0\n"
    "  --fail-request NAME     driver request that fails: set-value, get-value, dir-in,\n"
    "                          dir-out, day, night or parms (may be given again)\n"
    "  --dev-type CODE         device-type code of the parameter block (e.g. 0x21001)\n"
    "  --sd-dir DIR            keep the SD card's files below DIR (default: the system's\n"
    "                          temporary directory); removed at exit\n"
    "  --mac MAC, --mac2 MAC   the parameter block's first and second MAC address\n"
    "                          (aa:bb:cc:dd:ee:ff)\n"
    "  --prod-no TEXT          production number, at most 9 bytes\n"
    "  --prod-date TEXT        production date, at most 8 bytes (default 20260101)\n"
    "  --model TEXT            device model, at most 64 bytes\n"
    "                          (MAC, production number and model default to values derived\n"
    "                          from the address and port the board listens on)\n"
    "  --no-board-info         answer the identity code 32512 as an unknown code\n"
    "  --help                  show this help\n"
    "\n"
    "Exit status: the server's (0 after the quit code, 255 otherwise), 2 for a wrong option.\n";

[[noreturn]] void usage_error(const std::string &message) {
    std::fprintf(stderr, "k5_sim: %s\nTry 'k5_sim --help'.\n", message.c_str());
    std::exit(kExitUsage);
}

bool parse_ulong(const std::string &text, int base, unsigned long max, unsigned long *value) {
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ')
        return false;
    char *stop = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(text.c_str(), &stop, base);
    if (*stop != '\0' || errno != 0 || v > max)
        return false;
    *value = v;
    return true;
}

uint32_t parse_level(const std::string &option, const std::string &text) {
    if (text != "0" && text != "1")
        usage_error(option + ": level must be 0 or 1, not '" + text + "'");
    return text == "1" ? 1 : 0;
}

sim::IdentitySetup::Mac parse_mac(const std::string &option, const std::string &text) {
    sim::IdentitySetup::Mac mac{};
    unsigned b[6];
    char end;
    if (text.size() != 17 || std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1],
                                         &b[2], &b[3], &b[4], &b[5], &end) != 6) {
        usage_error(option + ": expected a MAC address such as 02:00:00:00:00:01, not '" + text +
                    "'");
    }
    for (int i = 0; i < 6; ++i)
        mac[i] = static_cast<uint8_t>(b[i]);
    return mac;
}

std::string parse_field(const std::string &option, const std::string &text, size_t max) {
    if (text.size() > max)
        usage_error(option + ": at most " + std::to_string(max) + " bytes, not '" + text + "'");
    return text;
}

struct Options {
    sim::SimOs::Config os;
    sim::FixtureSetup fixture;
    std::string sd_dir;
};

Options parse_options(int argc, char **argv) {
    Options o;
    std::setlocale(LC_CTYPE, "");
    o.os.utf8 = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                usage_error("option " + arg + " needs a value");
            return argv[++i];
        };
        sim::FixtureSetup &f = o.fixture;
        unsigned long n = 0;
        if (arg == "--help" || arg == "-h") {
            std::fputs(kHelp, stdout);
            std::exit(0);
        } else if (arg == "--port") {
            const std::string v = value();
            if (!parse_ulong(v, 10, 65535, &n))
                usage_error("bad port '" + v + "'");
            o.os.port = static_cast<uint16_t>(n);
        } else if (arg == "--bind") {
            const std::string v = value();
            struct in_addr addr;
            if (inet_pton(AF_INET, v.c_str(), &addr) != 1) {
                usage_error("bad IPv4 address '" + v + "'");
            }
            o.os.address = addr.s_addr;
        } else if (arg == "--speed") {
            const std::string v = value();
            char *stop = nullptr;
            errno = 0;
            double speed = std::strtod(v.c_str(), &stop);
            if (v.empty() || *stop != '\0' || errno != 0 || !(speed > 0) || speed > 1000) {
                usage_error("bad speed '" + v + "' (a number above 0, at most 1000)");
            }
            o.os.speed = speed;
        } else if (arg == "--utf8") {
            o.os.utf8 = true;
        } else if (arg == "--gbk") {
            o.os.utf8 = false;
        } else if (arg == "--no-weskio") {
            f.no_weskio = true;
        } else if (arg == "--no-uart") {
            f.no_uart = true;
        } else if (arg == "--no-rtc") {
            f.no_rtc = true;
        } else if (arg == "--no-sdcard") {
            f.no_sdcard = true;
        } else if (arg == "--stuck-alarm-in") {
            const std::string v = value();
            const size_t eq = v.find('=');
            const std::string ch = v.substr(0, eq);
            if (eq == std::string::npos || (ch != "1" && ch != "2")) {
                usage_error("--stuck-alarm-in: expected CH=LEVEL with CH 1 or 2, not '" + v + "'");
            }
            f.stuck_alarm_in[ch == "2" ? 2 : 1] = parse_level(arg, v.substr(eq + 1));
        } else if (arg == "--stuck-reset") {
            f.stuck_reset = parse_level(arg, value());
        } else if (arg == "--rs485") {
            const std::string v = value();
            if (v == "loopback") {
                f.rs485 = sim::FixtureSetup::Rs485::kLoopback;
            } else if (v == "silent") {
                f.rs485 = sim::FixtureSetup::Rs485::kSilent;
            } else if (v == "garbled") {
                f.rs485 = sim::FixtureSetup::Rs485::kGarbled;
            } else {
                usage_error("--rs485: expected loopback, silent or garbled, not '" + v + "'");
            }
        } else if (arg == "--sd-full") {
            f.sd_full = true;
        } else if (arg == "--sd-zeros") {
            f.sd_zeros = true;
        } else if (arg == "--rtc-stopped") {
            f.rtc_stopped = true;
        } else if (arg == "--key-samples") {
            const std::string v = value();
            f.key_samples.clear();
            size_t start = 0;
            for (;;) {
                const size_t comma = v.find(',', start);
                f.key_samples.push_back(parse_level(arg, v.substr(start, comma - start)));
                if (comma == std::string::npos)
                    break;
                start = comma + 1;
            }
            if (f.key_samples.size() > 64)
                usage_error("--key-samples: at most 64 levels");
        } else if (arg == "--fail-request") {
            const std::string v = value();
            unsigned long code;
            if (!sim::find_request(v, &code)) {
                usage_error("--fail-request: unknown request '" + v +
                            "' (set-value, get-value, dir-in, dir-out, day, night, parms)");
            }
            f.failing_requests.push_back(code);
        } else if (arg == "--dev-type") {
            const std::string v = value();
            if (!parse_ulong(v, 0, 0xFFFFFFFFul, &n))
                usage_error("bad device-type code '" + v + "'");
            f.dev_type = static_cast<uint32_t>(n);
        } else if (arg == "--mac" || arg == "--mac2") {
            f.identity.mac[arg == "--mac2" ? 1 : 0] = parse_mac(arg, value());
        } else if (arg == "--prod-no") {
            f.identity.prod_no = parse_field(arg, value(), 9);
        } else if (arg == "--prod-date") {
            f.identity.prod_date = parse_field(arg, value(), 8);
        } else if (arg == "--model") {
            f.identity.model = parse_field(arg, value(), 64);
        } else if (arg == "--no-board-info") {
            f.no_board_info = true;
        } else if (arg == "--sd-dir") {
            o.sd_dir = value();
            struct stat st;
            if (::stat(o.sd_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
                usage_error("--sd-dir: '" + o.sd_dir + "' is not a directory");
            }
        } else {
            usage_error("unknown option '" + arg + "'");
        }
    }
    return o;
}

// The SD card's files, removed when the simulator ends however it ends.
std::string g_sd_directory;

void remove_sd_directory() {
    if (g_sd_directory.empty())
        return;
    std::error_code ec;
    std::filesystem::remove_all(g_sd_directory, ec);
}

// Ends the simulator on SIGINT, SIGTERM or SIGHUP after removing the card's files. The
// signals are blocked in every other thread, so they all arrive here.
void *signal_thread(void *arg) {
    auto *set = static_cast<sigset_t *>(arg);
    int sig = 0;
    while (sigwait(set, &sig) != 0) {
    }
    remove_sd_directory();
    _exit(128 + sig);
}

// The card's files below `dir`, as the card model keeps them in the temporary directory.
std::shared_ptr<sim::Fixture> make_fixture(sim::SimBoard &board, const Options &o) {
    const char *old = std::getenv("TMPDIR");
    const std::string saved = old ? old : "";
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

}  // namespace

int main(int argc, char **argv) {
    Options options = parse_options(argc, argv);

    static sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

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
        return 1;
    }

    std::fprintf(stderr, "k5_sim: %s; speed %g\n", fixture->describe().c_str(), options.os.speed);
    std::fflush(stderr);
    sys::install(os);
    const int status = k5_server_main();
    remove_sd_directory();
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(status & 0xFF);
}
