// One board's run driven by hand: frames from a scripted board, time that moves only when the
// test says so, and the operator's answers.
#include "station/line/run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "station/line/account.h"
#include "station/terminal/terminal_view.h"
#include "tests/station/fake_board.h"

namespace station {
namespace {

using k5fake::identity_report;
using k5fake::report;

PlanTest test_of(int code, int retries = 0) {
    PlanTest t;
    t.code = code;
    t.retries = retries;
    t.limit_ms = 60000;
    t.prompt = "press the key";
    return t;
}

RunSpec spec_of(std::vector<PlanTest> tests) {
    RunSpec setup;
    setup.plan_name = "p";
    setup.plan_sha256 = "00";
    setup.tests = std::move(tests);
    setup.wait_ms = 1000;
    setup.retry_ms = 250;
    setup.silence_ms = 15000;
    setup.identity_limit_ms = 10000;
    setup.no_prompt = true;
    return setup;
}

class Events : public LineObserver {
public:
    void on_event(const LineEvent &e) override { events.push_back(e); }
    std::vector<LineEvent::Kind> kinds() const {
        std::vector<LineEvent::Kind> k;
        for (const auto &e : events)
            k.push_back(e.kind);
        return k;
    }
    std::vector<LineEvent> events;
};

class Sink : public RecordSink {
public:
    void run_opened(const RunRecord &) override { calls.push_back("opened"); }
    void run_updated(const RunRecord &) override { calls.push_back("updated"); }
    void attempt_done(const RunRecord &, const Attempt &a) override {
        calls.push_back("attempt " + std::to_string(a.code) + " " + outcome_name(a.outcome));
    }
    void run_closed(const RunRecord &r) override {
        calls.push_back("closed");
        closed = r;
    }
    std::vector<std::string> calls;
    RunRecord closed;
};

// A run with its board on the other side of the actions.
class RunTest : public ::testing::Test {
public:
    void make(RunSpec setup) {
        RunContext c;
        c.station = "st";
        c.slot = "A";
        c.host = "10.0.0.1";
        c.port = 36001;
        c.observer = &events;
        c.sinks = {&sink};
        run = std::make_unique<station::Run>(c, std::move(setup));
    }
    // Starts the run and brings it to its first test: connected, greeted, identified.
    void start_identified(RunSpec setup, const std::string &prod_no = "SN1") {
        make(std::move(setup));
        run->start(now);
        pump();
        run->connected(now);
        board(k5fake::heartbeat());
        board(identity_report(prod_no, "00:11:22:33:44:55"));
    }
    void pump() {
        for (station::Run::Action &a : run->take_actions()) {
            switch (a.kind) {
                case station::Run::Action::kConnect:
                    actions.push_back("connect");
                    break;
                case station::Run::Action::kSend: {
                    std::smatch m;
                    const std::string &b = a.bytes;
                    if (!std::regex_search(b, m, std::regex("<TestCode>(\\d+)</TestCode>")))
                        break;
                    if (m[1] == "32513" && !account_reply.empty()) {
                        ++accounts_asked;  // the board tells its account at once
                        board(account_reply);
                        break;
                    }
                    actions.push_back(m[1]);
                    break;
                }
                case station::Run::Action::kShutdownWrite:
                    actions.push_back("shutdown");
                    break;
                case station::Run::Action::kClose:
                    actions.push_back("close");
                    break;
                case station::Run::Action::kCheckIn:
                    actions.push_back("checkin");
                    check_ins.push_back(a.check_in);
                    break;
                case station::Run::Action::kCheckInSkipped:
                    actions.push_back("skipped " + a.bytes);
                    break;
            }
        }
    }
    void board(const std::string &text) {
        const std::string f = encode_frame(text);
        run->received(now, f.data(), f.size());
        pump();
    }
    void raw(const std::string &bytes) {
        run->received(now, bytes.data(), bytes.size());
        pump();
    }
    // Time moves on to `t`, with the run woken at every deadline on the way.
    void until(int64_t t) {
        while (run->deadline() <= t && run->deadline() > now) {
            now = run->deadline();
            run->tick(now);
            pump();
        }
        now = t;
        run->tick(now);
        pump();
    }
    // Time moves on with a heartbeat every five seconds.
    void heartbeats_until(int64_t t) {
        while (now + 5000 <= t) {
            until(now + 5000);
            if (!run->closed())
                board(k5fake::heartbeat());
        }
        until(t);
    }
    std::string last_action() const { return actions.empty() ? "" : actions.back(); }

    int64_t now = 1700000000000;
    // What the board answers when asked for its account after a failure; empty: the test
    // answers itself, and the question shows among the actions.
    std::string account_reply = k5fake::account_report({});
    int accounts_asked = 0;
    Events events;
    Sink sink;
    std::unique_ptr<station::Run> run;
    std::vector<std::string> actions;
    std::vector<CheckInRequest> check_ins;
};

TEST_F(RunTest, IdentifiesTheBoardThenRunsEachTestAndQuits) {
    RunSpec setup = spec_of({test_of(513), test_of(1536)});
    setup.quit = true;
    start_identified(setup, "SN-0042");
    EXPECT_EQ(actions, (std::vector<std::string>{"connect", "32512", "513"}));
    now += 1200;
    board(report(513, "测试报警量", {"Pass"}));
    EXPECT_EQ(last_action(), "1536");
    board(k5fake::heartbeat());  // heartbeats between reports change nothing
    now += 5000;
    board(report(1536, "测试RTC时钟", {"Pass"}));
    EXPECT_EQ(actions,
              (std::vector<std::string>{"connect", "32512", "513", "1536", "62208", "shutdown"}));
    EXPECT_TRUE(run->closed());
    EXPECT_FALSE(run->finished());  // the server has yet to close after the quit code
    run->link_closed(now, "closed");
    pump();
    EXPECT_TRUE(run->finished());
    EXPECT_EQ(last_action(), "close");

    const RunRecord &r = sink.closed;
    EXPECT_EQ(r.outcome, Outcome::kPass);
    EXPECT_EQ(r.board.prod_no, "SN-0042");
    EXPECT_EQ(r.board.mac[0], "00:11:22:33:44:55");
    EXPECT_EQ(r.board.address, "10.0.0.1");
    EXPECT_EQ(r.run_id.size(), 36u);
    ASSERT_EQ(r.attempts.size(), 2u);
    EXPECT_EQ(r.attempts[0].name, "测试报警量");
    EXPECT_EQ(r.attempts[0].duration_ms, 1200);
    EXPECT_EQ(r.attempts[1].duration_ms, 5000);
    EXPECT_EQ(r.attempts[1].position, 2);
    EXPECT_FALSE(r.frames.empty());
    EXPECT_EQ(sink.calls, (std::vector<std::string>{"opened", "updated", "attempt 513 pass",
                                                    "attempt 1536 pass", "closed"}));
    EXPECT_EQ(accounts_asked, 0);  // a passing board is asked nothing more
    using K = LineEvent;
    EXPECT_EQ(events.kinds(),
              (std::vector<K::Kind>{K::kRunStarted, K::kIdentity, K::kTestStarted, K::kAttemptDone,
                                    K::kTestStarted, K::kAttemptDone, K::kRunDone}));
    // Each event kept shows the record as it stood when told, whatever came after it.
    const std::vector<size_t> attempts_then = {0, 0, 0, 1, 1, 2, 2};
    for (size_t i = 0; i < events.events.size(); ++i) {
        const RunRecord &then = *events.events[i].run;
        EXPECT_EQ(then.attempts.size(), attempts_then[i]) << "event " << i;
        EXPECT_EQ(then.board.prod_no, i == 0 ? "" : "SN-0042") << "event " << i;
        EXPECT_EQ(then.outcome, i == 6 ? Outcome::kPass : Outcome::kRunning) << "event " << i;
    }
}

// A hostile board: heartbeats of nearly 64 KiB, thousands of them, and large reports. The run
// keeps the first few heartbeats and at most 256 KiB of frames; the rest is only counted.
TEST_F(RunTest, TheFramesKeptOfARunAreBoundedWhateverTheBoardSends) {
    start_identified(spec_of({test_of(513), test_of(1536)}));
    const std::string heartbeat = k5fake::heartbeat();
    const std::string big_heartbeat =
        "<?xml version=\"1.0\" encoding=\"GBK\"?><TestItem><TestCode>255</TestCode>"
        "<TestContext>" +
        std::string(65000, 'h') + "</TestContext></TestItem>";
    for (int i = 0; i < 3000; ++i)
        board(i % 2 ? heartbeat : big_heartbeat);
    board(report(513, std::string(60000, 'n'), {"Pass"}));
    for (int i = 0; i < 100; ++i)
        board(big_heartbeat);
    board(report(1536, "rtc", {"Pass"}));
    ASSERT_TRUE(run->closed());
    const RunRecord &r = sink.closed;
    EXPECT_EQ(r.outcome, Outcome::kPass);  // nothing of it is an error
    size_t bytes = 0, heartbeats = 0;
    for (const Frame &f : r.frames) {
        bytes += f.bytes.size();
        heartbeats += f.bytes.find("<TestCode>255</TestCode>") != std::string::npos;
    }
    EXPECT_LE(bytes, 256u * 1024);
    EXPECT_LE(heartbeats, 8u);
    // Every frame is either kept or counted: the greeting, the identity and its command, the
    // 3100 heartbeats, both commands and both reports.
    EXPECT_EQ(static_cast<int64_t>(r.frames.size()) + r.frames_not_kept, 3 + 3100 + 4);
    // The commands and reports that fit are kept in order.
    EXPECT_NE(r.frames.back().bytes.find("1536"), std::string::npos);
}

TEST_F(RunTest, ConnectionsAreRetriedWhileRefusedUntilTheWaitIsOver) {
    make(spec_of({test_of(513)}));
    run->start(now);
    pump();
    const int64_t t0 = now;
    // Refused at 0, 250, 500: the next try at 750 is the last within the second.
    for (int i = 0; i < 3; ++i) {
        run->connect_failed(now, "Connection refused");
        pump();
        EXPECT_FALSE(run->closed());
        until(run->deadline());
        EXPECT_EQ(last_action(), "connect");
    }
    EXPECT_EQ(now, t0 + 750);
    run->connect_failed(now, "Connection refused");
    pump();
    ASSERT_TRUE(run->finished());
    EXPECT_EQ(sink.closed.outcome, Outcome::kError);
    EXPECT_EQ(sink.closed.reason_code, "board.unreachable");
    EXPECT_NE(sink.closed.reason_text.find("10.0.0.1:36001: Connection refused"),
              std::string::npos);
    EXPECT_TRUE(sink.closed.attempts.empty());
}

TEST_F(RunTest, ABoardThatComesUpWithinTheWaitIsTested) {
    make(spec_of({test_of(513)}));
    run->start(now);
    pump();
    run->connect_failed(now, "Connection refused");
    until(run->deadline());
    run->connected(now);
    board(k5fake::heartbeat());
    EXPECT_EQ(last_action(), "32512");
}

TEST_F(RunTest, AServerThatAcceptsButNeverSpeaksIsBusy) {
    make(spec_of({test_of(513)}));
    run->start(now);
    pump();
    run->connected(now);
    const int64_t t0 = now;
    until(t0 + 15000 - 1);
    EXPECT_FALSE(run->closed());
    until(t0 + 15000);
    EXPECT_EQ(sink.closed.outcome, Outcome::kError);
    EXPECT_EQ(sink.closed.reason_code, "board.busy");
    EXPECT_EQ(last_action(), "close");
}

// What a board does while a test is in flight, and the error of the run it comes to.
TEST_F(RunTest, LinkFaultsUnderATestEndTheRunWithTheirReason) {
    struct Case {
        const char *name;
        void (*fault)(RunTest &);
        const char *reason;
        Outcome attempt;  // the test in flight
    };
    const Case cases[] = {
        {"silent", [](RunTest &t) { t.until(t.now + 15000); }, "link.silent", Outcome::kError},
        {"reset",
         [](RunTest &t) {
             t.run->link_closed(t.now, "Connection reset by peer");
             t.pump();
         },
         "link.reset", Outcome::kError},
        {"unreadable", [](RunTest &t) { t.board("<TestItem><TestCode>x</TestCode>"); },
         "link.unreadable", Outcome::kError},
        {"oversized", [](RunTest &t) { t.raw(std::string("\x70\x11\x01\x00", 4)); },
         "link.unreadable", Outcome::kError},
        {"other code", [](RunTest &t) { t.board(report(1024, "测试485", {"Pass"})); },
         "link.unexpected_report", Outcome::kError},
        {"time limit kept despite heartbeats",
         [](RunTest &t) { t.heartbeats_until(t.now + 60000); }, "test.time_limit", Outcome::kError},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sink = Sink();
        actions.clear();
        start_identified(spec_of({test_of(513), test_of(1536)}));
        board(report(513, "测试报警量", {"Pass"}));
        ASSERT_EQ(last_action(), "1536");
        c.fault(*this);
        ASSERT_TRUE(run->finished());
        EXPECT_EQ(sink.closed.outcome, Outcome::kError);
        EXPECT_EQ(sink.closed.reason_code, c.reason);
        ASSERT_EQ(sink.closed.attempts.size(), 2u);
        EXPECT_EQ(sink.closed.attempts[1].outcome, c.attempt);
        EXPECT_EQ(sink.closed.attempts[1].reason_code, c.reason);
        EXPECT_EQ(last_action(), "close");
    }
}

TEST_F(RunTest, TheLimitsCountExactly) {
    // One tick before the time limit the run goes on; at the limit it ends.
    start_identified(spec_of({test_of(513)}));
    const int64_t sent = now;
    heartbeats_until(sent + 60000 - 1);
    EXPECT_FALSE(run->closed());
    until(sent + 60000);
    EXPECT_EQ(sink.closed.reason_code, "test.time_limit");

    // Silence counts from the last frame of any kind.
    sink = Sink();
    start_identified(spec_of({test_of(513)}));
    until(now + 10000);
    board(k5fake::heartbeat());
    const int64_t last = now;
    until(last + 15000 - 1);
    EXPECT_FALSE(run->closed());
    until(last + 15000);
    EXPECT_EQ(sink.closed.reason_code, "link.silent");
}

TEST_F(RunTest, ADuplicateReportIsNeverTakenAsTheNextAnswer) {
    start_identified(spec_of({test_of(513), test_of(1536)}));
    board(report(513, "测试报警量", {"Pass"}));
    board(report(513, "测试报警量", {"Pass"}));
    EXPECT_EQ(sink.closed.outcome, Outcome::kError);
    EXPECT_EQ(sink.closed.reason_code, "link.unexpected_report");
}

TEST_F(RunTest, CodeZeroAskedIsAwaitedLikeAnyOther) {
    // 0 is the code of an unreadable command; asked on purpose, its report is the answer.
    start_identified(spec_of({test_of(0), test_of(513)}));
    board(report(0, "不支持的测试项", {"Fail"}));
    EXPECT_EQ(last_action(), "513");
    board(report(513, "测试报警量", {"Pass"}));
    ASSERT_EQ(sink.closed.attempts.size(), 2u);
    EXPECT_EQ(sink.closed.attempts[0].outcome, Outcome::kFail);
    EXPECT_EQ(sink.closed.outcome, Outcome::kFail);
    EXPECT_NE(sink.closed.reason_code, "link.unexpected_report");
}

TEST_F(RunTest, AReportWhileTheOperatorIsAskedIsUnexpected) {
    RunSpec setup = spec_of({test_of(4096)});
    setup.no_prompt = false;
    start_identified(setup);
    ASSERT_FALSE(run->open_prompt().empty());
    board(report(4096, "测试reset键", {"1", "0", "0", "1", "1"}));
    EXPECT_EQ(sink.closed.reason_code, "link.unexpected_report");
    // No test was in flight: nothing is recorded against it.
    EXPECT_TRUE(sink.closed.attempts.empty());
}

TEST_F(RunTest, TheIdentityOfOldAndFailingServers) {
    // A server without the code: the label stays the identity and the run may pass.
    RunSpec setup = spec_of({test_of(513)});
    setup.label = "SN-LABEL";
    make(setup);
    run->start(now);
    run->connected(now);
    board(k5fake::heartbeat());
    board(report(32512, "不支持的测试项", {"Fail"}));
    EXPECT_EQ(last_action(), "513");
    board(report(513, "测试报警量", {"Pass"}));
    EXPECT_EQ(sink.closed.outcome, Outcome::kPass);
    EXPECT_EQ(sink.closed.board.label, "SN-LABEL");
    EXPECT_TRUE(sink.closed.board.prod_no.empty());

    // A failed read: the tests still run, and the run fails with the reason.
    sink = Sink();
    make(spec_of({test_of(513)}));
    run->start(now);
    run->connected(now);
    board(k5fake::heartbeat());
    board(report(32512, "读取板卡信息", {"Fail"}));
    EXPECT_EQ(last_action(), "513");
    board(report(513, "测试报警量", {"Pass"}));
    EXPECT_EQ(sink.closed.outcome, Outcome::kFail);
    EXPECT_EQ(sink.closed.reason_code, "identity.unreadable");
}

TEST_F(RunTest, ALabelThatDiffersFromTheBoardFailsBeforeAnyTest) {
    struct Case {
        const char *label;
        bool matches;
    };
    for (const Case &c : {Case{"SN-7", false}, Case{"sn-1", false}, Case{"  SN-1 ", true}}) {
        SCOPED_TRACE(c.label);
        sink = Sink();
        actions.clear();
        RunSpec setup = spec_of({test_of(513)});
        setup.label = c.label;
        start_identified(setup, "SN-1");
        if (c.matches) {
            EXPECT_EQ(last_action(), "513");
            continue;
        }
        EXPECT_EQ(actions, (std::vector<std::string>{"connect", "32512", "close"}));
        EXPECT_EQ(sink.closed.outcome, Outcome::kFail);
        EXPECT_EQ(sink.closed.reason_code, "label.mismatch");
        EXPECT_TRUE(sink.closed.attempts.empty());
    }
}

TEST_F(RunTest, ABoardThatIsNotTheOneItsSlotExpectsFailsBeforeAnyTest) {
    RunSpec setup = spec_of({test_of(513)});
    setup.expected_serial = "SN-2";
    start_identified(setup, "SN-1");
    EXPECT_EQ(actions, (std::vector<std::string>{"connect", "32512", "close"}));
    EXPECT_EQ(sink.closed.reason_code, "slot.serial_mismatch");

    // A plan of variants only, and a board of none of them: a Fail, not a pass of nothing.
    sink = Sink();
    actions.clear();
    RunSpec variants_only = spec_of({});
    variants_only.variants = {Variant{"dome", {0x99}, {test_of(513)}}};
    start_identified(variants_only);
    EXPECT_EQ(sink.closed.outcome, Outcome::kFail);
    EXPECT_EQ(sink.closed.reason_code, "plan.no_variant");
}

// After a failure the board is asked for its account; the attempt is recorded with it once it
// came. A pass asks nothing.
TEST_F(RunTest, AFailedAttemptCarriesTheBoardsAccountAndItsDetail) {
    account_reply.clear();
    start_identified(spec_of({test_of(513), test_of(1024), test_of(1536)}));
    board(report(513, "测试报警量", {"Pass"}));
    now += 3000;
    board(report(1024, "测试485", {"Fail"}));
    EXPECT_EQ(actions, (std::vector<std::string>{"connect", "32512", "513", "1024", "32513"}));
    EXPECT_EQ(sink.calls.back(), "attempt 513 pass");  // the failure waits for its account
    now += 40;
    board(k5fake::account_report(
        {"RS485测试开始", "发送错误次数 : 0", "接收错误次数 : 5", "", "RS485测试完毕"}));
    EXPECT_EQ(last_action(), "1536");
    board(report(1536, "测试RTC时钟", {"Pass"}));
    ASSERT_TRUE(run->closed());
    const RunRecord &r = sink.closed;
    ASSERT_EQ(r.attempts.size(), 3u);
    const Attempt &failed = r.attempts[1];
    EXPECT_EQ(failed.outcome, Outcome::kFail);
    EXPECT_EQ(failed.reason_code, "test.failed");
    EXPECT_EQ(failed.duration_ms, 3000);  // the question is not the test's time
    EXPECT_EQ(failed.account_state, "read");
    EXPECT_EQ(failed.account, (std::vector<std::string>{"RS485测试开始", "发送错误次数 : 0",
                                                        "接收错误次数 : 5", "", "RS485测试完毕"}));
    EXPECT_EQ(failed.detail, "接收错误次数 : 5");
    EXPECT_EQ(r.attempts[0].account_state, "");
    EXPECT_TRUE(r.attempts[0].account.empty());
    EXPECT_EQ(r.outcome, Outcome::kFail);
}

// The board's lines are text: markup stays as characters, terminal escapes cannot steer the
// terminal, and a colour change is left out.
TEST_F(RunTest, AnAccountLineWithMarkupAndEscapesIsShownAsText) {
    account_reply = k5fake::account_report(
        {"\\x1B[1;31;40m testcode:0x600 K5_TESTCODE_RTC \\x1B[0m ",
         "&lt;img src=x onerror=alert(1)&gt;&amp;\\x1B]0;owned\\x07\\x1B[2J RTC测试失败"});
    start_identified(spec_of({test_of(1536)}));
    board(report(1536, "测试RTC时钟", {"Fail"}));
    ASSERT_TRUE(run->closed());
    const Attempt &a = sink.closed.attempts.at(0);
    EXPECT_EQ(a.account.at(0), " testcode:0x600 K5_TESTCODE_RTC  ");
    EXPECT_EQ(a.detail, "<img src=x onerror=alert(1)>& ]0;owned  [2J RTC测试失败");
    const std::string table = TerminalView::summary({sink.closed});
    EXPECT_NE(table.find("  <img src=x onerror=alert(1)>& ]0;owned  [2J RTC测试失败\n"),
              std::string::npos)
        << table;
    EXPECT_EQ(table.find('\x1B'), std::string::npos);
    EXPECT_EQ(table.find('\x07'), std::string::npos);
}

// A test that ran out of its time: the board is asked what it was doing; its late report is
// passed over, and the run ends as it would have, with the account on the errored attempt.
TEST_F(RunTest, ATestOutOfTimeIsAskedForItsAccountBeforeTheRunEnds) {
    account_reply.clear();
    start_identified(spec_of({test_of(1024), test_of(1536)}));
    heartbeats_until(now + 60000);
    EXPECT_EQ(last_action(), "32513");
    EXPECT_FALSE(run->closed());
    now += 2000;
    board(report(1024, "测试485", {"Fail"}));  // the routine's late report
    EXPECT_FALSE(run->closed());
    board(k5fake::account_report({"RS485测试开始", "select: timeout (wait 100s)"}));
    ASSERT_TRUE(run->finished());
    EXPECT_EQ(last_action(), "close");
    const RunRecord &r = sink.closed;
    EXPECT_EQ(r.outcome, Outcome::kError);
    EXPECT_EQ(r.reason_code, "test.time_limit");
    EXPECT_NE(r.reason_text.find("no report for code 1024 within 60000 ms"), std::string::npos)
        << r.reason_text;
    ASSERT_EQ(r.attempts.size(), 1u);
    EXPECT_EQ(r.attempts[0].outcome, Outcome::kError);
    EXPECT_EQ(r.attempts[0].duration_ms, 60000);
    EXPECT_EQ(r.attempts[0].account_state, "read");
    EXPECT_EQ(r.attempts[0].detail, "select: timeout (wait 100s)");

    // A board that stays busy: the question's own limit, then the run ends as it would have.
    sink = Sink();
    start_identified(spec_of({test_of(1024)}));
    heartbeats_until(now + 60000);
    EXPECT_FALSE(run->closed());
    heartbeats_until(now + 10000);
    ASSERT_TRUE(run->finished());
    EXPECT_EQ(sink.closed.reason_code, "test.time_limit");
    EXPECT_NE(sink.closed.reason_text.find("code 1024"), std::string::npos);
    ASSERT_EQ(sink.closed.attempts.size(), 1u);
    EXPECT_EQ(sink.closed.attempts[0].account_state, "unanswered");
}

// The longest account a board keeps (16 KiB of its shortest lines) is read whole.
TEST_F(RunTest, TheLongestAccountIsRead) {
    std::vector<std::string> lines(233, "");
    lines.back() = "SD[/dev/mmc01]测试失败.";
    account_reply = k5fake::account_report(lines);
    ASSERT_GT(account_reply.size(), 16u * 1024);
    start_identified(spec_of({test_of(4352)}));
    board(report(4352, "测试SD", {"Fail"}));
    ASSERT_TRUE(run->closed());
    const Attempt &a = sink.closed.attempts.at(0);
    EXPECT_EQ(sink.closed.reason_code, "test.failed");
    EXPECT_EQ(a.account.size(), 233u);
    EXPECT_EQ(a.detail, "SD[/dev/mmc01]测试失败.");
}

// A board that fails every attempt with an account far past its own buffer, under a plan of
// many retries: each attempt keeps the last 16 KiB of its account (its detail read from them),
// the run 256 KiB in all, and every line let go is counted.
TEST_F(RunTest, ARunOfManyRetriesKeepsItsAccountsBounded) {
    std::vector<std::string> lines(200, std::string(199, 'x'));  // 40 KB, within a frame
    lines.back() = "RTC测试失败";
    account_reply = k5fake::account_report(lines);
    start_identified(spec_of({test_of(1536, 99)}));
    for (int a = 0; a < 100; ++a)
        board(report(1536, "测试RTC时钟", {"Fail"}));
    ASSERT_TRUE(run->closed());
    const RunRecord &r = sink.closed;
    ASSERT_EQ(r.attempts.size(), 100u)
        << outcome_name(r.outcome) << " " << r.reason_text << " " << r.attempts[0].account_state
        << " " << r.attempts[0].reason_text;
    size_t kept = 0;
    for (const Attempt &a : r.attempts) {
        const size_t bytes = account_bytes(a.account);
        EXPECT_LE(bytes, kAttemptAccountBytes);
        EXPECT_EQ(static_cast<int64_t>(a.account.size()) + a.account_not_kept, 200);
        EXPECT_EQ(a.detail, "RTC测试失败");
        EXPECT_EQ(a.account_state, "read");
        kept += bytes;
    }
    EXPECT_LE(kept, kRunAccountBytes);
    EXPECT_GT(kept, kRunAccountBytes - kAttemptAccountBytes);
    EXPECT_EQ(r.attempts[0].account.back(), "RTC测试失败");  // the latest lines are kept
    EXPECT_TRUE(r.attempts.back().account.empty());
    EXPECT_EQ(r.outcome, Outcome::kFail);
}

// An older board answers the code as an unknown one: asked once, noted, verdicts as before.
TEST_F(RunTest, ABoardWithoutTheAccountCodeIsAskedOnce) {
    account_reply = report(32513, "不支持的测试项", {"Fail"});
    start_identified(spec_of({test_of(1536, 1), test_of(513)}));
    board(report(1536, "测试RTC时钟", {"Fail"}));
    board(report(1536, "测试RTC时钟", {"Fail"}));
    board(report(513, "测试报警量", {"Fail"}));
    ASSERT_TRUE(run->closed());
    EXPECT_EQ(accounts_asked, 1);
    const RunRecord &r = sink.closed;
    ASSERT_EQ(r.attempts.size(), 3u);
    for (const Attempt &a : r.attempts) {
        EXPECT_EQ(a.outcome, Outcome::kFail);
        EXPECT_EQ(a.reason_code, "test.failed");
        EXPECT_EQ(a.account_state, "none");
        EXPECT_EQ(a.detail, "");
    }
    EXPECT_EQ(r.outcome, Outcome::kFail);
    EXPECT_EQ(r.reason_code, "test.failed");
}

// An account that cannot be had (it never comes, the link is reset, or its frame cannot be
// read) keeps the failure as judged: the run fails with that test, the account noted as
// unanswered and the link's end beside it, and the link is closed.
TEST_F(RunTest, AnAccountThatCannotBeHadKeepsTheFailure) {
    const struct {
        const char *name;
        std::function<void()> fault;
        const char *noted;
    } cases[] = {
        {"never comes", [&] { heartbeats_until(now + 10000); }, "no report for code 32513"},
        {"link reset",
         [&] {
             run->link_closed(now, "Connection reset by peer");
             pump();
         },
         "Connection reset by peer"},
        {"unreadable", [&] { board("<Result><TestCode>32513"); },
         "the board sent something unreadable"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sink = Sink();
        account_reply.clear();
        start_identified(spec_of({test_of(1536, 2), test_of(513)}));
        board(report(1536, "测试RTC时钟", {"Fail"}));
        EXPECT_EQ(last_action(), "32513");
        c.fault();
        ASSERT_TRUE(run->finished());
        EXPECT_EQ(last_action(), "close");
        const RunRecord &r = sink.closed;
        ASSERT_EQ(r.attempts.size(), 1u);
        EXPECT_EQ(r.attempts[0].outcome, Outcome::kFail);
        EXPECT_EQ(r.attempts[0].account_state, "unanswered");
        EXPECT_EQ(r.outcome, Outcome::kFail);
        EXPECT_EQ(r.reason_code, "test.failed");
        EXPECT_NE(r.reason_text.find("1536"), std::string::npos) << r.reason_text;
        EXPECT_NE(r.reason_text.find("unanswered"), std::string::npos) << r.reason_text;
        EXPECT_NE(r.reason_text.find(c.noted), std::string::npos) << r.reason_text;
    }
}

// A scanning slot meets its board first: connected and identified, and only then asks for its
// label. Nothing is recorded until the label comes: a board taken off before is no run.
TEST_F(RunTest, TheBoardIsIdentifiedBeforeItsLabelIsScanned) {
    RunSpec setup = spec_of({test_of(513)});
    setup.scan_label = true;
    make(setup);
    EXPECT_FALSE(run->scan(now, "early"));  // not started yet
    run->start(now);
    pump();
    EXPECT_EQ(last_action(), "connect");
    EXPECT_FALSE(run->wants_scan());
    run->connected(now);
    board(k5fake::heartbeat());
    EXPECT_EQ(last_action(), "32512");
    board(identity_report("SN1", "00:11:22:33:44:55"));
    EXPECT_TRUE(run->wants_scan());
    EXPECT_EQ(run->record().board.prod_no, "SN1");
    EXPECT_TRUE(sink.calls.empty());  // no run is open while the board waits for its label
    EXPECT_TRUE(run->scan(now, " SN1 "));
    pump();
    EXPECT_EQ(last_action(), "513");
    EXPECT_FALSE(run->scan(now, "SN2"));
    EXPECT_EQ(run->record().board.label, "SN1");
    EXPECT_EQ(sink.calls.front(), "opened");

    // Taken off before its scan (its heartbeats stop): no record, and the slot looks again.
    make(setup);
    sink.calls.clear();
    run->start(now);
    pump();
    run->connected(now);
    board(k5fake::heartbeat());
    board(identity_report("SN3", "00:11:22:33:44:57"));
    ASSERT_TRUE(run->wants_scan());
    until(now + 60000);
    EXPECT_TRUE(run->finished());
    EXPECT_FALSE(run->closed());
    EXPECT_EQ(run->presence(), Presence::kGone);
    EXPECT_TRUE(sink.calls.empty());
}

// A continuous slot's run: nothing recorded while no board answers, the board's session kept
// open after the verdict (no quit code, no close) and watched until the board goes; a board that
// ended its session itself and comes back is the same board, not tested again.
TEST_F(RunTest, AContinuousSlotKeepsTheBoardsSessionUntilTheBoardGoes) {
    RunSpec setup = spec_of({test_of(513)});
    setup.keep_session = true;
    setup.quit = true;  // a continuous slot never quits its board's session
    make(setup);
    run->start(now);
    pump();
    for (int i = 0; i < 50; ++i) {  // nothing there for long: no record, no end
        run->connect_failed(now, "Connection refused");
        until(now + 1000);
        pump();
    }
    EXPECT_TRUE(run->waits_for_board());
    EXPECT_TRUE(sink.calls.empty());
    run->connected(now);
    board(k5fake::heartbeat());
    board(identity_report("SN1", "00:11:22:33:44:55"));
    board(report(513, "测试报警量", {"Pass"}));
    ASSERT_TRUE(run->closed());
    EXPECT_EQ(sink.closed.outcome, Outcome::kPass);
    EXPECT_FALSE(run->finished());
    EXPECT_EQ(run->presence(), Presence::kKept);
    EXPECT_NE(last_action(), "close");
    EXPECT_EQ(std::count(actions.begin(), actions.end(), "62208"), 0);
    for (int beat = 0; beat < 12; ++beat) {  // still there
        until(now + 5000);
        board(k5fake::heartbeat());
    }
    EXPECT_EQ(run->presence(), Presence::kKept);
    until(now + 20000);  // silent past the limit: taken off
    EXPECT_TRUE(run->finished());
    EXPECT_EQ(run->presence(), Presence::kGone);
    EXPECT_EQ(last_action(), "close");

    // The board ends its session itself (a clean close): the next session of the same board
    // is the board still in place, with no record.
    const RunRecord tested = sink.closed;
    make(setup);
    run->start(now);
    pump();
    run->connected(now);
    board(k5fake::heartbeat());
    board(identity_report("SN1", "00:11:22:33:44:55"));
    board(report(513, "测试报警量", {"Pass"}));
    run->link_closed(now, "");
    EXPECT_EQ(run->presence(), Presence::kEnded);
    setup.has_previous = true;
    setup.previous = tested.board;
    sink.calls.clear();
    make(setup);
    run->start(now);
    pump();
    run->connected(now);
    board(k5fake::heartbeat());
    board(identity_report("SN1", "00:11:22:33:44:55"));
    EXPECT_TRUE(run->same_board());
    EXPECT_EQ(run->presence(), Presence::kKept);
    EXPECT_TRUE(sink.calls.empty());
    // Another board in that session is tested.
    make(setup);
    run->start(now);
    pump();
    run->connected(now);
    board(k5fake::heartbeat());
    board(identity_report("SN2", "00:11:22:33:44:56"));
    EXPECT_FALSE(run->same_board());
    EXPECT_EQ(last_action(), "513");
    EXPECT_EQ(sink.calls.front(), "opened");
}

TEST_F(RunTest, AFailIsRetriedAndEveryAttemptRecorded) {
    start_identified(spec_of({test_of(1536, 2), test_of(513, 1)}));
    board(report(1536, "测试RTC时钟", {"Fail"}));
    EXPECT_EQ(last_action(), "1536");
    board(report(1536, "测试RTC时钟", {"Pass"}));
    EXPECT_EQ(last_action(), "513");
    board(report(513, "测试报警量", {"Fail"}));
    EXPECT_EQ(last_action(), "513");
    board(report(513, "测试报警量", {"Fail"}));
    ASSERT_TRUE(run->closed());
    const RunRecord &r = sink.closed;
    ASSERT_EQ(r.attempts.size(), 4u);
    EXPECT_EQ(r.attempts[1].attempt, 2);
    EXPECT_EQ(r.attempts[1].outcome, Outcome::kPass);
    EXPECT_EQ(r.attempts[3].attempt, 2);
    EXPECT_EQ(r.outcome, Outcome::kFail);
    EXPECT_EQ(r.reason_code, "test.failed");
    EXPECT_NE(r.reason_text.find("513"), std::string::npos);
}

TEST_F(RunTest, AKeyTestWaitsForTheOperatorThenIsJudgedByItsLevels) {
    RunSpec setup = spec_of({test_of(4096), test_of(7680)});
    setup.no_prompt = false;
    start_identified(setup);
    EXPECT_EQ(last_action(), "32512");  // nothing goes out before the operator confirms
    const std::string first = run->open_prompt();
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(events.events.back().kind, LineEvent::kPromptAsked);
    EXPECT_EQ(events.events.back().prompt_text.en, "press the key");
    EXPECT_FALSE(run->answer(now, "A#99", true));
    EXPECT_TRUE(run->answer(now, first, true));
    pump();
    EXPECT_FALSE(run->answer(now, first, true));  // the first answer wins
    EXPECT_EQ(last_action(), "4096");
    board(report(4096, "测试reset键", {"1", "0", "0", "1", "1"}));
    ASSERT_FALSE(run->open_prompt().empty());
    EXPECT_TRUE(run->answer(now, run->open_prompt(), true));
    pump();
    board(report(7680, "测试WPS键", {"1", "1", "1", "1", "1"}));
    const RunRecord &r = sink.closed;
    ASSERT_EQ(r.attempts.size(), 2u);
    EXPECT_EQ(r.attempts[0].outcome, Outcome::kPass);
    EXPECT_EQ(r.attempts[0].values, (std::vector<std::string>{"1", "0", "0", "1", "1"}));
    EXPECT_EQ(r.attempts[1].outcome, Outcome::kFail);
    EXPECT_EQ(r.attempts[1].reason_code, "key.all_high");
    EXPECT_EQ(r.reason_code, "key.all_high");
}

TEST_F(RunTest, WithoutPromptsAKeyTestGoesOutAtOnceAndIsJudgedTheSame) {
    start_identified(spec_of({test_of(7680)}));
    EXPECT_EQ(last_action(), "7680");
    board(report(7680, "测试WPS键", {"0", "0", "0", "0", "0"}));
    EXPECT_EQ(sink.closed.reason_code, "key.all_low");
}

TEST_F(RunTest, TheOperatorsAnswerIsTheVerdictOfAConfirmedTest) {
    PlanTest confirmed = test_of(1792, 1);
    confirmed.confirm = true;
    confirmed.confirm_prompt = "did the filter move?";
    start_identified(spec_of({confirmed}));
    now += 1200;  // the board's time
    board(report(1792, "测试枪机IRCUT左右", {"Pass"}));
    ASSERT_FALSE(run->open_prompt().empty());
    EXPECT_TRUE(events.events.back().prompt_yes_no);
    now += 27000;  // the operator's
    EXPECT_TRUE(run->answer(now, run->open_prompt(), false));
    pump();
    EXPECT_EQ(last_action(), "1792");  // rejected: a Fail, so retried
    // A Fail from the board needs no one's eyes.
    now += 900;
    board(report(1792, "测试枪机IRCUT左右", {"Fail"}));
    EXPECT_TRUE(run->open_prompt().empty());
    const RunRecord &r = sink.closed;
    ASSERT_EQ(r.attempts.size(), 2u);
    EXPECT_EQ(r.attempts[0].reason_code, "operator.rejected");
    EXPECT_EQ(r.attempts[1].reason_code, "test.failed");
    // The board's time and the operator's wait after its report, apart.
    EXPECT_EQ(r.attempts[0].duration_ms, 1200);
    EXPECT_EQ(r.attempts[0].operator_ms, 27000);
    EXPECT_EQ(r.attempts[1].duration_ms, 900);
    EXPECT_EQ(r.attempts[1].operator_ms, 0);
}

TEST_F(RunTest, AnInterruptedRunIsClosedAsSuch) {
    start_identified(spec_of({test_of(513), test_of(1536)}));
    board(report(513, "测试报警量", {"Pass"}));
    run->interrupt(now);
    pump();
    EXPECT_TRUE(run->finished());
    EXPECT_EQ(last_action(), "close");
    EXPECT_EQ(sink.closed.outcome, Outcome::kInterrupted);
    EXPECT_EQ(sink.closed.reason_code, "run.interrupted");
    EXPECT_EQ(sink.closed.attempts.size(), 1u);  // the test in flight shows as not run
    EXPECT_EQ(sink.closed.planned_codes, (std::vector<int>{513, 1536}));
}

TEST_F(RunTest, AVariantReplacesThePlannedTestsOnceTheDeviceTypeIsKnown) {
    RunSpec setup = spec_of({test_of(513)});
    setup.variants = {Variant{"box", {0x21002}, {test_of(1792)}},
                      Variant{"dome", {0x21001}, {test_of(2560)}}};
    start_identified(setup);
    EXPECT_EQ(last_action(), "2560");
    EXPECT_EQ(run->record().plan_name, "p/dome");
    EXPECT_EQ(run->record().planned_codes, (std::vector<int>{2560}));
}

TEST_F(RunTest, AFaultFoundAcrossSlotsFailsTheRunButItsTestsGoOn) {
    start_identified(spec_of({test_of(513)}));
    EXPECT_TRUE(run->take_identity_news());
    EXPECT_FALSE(run->take_identity_news());
    run->fail_board(now, "identity.duplicate", "MAC also in slot B");
    board(report(513, "测试报警量", {"Pass"}));
    EXPECT_EQ(sink.closed.outcome, Outcome::kFail);
    EXPECT_EQ(sink.closed.reason_code, "identity.duplicate");
    EXPECT_NE(sink.closed.reason_text.find("slot B"), std::string::npos);
}

TEST_F(RunTest, StoppedOnFailTheRestIsSkippedAndNoOneIsAskedForTheKey) {
    RunSpec setup = spec_of({test_of(513, 1), test_of(1536), test_of(4096), test_of(4352)});
    setup.stop_on_fail = true;
    setup.no_prompt = false;
    setup.quit = true;
    start_identified(setup);
    board(report(513, "测试报警量", {"Fail"}));
    EXPECT_EQ(last_action(), "513");  // a retry comes before the stop
    board(report(513, "测试报警量", {"Pass"}));
    now += 700;
    board(report(1536, "测试RTC时钟", {"Fail"}));
    EXPECT_EQ(last_action(), "shutdown");  // the quit code went, no key test, no prompt
    EXPECT_TRUE(run->open_prompt().empty());
    for (const LineEvent &e : events.events)
        EXPECT_NE(e.kind, LineEvent::kPromptAsked);
    const RunRecord &r = sink.closed;
    EXPECT_EQ(r.outcome, Outcome::kFail);
    EXPECT_EQ(r.reason_code, "test.failed");
    EXPECT_NE(r.reason_text.find("1536"), std::string::npos) << r.reason_text;
    ASSERT_EQ(r.attempts.size(), 5u);
    for (size_t i : {3u, 4u}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(r.attempts[i].outcome, Outcome::kSkipped);
        EXPECT_EQ(r.attempts[i].position, static_cast<int>(i));
        EXPECT_EQ(r.attempts[i].reason_code, "run.stopped_on_fail");
        EXPECT_EQ(r.attempts[i].duration_ms, 0);
    }
    EXPECT_EQ(r.attempts[3].code, 4096);
    EXPECT_EQ(sink.calls.back(), "closed");
    EXPECT_EQ(sink.calls[sink.calls.size() - 3], "attempt 4096 skipped");
}

TEST_F(RunTest, StoppedOnFailABoardFailedAcrossSlotsIsNotAskedForItsKey) {
    PlanTest confirmed = test_of(1792);
    confirmed.confirm = true;
    RunSpec setup = spec_of({test_of(513), confirmed, test_of(4096)});
    setup.stop_on_fail = true;
    setup.no_prompt = false;
    start_identified(setup);
    run->fail_board(now, "identity.duplicate", "MAC also in slot B");
    board(report(513, "测试报警量", {"Pass"}));  // tests without the operator still show
    EXPECT_TRUE(run->closed());
    EXPECT_TRUE(run->open_prompt().empty());
    const RunRecord &r = sink.closed;
    EXPECT_EQ(r.reason_code, "identity.duplicate");
    ASSERT_EQ(r.attempts.size(), 3u);
    EXPECT_EQ(r.attempts[1].outcome, Outcome::kSkipped);
    EXPECT_EQ(r.attempts[2].reason_code, "run.stopped_on_fail");

    // Going on after a failure, the same board is asked as before.
    events.events.clear();
    setup.stop_on_fail = false;
    start_identified(setup);
    board(report(513, "测试报警量", {"Fail"}));
    board(report(1792, "测试枪机IRCUT左右", {"Pass"}));
    EXPECT_FALSE(run->open_prompt().empty());
}

}  // namespace
}  // namespace station

namespace station {
namespace {

CheckInAnswer answer_of(CheckInAnswer::Kind kind, const std::string &text = "") {
    CheckInAnswer a;
    a.kind = kind;
    a.text = text;
    return a;
}

RunSpec checked_spec(bool block, int64_t wait_ms = kNever) {
    RunSpec setup = spec_of({test_of(513)});
    setup.check_in = true;
    setup.check_in_block = block;
    setup.check_in_wait_ms = wait_ms;
    setup.check_in_retry_ms = 1000;
    return setup;
}

TEST_F(RunTest, TheCheckInCarriesTheBoardAndComesBeforeTheFirstTest) {
    RunSpec setup = checked_spec(true);
    setup.label = "SN1";
    start_identified(setup);
    EXPECT_EQ(actions, (std::vector<std::string>{"connect", "32512", "checkin"}));
    ASSERT_EQ(check_ins.size(), 1u);
    const CheckInRequest &q = check_ins[0];
    EXPECT_EQ(q.station, "st");
    EXPECT_EQ(q.slot, "A");
    EXPECT_EQ(q.run_id, run->record().run_id);
    EXPECT_EQ(q.serial, "SN1");
    EXPECT_EQ(q.label, "SN1");
    EXPECT_EQ(q.macs[0], "00:11:22:33:44:55");
    EXPECT_EQ(q.macs[1], "06:11:22:33:44:55");
    EXPECT_EQ(q.model, "K5-B");
    EXPECT_EQ(q.dev_type, "0x21001");
    EXPECT_EQ(q.plan, "p");
    EXPECT_EQ(q.plan_sha256, "00");
    run->checked_in(now, answer_of(CheckInAnswer::kAllow));
    pump();
    EXPECT_EQ(last_action(), "513");
    board(report(513, "测试报警量", {"Pass"}));
    EXPECT_EQ(sink.closed.outcome, Outcome::kPass);
}

TEST_F(RunTest, ARefusedBoardIsNotTestedAndItsRunSaysWhy) {
    start_identified(checked_spec(true));
    run->checked_in(now, answer_of(CheckInAnswer::kDeny, "on hold: rework"));
    pump();
    EXPECT_TRUE(run->closed());
    EXPECT_EQ(sink.closed.outcome, Outcome::kError);
    EXPECT_EQ(sink.closed.reason_code, "mes.refused");
    EXPECT_EQ(sink.closed.reason_text, "the MES refused the board: on hold: rework");
    EXPECT_TRUE(sink.closed.attempts.empty());
    EXPECT_EQ(std::count(actions.begin(), actions.end(), "513"), 0);
    EXPECT_EQ(events.kinds().back(), LineEvent::kRunDone);
}

// block: the board waits, asking again each second, for the wait (a batch line's) or until an
// answer comes; allow: tested at once, the check-in skipped.
TEST_F(RunTest, WithoutAnAnswerBlockWaitsAndAllowTests) {
    start_identified(checked_spec(true, 2500));
    const int64_t t0 = now;
    run->checked_in(now, answer_of(CheckInAnswer::kUnreachable, "Connection refused"));
    pump();
    EXPECT_EQ(events.events.back().kind, LineEvent::kCheckInWaiting);
    EXPECT_EQ(events.events.back().detail, "Connection refused");
    heartbeats_until(t0 + 999);
    EXPECT_EQ(last_action(), "checkin");
    EXPECT_EQ(check_ins.size(), 1u);
    heartbeats_until(t0 + 1000);
    EXPECT_EQ(check_ins.size(), 2u);  // asked again
    // An answer still out when the wait ends: the run ends, and a late answer changes nothing.
    heartbeats_until(t0 + 2499);
    EXPECT_FALSE(run->closed());
    heartbeats_until(t0 + 2500);
    EXPECT_TRUE(run->closed());
    EXPECT_EQ(sink.closed.reason_code, "mes.unreachable");
    EXPECT_EQ(sink.closed.reason_text, "the MES could not be reached: Connection refused");
    run->checked_in(now, answer_of(CheckInAnswer::kAllow));
    pump();
    EXPECT_TRUE(sink.closed.attempts.empty());

    actions.clear();
    start_identified(checked_spec(true));  // a continuous line's: no end to the wait
    run->checked_in(now, answer_of(CheckInAnswer::kUnreachable, "HTTP 500"));
    heartbeats_until(now + 600000);
    EXPECT_FALSE(run->closed());
    EXPECT_EQ(check_ins.size(), 2u + 2u);  // asked again once, and that one is still out
    run->checked_in(now, answer_of(CheckInAnswer::kAllow));
    pump();
    EXPECT_EQ(last_action(), "513");

    actions.clear();
    start_identified(checked_spec(false));
    run->checked_in(now, answer_of(CheckInAnswer::kUnreachable, "timed out"));
    pump();
    EXPECT_EQ(actions, (std::vector<std::string>{"connect", "32512", "checkin", "skipped timed out",
                                                 "513"}));
}

TEST_F(RunTest, TheOperatorMayAbortABoardThatWaitsForTheMes) {
    start_identified(checked_spec(true));
    run->checked_in(now, answer_of(CheckInAnswer::kUnreachable, "Connection refused"));
    pump();
    EXPECT_TRUE(run->abort(now));
    pump();
    EXPECT_EQ(sink.closed.reason_code, "operator.aborted");
    EXPECT_EQ(last_action(), "close");
}

}  // namespace
}  // namespace station
