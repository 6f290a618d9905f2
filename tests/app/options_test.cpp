// The station's options read and checked in process: the values a line runs with, the
// configuration file's [mes] table in one binding, and the problems said in the station's
// words with exit status 2 before anything is opened.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "station/app/options.h"
#include "station/records/db.h"
#include "tests/support/temp_dir.h"

namespace station {
namespace {

// The result of one read_options() call with all it wrote, so that a failed expectation can show
// the error text.
struct Read {
    StationStart start;
    std::string out, err;
};

// The station's options with `args`, the configuration file `config` (an empty one unless
// given) first.
Read read(const k5test::TempDir &dir, std::vector<std::string> args,
          const std::string &config = "") {
    // Each call names its configuration file, so the result does not depend on a default one.
    // --config comes before `args`, which may therefore begin with a command such as "fleet".
    std::vector<std::string> words = {"k5_station", "--config",
                                      config.empty() ? dir.write("empty.toml", "") : config};
    words.insert(words.end(), args.begin(), args.end());
    // The pointers lead into the strings of `words`, so `words` must not change once they are
    // taken.
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    // argv ends with a null pointer as in main(); the count passed below leaves it out.
    argv.push_back(nullptr);
    std::ostringstream out, err;
    Read r;
    r.start = read_options(static_cast<int>(words.size()), argv.data(), out, err);
    r.out = out.str();
    r.err = err.str();
    return r;
}

// Gives many options at once and checks where each value lands, then reads the one-board form,
// where most of them are absent.
TEST(ReadOptions, ALineOfBoardsWithItsLimitsPanelAndLanguage) {
    k5test::TempDir dir;
    // Blanks around the first line and a second line below it: only "s3cret" may remain.
    const std::string token = dir.write("token", "  s3cret \nrest\n");
    const Read r = read(dir, {"--board",
                              "127.0.1.1",
                              "--board",
                              "127.0.1.2:36002",
                              "--plan",
                              "box",
                              "--wait",
                              "2s",
                              "--silence",
                              "500ms",
                              "--limit",
                              "1m",
                              "--time-scale",
                              "10",
                              "--no-prompt",
                              "--quit",
                              "--lang",
                              "zh",
                              "--web",
                              "[::1]:8080",
                              "--web-token-file",
                              token,
                              "--web-head-timeout",
                              "2s",
                              "--station",
                              "st-1",
                              "--operator",
                              "op7",
                              "--records",
                              "r.jsonl",
                              "--junit",
                              "j.xml",
                              "--db",
                              "x.db"});
    // An assertion, since the options checked below mean nothing if reading them failed; the
    // message shows why.
    ASSERT_TRUE(r.start.run_line) << r.err;
    EXPECT_EQ(r.err, "");
    const StationOptions &o = r.start.options;
    // The addresses stay as written and in order; no port is added to the first.
    EXPECT_EQ(o.boards, (std::vector<std::string>{"127.0.1.1", "127.0.1.2:36002"}));
    EXPECT_EQ(o.plan, "box");
    // Durations become milliseconds: 2s is 2000, 500ms is 500 and 1m is 60000. They are stored
    // unscaled, although --time-scale is 10.
    EXPECT_EQ(o.setup.wait_ms, 2000);
    EXPECT_EQ(o.setup.silence_ms, 500);
    EXPECT_EQ(o.setup.limit_ms, 60000);
    EXPECT_EQ(o.setup.time_scale, 10);
    EXPECT_TRUE(o.setup.no_prompt);
    EXPECT_TRUE(o.setup.quit);
    EXPECT_EQ(o.lang, Lang::kZh);
    // The panel keeps the line going; its token is the file's first line, trimmed.
    EXPECT_TRUE(o.panel);
    EXPECT_TRUE(o.setup.continuous);
    // The brackets of [::1]:8080 are taken off, so the address holds the bare IPv6 form.
    EXPECT_EQ(o.web.address, "::1");
    EXPECT_EQ(o.web.port, 8080);
    EXPECT_EQ(o.web.token, "s3cret");
    EXPECT_EQ(o.web.head_timeout_ms, 2000);
    // One --station value reaches both the panel and the records' side of the options.
    EXPECT_EQ(o.web.station, "st-1");
    EXPECT_EQ(o.station, "st-1");
    EXPECT_EQ(o.operator_id, "op7");
    EXPECT_EQ(o.records, "r.jsonl");
    EXPECT_EQ(o.junit, "j.xml");
    EXPECT_EQ(o.db, "x.db");
    // Without an MES URL there is no binding, and runs are not checked in.
    EXPECT_FALSE(o.mes);
    EXPECT_FALSE(o.setup.check_in);

    // The one-board form: its host and port, the plan's own limits, a name for the station.
    const Read one = read(dir, {"--host", "10.0.0.5", "--port", "36009", "rtc", "sd"});
    ASSERT_TRUE(one.start.run_line) << one.err;
    EXPECT_EQ(one.start.options.host, "10.0.0.5");
    EXPECT_EQ(one.start.options.port, 36009);
    // Words that belong to no option are the tests' names, in the order given.
    EXPECT_EQ(one.start.options.tests, (std::vector<std::string>{"rtc", "sd"}));
    // -1 means that no wait was given, which differs from any duration.
    EXPECT_EQ(one.start.options.setup.wait_ms, -1);
    EXPECT_FALSE(one.start.options.panel);
    EXPECT_FALSE(one.start.options.setup.continuous);
    // A station always gets some name; which one it gets without --station is not fixed here.
    EXPECT_FALSE(one.start.options.station.empty());
}

// Reads a full [mes] table first, then a small one with a URL on the command line against it, to
// see what is overridden and what stays.
TEST(ReadOptions, TheMesTableIsOneBindingAndTheCommandLineWins) {
    k5test::TempDir dir;
    const std::string config = dir.write("mes.toml",
                                         "station = \"st-9\"\n"
                                         "[mes]\n"
                                         "url = \"http://127.0.0.1:9/\"\n"
                                         "policy = \"allow\"\n"
                                         "timeout = \"2s\"\n"
                                         "retry = \"250ms\"\n"
                                         "revocation = \"off\"\n"
                                         "checkin_path = \"/in\"\n"
                                         "target = \"line-mes\"\n"
                                         "[mes.fields]\n"
                                         "serial = \"sn\"\n"
                                         "reason = \"why\"\n");
    Read r = read(dir, {"rtc"}, config);
    ASSERT_TRUE(r.start.run_line) << r.err;
    // A reference into `r`, which is assigned again below; from there on it would show the second
    // result, so the later checks go through `r`.
    const StationOptions &o = r.start.options;
    ASSERT_TRUE(o.mes);
    EXPECT_EQ(o.mes_config.url, "http://127.0.0.1:9/");
    // policy = "allow" turns blocking off; the second half shows that it is on when no policy is
    // given.
    EXPECT_FALSE(o.mes_config.block);
    EXPECT_EQ(o.mes_config.timeout_ms, 2000);
    EXPECT_EQ(o.mes_config.retry_ms, 250);
    EXPECT_EQ(o.mes_config.revocation, Revocation::kOff);
    EXPECT_EQ(o.mes_config.checkin_path, "/in");
    // Not in the file, so this is the built-in path, beside a check-in path that the file does
    // set.
    EXPECT_EQ(o.mes_config.checkout_path, "/checkout");
    EXPECT_EQ(o.mes_config.target, "line-mes");
    // Compared with a fresh MesConfig, so this line need not change when the default does.
    EXPECT_EQ(o.mes_config.request_address, MesConfig().request_address);
    // No handle is given, so it is built from the station's name: "k5.station." and "st-9".
    EXPECT_EQ(o.mes_config.handle, "k5.station.st-9");
    // Only the names given: the others stay ours.
    EXPECT_EQ(o.mes_config.fields,
              (std::map<std::string, std::string>{{"reason", "why"}, {"serial", "sn"}}));
    // Every run is checked in, on the MES's time (never scaled).
    EXPECT_TRUE(o.setup.check_in);
    // The policy and the retry time are handed on to the line's setup as well, where they must
    // agree with the binding.
    EXPECT_FALSE(o.setup.check_in_block);
    EXPECT_EQ(o.setup.check_in_retry_ms, 250);

    // The command line replaces the file's URL but not its handle: values are merged one by one,
    // not table by table. The handle "h" also wins over one made from --station b.
    r = read(dir, {"--mes", "amqp://127.0.0.1:5672", "--station", "b", "--time-scale", "10", "rtc"},
             dir.write("handle.toml", "[mes]\nurl = \"http://127.0.0.1:9/\"\nhandle = \"h\"\n"));
    // The checks below need an AMQP build; the HTTP half above has already run in any build.
    if (!mes_amqp_available())
        GTEST_SKIP() << "built without AMQP";
    ASSERT_TRUE(r.start.run_line) << r.err;
    EXPECT_EQ(r.start.options.mes_config.url, "amqp://127.0.0.1:5672");
    EXPECT_EQ(r.start.options.mes_config.handle, "h");
    EXPECT_EQ(r.start.options.mes_config.revocation, Revocation::kBestEffort);
    EXPECT_TRUE(r.start.options.mes_config.block);
    // The default retry stays 1000 ms with --time-scale 10, since the MES's times are not scaled.
    EXPECT_EQ(r.start.options.setup.check_in_retry_ms, 1000);
    EXPECT_TRUE(r.start.options.mes_config.fields.empty());
}

// Each case must stop the line from running, with the usage status, nothing on standard output and
// a message that begins as given.
TEST(ReadOptions, ProblemsAreSaidWithStatusTwo) {
    k5test::TempDir dir;
    const std::string policy = dir.write("policy.toml", "[mes]\npolicy = \"maybe\"\n");
    const std::string retry =
        dir.write("retry.toml", "[mes]\nurl = \"http://127.0.0.1:9\"\nretry = \"often\"\n");
    const std::string revocation =
        dir.write("revocation.toml", "[mes]\nurl = \"https://127.0.0.1:9\"\nrevocation = \"no\"\n");
    // A key without a value is not valid TOML, so the problem lies in the file's form and not in a
    // setting.
    const std::string broken = dir.write("broken.toml", "station = \n");
    struct Case {
        std::vector<std::string> args;
        std::string config;   // empty: an empty file
        std::string message;  // the whole first line
        bool usage;           // followed by the line that points to --help
    };
    // Each case is valid but for one point. "--web 0" is a good value, so with it the complaint
    // must come from the option after it.
    const std::vector<Case> cases = {
        {{"--web", "8080:x", "rtc"}, "", "--web: expected [ADDR:]PORT, not '8080:x'", true},
        {{"--web", ":80", "rtc"}, "", "--web: expected [ADDR:]PORT, not ':80'", true},
        {{"--web-token-file", "t", "rtc"}, "", "--web-token-file goes with --web", true},
        {{"--web", "0", "--web-head-timeout", "2h", "rtc"},
         "",
         "--web-head-timeout: from 1ms to 1h",
         true},
        {{"--web", "0", "--web-token-file", dir.file("none"), "rtc"},
         "",
         "cannot read the panel's token: ",
         false},
        {{"--silence", "0s", "rtc"}, "", "--silence must be above 0", true},
        {{"--time-scale", "1001", "rtc"},
         "",
         "--time-scale: expected a number from 0.01 to 1000, not '1001'",
         true},
        // The MES's settings are checked with the options, before any file is opened.
        {{"rtc"},
         policy,
         "configuration file " + policy + ":2: [mes] policy: block or allow, not 'maybe'",
         false},
        {{"rtc"},
         retry,
         "configuration file " + retry +
             ":3: [mes] retry: bad duration 'often' (such as 30s or "
             "500ms)",
         false},
        {{"rtc"},
         revocation,
         "configuration file " + revocation +
             ":3: [mes] revocation: check, best-effort or off, not 'no'",
         false},
        {{"--mes", "ftp://x", "rtc"},
         "",
         "--mes: an http://, https://, amqp:// or amqps:// URL, not 'ftp://x'",
         true},
        {{"rtc"}, broken, "configuration file " + broken + ":", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        const Read r = read(dir, c.args, c.config);
        EXPECT_FALSE(r.start.run_line);
        EXPECT_EQ(r.start.status, kExitUsage);
        EXPECT_EQ(r.out, "");
        const std::string first = r.err.substr(0, r.err.find('\n'));
        // Only the beginning is compared, because some messages go on with text not written here,
        // such as the reason why the token cannot be read or what is wrong in the broken file.
        EXPECT_EQ(first.substr(0, ("k5_station: " + c.message).size()), "k5_station: " + c.message)
            << r.err;
        // Checks both ways: the hint must be there for a usage error and must be absent for a
        // problem in a file.
        EXPECT_EQ(r.err.find("Try 'k5_station --help'.") != std::string::npos, c.usage) << r.err;
    }
}

// A bad value from the configuration file is said as the file's, with the line that holds it;
// the same value on the command line is a usage error, and the command line's own value wins.
TEST(ReadOptions, ABadValueInTheFileNamesTheFileAndTheLine) {
    k5test::TempDir dir;
    struct Case {
        std::string key_line;  // written on line 2, below a good one
        std::string message;   // after "configuration file PATH:2: "
    };
    // The last entry holds two lines, the table's header and the bad key, so its bad value is one
    // line lower than in the others.
    const std::vector<Case> cases = {
        {"port = \"abc\"", "--port: expected a port from 1 to 65535, not 'abc'"},
        {"wait = \"3x\"", "--wait: bad duration '3x' (such as 30s or 500ms)"},
        {"limit = \"0s\"", "--limit must be above 0"},
        {"lang = \"fr\"", "--lang: expected zh or en, not 'fr'"},
        {"time-scale = \"0\"", "--time-scale: expected a number from 0.01 to 1000, not '0'"},
        {"web = \"x\"", "--web: expected [ADDR:]PORT, not 'x'"},
        {"no-prompt = \"maybe\"", "Could not convert: --no-prompt = maybe"},
        {"[mes]\nurl = \"ftp://x\"",
         "--mes: an http://, https://, amqp:// or amqps:// URL, not 'ftp://x'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key_line);
        const std::string config = dir.write("bad.toml", "station = \"s\"\n" + c.key_line + "\n");
        const int line = c.key_line.rfind("[mes]", 0) == 0 ? 3 : 2;
        const Read r = read(dir, {"rtc"}, config);
        EXPECT_FALSE(r.start.run_line);
        EXPECT_EQ(r.start.status, kExitUsage);
        // The whole error text is compared, so a hint to --help after a file's problem would fail
        // here.
        EXPECT_EQ(r.err, "k5_station: configuration file " + config + ":" + std::to_string(line) +
                             ": " + c.message + "\n");
    }
    const std::string config = dir.write("port.toml", "port = \"abc\"\n");
    // Both values are bad. The message must be about 'x', name no file and be followed by the
    // hint, which begins with "Try".
    Read r = read(dir, {"--port", "x", "rtc"}, config);
    EXPECT_EQ(r.err.rfind("k5_station: --port: expected a port from 1 to 65535, not 'x'\nTry", 0),
              0u)
        << r.err;
    // With a good value on the command line the file's 'abc' does no harm, as it is not the value
    // used.
    r = read(dir, {"--port", "36002", "rtc"}, config);
    EXPECT_TRUE(r.start.run_line) << r.err;
    EXPECT_EQ(r.start.options.port, 36002);
}

// Help goes to standard output with status 0, yet run_line is false: the caller must look at both
// to know whether to start the line.
TEST(ReadOptions, TheHelpOffersWhatThisBuildCanUse) {
    k5test::TempDir dir;
    const Read r = read(dir, {"--help"});
    EXPECT_FALSE(r.start.run_line);
    EXPECT_EQ(r.start.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("--board HOST[:PORT]"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Exit status: 0 every board passed"), std::string::npos);
    EXPECT_NE(r.out.find("4 some record could not be stored in the database"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("--policy"), std::string::npos) << "the [mes] table stays hidden";
    EXPECT_EQ(r.out.find("postgresql://") != std::string::npos, postgres_available());
}

}  // namespace
}  // namespace station

namespace station {
namespace {

// `fleet` checks its options before it reaches for the database; a station's file may hold a
// [fleet] table, which the line leaves alone.
TEST(ReadOptions, TheFleetCommandsProblemsAndItsTableInAStationsFile) {
    k5test::TempDir dir;
    // The host is a fresh directory where no server has its socket, so a case that went on to
    // connect would fail with another message than the one expected.
    const std::string url = "postgresql:///k5?host=" + dir.path();
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // The cases add the needed options step by step: no database, a file instead of a central one,
    // no page, then one bad value each. "08:00" is accepted while "8:30" lacks a digit, and 5ms is
    // below the 10ms limit.
    const std::vector<Case> cases = {
        {{"fleet", "--web", "0"}, "fleet: --db postgresql://… names the central database"},
        {{"fleet", "--db", dir.file("records.db"), "--web", "0"},
         "fleet: --db postgresql://… names the central database"},
        {{"fleet", "--db", url}, "fleet: --web [ADDR:]PORT says where to serve the page"},
        {{"fleet", "--db", url, "--web", "0", "--shifts", "08:00", "8:30"},
         "fleet shifts: HH:MM, not '8:30'"},
        {{"fleet", "--db", url, "--web", "0", "--silent-after", "0s"},
         "--silent-after must be above 0"},
        {{"fleet", "--db", url, "--web", "0", "--poll", "5ms"}, "--poll: from 10ms to 60s"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        const Read r = read(dir, c.args);
        EXPECT_FALSE(r.start.run_line);
        EXPECT_EQ(r.start.status, kExitUsage);
        // Here the whole first line must match, not just its beginning.
        EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "k5_station: " + c.message) << r.err;
    }
    const std::string file =
        dir.write("station.toml", "station = \"st-9\"\n[fleet]\nshifts = [\"06:00\", \"18:00\"]\n");
    const Read line = read(dir, {"rtc"}, file);
    EXPECT_TRUE(line.start.run_line) << line.err;
    EXPECT_EQ(line.start.options.station, "st-9");

    // A bad value of the [fleet] table is the file's, with its line; the command line's wins.
    const std::string bad = dir.write(
        "fleet.toml", "station = \"st-9\"\n[fleet]\nshifts = [\"25:00\"]\npoll = \"soon\"\n");
    const Read shifts = read(dir, {"fleet", "--db", url, "--web", "0"}, bad);
    EXPECT_EQ(shifts.start.status, kExitUsage);
    EXPECT_EQ(shifts.err.substr(0, shifts.err.find('\n')),
              "k5_station: configuration file " + bad + ":3: fleet shifts: HH:MM, not '25:00'");
    const Read poll = read(dir, {"fleet", "--db", url, "--web", "0", "--shifts", "06:00"}, bad);
    EXPECT_EQ(poll.err.substr(0, poll.err.find('\n')),
              "k5_station: configuration file " + bad +
                  ":4: --poll: bad duration 'soon' (such as 30s or 500ms)");
    // Now both keys are given on the command line, so the message is about its 'x' and names no
    // file.
    const Read given =
        read(dir, {"fleet", "--db", url, "--web", "0", "--shifts", "06:00", "--poll", "x"}, bad);
    EXPECT_EQ(given.err.substr(0, given.err.find('\n')),
              "k5_station: --poll: bad duration 'x' (such as 30s or 500ms)");
}

}  // namespace
}  // namespace station
