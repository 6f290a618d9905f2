// A line of k5_sim boards on loopback addresses of the test's own network namespace, tested
// by one k5_station at once: faults, silence, a board killed under a test, an older server,
// and what each board's verdict, record and JUnit suite come to.
#if defined(K5_SIM_PATH) && defined(K5_STATION_PATH) && defined(K5_XMLLINT)

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/process.h"
#include "tests/support/private_network.h"
#include "tests/support/temp_dir.h"

using namespace std::chrono_literals;
using k5e2e::Process;
using nlohmann::json;

namespace {

using k5test::TempDir;

// k5_sim number n on 127.0.1.n, port 36001.
class Board {
public:
    Board(int n, const std::string &speed, std::vector<std::string> args, const TempDir &dir)
        : address_(k5test::board_address(n)) {
        const std::string sd = dir / ("sd" + std::to_string(n));
        std::filesystem::create_directory(sd);
        std::vector<std::string> argv = {K5_SIM_PATH, "--bind", address_, "--port",   "36001",
                                         "--speed",   speed,    "--utf8", "--sd-dir", sd};
        argv.insert(argv.end(), args.begin(), args.end());
        process_ = std::make_unique<Process>(argv);
    }
    bool listening() { return process_->wait_for_output("listening on", 10s); }
    Process &process() { return *process_; }
    const std::string &address() const { return address_; }

private:
    std::string address_;
    std::unique_ptr<Process> process_;
};

// A file that is missing or empty gives an empty string, so callers see the problem as a count or
// a search that fails, not as an exception.
std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The records of a JSON Lines file by slot.
std::map<std::string, json> records_by_slot(const std::string &path) {
    // A slot with several lines keeps its last one, which lets a caller poll the file of a
    // continuous line for the newest run. Tests that need the whole history parse the lines
    // themselves.
    std::map<std::string, json> out;
    std::istringstream lines(read_file(path));
    std::string line;
    while (std::getline(lines, line)) {
        // With exceptions off, a line that does not parse, such as one still being written while a
        // test polls, comes back as discarded and is skipped.
        const json j = json::parse(line, nullptr, false);
        if (!j.is_discarded())
            out[j.value("slot", "")] = j;
    }
    return out;
}

// True only if xmllint exits with 0 against the schema. If it is still running after 20 seconds,
// wait gives -1 and the file counts as invalid. `why` gets the tool's output in both cases, for
// the failure message.
bool valid_junit(const std::string &path, std::string *why) {
    Process lint({K5_XMLLINT, "--noout", "--schema", K5_JUNIT_SCHEMA, path});
    const int status = lint.wait(20s);
    *why = lint.output();
    return status == 0;
}

// The line run to its end, while every board's console is read so that none fills its pipe.
// `during` is called as the station runs, with its output so far.
struct LineRun {
    // Stays -1 if the station has not ended by the deadline, so a comparison with a real exit
    // status fails instead of the test hanging.
    int status = -1;
    std::string output;
};
// The order of `boards` sets the slots: the first --board becomes slot 1, the next slot 2. The
// boards stay owned by the caller and must outlive the call. `during` runs on this thread between
// polls, so it may signal boards but should not block, or the consoles go unread meanwhile.
template <typename F>
LineRun run_line(std::vector<Board *> boards, std::vector<std::string> args, F during) {
    std::vector<std::string> argv = {K5_STATION_PATH, "--no-prompt"};
    for (Board *b : boards) {
        argv.push_back("--board");
        argv.push_back(b->address());
    }
    argv.insert(argv.end(), args.begin(), args.end());
    Process st(argv);
    LineRun run;
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    // The 20 ms wait for the station's end also paces the loop, so no separate sleep is needed.
    while ((run.status = st.wait(20ms)) == -1 && std::chrono::steady_clock::now() < deadline) {
        for (Board *b : boards)
            b->process().output();
        during(st.output());
    }
    // Read once more after the loop, because the station may print its last lines between the
    // final poll and its exit.
    run.output = st.output();
    return run;
}
LineRun run_line(std::vector<Board *> boards, std::vector<std::string> args) {
    return run_line(std::move(boards), std::move(args), [](const std::string &) {});
}

// The speeds are strings because they go straight onto a command line. At 50, ten board seconds
// pass in 0.2 s; at 5 they take 2 s, which leaves the 20 ms polls ample time to act inside the
// test.
const std::string kFast = "50";
// Boards whose test is cut short: slow enough that the cut lands inside the sensor-reset test
// (ten board seconds), fast enough for a lean suite.
const std::string kSlow = "5";

// Boards 1 and 6 to 8 are healthy, 2 has a silent RS485 line, 3 and 4 lose their link midway, and
// 5 gives no board information. Running them together shows that a fault in one slot does not
// change the verdict of another.
TEST(Line, EightBoardsAtOnceEachWithItsOwnVerdictAndRecord) {
    TempDir dir;
    std::vector<std::unique_ptr<Board>> boards;
    boards.push_back(std::make_unique<Board>(1, kFast, std::vector<std::string>{}, dir));
    boards.push_back(
        std::make_unique<Board>(2, kFast, std::vector<std::string>{"--rs485", "silent"}, dir));
    boards.push_back(std::make_unique<Board>(3, kSlow, std::vector<std::string>{}, dir));
    boards.push_back(std::make_unique<Board>(4, kSlow, std::vector<std::string>{}, dir));
    boards.push_back(
        std::make_unique<Board>(5, kFast, std::vector<std::string>{"--no-board-info"}, dir));
    for (int n = 6; n <= 8; ++n)
        boards.push_back(std::make_unique<Board>(n, kFast, std::vector<std::string>{}, dir));
    // Plain pointers for run_line, while `boards` keeps the ownership. The index is one less than
    // the slot number: line[2] is board 3.
    std::vector<Board *> line;
    for (auto &b : boards) {
        ASSERT_TRUE(b->listening()) << b->process().output();
        line.push_back(b.get());
    }

    // Board 3 goes silent and board 4 is killed, each inside its sensor-reset test.
    bool stopped = false, killed = false;
    // 0xf00 is 3840, the code of sensor-reset, so its appearance on a board's console means that
    // the third test has begun there. The text stays in the collected output, and the flags keep
    // each signal from being sent again at every poll.
    auto cut = [&](const std::string &) {
        if (!stopped && line[2]->process().output().find("testcode:0xf00") != std::string::npos) {
            // A stopped process keeps its sockets open, so the station sees no close, only
            // silence. SIGKILL below makes the kernel close the connection instead, and that
            // difference is what separates link.silent from link.reset.
            kill(line[2]->process().pid(), SIGSTOP);
            stopped = true;
        }
        if (!killed && line[3]->process().output().find("testcode:0xf00") != std::string::npos) {
            kill(line[3]->process().pid(), SIGKILL);
            killed = true;
        }
    };
    const std::string records = dir / "runs.jsonl", junit = dir / "runs.xml";
    // Station limits a fifth of the usual: silence after 3 s, above the slow boards' 1 s beat.
    LineRun run = run_line(line,
                           {"--time-scale", "5", "--quit", "--records", records, "--junit", junit,
                            "--station", "line-test", "alarm1", "rs485", "sensor-reset"},
                           cut);
    // Resumed before the first assertion after the run, since a failed ASSERT returns from the
    // test at once and would leave the board stopped.
    kill(line[2]->process().pid(), SIGCONT);
    ASSERT_TRUE(stopped && killed) << run.output;
    EXPECT_EQ(run.status, 3) << run.output;  // a broken link wins over a failed test

    std::map<std::string, json> r = records_by_slot(records);
    ASSERT_EQ(r.size(), 8u) << read_file(records);
    struct Expected {
        const char *slot;
        const char *outcome;
        const char *reason;  // the run's
        size_t attempts;
    };
    // The cut boards also have three attempts: alarm1 and rs485 are finished, and the interrupted
    // sensor-reset is recorded as the third.
    const Expected expected[] = {
        {"1", "pass", nullptr, 3},        {"2", "fail", "test.failed", 3},
        {"3", "error", "link.silent", 3}, {"4", "error", "link.reset", 3},
        {"5", "pass", nullptr, 3},        {"6", "pass", nullptr, 3},
        {"7", "pass", nullptr, 3},        {"8", "pass", nullptr, 3},
    };
    std::vector<std::string> macs;
    for (const Expected &e : expected) {
        SCOPED_TRACE(std::string("slot ") + e.slot);
        const json &j = r[e.slot];
        EXPECT_EQ(j["outcome"], e.outcome) << j.dump();
        // A run that passes must carry a JSON null as its reason, not an empty string or a missing
        // verdict text.
        if (e.reason) {
            EXPECT_EQ(j["reason_code"], e.reason);
        } else {
            EXPECT_TRUE(j["reason_code"].is_null());
        }
        EXPECT_EQ(j["station"], "line-test");
        EXPECT_EQ(j["board"]["address"], "127.0.1." + std::string(e.slot));
        ASSERT_EQ(j["attempts"].size(), e.attempts) << j.dump();
        // Only the first address in the list is looked at. When the identity was not read there is
        // no string in that place, and the empty text stands for it.
        const std::string mac = j["board"]["mac"][0].is_string() ? j["board"]["mac"][0] : "";
        if (std::string(e.slot) == "5") {
            EXPECT_EQ(mac, "");  // an older server: no identity to read
        } else {
            // Six pairs of hex digits and five separators: 6 * 2 + 5 = 17.
            EXPECT_EQ(mac.size(), 17u);
            EXPECT_FALSE(j["board"]["prod_no"].get<std::string>().empty());
            macs.push_back(mac);
        }
    }
    // std::unique finds only neighbours that are equal, so the list is sorted first. It returns
    // the end of the range exactly when no address occurs twice.
    std::sort(macs.begin(), macs.end());
    EXPECT_EQ(std::unique(macs.begin(), macs.end()), macs.end()) << "every board has its own MAC";
    // The fault is on its test; the cut links on the test in flight.
    EXPECT_EQ(r["2"]["attempts"][1]["code"], 1024);
    EXPECT_EQ(r["2"]["attempts"][1]["outcome"], "fail");
    EXPECT_EQ(r["3"]["attempts"][2]["code"], 3840);
    EXPECT_EQ(r["3"]["attempts"][2]["outcome"], "error");
    EXPECT_EQ(r["4"]["attempts"][2]["reason_code"], "link.reset");
    for (const char *slot : {"1", "5", "6", "7", "8"}) {
        for (const json &a : r[slot]["attempts"])
            EXPECT_EQ(a["outcome"], "pass") << slot << " " << a.dump();
    }

    std::string why;
    EXPECT_TRUE(valid_junit(junit, &why)) << why;
    const std::string xml = read_file(junit);
    // The space after the name matters: it keeps the enclosing `<testsuites` element out of the
    // count.
    size_t suites = 0;
    for (size_t p = xml.find("<testsuite "); p != std::string::npos;
         p = xml.find("<testsuite ", p + 1))
        ++suites;
    EXPECT_EQ(suites, 8u);
    // Eight boards with three tests each make 24. The one failure is rs485 in slot 2, and the two
    // errors are the sensor-reset tests cut short in slots 3 and 4.
    EXPECT_NE(xml.find("tests=\"24\" failures=\"1\" errors=\"2\""), std::string::npos) << xml;

    // The table names every board; the boards that answered the quit code ended with 0.
    for (const Expected &e : expected)
        EXPECT_NE(run.output.find("\nslot " + std::string(e.slot) + "  127.0.1."),
                  std::string::npos);
    // Zero-based indices of boards 1, 2 and 5 to 8. Board 2 is among them: a failed test does not
    // keep the station from sending the quit code. Boards 3 and 4 are left out because their links
    // were cut.
    for (int n : {0, 1, 4, 5, 6, 7})
        EXPECT_EQ(line[n]->process().wait(20s), 0) << n + 1;
}

// Each board replays one fixed set of five samples for both key tests, so a slot's two attempts
// must agree with each other and with the run.
TEST(Line, KeyTestsAreJudgedByTheirFiveLevels) {
    struct Case {
        const char *samples;
        const char *outcome;
        const char *reason;
    };
    // Five equal levels mean that the key never changed, and the level tells which failure it is.
    // The third set goes from 1 to 0 and back to 1, as a key does that is pressed and released.
    const Case cases[] = {
        {"1,1,1,1,1", "fail", "key.all_high"},
        {"0,0,0,0,0", "fail", "key.all_low"},
        {"1,0,0,1,1", "pass", nullptr},
    };
    TempDir dir;
    std::vector<std::unique_ptr<Board>> boards;
    std::vector<Board *> line;
    for (int i = 0; i < 3; ++i) {
        boards.push_back(std::make_unique<Board>(
            i + 1, kFast, std::vector<std::string>{"--key-samples", cases[i].samples}, dir));
        ASSERT_TRUE(boards.back()->listening());
        line.push_back(boards.back().get());
    }
    const std::string records = dir / "keys.jsonl";
    LineRun run = run_line(
        line, {"--time-scale", "10", "--quit", "--records", records, "reset-key", "wps-key"});
    // Two boards fail and no link breaks, so the status is 1, not the 3 of a link error.
    EXPECT_EQ(run.status, 1) << run.output;
    std::map<std::string, json> r = records_by_slot(records);
    for (int i = 0; i < 3; ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.samples);
        // Slots count from 1 and the cases from 0, so cases[0] belongs to slot "1".
        const json &j = r[std::to_string(i + 1)];
        EXPECT_EQ(j["outcome"], c.outcome) << j.dump();
        ASSERT_EQ(j["attempts"].size(), 2u);
        for (const json &a : j["attempts"]) {
            EXPECT_EQ(a["outcome"], c.outcome);
            if (c.reason) {
                EXPECT_EQ(a["reason_code"], c.reason);
            }
        }
    }
}

// Whether the board's server has begun listening `times` times (a board that serves again).
bool listened(Board &board, size_t times) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        const std::string out = board.process().output();
        size_t n = 0;
        for (size_t at = out.find("listening on"); at != std::string::npos;
             at = out.find("listening on", at + 1))
            ++n;
        if (n >= times)
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
}

size_t suites_in(const std::string &xml) {
    size_t n = 0;
    for (size_t at = xml.find("<testsuite "); at != std::string::npos;
         at = xml.find("<testsuite ", at + 1))
        ++n;
    return n;
}

// The station's next process on the same JUnit file keeps the runs the last one left in it,
// ahead of its own; a file that cannot be read back stops the station before any board is
// touched, and is left as it was.
TEST(Line, ASecondStationProcessKeepsTheRunsOfItsJUnitFile) {
    TempDir dir;
    Board a(1, kFast, {"--again"}, dir);
    Board b(2, kFast, {"--again", "--rs485", "silent"}, dir);
    ASSERT_TRUE(a.listening() && b.listening());
    const std::string junit = dir / "line.xml";
    auto line = [&](const std::string &file) {
        return run_line({&a, &b},
                        {"--time-scale", "10", "--quit", "--junit", file, "alarm1", "rs485"});
    };
    LineRun first = line(junit);
    EXPECT_EQ(first.status, 1) << first.output;
    const std::string before = read_file(junit);
    EXPECT_EQ(suites_in(before), 2u) << before;
    ASSERT_TRUE(listened(a, 2) && listened(b, 2));

    LineRun second = line(junit);
    EXPECT_EQ(second.status, 1) << second.output;
    const std::string xml = read_file(junit);
    std::string why;
    EXPECT_TRUE(valid_junit(junit, &why)) << why;
    EXPECT_EQ(suites_in(xml), 4u) << xml;
    EXPECT_NE(xml.find("tests=\"8\" failures=\"2\" errors=\"0\">"), std::string::npos) << xml;
    const size_t from = before.find("  <testsuite "), to = before.rfind("</testsuites>");
    EXPECT_EQ(xml.find(before.substr(from, to - from)), xml.find("  <testsuite ")) << xml;

    const std::string foreign = dir.write("foreign.xml", "<testsuites/>\n");
    LineRun refused = line(foreign);
    EXPECT_EQ(refused.status, 2) << refused.output;
    EXPECT_NE(refused.output.find("cannot be read back as a JUnit file of this station"),
              std::string::npos)
        << refused.output;
    EXPECT_EQ(read_file(foreign), "<testsuites/>\n");
}

// Without the driver the samples read as all 0, the same as a key stuck down, which is why the
// failure text names both causes.
TEST(Line, WithoutTheIoDriverBothKeyTestsFail) {
    TempDir dir;
    Board board(1, kFast, {"--no-weskio"}, dir);
    ASSERT_TRUE(board.listening());
    const std::string junit = dir / "keys.xml";
    LineRun run = run_line(
        {&board}, {"--time-scale", "10", "--quit", "--junit", junit, "reset-key", "wps-key"});
    EXPECT_EQ(run.status, 1) << run.output;
    const std::string xml = read_file(junit);
    std::string why;
    EXPECT_TRUE(valid_junit(junit, &why)) << why;
    size_t key_failures = 0;
    for (size_t p = xml.find("<failure message=\"stuck pressed or no driver: all 0\"");
         p != std::string::npos;
         p = xml.find("<failure message=\"stuck pressed or no driver: all 0\"", p + 1))
        ++key_failures;
    // One failure for reset-key and one for wps-key. Counting the whole message also checks that
    // both carry the same reason.
    EXPECT_EQ(key_failures, 2u) << xml;
    // Without the driver the identity cannot be read either.
    EXPECT_NE(run.output.find("the board information could not be read"), std::string::npos)
        << run.output;
}

// alarm1 passes on a healthy board, so the failure here comes from the shared MAC alone. Both
// slots must fail, because nothing tells which of the two is the wrong one.
TEST(Line, TheSameBoardInTwoSlotsFailsBoth) {
    TempDir dir;
    Board a(1, kFast, {"--mac", "02:aa:00:00:00:01"}, dir);
    Board b(2, kFast, {"--mac", "02:aa:00:00:00:01"}, dir);
    ASSERT_TRUE(a.listening() && b.listening());
    const std::string records = dir / "dup.jsonl";
    LineRun run =
        run_line({&a, &b}, {"--time-scale", "10", "--quit", "--records", records, "alarm1"});
    EXPECT_EQ(run.status, 1) << run.output;
    std::map<std::string, json> r = records_by_slot(records);
    for (const char *slot : {"1", "2"}) {
        EXPECT_EQ(r[slot]["outcome"], "fail") << slot;
        EXPECT_EQ(r[slot]["reason_code"], "identity.duplicate") << slot;
    }
}

// The signal arrives while the second of three tests runs. That leaves one test finished, one in
// flight and one not begun, and the report has to account for all three.
TEST(Line, AnInterruptedStationKeepsWhatIsDone) {
    TempDir dir;
    Board board(1, kSlow, {}, dir);
    ASSERT_TRUE(board.listening());
    const std::string records = dir / "int.jsonl", junit = dir / "int.xml";
    bool sent = false;
    // Started directly instead of through run_line, because the test needs the station's pid to
    // send it a signal.
    std::vector<std::string> argv = {K5_STATION_PATH,
                                     "--no-prompt",
                                     "--board",
                                     board.address(),
                                     "--time-scale",
                                     "5",
                                     "--records",
                                     records,
                                     "--junit",
                                     junit,
                                     "alarm1",
                                     "sensor-reset",
                                     "rtc"};
    Process st(argv);
    int status = -1;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while ((status = st.wait(20ms)) == -1 && std::chrono::steady_clock::now() < deadline) {
        // Reading the board's console here both keeps its pipe from filling and finds the moment:
        // once sensor-reset has begun, alarm1 is over and its result must be kept.
        if (!sent && board.process().output().find("testcode:0xf00") != std::string::npos) {
            kill(st.pid(), SIGTERM);
            sent = true;
        }
    }
    ASSERT_TRUE(sent) << st.output();
    // The shell's convention for death by a signal: SIGTERM is 15, so the status is 143.
    EXPECT_EQ(status, 128 + SIGTERM) << st.output();
    std::map<std::string, json> r = records_by_slot(records);
    EXPECT_EQ(r["1"]["outcome"], "interrupted");
    // The record holds only what was completed, the pass of alarm1. The JUnit file still names the
    // other two, sensor-reset and rtc, as skipped, hence the 2 below.
    ASSERT_EQ(r["1"]["attempts"].size(), 1u);
    EXPECT_EQ(r["1"]["attempts"][0]["outcome"], "pass");
    std::string why;
    EXPECT_TRUE(valid_junit(junit, &why)) << why;
    const std::string xml = read_file(junit);
    EXPECT_NE(xml.find("skipped=\"2\""), std::string::npos) << xml;
}

TEST(Line, AContinuousLineTestsEachNextBoardUntilItIsStopped) {
    TempDir dir;
    auto board = std::make_unique<Board>(1, kFast, std::vector<std::string>{}, dir);
    ASSERT_TRUE(board->listening());
    const std::string records = dir / "cont.jsonl";
    // --quit is for a batch: a continuous slot keeps its board's session open.
    Process st({K5_STATION_PATH, "--no-prompt", "--continuous", "--board", "127.0.1.1",
                "--time-scale", "10", "--quit", "--records", records, "alarm1"});
    // The first board is tested and stays until it is taken off; the next one on the same
    // address is tested too.
    ASSERT_TRUE(st.wait_for_output("slot 1: PASS", 20s)) << st.output();
    ASSERT_TRUE(st.wait_for_output("slot 1: take the board off", 20s)) << st.output();
    EXPECT_EQ(board->process().wait(300ms), -1) << "its session is kept";
    kill(board->process().pid(), SIGTERM);
    EXPECT_EQ(board->process().wait(20s), 128 + SIGTERM);
    // The slot has seen the board go before the next one comes.
    ASSERT_TRUE(st.wait_for_output("slot 1: place the next board", 20s)) << st.output();
    board = std::make_unique<Board>(1, kFast, std::vector<std::string>{"--prod-no", "NEXT1"}, dir);
    ASSERT_TRUE(board->listening());
    ASSERT_TRUE(st.wait_for_output("board NEXT1", 20s)) << st.output();
    ASSERT_TRUE(st.wait_for_output("slot 1: PASS\n", 20s));
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (records_by_slot(records)["1"]["board"]["prod_no"] != "NEXT1" &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    kill(st.pid(), SIGTERM);
    EXPECT_EQ(st.wait(20s), 0) << st.output();
    std::istringstream lines(read_file(records));
    std::vector<json> runs;
    for (std::string line; std::getline(lines, line);)
        runs.push_back(json::parse(line));
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0]["outcome"], "pass");
    EXPECT_EQ(runs[1]["board"]["prod_no"], "NEXT1");
}

// The operator's typed commands on a continuous line: the board's scan, an abort under the
// test in flight, and a retest of the same board at once, on its kept session (its label kept).
TEST(Line, TheOperatorAbortsARunAndRetestsTheBoard) {
    TempDir dir;
    auto board =
        std::make_unique<Board>(1, kSlow, std::vector<std::string>{"--prod-no", "SN-R1"}, dir);
    ASSERT_TRUE(board->listening());
    std::ofstream(dir / "plan.toml") << "name = \"scanned\"\nscan = true\n"
                                        "[[test]]\ntest = \"sensor-reset\"\n";
    const std::string records = dir / "r.jsonl";
    Process st({K5_STATION_PATH, "--continuous", "--board", "127.0.1.1", "--plan",
                dir / "plan.toml", "--time-scale", kSlow, "--records", records},
               true);
    auto follow = [&](const std::string &text) {
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (st.output().find(text) == std::string::npos &&
               std::chrono::steady_clock::now() < until) {
            board->process().output();
            std::this_thread::sleep_for(10ms);
        }
        return st.output().find(text) != std::string::npos;
    };
    ASSERT_TRUE(follow("slot 1: scan")) << st.output();
    ASSERT_TRUE(st.write_input("SN-R1\n"));
    ASSERT_TRUE(follow("slot 1: running 3840")) << st.output();
    ASSERT_TRUE(st.write_input("abort 1\n"));
    ASSERT_TRUE(follow("slot 1: ERROR")) << st.output();
    // The board stays, its session open: the retest goes to it at once.
    EXPECT_EQ(board->process().wait(100ms), -1);
    ASSERT_TRUE(st.write_input("retest 1\n"));
    ASSERT_TRUE(follow("slot 1: PASS")) << st.output();
    kill(st.pid(), SIGTERM);
    EXPECT_EQ(st.wait(20s), 0) << st.output();
    std::istringstream lines(read_file(records));
    std::vector<json> runs;
    for (std::string line; std::getline(lines, line);)
        runs.push_back(json::parse(line));
    ASSERT_EQ(runs.size(), 2u) << read_file(records);
    EXPECT_EQ(runs[0]["outcome"], "error");
    EXPECT_EQ(runs[0]["reason_code"], "operator.aborted");
    EXPECT_EQ(runs[1]["outcome"], "pass");
    EXPECT_EQ(runs[1]["board"]["label"], "SN-R1");
}

// The operator leaves (the terminal's input ends) while the line asks: with no panel to take
// the questions, the slot that waits for its label stops and the run that waits for its key
// ends as an error of its own; the boards are not waited for.
TEST(Line, WhenTheTerminalsInputEndsNoOneIsWaitedFor) {
    TempDir dir;
    Board scanned(1, kFast, {}, dir);
    Board board(2, kFast, {}, dir);
    ASSERT_TRUE(scanned.listening() && board.listening());
    std::ofstream(dir / "scan.toml") << "name = \"scan\"\nscan = true\n[[test]]\ntest = \"rtc\"\n";
    std::ofstream(dir / "line.toml") << "line = \"总装-3\"\n"
                                        "[[slot]]\nid = \"S\"\nhost = \"127.0.1.1\"\n"
                                        "plan = \"scan.toml\"\n"
                                        "[[slot]]\nid = \"K\"\nhost = \"127.0.1.2\"\n"
                                        "plan = \"box\"\n";
    const std::string records = dir / "r.jsonl";
    Process st({K5_STATION_PATH, "--line", dir / "line.toml", "--time-scale", kFast, "--records",
                records, "--db", dir / "records.db"},
               true);
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (st.output().find("slot K: Press Enter") == std::string::npos &&
           std::chrono::steady_clock::now() < until) {
        board.process().output();
        scanned.process().output();
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_NE(st.output().find("slot S: scan the label of K01"), std::string::npos) << st.output();
    ASSERT_NE(st.output().find("slot K: Press Enter"), std::string::npos) << st.output();
    st.close_input();
    EXPECT_EQ(st.wait(20s), 3) << st.output();
    EXPECT_NE(st.output().find("slot S (127.0.1.1:36001): no one was left to answer"),
              std::string::npos)
        << st.output();
    const json run = json::parse(read_file(records));  // one run: slot S opened none
    EXPECT_EQ(run["slot"], "K");
    EXPECT_EQ(run["outcome"], "error");
    EXPECT_EQ(run["reason_code"], "operator.left");
    EXPECT_EQ(run["line"], "总装-3");  // the line file's name, in every run
}

// Three slots wait for their labels at once and the operator's scanner sends a burst, out of
// the slots' order, with a stray y among them: each label is bound to the board it names, the
// y is no label, and what was typed is told.
TEST(Line, ABurstOfScansAtTheTerminalReachesTheBoardsTheyName) {
    TempDir dir;
    std::vector<std::unique_ptr<Board>> boards;
    for (int n = 1; n <= 3; ++n) {
        boards.push_back(std::make_unique<Board>(
            n, kFast, std::vector<std::string>{"--prod-no", "SN-E" + std::to_string(n)}, dir));
        ASSERT_TRUE(boards.back()->listening());
    }
    std::ofstream(dir / "scan.toml") << "name = \"scan\"\nscan = true\n[[test]]\ntest = \"rtc\"\n";
    std::ofstream line(dir / "line.toml");
    for (int n = 1; n <= 3; ++n)
        line << "[[slot]]\nid = \"A0" << n << "\"\nhost = \"127.0.1." << n
             << "\"\nplan = \"scan.toml\"\n";
    line.close();
    const std::string records = dir / "r.jsonl";
    Process st(
        {K5_STATION_PATH, "--line", dir / "line.toml", "--time-scale", kFast, "--records", records},
        true);
    auto follow = [&](const std::string &text, int times) {
        const auto until = std::chrono::steady_clock::now() + 30s;
        auto seen = [&] {
            int n = 0;
            for (size_t at = st.output().find(text); at != std::string::npos;
                 at = st.output().find(text, at + 1))
                ++n;
            return n >= times;
        };
        while (!seen() && std::chrono::steady_clock::now() < until) {
            for (auto &b : boards)
                b->process().output();
            std::this_thread::sleep_for(10ms);
        }
        return seen();
    };
    ASSERT_TRUE(follow(": scan the label of SN-E", 3)) << st.output();
    ASSERT_TRUE(st.write_input("SN-E3\ny\nSN-E1\nSN-E9\nA02 SN-E2\n"));
    EXPECT_EQ(st.wait(30s), 0) << st.output();
    const std::string &out = st.output();
    EXPECT_NE(out.find("> SN-E3  → label for A03\n"), std::string::npos) << out;
    EXPECT_NE(out.find("> y  → refused: no y/n question is open"), std::string::npos) << out;
    EXPECT_NE(out.find("> SN-E9  → refused: "), std::string::npos) << out;
    EXPECT_NE(out.find("> A02 SN-E2  → label for A02\n"), std::string::npos) << out;
    const std::map<std::string, json> runs = records_by_slot(records);
    ASSERT_EQ(runs.size(), 3u) << read_file(records);
    for (int n = 1; n <= 3; ++n) {
        const json &run = runs.at("A0" + std::to_string(n));
        EXPECT_EQ(run["outcome"], "pass") << run;
        EXPECT_EQ(run["board"]["label"], "SN-E" + std::to_string(n)) << run;
    }
}

// A POST to the station's panel as its page sends it; the reply's body, empty if none came.
std::string post_to_panel(int port, const std::string &path, const std::string &body) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<uint16_t>(port));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0) {
        if (fd >= 0)
            ::close(fd);
        return "";
    }
    const std::string host = "127.0.0.1:" + std::to_string(port);
    const std::string request =
        "POST " + path + " HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n" + body;
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string reply;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0)
        reply.append(buf, static_cast<size_t>(n));
    ::close(fd);
    const size_t head = reply.find("\r\n\r\n");
    return head == std::string::npos ? "" : reply.substr(head + 4);
}

// A line as a factory runs it: twelve slots, each board taken off after its verdict and the
// next one placed, each asking for its label once it is identified and for a y/n confirmation
// after a test. The labels go in bursts, out of order, half typed at the terminal (some with
// another slot named) and half through the panel (with a wrong slot as the hint), a mis-scan in
// each burst; the confirmations are typed for their slots while others wait for labels. Every
// label reaches the board it names, every mis-scan is refused and counted apart, and no board
// is failed by an answer or a label meant for another.
TEST(Line, ATwelveSlotFlowingLineBindsEveryLabelAndAnswerToItsBoard) {
    constexpr int kSlots = 12;
    constexpr size_t kRuns = 36;
    TempDir dir;
    std::vector<std::unique_ptr<Board>> boards;
    for (int n = 1; n <= kSlots; ++n) {
        boards.push_back(std::make_unique<Board>(
            n, kFast, std::vector<std::string>{"--again", "2s", "--take-off", "60s"}, dir));
        ASSERT_TRUE(boards.back()->listening());
    }
    std::ofstream(dir / "flow.toml") << "name = \"flow\"\nscan = true\n[[test]]\ntest = \"rtc\"\n"
                                        "[[test]]\ntest = \"alarm1\"\nconfirm = true\n";
    std::ofstream line(dir / "line.toml");
    for (int n = 1; n <= kSlots; ++n)
        line << "[[slot]]\nid = \"A" << (n < 10 ? "0" : "") << n << "\"\nhost = \"127.0.1." << n
             << "\"\nplan = \"flow.toml\"\n";
    line.close();
    const std::string records = dir / "r.jsonl", db = dir / "r.db";
    Process st({K5_STATION_PATH, "--line", dir / "line.toml", "--web", "127.0.0.1:0",
                "--time-scale", kFast, "--records", records, "--db", db},
               true);
    ASSERT_TRUE(st.wait_for_output("panel on http://127.0.0.1:", 20s)) << st.output();
    std::smatch m;
    const std::string start = st.output();
    ASSERT_TRUE(std::regex_search(start, m, std::regex("panel on http://127\\.0\\.0\\.1:(\\d+)/")));
    const int port = std::stoi(m[1]);

    const std::regex asks_label("slot (A\\d\\d): scan the label of (\\S+)\\n");
    const std::regex asks_yes_no("slot (A\\d\\d): [^\\n]*\\[y/n\\]\\n");
    size_t read_to = 0;
    int wrong = 0, burst = 0;
    auto runs_recorded = [&] {
        std::ifstream in(records);
        return static_cast<size_t>(
            std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
    };
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (runs_recorded() < kRuns && std::chrono::steady_clock::now() < until) {
        for (auto &b : boards)
            b->process().output();
        std::this_thread::sleep_for(100ms);
        const std::string out = st.output();
        const std::string fresh = out.substr(read_to);
        const size_t last_nl = fresh.rfind('\n');
        if (last_nl == std::string::npos)
            continue;
        const std::string lines = fresh.substr(0, last_nl + 1);
        read_to += last_nl + 1;
        std::vector<std::pair<std::string, std::string>> labels;  // slot, label
        for (std::sregex_iterator i(lines.begin(), lines.end(), asks_label), e; i != e; ++i)
            labels.emplace_back((*i)[1], (*i)[2]);
        std::string typed;
        for (std::sregex_iterator i(lines.begin(), lines.end(), asks_yes_no), e; i != e; ++i)
            typed += (*i)[1].str() + " y\n";
        // Out of order: the newest first; every other one through the panel, named for the
        // slot after it; a terminal scan now and then names the slot before it.
        std::reverse(labels.begin(), labels.end());
        for (size_t k = 0; k < labels.size(); ++k) {
            const std::string &slot = labels[k].first;
            const std::string &label = labels[k].second;
            const std::string other = labels[(k + 1) % labels.size()].first;
            if (k % 2 == 1) {
                const std::string answer = post_to_panel(
                    port, "/api/scan", json{{"label", label}, {"slot", other}}.dump());
                EXPECT_NE(answer.find("\"slot\":\"" + slot + "\""), std::string::npos)
                    << label << ": " << answer;
            } else {
                typed += (k % 4 == 2 ? other + " " : std::string()) + label + "\n";
            }
        }
        if (!labels.empty()) {
            typed += "WRONG-" + std::to_string(++burst) + "\n";  // a label of no waiting board
            ++wrong;
        }
        if (!typed.empty()) {
            ASSERT_TRUE(st.write_input(typed));
        }
    }
    ASSERT_GE(runs_recorded(), kRuns) << st.output();
    kill(st.pid(), SIGTERM);
    EXPECT_EQ(st.wait(30s), 0) << st.output();

    std::ifstream in(records);
    std::set<std::string> serials;
    for (std::string text; std::getline(in, text);) {
        const json run = json::parse(text);
        if (run["outcome"] == "interrupted")
            continue;  // in flight at the stop
        EXPECT_EQ(run["outcome"], "pass") << run;
        EXPECT_EQ(run["board"]["label"], run["board"]["prod_no"]) << run;
        EXPECT_TRUE(serials.insert(run["board"]["prod_no"].get<std::string>()).second)
            << "each board tested once: " << run;
    }
    EXPECT_GE(serials.size(), kRuns - kSlots);
    Process yield({K5_STATION_PATH, "records", "yield", "--db", db, "--json"});
    ASSERT_EQ(yield.wait(30s), 0) << yield.output();
    const json figures = json::parse(yield.output());
    EXPECT_EQ(figures["refused_scans"], wrong) << figures;
    EXPECT_EQ(figures["failed"], 0) << figures;
}

// Every case must end with status 2 and its own message, which names the file and line where the
// mistake can be pinned to one.
TEST(Line, BadFilesAndOptionsStopBeforeAnyBoardIsTouched) {
    TempDir dir;
    std::ofstream(dir / "bad.toml") << "[[slot]]\nid = \"1\"\nhost = \"127.0.1.1\"\n"
                                       "[[slot]]\nid = \"1\"\nhost = \"127.0.1.2\"\n";
    std::ofstream(dir / "plan.toml") << "name = \"p\"\n[[test]]\ntest = \"rtc\"\nretries = -1\n";
    std::ofstream(dir / "syntax.toml") << "station = \"a\"\noperator = \"b\n";
    std::ofstream(dir / "unknown.toml") << "stationn = \"a\"\n";
    std::ofstream(dir / "scan.toml") << "scan = true\n[[test]]\ntest = \"rtc\"\n";
    std::ofstream(dir / "scanned.toml") << "[[slot]]\nid = \"S\"\nhost = \"127.0.1.1\"\n"
                                           "plan = \"scan.toml\"\n";
    // The confirmation is asked only in the variant for device type 1. The plan must be refused
    // all the same, before any board has told its type.
    std::ofstream(dir / "confirm.toml")
        << "[[test]]\ntest = \"rtc\"\n[[variant]]\ndev_types = [1]\n[[variant.test]]\n"
           "test = \"ircut-box\"\nconfirm = true\n";
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"--line", dir / "bad.toml"}, dir / "bad.toml:4:"},
        {{"--board", "127.0.1.1", "--plan", dir / "plan.toml"}, dir / "plan.toml:4:"},
        {{"--board", "127.0.1.1", "--board", "127.0.1.1"}, "given twice"},
        {{"--board", "127.0.1.1", "--wait", "soon"}, "--wait: bad duration 'soon'"},
        {{"--board", "127.0.1.1", "--plan", "nonesuch"}, "nonesuch"},
        {{"--line", dir / "bad.toml", "--board", "127.0.1.1"}, "excludes"},
        {{"--config", dir / "syntax.toml", "--board", "127.0.1.1"}, dir / "syntax.toml:2:"},
        {{"--config", dir / "unknown.toml", "--board", "127.0.1.1"}, "unknown option 'stationn'"},
        {{"--config", dir / "missing.toml", "--board", "127.0.1.1"}, dir / "missing.toml"},
        // Nobody to answer: standard input is no terminal, and there is no panel.
        {{"--board", "127.0.1.1"},
         "plan 'all' asks the operator to press a key, but standard input is not a terminal and "
         "there is no panel: run it at a terminal or with --web, or with --no-prompt"},
        {{"--line", dir / "scanned.toml", "--no-prompt"},
         dir / "scanned.toml:1: slot 'S': plan 'scan' scans the board's label"},
        {{"--board", "127.0.1.1", "--no-prompt", "--plan", dir / "confirm.toml"},
         "asks the operator to confirm a result, but standard input is not a terminal and there "
         "is no panel: run it at a terminal or with --web\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> argv = {K5_STATION_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Process p(argv);
        EXPECT_EQ(p.wait(10s), 2);
        EXPECT_NE(p.output().find(c.message), std::string::npos) << p.output();
        // A console line that begins a slot's progress would mean that a run had started in spite
        // of the error.
        EXPECT_EQ(p.output().find("slot 1:"), std::string::npos) << p.output();
    }
}

// The station's configuration file: read from the user's config folder unless another is
// named; any option on the command line wins over it.
TEST(Line, OptionsComeFromTheConfigurationFileAndTheCommandLineWins) {
    TempDir dir;
    std::filesystem::create_directories(dir / "config/k5");
    std::ofstream(dir / "config/k5/station.toml")
        << "# the station at the end of line 2\nstation = \"from-default\"\n"
           "operator = \"op-default\"\nwait = \"100ms\"\nline-name = \"L2\"\n";
    std::ofstream(dir / "other.toml") << "station = \"from-other\"\nwait = \"100ms\"\n";
    const char *was = std::getenv("XDG_CONFIG_HOME");
    const std::string saved = was ? was : "";
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    struct Case {
        std::vector<std::string> args;
        std::string station, operator_id;
        json line;
    };
    const std::vector<Case> cases = {
        {{}, "from-default", "op-default", "L2"},
        {{"--station", "cli", "--line-name", "总装-1"}, "cli", "op-default", "总装-1"},
        {{"--config", dir / "other.toml", "--operator", "op-cli"}, "from-other", "op-cli", nullptr},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.station);
        const std::string records = dir / ("r" + std::to_string(++n) + ".jsonl");
        // Nothing listens there: the run is an error at once, with its record all the same.
        std::vector<std::string> argv = {K5_STATION_PATH, "--no-prompt", "--board", "127.0.1.9",
                                         "--records",     records,       "alarm1"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Process p(argv);
        EXPECT_EQ(p.wait(20s), 3) << p.output();
        const json r = records_by_slot(records)["1"];
        EXPECT_EQ(r.value("station", ""), c.station) << r;
        EXPECT_EQ(r.value("operator", ""), c.operator_id) << r;
        EXPECT_EQ(r["line"], c.line) << r;
    }
    // A line's name is a name, never any text.
    Process bad(
        {K5_STATION_PATH, "--no-prompt", "--board", "127.0.1.9", "--line-name", "L 2", "alarm1"});
    EXPECT_EQ(bad.wait(20s), 2) << bad.output();
    EXPECT_NE(bad.output().find("--line-name: U+0020 is not allowed"), std::string::npos)
        << bad.output();
    setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
}

}  // namespace

#endif
