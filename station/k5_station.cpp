// k5_station: a test station at a PC. Connects to the server, runs test codes one at a time,
// shows each report decoded to UTF-8 in a results table, and can write JUnit XML.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/test_codes.h"
#include "station/link.h"
#include "station/report.h"
#include "station/text.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kExitPass = 0;
constexpr int kExitFail = 1;
constexpr int kExitUsage = 2;
constexpr int kExitLink = 3;
// Also the limit given to connect and the longest wait after the quit code. It leaves room for two
// late or lost heartbeats before the third is due.
constexpr int kSilenceLimitMs = 15000;  // the server sends a heartbeat every 5 s
// How long one read waits. It sets how soon run_test can redraw the elapsed time and notice that
// the silence limit has passed.
constexpr int kPollMs = 200;

// The defaults, the quit code and the exit statuses are written out by hand here, so a change to
// Options or to the constants needs one here too.
const char *kUsage =
    "usage: k5_station [--host H] [--port P] [--junit FILE] [--quit] TEST...\n"
    "\n"
    "Runs the tests on a K5 server, one at a time, and shows the results.\n"
    "\n"
    "  --host H       server address or name (default 127.0.0.1)\n"
    "  --port P       server port (default 36001)\n"
    "  --junit FILE   also write the results as JUnit XML to FILE\n"
    "  --quit         send the quit code (62208) at the end, which ends the server\n"
    "  --help         show this help\n"
    "\n"
    "TEST is a decimal test code or one of: alarm1 alarm2 rs485 rtc ircut-box\n"
    "ircut-box-left ircut-box-right ircut-dome ircut-dome-left ircut-dome-right\n"
    "sensor-reset reset-key sd wps-key, or all (the fourteen in this order).\n"
    "\n"
    "Exit status: 0 every test passed, 1 a test failed, 2 usage error,\n"
    "3 no connection, or the server went silent or broke the link.\n";

// The codes keep the order of the command line, and a code given twice is run twice.
struct Options {
    std::string host = "127.0.0.1";
    uint16_t port = 36001;
    std::string junit;
    bool quit = false;
    std::vector<int> codes;
};

// Starts as skipped, so tests that are never reached after a link failure show as not run without
// further work.
struct Outcome {
    int code = 0;
    std::string name;    // UTF-8
    std::string result;  // UTF-8: the verdict, the five values, or what went wrong
    enum { kPass, kFail, kError, kSkipped } state = kSkipped;
    double seconds = 0;
};

// Does not return, so callers go on without a check of their own; add_test, for one, uses its
// number right after a failed parse would have ended here.
[[noreturn]] void usage_error(const std::string &message) {
    std::fprintf(stderr, "k5_station: %s\nTry 'k5_station --help'.\n", message.c_str());
    std::exit(kExitUsage);
}

// Accepts a whole decimal number from min to max and leaves the value untouched otherwise.
bool parse_int(const char *text, long min, long max, long *value) {
    // strtol reads an empty text as 0 and stops at its end, which would look like a valid number;
    // it also skips leading spaces, which are refused here.
    if (*text == '\0' || *text == ' ')
        return false;
    char *stop = nullptr;
    // strtol sets errno on overflow but does not reset it on success, so an old value has to be
    // cleared first.
    errno = 0;
    long v = std::strtol(text, &stop, 10);
    if (*stop != '\0' || errno != 0 || v < min || v > max)
        return false;
    *value = v;
    return true;
}

// Tries the word "all", then the short names, then a number. "all" adds the marked entries in the
// order of the table.
void add_test(const char *arg, std::vector<int> *codes) {
    if (std::strcmp(arg, "all") == 0) {
        for (size_t i = 0; i < k5_test_code_count; ++i) {
            if (k5_test_codes[i].in_all)
                codes->push_back(k5_test_codes[i].code);
        }
        return;
    }
    if (const K5TestCodeInfo *info = k5_find_short_name(arg)) {
        codes->push_back(info->code);
        return;
    }
    long code;
    // The limits are those of int, so the cast at the end loses nothing.
    if (!parse_int(arg, INT_MIN, INT_MAX, &code)) {
        usage_error(std::string("unknown test '") + arg + "'");
    }
    // Among the tests it would end the server before the rest had run; send_quit sends it after
    // the last one.
    if (code == K5_TESTCODE_QUIT)
        usage_error("62208 is the quit code; use --quit");
    codes->push_back(static_cast<int>(code));
}

Options parse_options(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Moves i on to the option's value, so the loop does not read the value again as an
        // argument.
        auto value = [&]() -> const char * {
            if (i + 1 >= argc)
                usage_error("option " + arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            std::exit(kExitPass);
        } else if (arg == "--host") {
            o.host = value();
            if (o.host.empty())
                usage_error("--host needs an address");
        } else if (arg == "--port") {
            long port;
            const char *v = value();
            if (!parse_int(v, 1, 65535, &port))
                usage_error(std::string("bad port '") + v + "'");
            o.port = static_cast<uint16_t>(port);
        } else if (arg == "--junit") {
            o.junit = value();
        } else if (arg == "--quit") {
            o.quit = true;
        } else if (arg.size() > 1 && arg[0] == '-' && arg != "-") {
            // A dash followed by a digit is a number, so "-5" goes to add_test while "-x" is an
            // unknown option.
            if (arg.size() > 1 && arg[1] >= '0' && arg[1] <= '9') {
                add_test(argv[i], &o.codes);  // a negative test code
            } else {
                usage_error("unknown option '" + arg + "'");
            }
        } else {
            add_test(argv[i], &o.codes);
        }
    }
    // This holds with --quit as well: the option alone is not enough to start a session.
    if (o.codes.empty())
        usage_error("no test given");
    return o;
}

// The name shown until a report brings its own, and for good when no report comes. Codes without a
// name in the table get the name for unsupported tests.
std::string catalogue_name(int code) {
    const K5TestCodeInfo *info = k5_find_test_code(code);
    return station::gbk_to_utf8(info && info->test_name ? info->test_name
                                                        : K5_UNSUPPORTED_TEST_NAME);
}

// Falls back to the digits of the code, so the class name in the JUnit file is never left without
// its last part.
std::string short_name(int code) {
    const K5TestCodeInfo *info = k5_find_test_code(code);
    return info && info->short_name ? info->short_name : std::to_string(code);
}

// The text declares GBK but holds only ASCII, which has the same bytes there, so it needs no
// conversion.
std::string command(int code) {
    return "<?xml version=\"1.0\" encoding=\"GBK\"?>\r\n<TestItem>\r\n<TestCode>" +
           std::to_string(code) + "</TestCode>\r\n</TestItem>\r\n";
}

// Measured on the steady clock, so setting the system time during a test does not change its
// duration.
double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The outcome of one report for the code that was asked.
void judge(const station::Message &report, Outcome *out) {
    // The name from the report replaces the catalogue's, which stays when the report has none. It
    // is converted before clipping, so that the cut is made on UTF-8 and not on GBK bytes.
    if (!report.test_name.empty()) {
        out->name = station::clip(station::gbk_to_utf8(report.test_name), 40);
    }
    const bool pass = station::report_passes(out->code, report);
    out->state = pass ? Outcome::kPass : Outcome::kFail;
    // A passed key test shows its levels, such as "1 0 0 1 1". A failed one takes the branches
    // below: a single value is shown as text, five come out as "5 values".
    if (station::is_key_test(out->code) && pass) {
        for (const auto &v : report.values)
            out->result += (out->result.empty() ? "" : " ") + v;
    } else if (report.values.size() == 1) {
        out->result = station::clip(station::gbk_to_utf8(report.values[0]), 40);
    } else {
        out->result = std::to_string(report.values.size()) + " values";
    }
}

class Station {
public:
    explicit Station(const Options &o) : options_(o), tty_(::isatty(STDOUT_FILENO) == 1) {}

    // The table and the JUnit file are written after a broken session too, so results gathered
    // before the link failed are kept.
    int run() {
        FILE *junit = nullptr;
        if (!options_.junit.empty()) {
            // Opened before the tests run, so that a wrong path costs no test time.
            junit = std::fopen(options_.junit.c_str(), "w");
            if (junit == nullptr) {
                usage_error("cannot write '" + options_.junit + "': " + std::strerror(errno));
            }
        }
        // All outcomes are entered before the session starts, so each requested test has its row.
        // The vector does not grow later, which keeps the pointers given to run_test valid.
        for (int code : options_.codes) {
            Outcome o;
            o.code = code;
            o.name = catalogue_name(code);
            outcomes_.push_back(o);
        }

        int status = session();
        print_table();
        if (junit != nullptr) {
            write_junit(junit);
            // Closing flushes what is still buffered, so a write error such as a full disk may
            // show up only here.
            if (std::fclose(junit) != 0) {
                std::fprintf(stderr, "k5_station: cannot write '%s': %s\n", options_.junit.c_str(),
                             std::strerror(errno));
            }
        }
        // Printed last, so that on a terminal the reason stands below the table.
        if (!problem_.empty())
            std::fprintf(stderr, "k5_station: %s\n", problem_.c_str());
        return status;
    }

private:
    int session() {
        std::string error;
        if (!link_.connect(options_.host, options_.port, kSilenceLimitMs, &error)) {
            problem_ = "cannot connect to " + options_.host + ":" + std::to_string(options_.port) +
                       ": " + error;
            return kExitLink;
        }
        // A failed test does not stop the run, but a failed link does: the remaining tests stay
        // skipped and no quit code is sent.
        for (auto &o : outcomes_) {
            if (!run_test(&o))
                return kExitLink;
        }
        if (options_.quit)
            send_quit();
        // Each test has had its report by now, so anything that is not a pass is a fail.
        for (const auto &o : outcomes_) {
            if (o.state != Outcome::kPass)
                return kExitFail;
        }
        return kExitPass;
    }

    // Runs one test; false when the link failed (the problem is recorded).
    bool run_test(Outcome *o) {
        // Built before the report arrives, so the progress and problem texts carry the catalogue's
        // name even if the report brings another.
        const std::string label = std::to_string(o->code) + " " + o->name;
        const Clock::time_point start = Clock::now();
        std::string error;
        if (!link_.send_frame(command(o->code), &error)) {
            return broken(o, start, "cannot send test " + label + ": " + error);
        }
        // Without a terminal there is no line to redraw, so each test is announced once and
        // flushed, to appear in a log while the test runs.
        if (!tty_) {
            std::printf("running %s\n", label.c_str());
            std::fflush(stdout);
        }
        // The silence is counted from the sending of the command until a first frame arrives.
        Clock::time_point last_frame = start;
        // No elapsed time equals -1, so "0 s" is drawn at once.
        long shown = -1;
        for (;;) {
            if (tty_) {
                long elapsed = static_cast<long>(seconds_since(start));
                // The loop turns about five times a second, but the line is redrawn only when the
                // whole second changes.
                if (elapsed != shown) {
                    shown = elapsed;
                    // The carriage return and the escape sequence go back to the first column and
                    // erase the line, so a shorter text leaves nothing behind.
                    std::printf("\r\033[K  running %s ... %ld s", label.c_str(), elapsed);
                    std::fflush(stdout);
                }
            }
            std::string text;
            switch (link_.read_frame(kPollMs, &text, &error)) {
                case station::Link::Read::kTimeout:
                    // Only silence is limited, not the test: one of 60 s goes on as long as
                    // heartbeats arrive. If the last frame came at 20 s, the link is given up at
                    // about 35 s.
                    if (Clock::now() - last_frame >= std::chrono::milliseconds(kSilenceLimitMs)) {
                        return broken(o, start,
                                      "the server was silent for 15 s while running " + label);
                    }
                    continue;
                case station::Link::Read::kClosed:
                    return broken(o, start,
                                  "the server closed the connection while running " + label);
                case station::Link::Read::kError:
                    return broken(o, start, "link failed while running " + label + ": " + error);
                case station::Link::Read::kFrame:
                    // Leaves only the switch; the frame is handled below it, whereas the continue
                    // above starts the next turn of the loop.
                    break;
            }
            last_frame = Clock::now();
            station::Message message;
            if (!station::parse_message(text, &message, &error)) {
                return broken(
                    o, start,
                    "unreadable message from the server while running " + label + ": " + error);
            }
            // A heartbeat has done its work by renewing last_frame above.
            if (message.kind == station::Message::kHeartbeat)
                continue;
            // Tests run one at a time, so a report of another code means that the two sides are
            // out of step, and later reports could not be matched to their tests.
            if (message.code != o->code) {
                return broken(o, start,
                              "the server reported code " + std::to_string(message.code) +
                                  " while running " + label);
            }
            o->seconds = seconds_since(start);
            judge(message, o);
            finish_line(*o);
            return true;
        }
    }

    // Returns false so that run_test can pass the result straight on. The session ends at the
    // first such call, so one problem text serves the whole run.
    bool broken(Outcome *o, Clock::time_point start, const std::string &why) {
        o->seconds = seconds_since(start);
        o->state = Outcome::kError;
        o->result = "no report";
        problem_ = why;
        // Erases the progress line, which would otherwise remain in front of the table.
        if (tty_)
            std::printf("\r\033[K");
        std::fflush(stdout);
        return false;
    }

    // On a terminal the result takes the place of the progress line; elsewhere it follows the
    // "running" line.
    void finish_line(const Outcome &o) {
        std::printf("%s  %s %s  %s  %.1f s\n", tty_ ? "\r\033[K" : "",
                    std::to_string(o.code).c_str(), o.name.c_str(), o.result.c_str(), o.seconds);
        std::fflush(stdout);
    }

    // The quit code, then an orderly end: wait until the server has closed its side, so that
    // our close never resets a connection whose last frame it has not read.
    void send_quit() {
        std::string error;
        // A failure to send is not reported: the tests already have their results, and the exit
        // status depends on those alone.
        if (!link_.send_frame(command(K5_TESTCODE_QUIT), &error))
            return;
        link_.shutdown_write();
        const Clock::time_point start = Clock::now();
        std::string text;
        // The limit runs from the start of the wait and is not renewed by frames, so a server that
        // keeps sending heartbeats cannot hold the station here.
        while (Clock::now() - start < std::chrono::milliseconds(kSilenceLimitMs)) {
            station::Link::Read r = link_.read_frame(kPollMs, &text, &error);
            if (r == station::Link::Read::kClosed || r == station::Link::Read::kError)
                return;
        }
    }

    void print_table() const {
        // The starting widths are the lengths of the headings "name" and "result".
        size_t name_width = 4;
        size_t result_width = 6;
        for (const auto &o : outcomes_) {
            // Measured in display columns, because a Chinese character takes three bytes in UTF-8
            // but two columns; printf's own padding would count the bytes.
            name_width = std::max(name_width, station::display_width(o.name));
            result_width = std::max(result_width, station::display_width(shown_result(o)));
        }
        std::printf("\n%6s  %s  %s  %8s\n", "code", station::pad("name", name_width).c_str(),
                    station::pad("result", result_width).c_str(), "time");
        // The sum follows the columns of the two row formats and the gaps of two between them;
        // with the smallest widths it is 30. A change to a column has to be made in all three
        // places.
        std::printf("%s\n",
                    std::string(6 + 2 + name_width + 2 + result_width + 2 + 8, '-').c_str());
        int passed = 0, failed = 0, other = 0;
        for (const auto &o : outcomes_) {
            // A skipped test has no duration, and "0.0 s" would read as if it had run.
            std::string time = o.state == Outcome::kSkipped ? "" : fmt_seconds(o.seconds) + " s";
            std::printf("%6d  %s  %s  %8s\n", o.code, station::pad(o.name, name_width).c_str(),
                        station::pad(shown_result(o), result_width).c_str(), time.c_str());
            (o.state == Outcome::kPass ? passed : o.state == Outcome::kFail ? failed : other)++;
        }
        std::printf("\n%zu tests: %d passed, %d failed", outcomes_.size(), passed, failed);
        // Counts errors and skipped tests together: if the link breaks during the third of five
        // tests, this says 3.
        if (other > 0)
            std::printf(", %d without a report", other);
        std::printf("\n");
        std::fflush(stdout);
    }

    // Used both for measuring the column and for filling it, so "not run" is counted in the width.
    static std::string shown_result(const Outcome &o) {
        return o.state == Outcome::kSkipped ? "not run" : o.result;
    }

    static std::string fmt_seconds(double s) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.1f", s);
        return buf;
    }

    void write_junit(FILE *f) const {
        int failures = 0, errors = 0, skipped = 0;
        double total = 0;
        for (const auto &o : outcomes_) {
            failures += o.state == Outcome::kFail;
            errors += o.state == Outcome::kError;
            skipped += o.state == Outcome::kSkipped;
            total += o.seconds;
        }
        // The file holds a single suite, so the same totals serve the outer and the inner element.
        const std::string counts =
            "tests=\"" + std::to_string(outcomes_.size()) + "\" failures=\"" +
            std::to_string(failures) + "\" errors=\"" + std::to_string(errors) + "\" skipped=\"" +
            std::to_string(skipped) + "\" time=\"" + junit_time(total) + "\"";
        std::fprintf(f, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
        std::fprintf(f, "<testsuites name=\"k5_station\" %s>\n", counts.c_str());
        std::fprintf(f, "  <testsuite name=\"k5_station\" %s>\n", counts.c_str());
        for (const auto &o : outcomes_) {
            const std::string name = station::xml_escape(std::to_string(o.code) + " " + o.name);
            // The element is left open here. Each state below has to finish it, a pass with "/>"
            // and the others with a body and a closing tag.
            std::fprintf(f, "    <testcase classname=\"k5.%s\" name=\"%s\" time=\"%s\"",
                         station::xml_escape(short_name(o.code)).c_str(), name.c_str(),
                         junit_time(o.seconds).c_str());
            // Names and results can come from the server's report, so they are escaped before they
            // go into an attribute or a body.
            const std::string result = station::xml_escape(o.result);
            switch (o.state) {
                case Outcome::kPass:
                    std::fprintf(f, "/>\n");
                    break;
                case Outcome::kFail:
                    std::fprintf(f,
                                 ">\n      <failure message=\"%s\">Value: %s</failure>\n"
                                 "    </testcase>\n",
                                 result.c_str(), result.c_str());
                    break;
                case Outcome::kError:
                    // At most one test ends in an error, since the session stops there, so the
                    // run's problem text belongs to this test.
                    std::fprintf(f, ">\n      <error message=\"%s\">%s</error>\n    </testcase>\n",
                                 result.c_str(), station::xml_escape(problem_).c_str());
                    break;
                case Outcome::kSkipped:
                    // When the connection itself fails all tests end up here, and the reason
                    // appears only on the error output.
                    std::fprintf(f, ">\n      <skipped message=\"not run\"/>\n    </testcase>\n");
                    break;
            }
        }
        std::fprintf(f, "  </testsuite>\n</testsuites>\n");
    }

    // Milliseconds here, against tenths of a second in the table.
    static std::string junit_time(double s) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.3f", s);
        return buf;
    }

    Options options_;
    bool tty_;
    station::Link link_;
    std::vector<Outcome> outcomes_;
    // Empty unless the connection or the link failed.
    std::string problem_;
};

}  // namespace

int main(int argc, char **argv) {
    // Help and usage errors end the program inside this call, before a Station exists or a
    // connection is tried.
    Options options = parse_options(argc, argv);
    return Station(options).run();
}
