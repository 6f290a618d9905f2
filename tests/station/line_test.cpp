// The line's event loop over many boards, in virtual time: each board is a scripted server on
// one end of a socket pair, served in the loop's own thread whenever the line waits, and time
// jumps to the next thing that happens.
#include "station/line/line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "station/files/records_file.h"
#include "station/line/link.h"
#include "station/model/guard_text.h"
#include "station/os/net.h"
#include "tests/station/fake_board.h"
#include "tests/station/held_disk.h"
#include "tests/support/temp_dir.h"

namespace station {
namespace {

using k5test::read_text;
using k5test::TempDir;

constexpr int64_t kStart = 1700000000000;

// A board's server as the station meets it.
struct Script {
    bool refuses = false;       // nothing listens
    bool busy = false;          // accepts but never speaks (another station holds it)
    int64_t silent_at = -1;     // from this time on it sends nothing (taken off the fixture)
    int64_t leaves_after = -1;  // silent this long after the station connected
    int64_t ends_at = -1;       // it closes the session itself at this time (its idle limit)
    int reset_on = 0;           // it drops the link when this code comes
    int fails = 0;              // this code reports Fail
    std::string mac;            // default: from the slot's number
    std::string prod_no;        // default: from the slot's number
    std::string key_levels = "1,0,0,1,1";
    int64_t test_ms = 1000;  // every test takes this long
};

class FakeBoard {
public:
    FakeBoard(os::UniqueSocket s, Script script, int64_t now)
        : s_(std::move(s)), script_(std::move(script)) {
        if (script_.leaves_after >= 0)
            script_.silent_at = now + script_.leaves_after;
        if (!script_.busy)
            send(k5fake::heartbeat());
        next_beat_ = now + 5000;
    }
    // Reads what the station sent and sends what is due at `now`.
    void serve(int64_t now) {
        if (!s_ || script_.busy)
            return;
        if (script_.ends_at >= 0 && now >= script_.ends_at) {
            close();
            return;
        }
        char buf[4096];
        std::ptrdiff_t n;
        os::SocketError failed;
        while ((n = os::receive_some(s_.get(), buf, sizeof buf, &failed)) > 0)
            decoder_.feed(buf, static_cast<size_t>(n));
        if (n == 0) {
            close();
            return;
        }
        std::string text, error;
        while (decoder_.next(&text, &error) == FrameDecoder::Next::kFrame) {
            std::smatch m;
            if (!std::regex_search(text, m, std::regex("<TestCode>(\\d+)</TestCode>")))
                continue;
            const int code = std::stoi(m[1]);
            if (code == 62208 || code == script_.reset_on) {
                close();
                return;
            }
            pending_.push_back({now + (code == 32512 ? 0 : script_.test_ms), code});
        }
        if (silent(now))
            return;
        while (!pending_.empty() && pending_.front().first <= now) {
            send(answer(pending_.front().second));
            pending_.erase(pending_.begin());
        }
        while (next_beat_ <= now) {
            send(k5fake::heartbeat());
            next_beat_ += 5000;
        }
    }
    int64_t next_event(int64_t now) const {
        if (!s_ || script_.busy || silent(now))
            return INT64_MAX;
        int64_t next = next_beat_;
        if (script_.ends_at >= 0)
            next = std::min(next, script_.ends_at);
        if (!pending_.empty())
            next = std::min(next, pending_.front().first);
        return next;
    }

private:
    bool silent(int64_t now) const { return script_.silent_at >= 0 && now >= script_.silent_at; }
    std::string answer(int code) const {
        if (code == 32512)
            return k5fake::identity_report(script_.prod_no, script_.mac);
        if (code == 4096 || code == 7680) {
            std::vector<std::string> levels;
            for (char c : script_.key_levels) {
                if (c != ',')
                    levels.push_back(std::string(1, c));
            }
            return k5fake::report(code, "key", levels);
        }
        return k5fake::report(code, "test", {code == script_.fails ? "Fail" : "Pass"});
    }
    void send(const std::string &text) {
        const std::string f = encode_frame(text);
        os::SocketError error;
        if (os::send_some(s_.get(), f.data(), f.size(), &error) < 0)
            close();
    }
    void close() { s_.reset(); }

    os::UniqueSocket s_;
    Script script_;
    FrameDecoder decoder_;
    int64_t next_beat_ = 0;
    std::vector<std::pair<int64_t, int>> pending_;  // when, code
};

// Boards by address, virtual time, and the line's I/O wired to both.
class Bench {
public:
    int64_t now = kStart;
    std::map<std::string, Script> scripts;  // by host
    // Boards that come one after the other to a host: each connection takes the next.
    std::map<std::string, std::vector<Script>> comings;
    int connects = 0;
    std::vector<std::unique_ptr<FakeBoard>> boards;
    std::atomic<int> polls{0};

    LineIo io() {
        LineIo io;
        io.now_ms = [this] { return now; };
        io.connect = [this](const std::string &host, uint16_t, std::string *error) {
            ++connects;
            Script s = scripts[host];
            if (!comings[host].empty()) {
                s = comings[host].front();
                comings[host].erase(comings[host].begin());
            }
            if (s.refuses) {
                *error = "Connection refused";
                return os::UniqueSocket();
            }
            os::UniqueSocket mine, theirs;
            if (!os::socket_pair(&mine, &theirs, error))
                return os::UniqueSocket();
            boards.push_back(std::make_unique<FakeBoard>(std::move(theirs), s, now));
            return mine;
        };
        io.wait = [this](os::Poller &poller, os::PollReady *ready, size_t n, int timeout) {
            ++polls;
            serve();
            const int count = poller.wait(ready, n, 0);
            if (count != 0)
                return count;
            // Nothing to do at this time: on to the next thing that happens.
            int64_t next = timeout < 0 ? now + 3600000 : now + timeout;
            for (const auto &b : boards)
                next = std::min(next, b->next_event(now));
            now = std::max(now, next);
            serve();
            return poller.wait(ready, n, 0);
        };
        return io;
    }
    void serve() {
        for (auto &b : boards)
            b->serve(now);
    }
};

PlanTest plan_test(int code) {
    PlanTest t;
    t.code = code;
    t.limit_ms = 60000;
    t.prompt = "press";
    return t;
}

SlotSpec slot(int n, std::vector<int> codes) {
    SlotSpec s;
    s.id = std::to_string(n);
    s.host = "board" + std::to_string(n);
    for (int c : codes)
        s.run.tests.push_back(plan_test(c));
    s.run.plan_name = "p";
    s.run.wait_ms = 2000;
    s.run.no_prompt = true;
    s.run.quit = true;
    return s;
}

std::string two(int n) {
    return (n < 10 ? "0" : "") + std::to_string(n);
}

class Collect : public LineObserver {
public:
    void on_event(const LineEvent &e) override { events.push_back(e); }
    std::vector<LineEvent> events;
};

TEST(LineScheduler, ManyBoardsRunAtOnceAndOnesFaultStaysItsOwn) {
    Bench bench;
    const int kBoards = 48;
    std::vector<SlotSpec> slots;
    for (int n = 1; n <= kBoards; ++n) {
        Script s;
        s.mac = "02:00:00:00:00:" + two(n);
        s.prod_no = "SN" + two(n);
        bench.scripts["board" + std::to_string(n)] = s;
        slots.push_back(slot(n, {513, 1024, 1536}));
    }
    bench.scripts["board2"].refuses = true;
    bench.scripts["board3"].busy = true;
    bench.scripts["board4"].silent_at = kStart + 1500;
    bench.scripts["board5"].reset_on = 1024;
    bench.scripts["board6"].fails = 1536;

    LineScheduler line(slots, LineSettings{"st", "op", false}, {}, bench.io());
    const int status = line.run();
    EXPECT_EQ(status, 3);

    const std::vector<RunRecord> r = line.results();
    ASSERT_EQ(r.size(), static_cast<size_t>(kBoards));
    struct Expected {
        int slot;
        Outcome outcome;
        const char *reason;
    };
    for (const Expected &e :
         {Expected{2, Outcome::kError, "board.unreachable"},
          Expected{3, Outcome::kError, "board.busy"}, Expected{4, Outcome::kError, "link.silent"},
          Expected{5, Outcome::kError, "link.reset"}, Expected{6, Outcome::kFail, "test.failed"}}) {
        SCOPED_TRACE(e.slot);
        EXPECT_EQ(r[e.slot - 1].outcome, e.outcome);
        EXPECT_EQ(r[e.slot - 1].reason_code, e.reason);
    }
    // The others all passed, all at once: each took its own three seconds, from the start.
    for (int n = 7; n <= kBoards; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(r[n - 1].outcome, Outcome::kPass);
        EXPECT_EQ(r[n - 1].board.prod_no, "SN" + two(n));
        EXPECT_EQ(r[n - 1].start_ms, kStart);
        EXPECT_EQ(r[n - 1].end_ms, kStart + 3000);
        EXPECT_EQ(r[n - 1].attempts.size(), 3u);
    }
    // The silent board's test in flight ends at its silence limit, 15 s after its last frame.
    EXPECT_EQ(r[3].end_ms, kStart + 1000 + 15000);
}

TEST(LineScheduler, TheSameBoardInTwoSlotsFailsBothAndNoOther) {
    Bench bench;
    std::vector<SlotSpec> slots;
    for (int n = 1; n <= 4; ++n) {
        Script s;
        s.mac = "02:00:00:00:00:" + two(n);
        s.prod_no = "SN" + two(n);
        bench.scripts["board" + std::to_string(n)] = s;
        slots.push_back(slot(n, {513}));
    }
    bench.scripts["board3"].mac = "02:00:00:00:00:01";  // board 1's MAC
    bench.scripts["board4"].prod_no = "SN02";           // board 2's production number
    LineScheduler line(slots, LineSettings{"st", "", false}, {}, bench.io());
    EXPECT_EQ(line.run(), 1);
    for (const RunRecord &r : line.results()) {
        SCOPED_TRACE(r.slot);
        EXPECT_EQ(r.outcome, Outcome::kFail);
        EXPECT_EQ(r.reason_code, "identity.duplicate");
        EXPECT_EQ(r.attempts.size(), 1u);  // the tests still ran
    }
}

// An operator answers from a thread of its own, as the terminal and the panel do.
class Operator : public LineObserver {
public:
    explicit Operator(OperatorActions *actions) : actions_(actions) {}
    ~Operator() override { join(); }
    void join() {
        for (auto &t : threads_) {
            if (t.joinable())
                t.join();
        }
    }
    void on_event(const LineEvent &e) override {
        if (e.kind == LineEvent::kPromptAsked) {
            threads_.emplace_back([this, slot = e.slot, id = e.prompt_id] {
                refused += actions_->answer(slot, id + "x", true) ? 0 : 1;
                answered += actions_->answer(slot, id, true) ? 1 : 0;
                refused += actions_->answer(slot, id, true) ? 0 : 1;  // answered already
            });
        }
        if (e.kind == LineEvent::kScanWanted) {
            threads_.emplace_back([this, slot = e.slot] {
                refused += actions_->scan(slot, "") ? 0 : 1;
                refused += actions_->scan(slot, std::string(65, 'A')) ? 0 : 1;
                refused += actions_->scan("nonesuch", "SN02") ? 0 : 1;  // no such board waits
                // The label names its board whatever the slot typed in.
                answered += actions_->scan("2", " SN01 ") ? 1 : 0;
            });
        }
    }
    std::atomic<int> answered{0}, refused{0};

private:
    OperatorActions *actions_;
    std::vector<std::thread> threads_;
};

TEST(LineScheduler, PromptsAndScansAreAnsweredFromAnyThread) {
    Bench bench;
    Script s;
    s.mac = "02:00:00:00:00:01";
    s.prod_no = "SN01";
    bench.scripts["board1"] = s;
    s.mac = "02:00:00:00:00:02";
    s.prod_no = "SN02";
    bench.scripts["board2"] = s;
    std::vector<SlotSpec> slots = {slot(1, {4096, 513}), slot(2, {513, 1536})};
    slots[0].run.no_prompt = false;
    slots[0].run.scan_label = true;
    LineScheduler line(slots, LineSettings{"st", "", false}, {}, bench.io());
    Operator op(&line);
    line.add_observer(&op);
    EXPECT_EQ(line.run(), 0);
    op.join();
    EXPECT_EQ(op.answered, 2);
    EXPECT_EQ(op.refused, 5);
    const std::vector<RunRecord> r = line.results();
    EXPECT_EQ(r[0].outcome, Outcome::kPass);
    EXPECT_EQ(r[0].board.label, "SN01");
    EXPECT_EQ(r[1].outcome, Outcome::kPass);
    // The slot without prompts never waited for the other's operator.
    EXPECT_EQ(r[1].start_ms, kStart);
    EXPECT_EQ(r[1].end_ms, kStart + 2000);
}

TEST(LineScheduler, StopRecordsTheRunsInFlightAsInterrupted) {
    Bench bench;
    bench.scripts["board1"].prod_no = "SN01";
    bench.scripts["board1"].mac = "02:00:00:00:00:01";
    std::vector<SlotSpec> slots = {slot(1, {513, 1024, 1536})};
    LineScheduler line(slots, LineSettings{"st", "", false}, {}, bench.io());
    class StopAfterFirst : public LineObserver {
    public:
        explicit StopAfterFirst(LineScheduler *l) : line_(l) {}
        void on_event(const LineEvent &e) override {
            if (e.kind == LineEvent::kAttemptDone)
                line_->stop();
        }
        LineScheduler *line_;
    } stopper(&line);
    line.add_observer(&stopper);
    EXPECT_EQ(line.run(), 3);
    const RunRecord r = line.results()[0];
    EXPECT_EQ(r.outcome, Outcome::kInterrupted);
    EXPECT_EQ(r.attempts.size(), 1u);

    // A flowing line ends as well: the board's session is not kept for an interrupted run.
    Bench flowing;
    flowing.scripts["board1"] = bench.scripts["board1"];
    LineScheduler continuous(slots, LineSettings{"st", "", true}, {}, flowing.io());
    StopAfterFirst stop_flowing(&continuous);
    continuous.add_observer(&stop_flowing);
    continuous.run();
    EXPECT_EQ(continuous.results()[0].outcome, Outcome::kInterrupted);
}

// Closes the line after a number of runs.
class StopAfterRuns : public RecordSink {
public:
    StopAfterRuns(int runs, LineScheduler **line) : runs_(runs), line_(line) {}
    void run_opened(const RunRecord &) override {}
    void run_updated(const RunRecord &) override {}
    void attempt_done(const RunRecord &, const Attempt &) override {}
    void run_closed(const RunRecord &r) override {
        closed.push_back(r);
        if (line_ && static_cast<int>(closed.size()) == runs_)
            (*line_)->stop();
    }
    std::vector<RunRecord> closed;

private:
    int runs_;
    LineScheduler **line_;
};

// A continuous slot: the board's session is the board. Board A is tested and its session kept;
// A ends the session itself (its idle limit) and comes back: the same board, not tested again;
// then A is taken off (silent), nothing answers for a while, and board B comes and is tested.
TEST(LineScheduler, AContinuousSlotTestsTheNextBoardOnceTheLastHasGone) {
    Bench bench;
    Script a1, a2, b, gone;
    a1.prod_no = a2.prod_no = "SN-A";
    a1.mac = a2.mac = "02:00:00:00:00:0a";
    a1.ends_at = kStart + 30000;
    a2.silent_at = kStart + 60000;
    b.prod_no = "SN-B";
    b.mac = "02:00:00:00:00:0b";
    gone.refuses = true;
    Script dying = gone;  // a server that accepts as it ends and is gone before it answers
    dying.refuses = false;
    dying.reset_on = 32512;
    bench.comings["board1"] = {a1, a2, gone, dying, b};
    bench.scripts["board1"] = gone;
    LineScheduler *line_ptr = nullptr;
    StopAfterRuns sink(2, &line_ptr);
    std::vector<SlotSpec> slots = {slot(1, {513})};
    LineScheduler line(slots, LineSettings{"st", "", true}, {&sink}, bench.io());
    line_ptr = &line;
    Collect seen;
    line.add_observer(&seen);
    line.run();
    ASSERT_EQ(sink.closed.size(), 2u);
    EXPECT_EQ(sink.closed[0].board.prod_no, "SN-A");
    EXPECT_EQ(sink.closed[1].board.prod_no, "SN-B");
    EXPECT_EQ(sink.closed[1].outcome, Outcome::kPass);
    // B once A's heartbeats had stopped for the silence limit, not before.
    EXPECT_GE(sink.closed[1].start_ms, kStart + 60000 - 5000 + 15000);
    EXPECT_EQ(bench.connects, 5);
    // What the slot waited for, in order: a board, A to be taken off (twice: its second
    // session too), a board (the session that ended unanswered was none), B to be taken off.
    std::vector<std::string> waits;
    for (const LineEvent &e : seen.events) {
        if (e.kind == LineEvent::kSlotWaiting)
            waits.push_back(e.wait == SlotWait::kTakeOff ? "take off " + e.run->board.prod_no
                                                         : "place");
    }
    EXPECT_EQ(waits, (std::vector<std::string>{"place", "take off SN-A", "place", "take off SN-A",
                                               "place", "take off SN-B"}));
    // Nothing waits for a board that never comes, and stop ends the waiting line.
    Bench idle;
    idle.scripts["board1"] = gone;
    LineScheduler waiting(slots, LineSettings{"st", "", true}, {}, idle.io());
    class StopLater : public LineObserver {
    public:
        explicit StopLater(LineScheduler *l) : line_(l) {}
        void on_event(const LineEvent &e) override {
            if (e.kind == LineEvent::kSlotWaiting)
                line_->stop();
        }
        LineScheduler *line_;
    } stopper(&waiting);
    waiting.add_observer(&stopper);
    waiting.run();
    EXPECT_EQ(waiting.results()[0].outcome, Outcome::kInterrupted);
}

// What the operator says when; each call's answer is kept in order.
class Said : public LineObserver {
public:
    std::function<void(const LineEvent &)> when;
    std::vector<std::string> answers;
    void on_event(const LineEvent &e) override {
        if (when)
            when(e);
    }
    void say(bool taken, const std::string &what) {
        answers.push_back(what + (taken ? " yes" : " no"));
    }
};

TEST(LineScheduler, AnAbortEndsTheRunInFlightAsAnErrorAndTouchesNoOtherSlot) {
    Bench bench;
    for (int n = 1; n <= 3; ++n) {
        bench.scripts["board" + std::to_string(n)].prod_no = "SN0" + std::to_string(n);
        bench.scripts["board" + std::to_string(n)].mac = "02:00:00:00:00:0" + std::to_string(n);
    }
    // Slot 1 is aborted under its second test, slot 2 while its key prompt waits.
    std::vector<SlotSpec> slots = {slot(1, {513, 1024, 1536}), slot(2, {513, 4096}),
                                   slot(3, {513, 1024})};
    slots[1].run.no_prompt = false;
    LineScheduler *line_ptr = nullptr;
    StopAfterRuns sink(99, &line_ptr);
    LineScheduler line(slots, LineSettings{"st", "", false}, {&sink}, bench.io());
    line_ptr = &line;
    Said op;
    std::string prompt;
    op.when = [&](const LineEvent &e) {
        if (e.kind == LineEvent::kAttemptDone && e.slot == "1" && e.attempt.code == 513) {
            op.say(line.abort("1"), "abort 1");
            op.say(line.abort("1"), "abort 1 again");
            op.say(line.abort("nonesuch"), "abort nonesuch");
        }
        if (e.kind == LineEvent::kPromptAsked) {
            op.say(line.abort("2"), "abort 2");
            prompt = e.prompt_id;
        }
        if (e.kind == LineEvent::kRunDone && e.slot == "2")
            op.say(line.answer("2", prompt, true), "answer 2");  // the prompt went with the run
    };
    line.add_observer(&op);
    EXPECT_EQ(line.run(), 3);
    EXPECT_FALSE(line.abort("3"));  // the line has ended
    EXPECT_EQ(op.answers,
              (std::vector<std::string>{"abort 1 yes", "abort 1 again no", "abort nonesuch no",
                                        "abort 2 yes", "answer 2 no"}));
    const std::vector<RunRecord> r = line.results();
    for (int n : {0, 1}) {
        SCOPED_TRACE(n);
        EXPECT_EQ(r[n].outcome, Outcome::kError);
        EXPECT_EQ(r[n].reason_code, "operator.aborted");
        EXPECT_EQ(r[n].end_ms, kStart + 1000);
    }
    // The test in flight carries the error; the key test never started.
    ASSERT_EQ(r[0].attempts.size(), 2u);
    EXPECT_EQ(r[0].attempts[1].code, 1024);
    EXPECT_EQ(r[0].attempts[1].outcome, Outcome::kError);
    EXPECT_EQ(r[0].attempts[1].reason_code, "operator.aborted");
    EXPECT_EQ(r[1].attempts.size(), 1u);
    EXPECT_EQ(r[2].outcome, Outcome::kPass);
    EXPECT_EQ(r[2].end_ms, kStart + 2000);
    // Closed and stored like any other run.
    ASSERT_EQ(sink.closed.size(), 3u);
    EXPECT_EQ(sink.closed[0].reason_code, "operator.aborted");
}

TEST(LineScheduler, ARetestRunsAFinishedSlotAgainBeforeTheLineEnds) {
    Bench bench;
    Script failing, passing;
    failing.prod_no = passing.prod_no = "SN01";
    failing.mac = passing.mac = "02:00:00:00:00:01";
    failing.fails = 513;
    bench.comings["board1"] = {failing, passing};
    bench.scripts["board2"].prod_no = "SN02";
    bench.scripts["board2"].mac = "02:00:00:00:00:02";
    bench.scripts["board2"].test_ms = 500;  // slot 2 ends first: slot 1's retest is the last run
    std::vector<SlotSpec> slots = {slot(1, {513}), slot(2, {513})};
    LineScheduler *line_ptr = nullptr;
    StopAfterRuns sink(99, &line_ptr);
    LineScheduler line(slots, LineSettings{"st", "", false}, {&sink}, bench.io());
    line_ptr = &line;
    Said op;
    op.when = [&](const LineEvent &e) {
        if (e.kind == LineEvent::kRunStarted && e.slot == "1" && op.answers.empty())
            op.say(line.retest("1"), "retest 1 in flight");
        if (e.kind == LineEvent::kRunDone && e.slot == "1" && e.run->outcome == Outcome::kFail) {
            op.say(line.retest("1"), "retest 1");
            op.say(line.retest("1"), "retest 1 again");
            op.say(line.retest("nonesuch"), "retest nonesuch");
        }
    };
    line.add_observer(&op);
    EXPECT_EQ(line.run(), 0);  // the last run of slot 1 passed
    EXPECT_FALSE(line.retest("1"));
    EXPECT_EQ(op.answers, (std::vector<std::string>{"retest 1 in flight no", "retest 1 yes",
                                                    "retest 1 again no", "retest nonesuch no"}));
    ASSERT_EQ(sink.closed.size(), 3u);
    EXPECT_EQ(sink.closed[0].outcome, Outcome::kPass);  // slot 2
    EXPECT_EQ(sink.closed[1].outcome, Outcome::kFail);
    EXPECT_EQ(sink.closed[2].outcome, Outcome::kPass);
    EXPECT_EQ(sink.closed[2].board.prod_no, "SN01");
    EXPECT_NE(sink.closed[2].run_id, sink.closed[1].run_id);
    EXPECT_EQ(sink.closed[2].start_ms, sink.closed[1].end_ms);
    EXPECT_EQ(line.results()[0].run_id, sink.closed[2].run_id);
}

TEST(LineScheduler, AContinuousRetestStartsAtOnceAndAnAbortWaitsForTheBoardToGo) {
    Bench bench;
    Script a, b, gone;
    a.prod_no = "SN-A";
    a.mac = "02:00:00:00:00:0a";
    b.prod_no = "SN-B";
    b.mac = "02:00:00:00:00:0b";
    gone.refuses = true;
    // Slot 1: board A, retested at once on its kept session, then aborted; A stays a while,
    // is taken off, and board B comes.
    a.silent_at = kStart + 10000;
    bench.comings["board1"] = {a, gone, b};
    bench.scripts["board1"] = gone;
    // Slot 2 scans its boards: its retest keeps the label, and asks for no scan.
    bench.scripts["board2"].prod_no = "SN-C";
    bench.scripts["board2"].mac = "02:00:00:00:00:0c";
    std::vector<SlotSpec> slots = {slot(1, {513, 1024}), slot(2, {513})};
    slots[1].run.scan_label = true;
    LineScheduler *line_ptr = nullptr;
    StopAfterRuns sink(5, &line_ptr);
    LineScheduler line(slots, LineSettings{"st", "", true}, {&sink}, bench.io());
    line_ptr = &line;
    Said op;
    int runs1 = 0, runs2 = 0, scans2 = 0;
    op.when = [&](const LineEvent &e) {
        if (e.slot == "1" && e.kind == LineEvent::kRunDone && ++runs1 == 1)
            op.say(line.retest("1"), "retest 1");
        if (e.slot == "1" && e.kind == LineEvent::kAttemptDone && runs1 == 1 &&
            e.attempt.code == 513)
            op.say(line.abort("1"), "abort 1");
        if (e.slot == "2" && e.kind == LineEvent::kScanWanted && ++scans2 == 1)
            op.say(line.scan("2", "SN-C"), "scan 2");
        if (e.slot == "2" && e.kind == LineEvent::kRunDone && ++runs2 == 1) {
            op.say(line.retest("2"), "retest 2");
            op.say(line.scan("2", "SN-D"), "scan 2 after retest");
        }
    };
    line.add_observer(&op);
    line.run();
    EXPECT_EQ(op.answers,
              (std::vector<std::string>{"scan 2 yes", "retest 2 yes", "scan 2 after retest no",
                                        "retest 1 yes", "abort 1 yes"}));
    std::vector<RunRecord> one, two;
    for (const RunRecord &r : sink.closed)
        (r.slot == "1" ? one : two).push_back(r);
    ASSERT_EQ(one.size(), 3u);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(one[0].outcome, Outcome::kPass);
    EXPECT_EQ(one[1].board.prod_no, "SN-A");
    EXPECT_EQ(one[1].start_ms, one[0].end_ms);  // at once, not at the next probe
    EXPECT_EQ(one[1].reason_code, "operator.aborted");
    EXPECT_EQ(one[2].board.prod_no, "SN-B");
    EXPECT_EQ(one[2].outcome, Outcome::kPass);
    EXPECT_EQ(two[0].board.label, "SN-C");
    EXPECT_EQ(two[1].board.label, "SN-C");
    EXPECT_EQ(two[1].outcome, Outcome::kPass);
}

// The record files' disk does not answer from the line's start: the boards go through their
// tests all the same and the line ends (board 1 closed first, the others' tests went on after
// it), with nothing written yet and no write made on the line's thread. Once the disk answers,
// both files hold every run.
TEST(LineScheduler, TheLineGoesOnWhileTheRecordFilesDiskDoesNotAnswer) {
    Bench bench;
    std::vector<SlotSpec> slots;
    for (int n = 1; n <= 4; ++n) {
        bench.scripts["board" + std::to_string(n)].mac = "02:00:00:00:00:" + two(n);
        bench.scripts["board" + std::to_string(n)].prod_no = "SN" + two(n);
        slots.push_back(n == 1 ? slot(n, {513}) : slot(n, {513, 1024, 1536}));
    }
    TempDir dir;
    HeldDisk disk;
    JsonLinesSink records(dir.file("runs.jsonl"), disk.writes());
    JUnitSink junit(dir.file("runs.xml"), "line", disk.writes());
    std::string error;
    ASSERT_TRUE(records.open(&error)) << error;
    ASSERT_TRUE(junit.open(&error)) << error;
    disk.watch_thread(std::this_thread::get_id());
    disk.hold();

    LineScheduler line(slots, LineSettings{"st", "", false}, {&records, &junit}, bench.io());
    EXPECT_EQ(line.run(), 0);
    const std::vector<RunRecord> r = line.results();
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].end_ms, kStart + 1000);
    for (int n = 2; n <= 4; ++n) {
        EXPECT_EQ(r[n - 1].outcome, Outcome::kPass) << r[n - 1].reason_code;
        EXPECT_EQ(r[n - 1].end_ms, kStart + 3000);
    }
    EXPECT_EQ(read_text(dir.file("runs.jsonl")), "");
    EXPECT_EQ(read_text(dir.file("runs.xml")).find("<testsuite "), std::string::npos);
    EXPECT_EQ(disk.writes_on_watched_thread(), 0);

    disk.release();
    records.flush();
    junit.flush();
    EXPECT_EQ(records.last_error(), "");
    EXPECT_EQ(junit.last_error(), "");
    const std::string lines = read_text(dir.file("runs.jsonl"));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 4);
    EXPECT_EQ(lines.find(r[0].run_id), lines.find("\"run_id\"") + 10) << "board 1 first";
    const std::string xml = read_text(dir.file("runs.xml"));
    size_t suites = 0;
    for (size_t at = 0; (at = xml.find("<testsuite ", at)) != std::string::npos; ++at)
        ++suites;
    EXPECT_EQ(suites, 4u);
}

// A record store whose writer commits when told, or fails with a cause.
class FakeStore : public DurableSink {
public:
    void run_opened(const RunRecord &r) override { take("open " + r.run_id); }
    void run_updated(const RunRecord &r) override { take("update " + r.run_id); }
    void attempt_done(const RunRecord &r, const Attempt &a) override {
        take("attempt " + r.run_id + " " + std::to_string(a.position) + "/" +
             std::to_string(a.attempt));
    }
    void run_closed(const RunRecord &r) override { take("close " + r.run_id); }
    void line_event(const LineEventRecord &e) override {
        take("event " + e.kind + " " + e.station + " " + e.operator_id + " " + e.slot + " " +
             e.label + ": " + e.detail + (e.time_ms == kStart ? "" : " at another time"));
    }
    void guard_event(const GuardRecord &e) override {
        take(std::string("guard ") + guard_kind_name(e.kind) + " " + e.slot);
    }
    uint64_t submitted() const override { return calls.size(); }
    uint64_t durable() const override { return durable_count; }
    std::string fault() const override { return cause; }
    void on_progress(std::function<void()> notify) override { progress = std::move(notify); }

    // Everything taken so far is durable, unless the store fails.
    void commit() {
        if (cause.empty())
            durable_count = calls.size();
    }
    bool is_durable(const std::string &call) const {
        auto it = std::find(calls.begin(), calls.end(), call);
        return it != calls.end() && static_cast<uint64_t>(it - calls.begin()) < durable_count;
    }

    std::vector<std::string> calls;
    uint64_t durable_count = 0;
    std::string cause;
    std::function<void()> progress;

private:
    void take(const std::string &call) { calls.push_back(call); }
};

// What the operator sees waits for the store: an attempt, a verdict and the other sinks' calls
// come only once the store's writer made them durable. While it cannot write, the line says so
// at once, starts no new board (the slot shows it) and lets the run in flight finish; once it
// writes again, what was held back comes in order and the next board starts.
TEST(LineScheduler, NothingIsShownBeforeItIsDurableAndNoBoardStartsWhileTheStoreFails) {
    Bench bench;
    Script a, b, gone;
    a.prod_no = "SN-A";
    a.mac = "02:00:00:00:00:0a";
    a.silent_at = kStart + 5000;  // taken off after its run
    b.prod_no = "SN-B";
    b.mac = "02:00:00:00:00:0b";
    gone.refuses = true;
    bench.comings["board1"] = {a, gone, b};
    bench.scripts["board1"] = gone;
    FakeStore store;
    LineIo io = bench.io();
    auto wait = io.wait;
    io.wait = [&store, wait](os::Poller &poller, os::PollReady *ready, size_t n, int timeout) {
        store.commit();  // the writer commits while the loop waits
        return wait(poller, ready, n, timeout);
    };
    StopAfterRuns junit(2, nullptr);  // another sink: its calls wait like the events
    std::vector<SlotSpec> slots = {slot(1, {513, 1024})};
    LineScheduler line(slots, LineSettings{"st", "", true}, {&junit}, io);
    line.hold_for(&store);

    std::vector<std::string> seen;
    Said operator_view;
    operator_view.when = [&](const LineEvent &e) {
        switch (e.kind) {
            case LineEvent::kAttemptDone: {
                const std::string call = "attempt " + e.run->run_id + " " +
                                         std::to_string(e.attempt.position) + "/" +
                                         std::to_string(e.attempt.attempt);
                EXPECT_TRUE(store.is_durable(call)) << call;
                seen.push_back("attempt " + e.run->board.prod_no);
                // The store fails as board A's first attempt is shown.
                if (e.run->board.prod_no == "SN-A" && e.attempt.position == 1)
                    store.cause = "storing the records: database or disk is full";
                break;
            }
            case LineEvent::kRunDone:
                EXPECT_TRUE(store.is_durable("close " + e.run->run_id));
                EXPECT_EQ(junit.closed.size(), seen.size() > 4 ? 2u : 1u);
                seen.push_back("done " + e.run->board.prod_no);
                if (e.run->board.prod_no == "SN-B")
                    line.stop();
                break;
            case LineEvent::kRecordsFault:
                EXPECT_EQ(e.slot, "");
                seen.push_back("fault [" + e.detail + "]");
                break;
            case LineEvent::kRecordsUnavailable:
                EXPECT_EQ(e.slot, "1");
                seen.push_back("unavailable");
                store.cause.clear();  // space again: the writer commits what waited
                store.commit();
                break;
            default:
                break;
        }
    };
    line.add_observer(&operator_view);
    line.run();
    const std::vector<std::string> expected = {
        "attempt SN-A", "fault [storing the records: database or disk is full]",
        "unavailable",  "attempt SN-A",
        "done SN-A",    "fault []",
        "attempt SN-B", "attempt SN-B",
        "done SN-B",
    };
    EXPECT_EQ(seen, expected);
    ASSERT_EQ(junit.closed.size(), 2u);
    EXPECT_EQ(junit.closed[1].board.prod_no, "SN-B");
}

// A continuous line of 8 slots under the fixture guard, each slot's boards coming one after the
// other and failing at random (3 % for two tests). From its 9th board on, slot 3's RS485
// loopback is broken (every board fails it); `then` says who comes to slot 3 once it is held.
struct GuardedLine {
    enum Then { kGoldenBoard, kOperatorRelease, kEveryoneFails } then = kGoldenBoard;
    GuardSpec::Mode mode = GuardSpec::Mode::kHold;
    Bench bench;
    Collect seen;

    static Script board(int slot, int i) {
        Script s;
        s.prod_no = "S" + std::to_string(slot) + "-" + two(i);
        s.mac = "02:00:00:00:0" + std::to_string(slot) + ":" + two(i);
        s.leaves_after = 8000;  // the verdict read, the board taken off
        return s;
    }

    void run() {
        std::mt19937 random(7);
        std::vector<SlotSpec> slots;
        for (int n = 1; n <= 8; ++n) {
            slots.push_back(slot(n, {513, 1024, 1536}));
            std::vector<Script> &boards = bench.comings["board" + std::to_string(n)];
            for (int i = 0; i < 24; ++i) {
                Script b = board(n, i);
                if (random() % 100 < 3)
                    b.fails = random() % 2 ? 513 : 1536;
                if (then == kEveryoneFails ? i >= 6 : n == 3 && i >= 8 && i < 12)
                    b.fails = 1024;
                if (then == kGoldenBoard && n == 3 && i == 13)
                    b.prod_no = "GOLD-1";  // the fixture mended, proven by a golden board
                boards.push_back(b);
            }
            Script gone;
            gone.refuses = true;
            bench.scripts["board" + std::to_string(n)] = gone;
        }
        LineSettings settings{"st", "op", true};
        settings.guard.mode = mode;
        settings.guard.golden = {"GOLD-1", "mac:aa:bb:cc:dd:ee:ff"};
        LineScheduler line(slots, settings, {}, bench.io());
        struct Stop : LineObserver {
            LineScheduler *line;
            Then then;
            int done = 0;
            void on_event(const LineEvent &e) override {
                if (e.kind == LineEvent::kSlotWaiting && e.wait == SlotWait::kRelease &&
                    then == kOperatorRelease) {
                    EXPECT_TRUE(line->release(e.slot, "op-7"));
                }
                if (e.kind == LineEvent::kRunDone &&
                    (e.run->board.prod_no == "S3-15" || (then == kEveryoneFails && ++done == 100)))
                    line->stop();
            }
        } stop;
        stop.line = &line;
        stop.then = then;
        line.add_observer(&seen);
        line.add_observer(&stop);
        line.run();
    }

    std::vector<LineEvent> notes() const {
        std::vector<LineEvent> out;
        for (const LineEvent &e : seen.events) {
            if (e.kind == LineEvent::kGuard)
                out.push_back(e);
        }
        return out;
    }
    // The boards of `slot` tested, in order.
    std::vector<std::string> tested(const std::string &slot) const {
        std::vector<std::string> out;
        for (const LineEvent &e : seen.events) {
            if (e.kind == LineEvent::kRunDone && e.slot == slot)
                out.push_back(e.run->board.prod_no);
        }
        return out;
    }
};

// Slot 3's fixture breaks halfway: it is suspect at its 4th failing board, with the evidence,
// held (the next board placed is identified and waits, untested), and no other slot is
// touched; a golden board's pass releases it and it tests boards again.
TEST(LineScheduler, TheGuardHoldsASlotThatFailsGoodBoardsUntilAGoldenBoardPasses) {
    GuardedLine l;
    l.run();
    std::vector<std::string> kinds;
    for (const LineEvent &e : l.notes()) {
        EXPECT_EQ(e.slot, "3") << guard_kind_name(e.guard.kind);
        kinds.push_back(guard_kind_name(e.guard.kind));
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"suspect", "hold", "golden_pass", "release"}));
    const std::vector<LineEvent> notes = l.notes();
    ASSERT_EQ(notes.size(), 4u);
    const GuardNote &suspect = notes[0].guard;
    EXPECT_EQ(suspect.test, 1024);
    EXPECT_EQ(notes[0].run->board.prod_no, "S3-11");  // its 4th failing board
    EXPECT_GE(suspect.slot_failures, 4);
    EXPECT_GE(suspect.line_boards, 50);
    EXPECT_LE(suspect.p_value, 2e-5);
    EXPECT_EQ(notes[2].run->board.prod_no, "GOLD-1");
    EXPECT_EQ(notes[3].guard.run_id, notes[2].run->run_id);
    EXPECT_EQ(notes[3].guard.operator_id, "");
    // S3-12 came while the slot was held: identified, told as waiting for the release, never
    // tested; the golden board then, and the boards after it.
    const std::vector<std::string> tested = l.tested("3");
    EXPECT_EQ(std::count(tested.begin(), tested.end(), "S3-12"), 0);
    EXPECT_EQ(std::vector<std::string>(tested.end() - 3, tested.end()),
              (std::vector<std::string>{"GOLD-1", "S3-14", "S3-15"}));
    bool told = false;
    for (const LineEvent &e : l.seen.events)
        told |= e.kind == LineEvent::kSlotWaiting && e.wait == SlotWait::kRelease &&
                e.run->board.prod_no == "S3-12";
    EXPECT_TRUE(told);
    EXPECT_EQ(guard_text("3", suspect).en,
              "slot 3: fixture suspect for rs485: failed " + std::to_string(suspect.slot_failures) +
                  " of the last " + std::to_string(suspect.slot_boards) + " boards here, " +
                  std::to_string(suspect.line_failures) + " of the last " +
                  std::to_string(suspect.line_boards) +
                  " elsewhere; check the fixture's pins for that test");
}

// The operator releases the held slot: the board waiting in it is tested at once, and the
// release names the operator. Under "warn" nothing is held: the suspect is told, and the
// golden board is a check all the same.
TEST(LineScheduler, AHeldSlotsWaitingBoardIsTestedOnceTheOperatorReleasesIt) {
    GuardedLine l;
    l.then = GuardedLine::kOperatorRelease;
    l.run();
    const std::vector<LineEvent> notes = l.notes();
    ASSERT_EQ(notes.size(), 3u);
    EXPECT_EQ(notes[1].guard.kind, GuardNote::kHold);
    EXPECT_EQ(notes[2].guard.kind, GuardNote::kRelease);
    EXPECT_EQ(notes[2].guard.operator_id, "op-7");
    const std::vector<std::string> tested = l.tested("3");
    EXPECT_EQ(std::count(tested.begin(), tested.end(), "S3-12"), 1);

    GuardedLine warned;
    warned.mode = GuardSpec::Mode::kWarn;
    warned.run();
    ASSERT_EQ(warned.notes().size(), 2u);
    EXPECT_EQ(warned.notes()[0].guard.kind, GuardNote::kSuspect);
    EXPECT_EQ(warned.notes()[1].guard.kind, GuardNote::kGoldenPass);
    const std::vector<std::string> all = warned.tested("3");
    EXPECT_EQ(std::count(all.begin(), all.end(), "S3-12"), 1);
}

// A hold read back from the records at start: the slot says so, and its first board waits.
TEST(LineScheduler, AHoldRestoredAtStartKeepsTheFirstBoardWaiting) {
    Bench bench;
    bench.scripts["board1"] = GuardedLine::board(1, 0);
    LineSettings settings{"st", "op", true};
    settings.guard.mode = GuardSpec::Mode::kHold;
    LineScheduler line({slot(1, {513})}, settings, {}, bench.io());
    line.restore_holds({"1", "9"});
    Collect seen;
    struct Stop : LineObserver {
        LineScheduler *line;
        void on_event(const LineEvent &e) override {
            if (e.kind == LineEvent::kSlotWaiting && e.wait == SlotWait::kRelease)
                line->stop();
        }
    } stop;
    stop.line = &line;
    line.add_observer(&seen);
    line.add_observer(&stop);
    line.run();
    std::vector<std::string> kinds;
    for (const LineEvent &e : seen.events) {
        if (e.kind == LineEvent::kGuard)
            kinds.push_back(guard_kind_name(e.guard.kind));
        EXPECT_NE(e.kind, LineEvent::kRunStarted);
    }
    EXPECT_EQ(kinds, std::vector<std::string>{"hold"});
}

// golden_every: a slot no golden board has proven for that long is told so, once, on time.
TEST(LineScheduler, ASlotUnprovenForGoldenEveryIsToldOnce) {
    Bench bench;
    for (int i = 0; i < 12; ++i)
        bench.comings["board1"].push_back(GuardedLine::board(1, i));
    Script gone;
    gone.refuses = true;
    bench.scripts["board1"] = gone;
    LineSettings settings{"st", "op", true};
    settings.guard.mode = GuardSpec::Mode::kWarn;
    settings.guard.golden_every_ms = 100000;
    LineScheduler line({slot(1, {513})}, settings, {}, bench.io());
    Collect seen;
    struct Stop : LineObserver {
        LineScheduler *line;
        void on_event(const LineEvent &e) override {
            if (e.kind == LineEvent::kRunDone && e.run->board.prod_no == "S1-10")
                line->stop();
        }
    } stop;
    stop.line = &line;
    line.add_observer(&seen);
    line.add_observer(&stop);
    line.run();
    std::vector<int64_t> told;
    for (const LineEvent &e : seen.events) {
        if (e.kind == LineEvent::kGuard && e.guard.kind == GuardNote::kUnproven) {
            told.push_back(e.time_ms - kStart);
            EXPECT_EQ(e.slot, "1");
            EXPECT_EQ(e.guard.since_ms, 0);  // never proven
        }
    }
    ASSERT_EQ(told.size(), 1u);
    EXPECT_GE(told[0], 100000);
    EXPECT_LT(told[0], 101000);
}

// Every slot's boards fail one test at once: a line alarm, and no slot is a suspect of it.
TEST(LineScheduler, ATestFailingAcrossTheLineIsALineAlarmNotASuspect) {
    GuardedLine l;
    l.then = GuardedLine::kEveryoneFails;
    l.run();
    const std::vector<LineEvent> notes = l.notes();
    ASSERT_FALSE(notes.empty());
    for (const LineEvent &e : notes)
        EXPECT_EQ(e.guard.kind, GuardNote::kLineAlarm) << e.slot;
    EXPECT_EQ(notes[0].slot, "");
    EXPECT_EQ(notes[0].guard.test, 1024);
    EXPECT_GT(notes[0].guard.slots, 4);
    EXPECT_EQ(guard_text("", notes[0].guard).en.rfind("line alarm: rs485 failed ", 0), 0u);
}

// A mis-scan is the operator's: an event of the records of its own (what was scanned, the slot
// named, why, when, the station and the operator), never a run; its notice is shown only once
// the store has made it durable.
TEST(LineScheduler, AMisScanIsAnEventOfTheRecordsNeverARun) {
    Bench bench;
    Script s;
    s.mac = "02:00:00:00:00:01";
    s.prod_no = "SN01";
    bench.scripts["board1"] = s;
    FakeStore store;
    LineIo io = bench.io();
    auto wait = io.wait;
    io.wait = [&store, wait](os::Poller &poller, os::PollReady *ready, size_t n, int timeout) {
        store.commit();
        return wait(poller, ready, n, timeout);
    };
    std::vector<SlotSpec> slots = {slot(1, {513})};
    slots[0].run.scan_label = true;
    LineScheduler line(slots, LineSettings{"st", "op7", false}, {}, io);
    line.hold_for(&store);
    const std::string event =
        "event scan.refused st op7 1 SN09: SN09 is not the board in slot 1 (SN01)";
    std::vector<std::string> refusals;
    Said op;
    op.when = [&](const LineEvent &e) {
        if (e.kind == LineEvent::kScanWanted) {
            EXPECT_FALSE(line.scan_label("SN09", "1").taken);
            EXPECT_TRUE(line.scan_label("SN01", "").taken);
        }
        if (e.kind == LineEvent::kScanRefused) {
            EXPECT_TRUE(store.is_durable(event));
            refusals.push_back(e.label);
        }
    };
    line.add_observer(&op);
    EXPECT_EQ(line.run(), 0);
    EXPECT_EQ(std::count(store.calls.begin(), store.calls.end(), event), 1);
    EXPECT_EQ(refusals, std::vector<std::string>{"SN09"});
    size_t opened = 0;
    for (const std::string &call : store.calls)
        opened += call.rfind("open ", 0) == 0;
    EXPECT_EQ(opened, 1u);
    ASSERT_EQ(line.results().size(), 1u);
    EXPECT_EQ(line.results()[0].outcome, Outcome::kPass);
    EXPECT_EQ(line.results()[0].board.label, "SN01");
}

TEST(LineScheduler, TheExitStatusOfALine) {
    auto run = [](Outcome o) {
        RunRecord r;
        r.outcome = o;
        return r;
    };
    const Outcome P = Outcome::kPass, F = Outcome::kFail, E = Outcome::kError;
    struct Case {
        std::vector<Outcome> runs;
        int status;
    };
    for (const Case &c : {Case{{P, P}, 0}, Case{{P, F}, 1}, Case{{F, E, P}, 3}, Case{{E}, 3},
                          Case{{Outcome::kInterrupted}, 3}}) {
        std::vector<RunRecord> records;
        for (Outcome o : c.runs)
            records.push_back(run(o));
        EXPECT_EQ(LineScheduler::exit_status(records), c.status);
    }
}

}  // namespace
}  // namespace station
