// The record files: a JSON line per run, and the JUnit file checked against our schema with
// xmllint after every step of a line.
#include "station/files/records_file.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "held_disk.h"
#include "tests/support/temp_dir.h"
#include "tests/e2e/process.h"

namespace station {
namespace {

using k5test::read_text;
using k5test::TempDir;

using nlohmann::json;

// The odd 123 milliseconds make a lost or rounded fraction show in the expected times.
constexpr int64_t kStart = 1797817401123;  // 2026-12-21T01:43:21.123Z

// The times follow from the position alone: position 2 starts at kStart + 2000 ms. Attempts at the
// same position therefore share their start, and differ by `number`, which the caller has to raise
// for a retry. The fixed 1500 ms lets totals be worked out: two attempts take 3.000 s.
Attempt attempt(int position, int code, Outcome outcome, std::vector<std::string> values,
                const std::string &reason_code = "", const std::string &reason_text = "",
                int number = 1) {
    Attempt a;
    a.position = position;
    a.code = code;
    a.name = "test " + std::to_string(code);
    a.attempt = number;
    a.outcome = outcome;
    a.values = std::move(values);
    a.reason_code = reason_code;
    a.reason_text = reason_text;
    a.start_ms = kStart + 1000 * position;
    a.duration_ms = 1500;
    return a;
}

// An open run: no end and no attempts yet, and nothing known of the board beyond its address.
RunRecord run(const std::string &slot, const std::string &address) {
    RunRecord r;
    // The slot is padded with zeros to the 12 characters of the last group: "A1" gives
    // 0000000000A1. A slot may have at most 12 characters, or the unsigned subtraction wraps
    // round. The id depends on the slot alone, so two records made for one slot are the same run
    // to a sink; the tests of runs closed twice rest on that.
    r.run_id = "0b7e5c1e-8f3a-4d59-9a55-" + std::string(12 - slot.size(), '0') + slot;
    r.station = "bench-1";
    r.slot = slot;
    r.board.address = address;
    r.board.port = 36001;
    r.plan_name = "box";
    r.plan_sha256 = std::string(64, 'a');
    r.start_ms = kStart;
    // Three planned tests per run. The counts of skipped tests further down follow from this list.
    r.planned_codes = {1536, 4096, 4352};
    return r;
}

// Adds what a board tells of itself. The production number is made from the slot, so boards differ
// in it, while the MAC addresses are the same for every slot. The Chinese characters in the model
// take non-ASCII text through both the JSON and the XML.
RunRecord identified(RunRecord r) {
    r.board.mac[0] = "00:1a:2b:3c:4d:5e";
    r.board.mac[1] = "00:1a:2b:3c:4d:5f";
    r.board.prod_no = "K5-" + r.slot;
    r.board.prod_date = "2026-12-01";
    r.board.model = "K5 半球";
    r.board.dev_type = "0x21001";
    r.board.server_version = "1.0";
    return r;
}

// Ends a run one minute after its start, whatever its attempts took, so three runs add up to 180
// s. The attempts are left alone. Called again on the same record it replaces the outcome and both
// reasons, and the defaults empty them.
void close_run(RunRecord *r, Outcome outcome, const std::string &code = "",
               const std::string &text = "") {
    r->end_ms = kStart + 60000;
    r->outcome = outcome;
    r->reason_code = code;
    r->reason_text = text;
}

TEST(RecordJson, OneLineWithEveryField) {
    RunRecord r = identified(run("A1", "10.0.0.11"));
    r.board.label = "K5-A1";
    r.attempts.push_back(attempt(1, 1536, Outcome::kPass, {"Pass"}));
    r.attempts.push_back(attempt(2, 4096, Outcome::kFail, {"1", "1", "1", "1", "1"}, "key.all_high",
                                 "never pressed: all 1"));
    // The record is given a frame so that the check for no "frames" key below shows that frames
    // are left out of the line, not that there were none.
    r.frames.push_back({kStart, true, "<TestItem/>"});
    close_run(&r, Outcome::kFail, "key.all_high", "never pressed: all 1");

    const std::string line = record_json(r);
    // The newline is what parts one run from the next in the file, so the record's own text must
    // hold none.
    EXPECT_EQ(line.find('\n'), std::string::npos);
    const json j = json::parse(line);
    EXPECT_EQ(j["run_id"], r.run_id);
    EXPECT_EQ(j["station"], "bench-1");
    EXPECT_TRUE(j["operator"].is_null());
    EXPECT_EQ(j["slot"], "A1");
    EXPECT_EQ(j["board"]["address"], "10.0.0.11");
    EXPECT_EQ(j["board"]["port"], 36001);
    EXPECT_EQ(j["board"]["mac"], json({"00:1a:2b:3c:4d:5e", "00:1a:2b:3c:4d:5f"}));
    EXPECT_EQ(j["board"]["prod_no"], "K5-A1");
    EXPECT_EQ(j["board"]["model"], "K5 半球");
    EXPECT_EQ(j["board"]["dev_type"], "0x21001");
    EXPECT_EQ(j["board"]["label"], "K5-A1");
    EXPECT_EQ(j["plan"]["name"], "box");
    EXPECT_EQ(j["plan"]["sha256"], std::string(64, 'a'));
    EXPECT_EQ(j["start"], "2026-12-21T01:43:21.123Z");
    EXPECT_EQ(j["end"], "2026-12-21T01:44:21.123Z");
    EXPECT_EQ(j["outcome"], "fail");
    EXPECT_EQ(j["reason_code"], "key.all_high");
    EXPECT_EQ(j["reason_text"], "never pressed: all 1");
    EXPECT_EQ(j["planned_codes"], json({1536, 4096, 4352}));
    ASSERT_EQ(j["attempts"].size(), 2u);
    const json &a = j["attempts"][1];
    EXPECT_EQ(a["position"], 2);
    EXPECT_EQ(a["code"], 4096);
    EXPECT_EQ(a["name"], "test 4096");
    EXPECT_EQ(a["attempt"], 1);
    EXPECT_EQ(a["outcome"], "fail");
    EXPECT_EQ(a["values"], json({"1", "1", "1", "1", "1"}));
    EXPECT_EQ(a["reason_code"], "key.all_high");
    // Position 2, so two seconds after the run's 01:43:21.123.
    EXPECT_EQ(a["start"], "2026-12-21T01:43:23.123Z");
    EXPECT_EQ(a["duration_ms"], 1500);
    // An empty reason is written as null, not as an empty string.
    EXPECT_TRUE(j["attempts"][0]["reason_code"].is_null());
    EXPECT_FALSE(j.contains("frames"));

    // An open run has no end; an unknown identity is null; a stray byte never breaks the line.
    RunRecord open = run("A2", "10.0.0.12");
    // The byte 0xFF cannot occur in UTF-8, and nlohmann's strict dump throws on it. The line must
    // still be written, with U+FFFD (EF BF BD) in its place.
    open.board.model = "bad \xFF byte";
    const json o = json::parse(record_json(open));
    EXPECT_TRUE(o["end"].is_null());
    EXPECT_EQ(o["outcome"], "running");
    EXPECT_TRUE(o["board"]["prod_no"].is_null());
    // The list keeps its two places even when neither address is known, so a reader can index it.
    EXPECT_EQ(o["board"]["mac"], json({nullptr, nullptr}));
    EXPECT_EQ(o["board"]["model"], "bad \xEF\xBF\xBD byte");
}

TEST(Rfc3339, UtcWithMilliseconds) {
    EXPECT_EQ(rfc3339_utc(0), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(rfc3339_utc(kStart), "2026-12-21T01:43:21.123Z");
    // A leap day in a year divisible by 100, which counts as a leap year because 400 divides it
    // too. The 999 ms stay as they are and do not round up into the next second.
    EXPECT_EQ(rfc3339_utc(951782400999), "2000-02-29T00:00:00.999Z");
}

// Splits at newlines and also checks that the text ends with one. Whatever follows the last
// newline is reported as a failure and is not in the result. "a\nb\n" gives a and b and leaves
// `start` at 4, the size; an empty text gives no lines and passes.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        out.push_back(text.substr(start, nl - start));
    EXPECT_EQ(start, text.size()) << "the file ends inside a line";
    return out;
}

TEST(JsonLinesSink, OneWholeLinePerClosedRun) {
    TempDir dir;
    const std::string path = dir.file("runs.jsonl");
    // A line torn by an earlier crash is ended before ours.
    dir.write("runs.jsonl", "{\"run_id\":\"torn");
    JsonLinesSink sink(path);
    std::string error;
    ASSERT_TRUE(sink.open(&error)) << error;

    // Only a goes through run_opened and attempt_done; b is merely closed. Both get one line, so
    // the close alone writes, and it needs no opening before it.
    RunRecord a = run("A1", "h1"), b = run("A2", "h2");
    sink.run_opened(a);
    sink.attempt_done(a, attempt(1, 1536, Outcome::kPass, {"Pass"}));
    close_run(&a, Outcome::kPass);
    close_run(&b, Outcome::kError, "board.unreachable", "the board could not be reached");
    sink.run_closed(a);
    sink.run_closed(b);
    sink.run_closed(a);  // the same run twice is written once
    // The calls do not wait for the disk, so the file and last_error are worth reading only after
    // a flush.
    sink.flush();
    EXPECT_EQ(sink.last_error(), "");

    const std::vector<std::string> lines = lines_of(read_text(path));
    // The torn line, A1 and A2. The torn text stays as it was and is compared as plain text, since
    // it is not JSON that could be parsed.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "{\"run_id\":\"torn");
    EXPECT_EQ(json::parse(lines[1])["slot"], "A1");
    EXPECT_EQ(json::parse(lines[2])["reason_code"], "board.unreachable");

    JsonLinesSink nowhere(dir.file("no/such/folder/runs.jsonl"));
    EXPECT_FALSE(nowhere.open(&error));
    EXPECT_NE(error.find("no/such/folder"), std::string::npos) << error;
}

TEST(JsonLinesSink, ManyBoardsAtOnceNeverMixTheirLines) {
    TempDir dir;
    JsonLinesSink sink(dir.file("runs.jsonl"));
    std::string error;
    ASSERT_TRUE(sink.open(&error)) << error;
    // 8 threads of 25 runs make the 200 lines expected below.
    constexpr int kThreads = 8, kRuns = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&sink, t] {
            for (int i = 0; i < kRuns; ++i) {
                // Slots are 0 to 24 for the first thread, 100 to 124 for the second and so on. No
                // two meet, which matters because a repeated run would be dropped as a duplicate
                // and the count would fall short.
                RunRecord r = identified(run(std::to_string(t * 100 + i), "h"));
                for (int p = 1; p <= 3; ++p)
                    r.attempts.push_back(attempt(p, 1536, Outcome::kPass, {"Pass"}));
                close_run(&r, Outcome::kPass);
                sink.run_closed(r);
            }
        });
    }
    for (auto &t : threads)
        t.join();
    // Flushed after the joins, when the last run has been handed over; an earlier flush could miss
    // runs still to come.
    sink.flush();
    const std::vector<std::string> lines = lines_of(read_text(dir.file("runs.jsonl")));
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kRuns));
    // Lines run into each other would make json::parse throw, which fails the test, or show
    // another number of attempts.
    for (const auto &l : lines)
        EXPECT_EQ(json::parse(l)["attempts"].size(), 3u);
}

// Two calls with the same slot give equal records with the same run id, which is how the tests
// below close one run twice.
RunRecord closed_run(const std::string &slot) {
    RunRecord r = identified(run(slot, "h" + slot));
    r.attempts.push_back(attempt(1, 1536, Outcome::kPass, {"Pass"}));
    close_run(&r, Outcome::kPass);
    return r;
}

// Keeps the order of the lines, so a comparison checks order and repeats as well. Callers cut off
// a torn line first, as parse would throw on it.
std::vector<std::string> slots_of(const std::vector<std::string> &lines) {
    std::vector<std::string> out;
    for (const std::string &l : lines)
        out.push_back(json::parse(l)["slot"].get<std::string>());
    return out;
}

// The runs closed while a write is in flight go out together in the next one: whole lines,
// each run once, in the order they closed; none of the calls waits for the disk.
TEST(JsonLinesSink, RunsClosedDuringAWriteGoOutTogetherInOrder) {
    TempDir dir;
    const std::string path = dir.write("runs.jsonl", "{\"run_id\":\"torn");
    HeldDisk disk;
    JsonLinesSink sink(path, disk.writes());
    std::string error;
    // The sink opens before the disk is held, because opening already writes: the newline that
    // ends the torn line.
    ASSERT_TRUE(sink.open(&error)) << error;

    disk.hold();
    sink.run_closed(closed_run("A"));
    // Without this wait B could join A's write, and the grouping checked at the end would depend
    // on timing.
    disk.wait_until_a_write_waits();  // A's line is on its way to a disk that does not answer
    // B comes twice while it is still queued, and A comes again while its own write is in flight.
    // Neither may give a second line. The loop ends although the disk is held, which shows that
    // run_closed does not wait for it.
    for (const char *slot : {"B", "C", "B", "D", "A"})
        sink.run_closed(closed_run(slot));
    EXPECT_EQ(read_text(path), "{\"run_id\":\"torn\n") << "written before the disk answered";
    disk.release();
    sink.flush();
    EXPECT_EQ(sink.last_error(), "");

    const std::vector<std::string> lines = lines_of(read_text(path));
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "{\"run_id\":\"torn");
    EXPECT_EQ(slots_of({lines.begin() + 1, lines.end()}),
              (std::vector<std::string>{"A", "B", "C", "D"}));
    // The torn line's end, A alone, then B, C and D in one write.
    const std::vector<std::string> writes = disk.written();
    // Five closes after A, of which three were new runs, cost one write. One write per run would
    // make five in all instead of three.
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[0], "\n");
    EXPECT_EQ(slots_of(lines_of(writes[1])), std::vector<std::string>{"A"});
    EXPECT_EQ(slots_of(lines_of(writes[2])), (std::vector<std::string>{"B", "C", "D"}));
}

// A write that fails is told and loses no other run; the sink's end writes what still waits.
TEST(JsonLinesSink, AFailedWriteIsToldAndTheEndWritesWhatWaits) {
    TempDir dir;
    const std::string path = dir.file("runs.jsonl");
    // Declared outside the block so that it outlives the sink, which still writes through it while
    // being destroyed.
    HeldDisk disk;
    {
        JsonLinesSink sink(path, disk.writes());
        std::string error;
        ASSERT_TRUE(sink.open(&error)) << error;
        disk.fail_with("No space left on device");
        sink.run_closed(closed_run("A"));
        // flush has to return even though the write failed; the failure is then read from
        // last_error.
        sink.flush();
        EXPECT_EQ(sink.last_error(), "cannot write '" + path + "': No space left on device");

        // Space again: the same run closed again is written, and B after it.
        disk.fail_with("");
        disk.hold();
        // A was handed over before, but its write failed, so it must not count as written and be
        // dropped as a duplicate.
        sink.run_closed(closed_run("A"));
        disk.wait_until_a_write_waits();
        sink.run_closed(closed_run("B"));
        // There is no flush here on purpose: B may still be queued when the block ends, and the
        // sink's destructor must write it before the file is read below.
        disk.release();
    }
    EXPECT_EQ(slots_of(lines_of(read_text(path))), (std::vector<std::string>{"A", "B"}));
}

// xmllint's answer on a file: its exit status, and what it printed.
int xmllint(const std::vector<std::string> &args, std::string *out = nullptr) {
    // K5_XMLLINT is a macro that has to be defined for this test from outside, like
    // K5_JUNIT_SCHEMA below.
    std::vector<std::string> argv = {K5_XMLLINT};
    argv.insert(argv.end(), args.begin(), args.end());
    k5e2e::Process lint(argv);
    const int status = lint.wait(std::chrono::seconds(30));
    // The output is taken after the wait, when the process has had its say.
    if (out != nullptr)
        *out = lint.output();
    return status;
}

void expect_valid(const std::string &path) {
    std::string out;
    // Exit status 0 means both well formed and valid by the schema. On a failure the message
    // carries xmllint's complaint and the whole document it is about.
    EXPECT_EQ(xmllint({"--noout", "--schema", K5_JUNIT_SCHEMA, path}, &out), 0)
        << out << read_text(path);
}

// Callers wrap their expressions in string() or count(), which give an answer even where nothing
// matches. A bare path without a match makes xmllint end with an error status, which would fail
// the check here.
std::string xpath(const std::string &path, const std::string &expression) {
    std::string out;
    EXPECT_EQ(xmllint({"--xpath", expression, path}, &out), 0) << out;
    // Takes off a single newline, so that a value which itself ends in one, such as the system-out
    // text, keeps its own.
    if (!out.empty() && out.back() == '\n')
        out.pop_back();  // xmllint ends its answer with a newline
    return out;
}

// Names that begin with a dot are left out, which removes "." and ".." as well. The order is
// whatever readdir gives, so compare the result with more than one name only after sorting. A
// folder that cannot be opened gives an empty list.
std::vector<std::string> files_in(const std::string &folder) {
    std::vector<std::string> out;
    if (DIR *d = ::opendir(folder.c_str())) {
        while (dirent *e = ::readdir(d)) {
            if (e->d_name[0] != '.')
                out.push_back(e->d_name);
        }
        ::closedir(d);
    }
    return out;
}

// A line of five boards: one passes after a retry, one fails its key test, one cannot be
// reached, one's link breaks during its second test, one's label does not match.
class JUnitLine : public ::testing::Test {
protected:
    // The empty document, before any run, must already pass the checks. A failed ASSERT here keeps
    // the test's body from running.
    void SetUp() override {
        path_ = dir_.file("line.xml");
        std::string error;
        ASSERT_TRUE(sink_.open(&error)) << error;
        check_step();
    }

    // After every call the file is whole, valid, and alone in its folder.
    void check_step() {
        // The rewrite happens apart from the call that asked for it, so without the flush the
        // checks could look at the document of an earlier step.
        sink_.flush();
        expect_valid(path_);
        EXPECT_EQ(files_in(dir_.path()), std::vector<std::string>{"line.xml"});
    }

    void opened(RunRecord *r) {
        sink_.run_opened(*r);
        check_step();
    }
    // The attempt goes into the record first, because the sink is handed the record along with it
    // and the two should agree.
    void done(RunRecord *r, const Attempt &a) {
        r->attempts.push_back(a);
        sink_.attempt_done(*r, a);
        check_step();
    }
    void closed(RunRecord *r) {
        sink_.run_closed(*r);
        check_step();
    }

    void run_line() {
        // A1 is opened before its identity is known and gets it through run_updated, as a board is
        // named only once it has answered. The other identified boards are opened with theirs.
        RunRecord pass = run("A1", "10.0.0.11");
        opened(&pass);
        pass = identified(pass);
        sink_.run_updated(pass);
        check_step();
        done(&pass,
             attempt(1, 1536, Outcome::kFail, {"Fail"}, "test.failed", "the board reported Fail"));
        // The second attempt at position 1, numbered 2. Together with the failure before it this
        // is one test that passed in the end.
        done(&pass, attempt(1, 1536, Outcome::kPass, {"Pass"}, "", "", 2));
        done(&pass, attempt(2, 4096, Outcome::kPass, {"1", "0", "0", "1", "1"}));
        done(&pass, attempt(3, 4352, Outcome::kPass, {"Pass"}));
        close_run(&pass, Outcome::kPass);
        closed(&pass);

        RunRecord key = identified(run("A2", "10.0.0.12"));
        opened(&key);
        done(&key, attempt(1, 1536, Outcome::kPass, {"Pass"}));
        done(&key, attempt(2, 4096, Outcome::kFail, {"0", "0", "0", "0", "0"}, "key.all_low",
                           "stuck pressed or no driver: all 0"));
        done(&key, attempt(3, 4352, Outcome::kPass, {"Pass"}));
        close_run(&key, Outcome::kFail, "key.all_low", "stuck pressed or no driver: all 0");
        closed(&key);

        // Left without an identity and closed without an attempt, since nothing was ever heard
        // from this board.
        RunRecord gone = run("A3", "10.0.0.13");
        opened(&gone);
        close_run(&gone, Outcome::kError, "board.unreachable", "the board could not be reached");
        closed(&gone);

        RunRecord broken = identified(run("A4", "10.0.0.14"));
        opened(&broken);
        done(&broken, attempt(1, 1536, Outcome::kPass, {"Pass"}));
        done(&broken, attempt(2, 4096, Outcome::kError, {}, "link.reset",
                              "the board closed or reset the link"));
        // The run closes with the reason its last attempt already carries. The suite must still
        // count one error, not two.
        close_run(&broken, Outcome::kError, "link.reset", "the board closed or reset the link");
        closed(&broken);

        RunRecord label = identified(run("A5", "10.0.0.15"));
        // The board's production number is K5-A5, so this label disagrees with it.
        label.board.label = "K5-OTHER";
        opened(&label);
        close_run(&label, Outcome::kFail, "label.mismatch", "label does not match the board");
        closed(&label);
    }

    TempDir dir_;
    std::string path_;
    // Built from dir_, not from path_, which SetUp fills later. Members are constructed in the
    // order they are declared and destroyed in reverse, so dir_ has to stay above the sink that
    // writes into it.
    JUnitSink sink_{dir_.file("line.xml"), "line 3"};
};

TEST_F(JUnitLine, EveryStepLeavesAWholeValidFile) {
    // The checks of this test sit in check_step, which runs after every call to the sink along the
    // way.
    run_line();
    EXPECT_EQ(sink_.last_error(), "");
}

TEST_F(JUnitLine, OneSuitePerBoardWithItsVerdicts) {
    run_line();
    const std::string &f = path_;
    // The suites element carries only what CI schemas allow, totals of its suites.
    EXPECT_EQ(xpath(f, "count(/testsuites/@*)"), "5");
    EXPECT_EQ(xpath(f, "string(/testsuites/@name)"), "line 3");
    // 3 tests each for A1, A2 and A4, 1 for A3 (connect) and 4 for A5 (identity and its three
    // planned tests): 14.
    EXPECT_EQ(xpath(f, "string(/testsuites/@tests)"), "14");
    // A2's key test and A5's label. A1's first attempt failed too, but its retry passed and it
    // does not count.
    EXPECT_EQ(xpath(f, "string(/testsuites/@failures)"), "2");
    // A3 could not be reached and A4 lost its link.
    EXPECT_EQ(xpath(f, "string(/testsuites/@errors)"), "2");
    EXPECT_EQ(xpath(f, "count(/testsuites/testsuite)"), "5");

    const std::string a1 = "/testsuites/testsuite[1]";
    // Suite names tell boards and runs apart: slot, address, the board's identity, the run.
    EXPECT_EQ(xpath(f, "string(" + a1 + "/@name)"),
              "A1 10.0.0.11:36001 K5-A1 run 0b7e5c1e-8f3a-4d59-9a55-0000000000A1");
    std::set<std::string> names;
    for (int i = 1; i <= 5; ++i)
        names.insert(xpath(f, "string(/testsuites/testsuite[" + std::to_string(i) + "]/@name)"));
    // A set drops repeats, so five names left means that no two suites share one.
    EXPECT_EQ(names.size(), 5u);
    // Without the milliseconds and the Z that the JSON record carries for the same moment.
    EXPECT_EQ(xpath(f, "string(" + a1 + "/@timestamp)"), "2026-12-21T01:43:21");
    EXPECT_EQ(xpath(f, "string(" + a1 + "/@hostname)"), "10.0.0.11");
    // Four attempts but three tests: retries are folded into the testcase of their position.
    EXPECT_EQ(xpath(f, "string(" + a1 + "/@tests)"), "3");
    EXPECT_EQ(xpath(f, "string(" + a1 + "/@failures)"), "0");
    EXPECT_EQ(xpath(f, "string(" + a1 + "/properties/property[@name=\"board.mac1\"]/@value)"),
              "00:1a:2b:3c:4d:5e");
    EXPECT_EQ(xpath(f, "string(" + a1 + "/properties/property[@name=\"board.model\"]/@value)"),
              "K5 半球");
    EXPECT_EQ(xpath(f, "string(" + a1 + "/properties/property[@name=\"plan.name\"]/@value)"),
              "box");
    // The retried test passes on its second attempt; both are told.
    EXPECT_EQ(xpath(f, "string(" + a1 + "/testcase[1]/@name)"), "1536 test 1536");
    // The class comes from the short name of code 1536, while the testcase's name above carries
    // the name kept in the record.
    EXPECT_EQ(xpath(f, "string(" + a1 + "/testcase[1]/@classname)"), "k5.rtc");
    // Both attempts count towards the time: 2 × 1500 ms.
    EXPECT_EQ(xpath(f, "string(" + a1 + "/testcase[1]/@time)"), "3.000");
    EXPECT_EQ(xpath(f, "count(" + a1 + "/testcase[1]/failure)"), "0");
    EXPECT_EQ(xpath(f, "string(" + a1 + "/testcase[1]/system-out)"),
              "attempt 1: fail (Fail), the board reported Fail\nattempt 2: pass (Pass)\n");

    const std::string a2 = "/testsuites/testsuite[2]";
    EXPECT_EQ(xpath(f, "string(" + a2 + "/@failures)"), "1");
    EXPECT_EQ(xpath(f, "string(" + a2 + "/testcase[2]/failure/@message)"),
              "stuck pressed or no driver: all 0");
    EXPECT_EQ(xpath(f, "string(" + a2 + "/testcase[2]/failure/@type)"), "key.all_low");
    // The failure's body holds the values the board reported, joined by spaces; the reason is in
    // its attributes.
    EXPECT_EQ(xpath(f, "string(" + a2 + "/testcase[2]/failure)"), "0 0 0 0 0");

    // An unreachable board is one error, not its plan skipped.
    const std::string a3 = "/testsuites/testsuite[3]";
    EXPECT_EQ(xpath(f, "count(" + a3 + "/testcase)"), "1");
    EXPECT_EQ(xpath(f, "string(" + a3 + "/testcase/@name)"), "connect");
    EXPECT_EQ(xpath(f, "string(" + a3 + "/testcase/error/@message)"),
              "the board could not be reached");
    EXPECT_EQ(xpath(f, "string(" + a3 + "/@errors)"), "1");
    EXPECT_EQ(xpath(f, "string(" + a3 + "/@skipped)"), "0");

    // A broken link: the error on the test in flight, the rest skipped.
    const std::string a4 = "/testsuites/testsuite[4]";
    // No testcase is added for the broken run itself, as the attempt in flight already carries the
    // error.
    EXPECT_EQ(xpath(f, "count(" + a4 + "/testcase)"), "3");
    EXPECT_EQ(xpath(f, "string(" + a4 + "/testcase[2]/error/@type)"), "link.reset");
    EXPECT_EQ(xpath(f, "count(" + a4 + "/testcase[3]/skipped)"), "1");
    EXPECT_EQ(xpath(f, "string(" + a4 + "/@errors)"), "1");
    EXPECT_EQ(xpath(f, "string(" + a4 + "/@skipped)"), "1");

    // A label that does not match fails the board before any test.
    const std::string a5 = "/testsuites/testsuite[5]";
    EXPECT_EQ(xpath(f, "string(" + a5 + "/testcase[1]/@name)"), "identity");
    EXPECT_EQ(xpath(f, "string(" + a5 + "/testcase[1]/failure/@message)"),
              "label does not match the board");
    // The identity testcase stands ahead of the plan, and the three planned tests follow it as
    // skipped.
    EXPECT_EQ(xpath(f, "string(" + a5 + "/@skipped)"), "3");
    EXPECT_EQ(xpath(f, "string(" + a5 + "/@failures)"), "1");
}

// A run stopped at its first failure: the tests after it are skipped with the stop's reason.
TEST_F(JUnitLine, AStoppedRunsSkippedTestsSayWhy) {
    RunRecord r = identified(run("A1", "10.0.0.11"));
    opened(&r);
    done(&r, attempt(1, 1536, Outcome::kFail, {"Fail"}, "test.failed", "the board reported Fail"));
    // Unlike a test that was simply not reached, these are handed to the sink as attempts with the
    // outcome kSkipped, which is how their reason gets into the file.
    for (int position : {2, 3})
        done(&r, attempt(position, position == 2 ? 4096 : 4352, Outcome::kSkipped, {},
                         "run.stopped_on_fail", "not run: the run stopped at the first failure"));
    close_run(&r, Outcome::kFail, "test.failed", "1536 test 1536: the board reported Fail");
    closed(&r);
    const std::string s = "/testsuites/testsuite[1]";
    // The run's closing reason puts the test's name in front of the text, so it differs from the
    // attempt's, and still no second failure is counted.
    EXPECT_EQ(xpath(path_, "string(" + s + "/@failures)"), "1");
    EXPECT_EQ(xpath(path_, "string(" + s + "/@skipped)"), "2");
    EXPECT_EQ(xpath(path_, "string(" + s + "/testcase[3]/skipped/@message)"),
              "not run: the run stopped at the first failure");
}

TEST_F(JUnitLine, AnOpenRunShowsItsTestsNotRunAsSkipped) {
    RunRecord r = identified(run("A1", "10.0.0.11"));
    opened(&r);
    done(&r, attempt(1, 1536, Outcome::kPass, {"Pass"}));
    // As an interrupted station leaves it: what is done, and the rest skipped.
    EXPECT_EQ(xpath(path_, "string(/testsuites/testsuite/@tests)"), "3");
    // Positions 2 and 3 of the plan have no attempt yet. Writing them as skipped makes the file
    // complete at each moment, should the process end here.
    EXPECT_EQ(xpath(path_, "string(/testsuites/testsuite/@skipped)"), "2");
    // A test passed at its first attempt is an empty testcase, without even a system-out.
    EXPECT_EQ(xpath(path_, "count(/testsuites/testsuite/testcase[1]/*)"), "0");

    close_run(&r, Outcome::kInterrupted, "run.interrupted", "the station was interrupted");
    closed(&r);
    // No attempt carries the interruption, so it gets a testcase of its own, placed after the
    // planned ones.
    EXPECT_EQ(xpath(path_, "string(/testsuites/testsuite/testcase[last()]/@name)"), "run");
    EXPECT_EQ(xpath(path_, "string(/testsuites/testsuite/testcase[last()]/error/@type)"),
              "run.interrupted");
}

// No call waits for the disk: what changes while a rewrite is held goes into one rewrite after
// it. A rewrite that fails is told, and leaves the last whole file in place.
// A line's runs in a JUnit file, as a station process leaves it.
void junit_line(const std::string &path, std::vector<std::string> slots) {
    // The sink lives until the function returns, and its end gives the file free. That is what
    // lets a second call open the same path, as the station's next process would.
    JUnitSink sink(path, "line");
    std::string error;
    ASSERT_TRUE(sink.open(&error)) << error;
    for (const std::string &slot : slots) {
        RunRecord r = identified(run(slot, "10.0.0.1"));
        sink.run_opened(r);
        r.attempts.push_back(attempt(1, 1536, Outcome::kPass, {"Pass"}));
        // With two of three planned tests tried, each run gives a suite of 3 tests: one passed,
        // one failed, one skipped.
        r.attempts.push_back(attempt(2, 4096, Outcome::kFail, {"1", "1", "1", "1", "1"},
                                     "key.all_high", "never pressed: all 1"));
        close_run(&r, Outcome::kFail, "key.all_high", "never pressed: all 1");
        sink.run_closed(r);
    }
    sink.flush();
    EXPECT_EQ(sink.last_error(), "");
}

// The station's next process on the same JUnit file keeps the runs already in it, as they
// were, ahead of its own; while one process writes the file, another is refused.
TEST(JUnitSink, ANewProcessKeepsTheRunsAlreadyInTheFile) {
    TempDir dir;
    const std::string path = dir.file("line.xml");
    junit_line(path, {"A1", "A2"});
    const std::string first = read_text(path);
    junit_line(path, {"A3"});
    const std::string both = read_text(path);
    expect_valid(path);
    EXPECT_EQ(xpath(path, "count(/testsuites/testsuite)"), "3");
    // The totals cover the suites read back as well as the new one: 3 × 3 tests, 3 × 1 failures
    // and 3 × 60 s.
    EXPECT_EQ(xpath(path, "string(/testsuites/@tests)"), "9");
    EXPECT_EQ(xpath(path, "string(/testsuites/@failures)"), "3");
    EXPECT_EQ(xpath(path, "string(/testsuites/@time)"), "180.000");
    for (int i = 1; i <= 3; ++i) {
        const std::string suite = "/testsuites/testsuite[" + std::to_string(i) + "]";
        // The ids count from 0 through the whole file, so the new process goes on at 2 and does
        // not start again.
        EXPECT_EQ(xpath(path, "string(" + suite + "/@id)"), std::to_string(i - 1));
        EXPECT_EQ(xpath(path, "string(" + suite + "/properties/property[@name='slot']/@value)"),
                  "A" + std::to_string(i));
    }
    // The earlier suites byte for byte.
    const size_t from = first.find("  <testsuite "), to = first.rfind("</testsuites>");
    // The piece compared runs from the first suite to just before the closing tag. The line of the
    // testsuites element is left out, because its totals do change.
    EXPECT_NE(both.find(first.substr(from, to - from)), std::string::npos) << both;

    // This sink stays alive to the end of the test and so holds the file while the second one
    // tries to open it.
    JUnitSink writing(path, "line");
    std::string error;
    ASSERT_TRUE(writing.open(&error)) << error;
    JUnitSink second(path, "line");
    EXPECT_FALSE(second.open(&error));
    EXPECT_NE(error.find("another station process writes it now"), std::string::npos) << error;
    // Neither the successful opening nor the refused one may alter the runs already there.
    EXPECT_EQ(read_text(path), both);
    EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"line.xml"});
}

// A file that cannot be read back as this station's JUnit is never written over: the sink
// does not open, says why, and the file is left as it was. An empty file holds no runs.
TEST(JUnitSink, AFileThatCannotBeReadBackIsLeftAsItIs) {
    TempDir dir;
    const std::string ours = dir.file("ours.xml");
    junit_line(ours, {"A1"});
    const std::string whole = read_text(ours);
    // `why` is a part of the error that must appear beside the general words, so each case is
    // refused for its own fault. Most texts are cut or edited from a real file of ours. For the
    // edited counts, the search starts at the first suite, to pass over the same attribute in
    // testsuites, and 9 is the length of tests="3".
    const struct Case {
        const char *name;
        std::string text;
        const char *why;
    } cases[] = {
        {"not XML", "hello\n", "line 1 is not the XML declaration"},
        {"another program's JUnit",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n<testsuite name=\"t\" "
         "tests=\"1\"/>\n</testsuites>\n",
         "line 2 is not the <testsuites> element"},
        {"cut short", whole.substr(0, whole.size() / 2), "cut short"},
        {"a suite cut short", whole.substr(0, whole.find("  </testsuite>")) + "</testsuites>\n",
         "line 3"},
        {"edited counts",
         std::string(whole).replace(whole.find("tests=\"3\"", whole.find("  <testsuite ")), 9,
                                    "tests=\"x\""),
         "without its counts"},
        {"not UTF-8", std::string(whole).insert(whole.find("K5-A1"), "\xff"), "not UTF-8"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The same file is written anew for each case, so nothing an earlier sink did to it can
        // carry over.
        const std::string path = dir.write("bad.xml", c.text);
        JUnitSink sink(path, "line");
        std::string error;
        EXPECT_FALSE(sink.open(&error));
        EXPECT_NE(error.find("cannot be read back as a JUnit file of this station"),
                  std::string::npos)
            << error;
        EXPECT_NE(error.find(c.why), std::string::npos) << error;
        EXPECT_NE(error.find("it is left as it is"), std::string::npos) << error;
        EXPECT_EQ(read_text(path), c.text);
    }
    const std::string empty = dir.write("empty.xml", "");
    junit_line(empty, {"A1"});
    // Equal byte for byte to a file that began as a new one, which is possible because the helpers
    // fix the ids and times.
    EXPECT_EQ(read_text(empty), whole);
}

TEST(JUnitSink, CallsNeverWaitForTheDiskAndRewritesCoalesce) {
    TempDir dir;
    const std::string path = dir.file("j.xml");
    // Stands before the sink so that it is destroyed after it; the sink may still write at its
    // end.
    HeldDisk disk;
    JUnitSink sink(path, "line", disk.writes());
    std::string error;
    ASSERT_TRUE(sink.open(&error)) << error;

    disk.hold();
    RunRecord a = identified(run("A1", "10.0.0.1")), b = identified(run("A2", "10.0.0.2"));
    sink.run_opened(a);
    // From here the opening of A1 is in a held write, and whatever follows has to go into the next
    // one.
    disk.wait_until_a_write_waits();
    for (RunRecord *r : {&a, &b}) {
        // A1 is opened a second time here. That must not give it a second suite; the 6 tests
        // counted below are 3 for each board.
        sink.run_opened(*r);
        for (int p = 1; p <= 3; ++p) {
            r->attempts.push_back(attempt(p, r->planned_codes[p - 1], Outcome::kPass, {"Pass"}));
            sink.attempt_done(*r, r->attempts.back());
        }
        close_run(r, Outcome::kPass);
        sink.run_closed(*r);
    }
    disk.release();
    sink.flush();
    EXPECT_EQ(sink.last_error(), "");
    // Ten calls were made during the held write. They end up in a single rewrite, since a document
    // written once at the end shows them all.
    EXPECT_EQ(disk.written().size(), 3u) << "the empty document, the held one, one for the rest";
    expect_valid(path);
    EXPECT_EQ(xpath(path, "string(/testsuites/@tests)"), "6");
    EXPECT_EQ(xpath(path, "count(//testcase[not(*)])"), "6");

    // A run changed after its close is rendered again.
    close_run(&b, Outcome::kFail, "test.failed", "the board reported Fail");
    // The last attempt is replaced, not added to, so the suite keeps its three tests and one of
    // them turns from pass to fail.
    b.attempts.back() =
        attempt(3, 4352, Outcome::kFail, {"Fail"}, "test.failed", "the board reported Fail");
    // Unlike the JSON lines, where a run already written is dropped, a repeated close here renders
    // the run's suite again.
    sink.run_closed(b);
    sink.flush();
    EXPECT_EQ(xpath(path, "string(/testsuites/@failures)"), "1");

    const std::string before = read_text(path);
    disk.fail_with("Read-only file system");
    sink.run_closed(identified(run("A3", "10.0.0.3")));
    sink.flush();
    // The disk's words come through as they are here, without the path that the JSON lines sink
    // puts before them.
    EXPECT_EQ(sink.last_error(), "Read-only file system");
    EXPECT_EQ(read_text(path), before);
}

// A run of many retries: its attempts are kept and shown, but the file is not written again
// for each of them; the run's opening and its close are.
TEST(JUnitSink, ARunOfManyAttemptsIsNotRewrittenAtEach) {
    TempDir dir;
    const std::string path = dir.file("j.xml");
    HeldDisk disk;
    JUnitSink sink(path, "line", disk.writes());
    std::string error;
    ASSERT_TRUE(sink.open(&error)) << error;
    RunRecord r = identified(run("A1", "10.0.0.1"));
    sink.run_opened(r);
    // All 50 attempts are at position 1, so they belong to a single testcase.
    for (int a = 1; a <= 50; ++a) {
        r.attempts.push_back(attempt(1, r.planned_codes[0], Outcome::kFail, {"Fail"}, "test.failed",
                                     "the board reported Fail"));
        // attempt() numbers them 1 by default; the number is set on the record's copy before the
        // sink is told.
        r.attempts.back().attempt = a;
        sink.attempt_done(r, r.attempts.back());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a writer that would write
    }
    close_run(&r, Outcome::kFail, "test.failed", "the board reported Fail");
    sink.run_closed(r);
    sink.flush();
    // An upper limit, because the opening may share its write with the close. A rewrite for each
    // attempt would bring the count to around 50.
    EXPECT_LE(disk.written().size(), 3u) << "the empty document, the opened run, its close";
    expect_valid(path);
    EXPECT_EQ(xpath(path, "count(//testcase[1]/failure)"), "1");
    // The last attempt caused no rewrite of its own, so finding it shows that the close writes
    // what was kept back.
    EXPECT_NE(read_text(path).find("attempt 50: fail"), std::string::npos);
}

TEST(JUnitSink, ManyBoardsAtOnce) {
    TempDir dir;
    JUnitSink sink(dir.file("j.xml"));
    std::string error;
    ASSERT_TRUE(sink.open(&error)) << error;
    // A reader beside the writer only ever sees whole documents.
    std::atomic<bool> done{false};
    // Plain ints will do: only the reader thread changes them, and they are read after it has been
    // joined.
    int torn = 0, reads = 0;
    std::thread reader([&] {
        const std::string end = "</testsuites>\n";
        while (!done) {
            const std::string text = read_text(dir.file("j.xml"));
            ++reads;
            // A whole document begins with the declaration and ends with the closing tag. The size
            // is tested before compare, because on a shorter text the unsigned subtraction would
            // wrap and compare would throw.
            torn += text.rfind("<?xml", 0) != 0 || text.size() < end.size() ||
                    text.compare(text.size() - end.size(), end.size(), end) != 0;
        }
    });
    constexpr int kThreads = 8;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&sink, t] {
            RunRecord r = identified(run(std::to_string(t), "10.0.0." + std::to_string(t)));
            sink.run_opened(r);
            for (int p = 1; p <= 3; ++p) {
                r.attempts.push_back(attempt(p, r.planned_codes[p - 1], Outcome::kPass, {"Pass"}));
                sink.attempt_done(r, r.attempts.back());
            }
            close_run(&r, Outcome::kPass);
            sink.run_closed(r);
        });
    }
    for (auto &t : threads)
        t.join();
    // The order matters: the writers are joined, the last rewrite is flushed, and only then is the
    // reader stopped, so that it reads alongside the final write too.
    sink.flush();
    done = true;
    reader.join();
    EXPECT_EQ(torn, 0) << "of " << reads << " reads";
    EXPECT_EQ(sink.last_error(), "");
    expect_valid(dir.file("j.xml"));
    // 8 boards with 3 tests each; a run lost between the threads would lower the sum.
    EXPECT_EQ(xpath(dir.file("j.xml"), "string(/testsuites/@tests)"), "24");

    JUnitSink nowhere(dir.file("no/such/folder/j.xml"));
    EXPECT_FALSE(nowhere.open(&error));
}

}  // namespace
}  // namespace station
