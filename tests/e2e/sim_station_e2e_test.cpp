// k5_sim and k5_station as real processes over loopback: the simulated factory fixture, its
// faults, and what the station makes of them.
#if defined(K5_SIM_PATH) && defined(K5_STATION_PATH)

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/test_codes.h"
#include "tests/e2e/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/cases.h"

using namespace std::chrono_literals;
using k5e2e::Process;
using k5test::CaseName;
using k5test::NamedCase;

namespace {

// Fast enough for a lean suite. The passing run goes slower: the clock test passes only when
// its five one-second sleeps take five to six seconds on the board, and at speed N a stall of
// 1/N s of real time costs one board second.
const std::string kFast = "50";
// At speed 20 a stall of 50 ms costs one board second, and at kFast's 50 one of 20 ms already
// does. The price is a slower run: the clock test's five seconds take 250 ms of real time instead
// of 100 ms.
const std::string kPassingSpeed = "20";

using k5test::TempDir;

// k5_sim on a free port of its own choice.
class Sim {
public:
    // Port 0 leaves the choice of port to the system, and the number is then read back from the
    // program's console. If no such line appears within ten seconds the constructor still returns,
    // and port() stays empty for the caller to check.
    Sim(std::vector<std::string> args, const std::string &sd_dir,
        const std::string &speed = kFast) {
        std::vector<std::string> argv = {K5_SIM_PATH, "--port", "0",        "--speed",
                                         speed,       "--utf8", "--sd-dir", sd_dir};
        argv.insert(argv.end(), args.begin(), args.end());
        process_ = std::make_unique<Process>(argv);
        if (process_->wait_for_output("listening on 127.0.0.1:", 10s)) {
            std::smatch m;
            const std::string &out = process_->output();
            // The match points into the child's output buffer, so the port is copied into port_
            // before anything reads more output.
            if (std::regex_search(out, m, std::regex("listening on 127\\.0\\.0\\.1:(\\d+)"))) {
                port_ = m[1];
            }
        }
    }
    Process &process() { return *process_; }
    // Empty when the simulator did not announce its port in time. Tests assert on this first and
    // print the console, which tells why it did not start.
    const std::string &port() const { return port_; }

private:
    // Held by pointer because a Process can be neither copied nor assigned, and its argument list
    // is put together in the constructor's body. Destroying the Sim ends a simulator that still
    // runs. The tests declare their TempDir before the Sim, so the folder outlives the program
    // that writes to it.
    std::unique_ptr<Process> process_;
    std::string port_;
};

// The status follows Process::wait(): the exit status, 128 + signal for a death by signal, or -1
// when the station had not ended by station()'s deadline.
struct StationRun {
    int status = -1;
    std::string output;
};

// Runs the station to its end while the simulator's console is read, so that it never fills
// its pipe.
StationRun station(Sim &sim, std::vector<std::string> args) {
    std::vector<std::string> argv = {K5_STATION_PATH, "--no-prompt", "--port", sim.port()};
    argv.insert(argv.end(), args.begin(), args.end());
    Process st(argv);
    StationRun run;
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    // wait() returns -1 on its time-out, so each turn gives the station 50 ms and then empties the
    // simulator's pipe. After 90 s the loop gives up with the status still -1, and the destructor
    // of st ends the station.
    while ((run.status = st.wait(50ms)) == -1 && std::chrono::steady_clock::now() < deadline) {
        sim.process().output();
    }
    run.output = st.output();
    return run;
}

// A file that cannot be opened gives an empty string. The callers' checks then fail with a
// message: well_formed() finds no root, and the JSON parse yields no object.
std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The row of the results table for a code: "  1536  测试RTC时钟  Pass  ...".
std::string row(const std::string &output, int code) {
    std::smatch m;
    // The line start and the two spaces after the code keep 513 from matching inside a longer
    // number or in the middle of another row.
    std::regex re("\\n *" + std::to_string(code) + "  [^\\n]*");
    // The search starts at the last table header, so progress lines printed earlier that mention
    // the same code are not taken for its row.
    const size_t table = output.rfind("\n  code");
    if (table == std::string::npos)
        return "";
    // Kept in a named variable because the match refers to its characters until the row has been
    // copied out. The substr(1) drops the newline that the pattern matched and keeps the row's
    // indent.
    const std::string after_table = output.substr(table);
    return std::regex_search(after_table, m, re) ? m.str().substr(1) : "";
}

// Every start tag closed in order, one root: enough to tell a well-formed report file.
bool well_formed(const std::string &xml) {
    // The names of the elements still open, innermost last. For <a><b/></a>, a is pushed, b is
    // left alone as it closes itself, and </a> pops a, which leaves the stack empty with one root.
    std::vector<std::string> open;
    int roots = 0;
    // The name must start with a letter or underscore, so the <?xml ...?> declaration is skipped.
    // The lazy middle part leaves the slash of a self-closing tag to the third group.
    std::regex tag("<(/?)([A-Za-z_][\\w.-]*)[^>]*?(/?)>");
    for (auto it = std::sregex_iterator(xml.begin(), xml.end(), tag); it != std::sregex_iterator();
         ++it) {
        const auto &m = *it;
        if (m[1] == "/") {
            // An end tag must name the innermost open element; one with nothing open is an error
            // as well.
            if (open.empty() || open.back() != m[2])
                return false;
            open.pop_back();
        } else {
            // An element that starts while nothing is open is a root, so a second top-level
            // element brings the count to 2 and fails the final check.
            if (open.empty())
                ++roots;
            if (m[3] != "/")
                open.push_back(m[2]);
        }
    }
    // Searching backwards from position 0 can match at the very start alone, so the declaration
    // must be the first thing in the file. An element never closed leaves the stack filled.
    return open.empty() && roots == 1 && xml.rfind("<?xml", 0) == 0;
}

int count(const std::string &text, const std::string &what) {
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        ++n;
    return n;
}

// A port on which nothing listens.
std::string unused_port() {
    // The system picks a free port for the listener, which is closed at once. Nothing holds the
    // port afterwards, so a connection to it is refused, as the ClearErrors case expects.
    uint16_t port = 0;
    close(k5e2e::loopback_listener(&port));
    return std::to_string(port);
}

}  // namespace

TEST(SimStation, WellWiredBoardPassesEveryTest) {
    // The results file has a folder of its own, because the card's folder must be empty at the
    // end.
    TempDir sd, out;
    // The operator presses each key during its sampling.
    Sim sim({"--key-samples", "1,0,0,1,1"}, sd.path(), kPassingSpeed);
    ASSERT_FALSE(sim.port().empty()) << sim.process().output();
    const std::string junit = out.path() + "/results.xml";

    StationRun run = station(sim, {"all", "--quit", "--junit", junit});
    EXPECT_EQ(run.status, 0) << run.output;
    // The station's --quit ends the simulator in an orderly way with 0. A station that merely
    // leaves would make it end with 255.
    EXPECT_EQ(sim.process().wait(20s), 0);

    const std::vector<int> codes = k5e2e::all_tests();
    ASSERT_EQ(codes.size(), 14u);
    for (int code : codes) {
        // The key tests show the five levels the operator's presses gave.
        const bool key = code == K5_TESTCODE_MANUAL_RESET || code == K5_TESTCODE_WPS;
        // A key test's column holds the sampled levels in the order given by --key-samples, while
        // every other test shows its verdict.
        EXPECT_NE(row(run.output, code).find(key ? "1 0 0 1 1" : "  Pass  "), std::string::npos)
            << code << "\n"
            << run.output;
    }
    // In English the catalogue's short name; in Chinese the board's own TestName.
    EXPECT_NE(row(run.output, K5_TESTCODE_RTC).find("  rtc  "), std::string::npos);
    EXPECT_NE(run.output.find("line: 1 board: 1 passed, 0 failed"), std::string::npos);

    const std::string xml = read_file(junit);
    EXPECT_TRUE(well_formed(xml)) << xml;
    EXPECT_EQ(count(xml, "<testcase "), 14);
    EXPECT_NE(xml.find("tests=\"14\" failures=\"0\" errors=\"0\""), std::string::npos) << xml;

    // The simulator's console in UTF-8, and its SD card's files gone at its end.
    const std::string &console = sim.process().output();
    EXPECT_NE(console.find("报警输入1,报警输出1测试成功."), std::string::npos);
    EXPECT_NE(console.find("k5 quit."), std::string::npos);
    EXPECT_EQ(console.find("testcode:0x7f01"), std::string::npos);  // a pass asks nothing more
    EXPECT_TRUE(sd.empty());
}

// The first initializer of each case fills the NamedCase base, and the rest follow in the order of
// the fields. An empty detail means that the record must hold no detail, not that the check is
// skipped.
struct FaultCase : NamedCase {
    std::vector<std::string> sim_args;
    std::string test;
    int code;
    std::string shown;   // what the table shows in the result column
    std::string detail;  // a fragment of the failure's detail: the board's own line about it
};

class SimFault : public ::testing::TestWithParam<FaultCase> {};

// Each case runs one test against one fault and checks the same failure in four places: the exit
// status, the table row, the JSON record and the simulator's console.
TEST_P(SimFault, MakesItsTestFail) {
    const FaultCase &c = GetParam();
    TempDir sd;
    Sim sim(c.sim_args, sd.path());
    ASSERT_FALSE(sim.port().empty()) << sim.process().output();
    // The records may share the card's folder here because this test does not check that the
    // folder ends up empty.
    const std::string records = sd.path() + "/records.jsonl";
    StationRun run = station(sim, {c.test, "--quit", "--records", records});
    // 1 means that the board gave a failing verdict; 3, seen in other tests, means that the run
    // itself went wrong.
    EXPECT_EQ(run.status, 1) << run.output;
    const std::string shown = row(run.output, c.code);
    // The spaces on both sides tie the text to its column. For KeyNeverPressed the row must
    // contain "  Fail 1 1 1 1 1 ".
    EXPECT_NE(shown.find("  " + c.shown + " "), std::string::npos) << run.output;
    // The board was asked for its account once, and the record keeps it with the detail.
    const auto record = nlohmann::json::parse(read_file(records), nullptr, false);
    ASSERT_TRUE(record.is_object()) << read_file(records);
    const auto &attempt = record["attempts"].at(0);
    EXPECT_EQ(attempt["account_state"], "read");
    EXPECT_FALSE(attempt["account"].empty());
    // A detail of null becomes an empty string, so a case without detail and one with it can be
    // compared in the same way.
    const std::string detail = attempt["detail"].is_string() ? attempt["detail"] : "";
    if (c.detail.empty()) {
        EXPECT_EQ(detail, "") << attempt.dump();
    } else {
        EXPECT_NE(detail.find(c.detail), std::string::npos) << attempt.dump();
        // The table must show the record's whole detail, not just the fragment the case names.
        EXPECT_NE(shown.find(detail), std::string::npos) << run.output;
    }
    // 0x7f01 is the code that asks for the account, and the single failure must lead to exactly
    // one such request.
    EXPECT_EQ(count(sim.process().output(), "testcode:0x7f01"), 1);
    EXPECT_EQ(sim.process().wait(20s), 0);
}

// The same fault appears under several tests where each has its own routine to check, as with
// --no-weskio for the three dome tests. A test can also be given by its number, as UnknownCode
// does with 6913.
INSTANTIATE_TEST_SUITE_P(
    EveryTest, SimFault,
    ::testing::Values(
        FaultCase{
            "AlarmInputStuckIdle", {"--stuck-alarm-in", "1=1"}, "alarm1", 513, "Fail", "失败-5-次"},
        FaultCase{"SecondAlarmInputStuck",
                  {"--stuck-alarm-in", "2=0"},
                  "alarm2",
                  515,
                  "Fail",
                  "报警输出2测试成功-0-次，失败-5-次"},
        FaultCase{"Rs485Silent", {"--rs485", "silent"}, "rs485", 1024, "Fail", "接收错误次数 : 5"},
        FaultCase{
            "Rs485Garbled", {"--rs485", "garbled"}, "rs485", 1024, "Fail", "接收错误次数 : 5"},
        FaultCase{"NoUart", {"--no-uart"}, "rs485", 1024, "Fail", "设备RS485不存在/dev/uart1"},
        FaultCase{"RtcStopped", {"--rtc-stopped"}, "rtc", 1536, "Fail", "RTC测试失败"},
        FaultCase{"NoRtc", {"--no-rtc"}, "rtc", 1536, "Fail", "打开RTC设备失败"},
        FaultCase{"DayMoveFails",
                  {"--fail-request", "day"},
                  "ircut-box",
                  1792,
                  "Fail",
                  "day_icr step number 10 failure"},
        FaultCase{"LeftMoveFails",
                  {"--fail-request", "day"},
                  "ircut-box-left",
                  2048,
                  "Fail",
                  "day_icr step number 10 failure"},
        FaultCase{"RightMoveFails",
                  {"--fail-request", "night"},
                  "ircut-box-right",
                  2304,
                  "Fail",
                  "night_icr step number 10 failure"},
        FaultCase{"DomeWithoutDriver",
                  {"--no-weskio"},
                  "ircut-dome",
                  2560,
                  "Fail",
                  "Open /dev/weskio: No such file"},
        FaultCase{"DomeLeftWithoutDriver",
                  {"--no-weskio"},
                  "ircut-dome-left",
                  2816,
                  "Fail",
                  "Open /dev/weskio: No such file"},
        FaultCase{"DomeRightWithoutDriver",
                  {"--no-weskio"},
                  "ircut-dome-right",
                  3072,
                  "Fail",
                  "Open /dev/weskio: No such file"},
        FaultCase{
            "ResetLineStuck", {"--stuck-reset", "1"}, "sensor-reset", 3840, "Fail", "失败次数=5"},
        FaultCase{"ResetLineWriteFails",
                  {"--fail-request", "set-value"},
                  "sensor-reset",
                  3840,
                  "Fail",
                  "失败次数=5"},
        FaultCase{"SdFull", {"--sd-full"}, "sd", 4352, "Fail", "磁盘空间不足"},
        FaultCase{"SdReadsZeros", {"--sd-zeros"}, "sd", 4352, "Fail", "错误数据10444800"},
        FaultCase{"NoSdCard", {"--no-sdcard"}, "sd", 4352, "Fail", "没有发现SD卡"},
        FaultCase{"ParameterBlockFails",
                  {"--fail-request", "parms"},
                  "sd",
                  4352,
                  "Fail",
                  "ioctl error errno=5"},
        // Keys idle at 1 on the fixture: never pressed. Each read succeeded, as the board's
        // lines say ("…测试成功.Read value = 1"): no line says what failed.
        FaultCase{"KeyNeverPressed", {}, "reset-key", 4096, "Fail 1 1 1 1 1", ""},
        // Reads that fail are the detail of the key test's failure: the board's tally of them.
        FaultCase{"KeyReadsFail",
                  {"--fail-request", "get-value"},
                  "wps-key",
                  7680,
                  "Fail 0 0 0 0 0",
                  "失败次数=5"},
        FaultCase{"UnknownCode", {}, "6913", 6913, "Fail", ""}),
    CaseName());

// Both keys get the same samples, and a mix of 0 and 1 passes. Compare KeyNeverPressed above,
// where five times 1 is a failure.
TEST(SimStation, KeySamplesAppearAsTheFiveValuesOfEachKeyTest) {
    TempDir sd;
    Sim sim({"--key-samples", "0,1,1,0,0"}, sd.path());
    StationRun run = station(sim, {"reset-key", "wps-key", "--quit"});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(row(run.output, 4096).find("0 1 1 0 0"), std::string::npos) << run.output;
    EXPECT_NE(row(run.output, 7680).find("0 1 1 0 0"), std::string::npos);
    EXPECT_EQ(sim.process().wait(20s), 0);
}

// A board from before the account code is asked once; the failures keep their verdicts and
// note that the board has no account.
TEST(SimStation, AnOldBoardIsAskedForItsAccountOnce) {
    // Two tests fail and the third passes. The first failure asks for the account and learns that
    // the board has none, so the second must not ask again, which is why the request is counted
    // once.
    TempDir sd;
    Sim sim({"--no-board-info", "--rtc-stopped", "--rs485", "silent"}, sd.path());
    const std::string records = sd.path() + "/records.jsonl";
    StationRun run = station(sim, {"rtc", "rs485", "alarm1", "--quit", "--records", records});
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(row(run.output, 1536).find("  Fail "), std::string::npos) << run.output;
    EXPECT_NE(row(run.output, 1024).find("  Fail "), std::string::npos) << run.output;
    EXPECT_NE(row(run.output, 513).find("  Pass "), std::string::npos) << run.output;
    // With no detail from the board, the output must not contain a detail heading at all.
    EXPECT_EQ(run.output.find("  detail"), std::string::npos) << run.output;
    EXPECT_EQ(count(sim.process().output(), "testcode:0x7f01"), 1);
    const auto record = nlohmann::json::parse(read_file(records), nullptr, false);
    ASSERT_TRUE(record.is_object()) << read_file(records);
    EXPECT_EQ(record["reason_code"], "test.failed");
    const auto &attempts = record["attempts"];
    ASSERT_EQ(attempts.size(), 3u);
    // Attempts stand in the order of the command line: 0 is rtc, 1 is rs485 and 2 is alarm1. Both
    // failures carry the state "none", although the board was asked for just one of them.
    for (int i : {0, 1}) {
        EXPECT_EQ(attempts[i]["outcome"], "fail");
        EXPECT_EQ(attempts[i]["reason_code"], "test.failed");
        EXPECT_EQ(attempts[i]["account_state"], "none");
        EXPECT_TRUE(attempts[i]["account"].empty());
        EXPECT_TRUE(attempts[i]["detail"].is_null());
    }
    // A passed test asks for no account, so its state is null rather than "none".
    EXPECT_TRUE(attempts[2]["account_state"].is_null());
    EXPECT_EQ(sim.process().wait(20s), 0);
}

// A test that runs out of its time: its account comes once the board's routine is over, and
// the run ends with the error it would have.
TEST(SimStation, ATestOutOfTimeTellsItsAccount) {
    TempDir sd;
    Sim sim({"--rs485", "silent"}, sd.path());  // five receive time-outs: longer than 30 ms
    const std::string records = sd.path() + "/records.jsonl";
    // The time scale divides the limit: 150 ms / 5 leaves the 30 ms of real time mentioned above.
    // The silent RS485 line outlasts that, so the station gives up before the board reports.
    StationRun run = station(sim, {"--time-scale", "5", "--limit", "150ms", "rs485", "rtc",
                                   "--quit", "--records", records});
    // Running out of time is an error of the run (3), not a verdict of the board (1), even though
    // the account read later tells of a failure.
    EXPECT_EQ(run.status, 3) << run.output;
    const auto record = nlohmann::json::parse(read_file(records), nullptr, false);
    ASSERT_TRUE(record.is_object()) << read_file(records);
    EXPECT_EQ(record["reason_code"], "test.time_limit");
    const auto &attempt = record["attempts"].at(0);
    EXPECT_EQ(attempt["outcome"], "error");
    EXPECT_EQ(attempt["account_state"], "read") << attempt.dump();
    EXPECT_EQ(attempt["detail"], "接收错误次数 : 5") << attempt.dump();
    EXPECT_NE(row(run.output, 1024).find("接收错误次数 : 5"), std::string::npos) << run.output;
}

TEST(SimStation, JUnitCountsFailures) {
    TempDir sd, out;
    Sim sim({"--rtc-stopped"}, sd.path());
    const std::string junit = out.path() + "/r.xml";
    StationRun run = station(sim, {"alarm1", "rtc", "--junit", junit, "--quit"});
    EXPECT_EQ(run.status, 1);
    // The file is compared as raw text, so the apostrophe in the account's heading is looked for
    // in its escaped form.
    const std::string xml = read_file(junit);
    EXPECT_TRUE(well_formed(xml)) << xml;
    EXPECT_NE(xml.find("tests=\"2\" failures=\"1\" errors=\"0\""), std::string::npos) << xml;
    EXPECT_EQ(count(xml, "<failure "), 1);
    EXPECT_NE(xml.find("the board reported Fail"), std::string::npos) << xml;
    EXPECT_NE(xml.find("测试RTC时钟"), std::string::npos);
    // The board's account of the failure goes with its test case.
    EXPECT_NE(xml.find("<system-out>attempt 1 detail: RTC测试失败\nboard&apos;s account of "
                       "attempt 1:\n"),
              std::string::npos)
        << xml;
    // The account holds the board's earlier lines too, such as the start of the test, and not just
    // the line used as the detail.
    EXPECT_NE(xml.find("RTC测试开始"), std::string::npos) << xml;
}

TEST(SimStation, ServerThatDiesMidTest) {
    TempDir sd;
    // At speed 1 the sensor-reset test runs for ten seconds.
    Process sim({K5_SIM_PATH, "--port", "0", "--sd-dir", sd.path()});
    ASSERT_TRUE(sim.wait_for_output("listening on", 10s));
    std::smatch m;
    // A copy, not a reference: m points into this text and is used again at the end of the test,
    // after the simulator's buffer may have changed.
    const std::string out = sim.output();
    ASSERT_TRUE(std::regex_search(out, m, std::regex("127\\.0\\.0\\.1:(\\d+)")));
    Process st({K5_STATION_PATH, "--port", m[1], "sensor-reset", "rtc"});
    // The simulator must die while the test is running, so the kill waits for the station to say
    // that the test has started. The 200 ms that follow are short against its ten seconds.
    ASSERT_TRUE(st.wait_for_output("running 3840", 10s)) << st.output();
    std::this_thread::sleep_for(200ms);
    kill(sim.pid(), SIGTERM);
    // Losing the board ends the run with 3. The rtc test, which never got its turn, must be listed
    // as not run.
    EXPECT_EQ(st.wait(20s), 3);
    EXPECT_NE(st.output().find("k5_station: slot 1 (127.0.0.1:" + std::string(m[1]) +
                               "): the board closed or reset the link"),
              std::string::npos)
        << st.output();
    EXPECT_NE(st.output().find("not run"), std::string::npos);
    // The exit status still tells of the signal, 128 + 15 = 143, although the card's files were
    // removed first.
    EXPECT_EQ(sim.wait(10s), 128 + SIGTERM);
    EXPECT_TRUE(sd.empty());
}

// The identity code over the wire: the block's fields as given, the defaults from the port,
// and an old server's answer when the code is turned off.
TEST(SimStation, BoardIdentity) {
    // The name does more than label a case: the loop picks its checks by "turned off" and
    // "defaults", which leave expected empty. A renamed case would fall through to the plain
    // comparison.
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::vector<std::string> expected;  // the report's items: "Name=Value|Value"
    };
    // The first case shows what happens to the values on the way: the MAC's capital letters become
    // small, < and > become entities, and the backslash is doubled. The expected texts are
    // compared as they travel, without unescaping.
    const std::vector<Case> cases = {
        {"given",
         {"--mac", "00:1A:2b:3c:4d:5e", "--mac2", "00:1a:2b:3c:4d:5f", "--prod-no", "SN0000042",
          "--prod-date", "20261221", "--model", "IPC<2>\\x", "--dev-type", "0x21001"},
         {"macAddr=00:1a:2b:3c:4d:5e|00:1a:2b:3c:4d:5f", "prodNo=SN0000042", "prodDate=20261221",
          "devModel=IPC&lt;2&gt;\\\\x", "devType=0x21001", "version=" K5_VERSION}},
        {"defaults", {}, {}},
        {"turned off", {"--no-board-info"}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir sd;
        Sim sim(c.args, sd.path());
        ASSERT_FALSE(sim.port().empty()) << sim.process().output();
        const uint16_t port = static_cast<uint16_t>(std::stoi(sim.port()));
        k5e2e::StationLink link;
        ASSERT_TRUE(link.connect(port, 10s));
        // 32512 is 0x7f00, the identity request. The quit command goes out after the report has
        // been read, and the simulator must then end with 0.
        link.send_frame(k5e2e::command(32512));
        std::string report;
        ASSERT_TRUE(link.read_report(report, 10s));
        link.send_frame(k5e2e::command(62208));
        EXPECT_EQ(sim.process().wait(10s), 0);

        std::vector<std::string> items;
        // The first group is an item's name and the second the whole run of value lines under it,
        // each ended by CR LF. The other pattern then takes that run apart.
        static const std::regex item("<Name>([^<]*)</Name>\r\n((?:<Value>[^<]*</Value>\r\n)*)");
        static const std::regex value("<Value>([^<]*)</Value>");
        for (std::sregex_iterator it(report.begin(), report.end(), item), end; it != end; ++it) {
            // The value lines are copied into a named string because the inner iterator walks over
            // it. Two values are joined with a bar, so macAddr becomes "first|second".
            std::string values, all = (*it)[2];
            for (std::sregex_iterator v(all.begin(), all.end(), value); v != end; ++v)
                values += (values.empty() ? "" : "|") + (*v)[1].str();
            items.push_back((*it)[1].str() + "=" + values);
        }
        if (c.name == "turned off") {
            // The answer repeats the code but has a single Fail item in place of the identity
            // fields. The bytes are compared as they come over the wire.
            EXPECT_NE(report.find("<TestCode>32512</TestCode>"), std::string::npos) << report;
            EXPECT_EQ(items, std::vector<std::string>{"\xB2\xE2\xCA\xD4\xBD\xE1\xB9\xFB=Fail"});
            EXPECT_NE(
                report.find("<TestName>\xB2\xBB\xD6\xA7\xB3\xD6\xB5\xC4\xB2\xE2\xCA\xD4\xCF\xEE</"
                            "TestName>"),
                std::string::npos);
            continue;
        }
        if (c.name == "defaults") {
            // From the address and the port: 127.0.0.1 and the port the system gave.
            char mac[18], serial[10];
            // For port 36001, which is 0x8CA1, the tail is 00:00:01:8c:a1 and the serial
            // K00018CA1. The serial's nine characters and the closing zero fill its buffer
            // exactly, and nine bytes is also the limit of --prod-no.
            std::snprintf(mac, sizeof mac, "00:00:01:%02x:%02x", port >> 8, port & 0xFF);
            std::snprintf(serial, sizeof serial, "K0001%04X", port);
            const std::string model = "K5-SIM 127.0.0.1:" + std::to_string(port);
            EXPECT_EQ(items, (std::vector<std::string>{
                                 "macAddr=02:" + std::string(mac) + "|06:" + mac,
                                 "prodNo=" + std::string(serial), "prodDate=20260101",
                                 "devModel=" + model, "devType=0x0", "version=" K5_VERSION}))
                << report;
            continue;
        }
        EXPECT_EQ(items, c.expected) << report;
    }
}

// --again serves one session after another: as the same board, or after the delay as the next
// board of the place, whose MACs and production number are stepped. A signal ends it, the card
// of the session in flight removed.
TEST(SimStation, AgainServesTheSameBoardOrTheNext) {
    // One simulator process serves three sessions on the same port, and the loop collects the
    // serial and first MAC of each to compare afterwards.
    for (const bool next : {false, true}) {
        SCOPED_TRACE(next ? "next board" : "same board");
        TempDir sd;
        Sim sim(
            next ? std::vector<std::string>{"--again", "1s"} : std::vector<std::string>{"--again"},
            sd.path());
        ASSERT_FALSE(sim.port().empty()) << sim.process().output();
        const uint16_t port = static_cast<uint16_t>(std::stoi(sim.port()));
        std::vector<std::string> serials, macs;
        for (int session = 0; session < 3; ++session) {
            k5e2e::StationLink link;
            ASSERT_TRUE(link.connect(port, 10s)) << session;
            link.send_frame(k5e2e::command(32512));
            std::string report;
            ASSERT_TRUE(link.read_report(report, 10s));
            // With --again the quit command ends the session but not the program, so the next turn
            // can connect to the same port.
            link.send_frame(k5e2e::command(62208));
            std::smatch m;
            ASSERT_TRUE(std::regex_search(
                report, m, std::regex("<Name>prodNo</Name>\r\n<Value>([^<]*)</Value>")));
            // Copied before m is used for the next search.
            serials.push_back(m[1]);
            ASSERT_TRUE(std::regex_search(
                report, m, std::regex("<Name>macAddr</Name>\r\n<Value>([^<]*)</Value>")));
            macs.push_back(m[1]);
            // The session's own end, before the next is reached.
            const std::string ended = next ? "the next board" : "serving again";
            // The console's text accumulates, so after session 0 the message must have appeared
            // once, after session 1 twice. Up to 500 tries of 20 ms give it ten seconds; going on
            // earlier could connect before the old session is over.
            for (int i = 0; i < 500 && count(sim.process().output(), ended) <= session; ++i)
                std::this_thread::sleep_for(20ms);
            ASSERT_EQ(count(sim.process().output(), ended), session + 1);
        }
        char first[10], mac_tail[16];
        std::snprintf(first, sizeof first, "K0001%04X", port);
        std::snprintf(mac_tail, sizeof mac_tail, ":00:00:01:%02x:%02x", port >> 8, port & 0xFF);
        EXPECT_EQ(serials[0], first);
        EXPECT_EQ(macs[0], "02" + std::string(mac_tail));
        if (next) {
            // The first byte grows by 8 for each board: 02, 0a, 12. Its low three bits stay as
            // they are, so the address remains a locally administered unicast one and steps past
            // 06, the start of the board's second MAC.
            EXPECT_EQ(macs[1], "0a" + std::string(mac_tail));
            EXPECT_EQ(macs[2], "12" + std::string(mac_tail));
            for (int g : {1, 2}) {
                // A stepped serial is N and eight more characters, nine in all like the first
                // board's. The match covers the whole string.
                EXPECT_TRUE(std::regex_match(serials[g], std::regex("N[0-9A-Z]{8}"))) << serials[g];
            }
            EXPECT_NE(serials[1], serials[2]);
        } else {
            EXPECT_EQ(serials, std::vector<std::string>(3, first));
            EXPECT_EQ(macs, std::vector<std::string>(3, macs[0]));
        }
        kill(sim.process().pid(), SIGTERM);
        EXPECT_EQ(sim.process().wait(10s), 128 + SIGTERM);
        // Polls for up to two seconds (100 tries of 20 ms), so the check also holds if the files
        // vanish a moment after the exit is seen.
        for (int i = 0; i < 100 && !sd.empty(); ++i)
            std::this_thread::sleep_for(20ms);
        EXPECT_TRUE(sd.empty()) << "the session's card is removed";
    }
}

// Every signal that ends the simulator removes the card's files; SIGPIPE does not end it.
TEST(SimStation, EndingSignalsRemoveTheCard) {
    // A new simulator and folder for each signal, since each one is ended by its turn.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE}) {
        SCOPED_TRACE(strsignal(sig));
        TempDir sd;
        Sim sim({}, sd.path());
        ASSERT_FALSE(sim.port().empty()) << sim.process().output();
        // Without this check the final one would prove nothing, as a card that was never written
        // also leaves the folder empty.
        ASSERT_FALSE(sd.empty()) << "the card's files are there while it runs";
        kill(sim.process().pid(), sig);
        if (sig == SIGPIPE) {
            // Here -1 is the wanted result: wait() ran into its 200 ms limit because the process
            // lives on. It is then ended by SIGTERM, and sig is changed so that the shared check
            // below expects 143.
            EXPECT_EQ(sim.process().wait(200ms), -1) << "still running";
            kill(sim.process().pid(), SIGTERM);
            sig = SIGTERM;
        }
        EXPECT_EQ(sim.process().wait(10s), 128 + sig);
        EXPECT_TRUE(sd.empty());
    }
}

// The statuses told apart here are 2 for a command line that is refused, 3 for a board that cannot
// be reached and 0 for the help text. Each message is a fragment searched for in the output.
TEST(SimStation, ClearErrors) {
    struct Case {
        std::vector<std::string> argv;
        int status;
        std::string message;
    };
    const std::string port = unused_port();
    // Several cases sit just past a limit: port 65536, speed 1000.5 and a production number of ten
    // bytes where nine are allowed. Port 0 is valid for the simulator, which lets the system
    // choose, but not for the station. With --wait 0s the first refused connection is final.
    const std::vector<Case> cases = {
        {{K5_STATION_PATH, "--port", port, "--wait", "0s", "rtc"},
         3,
         "the board could not be reached: 127.0.0.1:" + port + ": Connection refused"},
        {{K5_STATION_PATH, "rtcc"}, 2, "k5_station: unknown test 'rtcc'"},
        {{K5_STATION_PATH, "--port", "70000", "rtc"},
         2,
         "k5_station: --port: expected a port from 1 to 65535, not '70000'"},
        {{K5_STATION_PATH}, 2, "k5_station: no test given"},
        {{K5_STATION_PATH, "62208"}, 2, "use --quit"},
        {{K5_SIM_PATH, "--frobnicate"}, 2, "k5_sim: unknown option '--frobnicate'"},
        {{K5_SIM_PATH, "--rs485", "noisy"}, 2, "k5_sim: --rs485: expected loopback"},
        {{K5_SIM_PATH, "--speed", "0"}, 2, "k5_sim: --speed: expected a number from 0.01 to 1000"},
        {{K5_SIM_PATH, "--speed", "1e-15"}, 2, "--speed: expected a number from 0.01 to 1000"},
        {{K5_SIM_PATH, "--speed", "1000.5"}, 2, "--speed: expected a number from 0.01 to 1000"},
        {{K5_SIM_PATH, "--port"}, 2, "k5_sim: --port: "},
        {{K5_SIM_PATH, "--port", "65536"}, 2, "k5_sim: --port: expected a port from 0 to 65535"},
        {{K5_SIM_PATH, "--help"}, 0, "--speed N"},
        {{K5_SIM_PATH, "--fail-request", "all"}, 2, "unknown request 'all'"},
        {{K5_SIM_PATH, "--mac", "00:11:22:33:44"}, 2, "--mac: expected a MAC address"},
        {{K5_SIM_PATH, "--prod-no", "0123456789"}, 2, "--prod-no: at most 9 bytes"},
    };
    for (const auto &c : cases) {
        std::string command_line;
        for (const auto &word : c.argv)
            command_line += (command_line.empty() ? "" : " ") + word;
        SCOPED_TRACE(command_line);
        Process p(c.argv);
        // A simulator that wrongly accepted its options would go on serving, and the wait would
        // return -1 instead of the expected status.
        EXPECT_EQ(p.wait(10s), c.status);
        EXPECT_NE(p.output().find(c.message), std::string::npos) << p.output();
    }
}

// A server that announces a frame far beyond any report: the station refuses it.
TEST(SimStation, OversizedFrameIsRefused) {
    // The test plays the server itself, since the real programs would not send such a frame.
    uint16_t port = 0;
    int listener = k5e2e::loopback_listener(&port);
    ASSERT_GE(listener, 0);

    Process st({K5_STATION_PATH, "--port", std::to_string(port), "rtc"});
    int conn = accept(listener, nullptr, nullptr);
    ASSERT_GE(conn, 0);
    // The length is little-endian: 0x70 + 0x11 * 256 + 0x01 * 65536 = 112 + 4352 + 65536 = 70000.
    const unsigned char header[] = {0x70, 0x11, 0x01, 0x00};  // 70000 bytes
    // No body follows, so the station has to refuse on the length alone. MSG_NOSIGNAL turns a
    // station that has already gone into a failed assertion instead of a SIGPIPE that would kill
    // the test program.
    ASSERT_EQ(send(conn, header, sizeof header, MSG_NOSIGNAL), 4);
    EXPECT_EQ(st.wait(10s), 3);
    EXPECT_NE(st.output().find("announced a frame of 70000 bytes"), std::string::npos)
        << st.output();
    // Closed after the station has ended, so that its error comes from the announced length and
    // not from a lost link.
    close(conn);
    close(listener);
}

#endif
