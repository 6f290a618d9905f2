// Bad options of k5_station: each is said in the station's own words, naming the option and
// what it wants, with exit status 2 and no board touched. (The station is a PC program: board
// builds have none.)
#if defined(K5_STATION_PATH)

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/e2e/process.h"
#include "tests/support/temp_dir.h"

using namespace std::chrono_literals;
using k5e2e::Process;

namespace {

TEST(StationOptions, BadOptionsSayWhatIsWrongAndExitTwo) {
    k5test::TempDir dir;
    const std::string empty = dir.write("empty.toml", "");
    const std::string misspelt = dir.write("misspelt.toml", "stationn = \"a\"\n");
    const std::string field = dir.write("field.toml", "[mes]\n[mes.fields]\nserail = \"sn\"\n");
    const std::string db = dir.file("records.db");
    const std::string policy = dir.write("policy.toml", "[mes]\npolicy = \"maybe\"\n");
    const std::string twice = dir.write(
        "twice.toml", "[mes]\nurl = \"http://127.0.0.1:9\"\n[mes.fields]\nserial = \"run_id\"\n");
    struct Case {
        std::vector<std::string> args;
        std::string message;  // the whole first line
    };
    const std::vector<Case> cases = {
        {{"--wait", "-1s", "rtc"}, "--wait: bad duration '-1s' (such as 30s or 500ms)"},
        {{"rtc", "--wait"}, "--wait needs a value (DURATION)"},
        {{"--wait", "--quit", "rtc"}, "--wait needs a value (DURATION), not the option --quit"},
        {{"--board", "--no-prompt", "rtc"},
         "--board needs a value (HOST[:PORT]), not the option --no-prompt"},
        {{"--port", "abc", "rtc"}, "--port: expected a port from 1 to 65535, not 'abc'"},
        {{"--port", "0", "rtc"}, "--port: expected a port from 1 to 65535, not '0'"},
        {{"--port", "1", "--port", "2", "rtc"}, "--port is given twice"},
        {{"--junit", "a.xml", "--junit", "b.xml", "rtc"}, "--junit is given twice"},
        {{"--time-scale", "fast", "rtc"},
         "--time-scale: expected a number from 0.01 to 1000, not 'fast'"},
        {{"--time-scale", "0", "rtc"},
         "--time-scale: expected a number from 0.01 to 1000, not '0'"},
        {{"--lang", "fr", "rtc"}, "--lang: expected zh or en, not 'fr'"},
        {{"--silence", "0s", "rtc"}, "--silence must be above 0"},
        {{"--limit", "0ms", "rtc"}, "--limit must be above 0"},
        {{"--bogus", "rtc"}, "unknown option '--bogus'"},
        {{"-x", "rtc"}, "unknown option '-x'"},
        {{"--line", "l.toml", "--board", "127.0.1.1"},
         "--line excludes --board: the line file names every slot's board and plan"},
        {{"--board", "127.0.1.1", "--port", "36002"},
         "--board excludes --port: write the port in --board HOST:PORT"},
        {{"--plan", "all", "rtc"},
         "--plan excludes tests named on the command line: they are the plan"},
        {{"rtc2"}, "unknown test 'rtc2'"},
        {{"62208"}, "62208 is the quit code; use --quit"},
        {{}, "no test given"},
        {{"--config", misspelt, "rtc"},
         "configuration file " + misspelt + ": unknown option 'stationn'"},
        {{"--config", field, "rtc"},
         "configuration file " + field + ": unknown option 'mes.fields.serail'"},
        // The MES's settings, checked with the other options before any file is opened, said
        // as the file's with the line of the key or table.
        {{"--config", policy, "--db", db, "rtc"},
         "configuration file " + policy + ":2: [mes] policy: block or allow, not 'maybe'"},
        {{"--config", twice, "--db", db, "rtc"},
         "configuration file " + twice + ":3: [mes.fields]: 'run_id' names both run_id and serial"},
        {{"--mes", "http://127.0.0.1:abc/", "--db", db, "rtc"},
         "--mes: a malformed URL 'http://127.0.0.1:abc/'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> argv = {K5_STATION_PATH, "--config", empty, "--no-prompt"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Process p(argv);
        EXPECT_EQ(p.wait(10s), 2);
        const std::string &out = p.output();
        EXPECT_EQ(out.substr(0, out.find('\n')), "k5_station: " + c.message) << out;
        EXPECT_EQ(out.find("slot 1:"), std::string::npos) << out;
    }
}

}  // namespace

#endif
