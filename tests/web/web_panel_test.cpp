// The panel served on loopback and read over real HTTP: the state it shows, its event stream,
// the operator's actions and the requests it turns away.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "station/files/plan_file.h"
#include "station/panel/panel.h"

namespace station {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The line's side of the operator's actions: records what the panel passed on.
class RecordingActions : public OperatorActions {
public:
    bool answer(const std::string &slot, const std::string &prompt_id, bool yes) override {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back("answer " + slot + " " + prompt_id + (yes ? " yes" : " no"));
        return accept;
    }
    bool scan(const std::string &slot, const std::string &label) override {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back("scan " + slot + " " + label);
        return accept;
    }
    // As the line does: the label goes to the slot `taker` names, or to the hint.
    ScanResult scan_label(const std::string &label, const std::string &slot) override {
        ScanResult r;
        r.taken = scan(slot, label);
        r.slot = r.taken ? (taker.empty() ? slot : taker) : std::string();
        if (!r.taken)
            r.why = "no waiting board is " + label;
        return r;
    }
    bool retest(const std::string &slot) override {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back("retest " + slot);
        return accept;
    }
    bool abort(const std::string &slot) override {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back("abort " + slot);
        return accept;
    }
    bool release(const std::string &slot, const std::string &operator_id) override {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back("release " + slot + " by '" + operator_id + "'");
        return accept;
    }
    std::vector<std::string> taken() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }
    bool accept = true;
    std::string taker;  // the slot whose board a scan names; empty: the hint's

private:
    std::mutex mutex;
    std::vector<std::string> calls;
};

// A line's events for one slot, built up as a run goes.
struct RunBuilder {
    RunRecord run;
    // Today: the panel's own summary counts today's runs.
    int64_t clock = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();

    explicit RunBuilder(const std::string &slot, const std::string &run_id = "run-1") {
        run.run_id = run_id;
        run.slot = slot;
        run.plan_name = "all";
        run.board.address = "127.0.1.1";
        run.planned_codes = {513, 1024, 4096};
        run.start_ms = clock;
    }
    LineEvent event(LineEvent::Kind kind) {
        LineEvent e;
        e.kind = kind;
        e.slot = run.slot;
        e.time_ms = clock += 100;
        e.run = run;
        return e;
    }
    LineEvent started(int position, int code, int attempt = 1) {
        LineEvent e = event(LineEvent::kTestStarted);
        e.attempt.position = position;
        e.attempt.code = code;
        e.attempt.attempt = attempt;
        e.attempt.outcome = Outcome::kRunning;
        e.attempt.start_ms = clock;
        return e;
    }
    LineEvent done(int position, int code, const std::string &name, Outcome outcome,
                   const std::string &reason = "", int attempt = 1) {
        Attempt a;
        a.position = position;
        a.code = code;
        a.name = name;
        a.attempt = attempt;
        a.outcome = outcome;
        a.reason_code = reason;
        a.start_ms = clock;
        a.duration_ms = 50;
        run.attempts.push_back(a);
        LineEvent e = event(LineEvent::kAttemptDone);
        e.attempt = a;
        return e;
    }
    LineEvent prompt(const std::string &id, const LocalText &text) {
        LineEvent e = event(LineEvent::kPromptAsked);
        e.prompt_id = id;
        e.prompt_text = text;
        return e;
    }
    LineEvent finished(Outcome outcome, const std::string &reason = "") {
        run.outcome = outcome;
        run.reason_code = reason;
        run.end_ms = clock + 100;
        return event(LineEvent::kRunDone);
    }
};

class Panel : public ::testing::Test {
protected:
    void SetUp() override { start(WebConfig{}); }

    void start(WebConfig config) {
        panel.reset();
        config.station = "line-a";
        panel = std::make_unique<WebPanel>(config, actions, [this] {
            // The records' side: the runs the test has finished, counted by the one tally.
            std::lock_guard<std::mutex> lock(finished_mutex);
            YieldTally tally;
            for (const RunRecord &run : finished)
                tally.add(run, run.board.prod_no);
            return tally.report();
        });
        std::string error;
        ASSERT_TRUE(panel->start(&error)) << error;
        client = std::make_unique<httplib::Client>("127.0.0.1", panel->port());
        client->set_read_timeout(10, 0);
    }

    void feed(std::initializer_list<LineEvent> events) {
        for (const LineEvent &e : events) {
            if (e.kind == LineEvent::kRunDone) {
                std::lock_guard<std::mutex> lock(finished_mutex);
                finished.push_back(*e.run);
            }
            panel->on_event(e);
        }
        panel->flush();
    }

    json get(const std::string &path, int expected = 200) {
        auto res = client->Get(path.c_str());
        EXPECT_TRUE(res) << path;
        if (!res)
            return nullptr;
        EXPECT_EQ(res->status, expected) << path << ": " << res->body;
        return json::parse(res->body, nullptr, false);
    }

    // A POST as the panel's own page sends it, with headers changed or dropped as a case asks.
    httplib::Result post(const std::string &path, const std::string &body,
                         httplib::Headers headers = {}) {
        std::string host = "127.0.0.1:" + std::to_string(panel->port());
        httplib::Headers all = {{"Origin", "http://" + host}};
        for (const auto &h : headers) {
            all.erase(h.first);
            if (!h.second.empty())
                all.insert(h);
        }
        return client->Post(path.c_str(), all, body, "application/json");
    }

    RecordingActions actions;
    std::mutex finished_mutex;
    std::vector<RunRecord> finished;  // as the records store holds them
    std::unique_ptr<WebPanel> panel;
    std::unique_ptr<httplib::Client> client;
};

TEST_F(Panel, ShowsEachSlotsRunAsItGoes) {
    RunBuilder a("1");
    feed({a.event(LineEvent::kSlotWaiting), a.event(LineEvent::kRunStarted),
          a.done(1, 513, "测试报警量", Outcome::kPass), a.started(2, 1024)});

    json slot = get("/api/slots/1");
    EXPECT_EQ(slot["state"], "running");
    EXPECT_EQ(slot["address"], "127.0.1.1");
    EXPECT_EQ(slot["plan"], "all");
    EXPECT_EQ(slot["current"]["code"], 1024);
    EXPECT_EQ(slot["current"]["name"], "测试485");  // the catalogue's name before a report
    ASSERT_EQ(slot["tests"].size(), 3u);
    EXPECT_EQ(slot["tests"][0]["outcome"], "pass");
    EXPECT_EQ(slot["tests"][1]["outcome"], "running");
    EXPECT_EQ(slot["tests"][2]["outcome"], "pending");
    EXPECT_EQ(slot["tests"][2]["name_en"], "reset-key");

    // A retry in flight shows as running, not as the attempt that failed.
    feed({a.done(2, 1024, "测试485", Outcome::kFail, "test.failed"), a.started(2, 1024, 2)});
    slot = get("/api/slots/1");
    EXPECT_EQ(slot["tests"][1]["outcome"], "running");
    EXPECT_EQ(slot["tests"][1]["attempt"], 2);

    feed({a.done(2, 1024, "测试485", Outcome::kFail, "test.failed", 2),
          a.done(3, 4096, "测试reset键", Outcome::kPass), a.finished(Outcome::kFail)});
    slot = get("/api/slots/1");
    EXPECT_EQ(slot["state"], "done");
    EXPECT_EQ(slot["outcome"], "fail");
    EXPECT_TRUE(slot["current"].is_null());
    EXPECT_EQ(slot["tests"][1]["attempt"], 2);  // the latest attempt stands for its test
    EXPECT_EQ(slot["tests"][1]["reason"]["zh"], "板卡报告测试失败");
    EXPECT_EQ(slot["tests"][1]["reason"]["en"], "the board reported Fail");

    // Waiting for the next board and its label keeps the result shown; the next run starts
    // afresh.
    RunBuilder between("1", "");
    feed({between.event(LineEvent::kSlotWaiting), between.event(LineEvent::kScanWanted)});
    slot = get("/api/slots/1");
    EXPECT_EQ(slot["outcome"], "fail");
    EXPECT_EQ(slot["tests"][1]["outcome"], "fail");
    EXPECT_TRUE(slot["scan_wanted"]);
    RunBuilder next("1", "run-2");
    feed({next.event(LineEvent::kRunStarted)});
    slot = get("/api/slots/1");
    EXPECT_EQ(slot["outcome"], "running");
    EXPECT_EQ(slot["tests"][0]["outcome"], "pending");

    json line = get("/api/line");
    EXPECT_EQ(line["station"], "line-a");
    ASSERT_EQ(line["slots"].size(), 1u);
    EXPECT_EQ(line["summary"]["boards"], 1);
    get("/api/slots/9", 404);
}

TEST_F(Panel, PromptsAndScansComeAndGo) {
    // A slot that wants its board's label asks before its run has an id.
    RunBuilder waiting("2", "");
    feed({waiting.event(LineEvent::kSlotWaiting), waiting.event(LineEvent::kScanWanted)});
    json slot = get("/api/slots/2");
    EXPECT_TRUE(slot["scan_wanted"]);
    EXPECT_EQ(slot["state"], "waiting");
    EXPECT_TRUE(slot["outcome"].is_null());

    RunBuilder a("2");
    a.run.board.label = "SN-1";
    feed({a.event(LineEvent::kRunStarted),
          a.prompt("p1", LocalText("按下并松开复位键", "Press and release the reset key"))});
    slot = get("/api/slots/2");
    EXPECT_FALSE(slot["scan_wanted"]);
    EXPECT_EQ(slot["label"], "SN-1");
    ASSERT_EQ(slot["prompts"].size(), 1u);
    EXPECT_EQ(slot["prompts"][0]["text"],
              json({{"zh", "按下并松开复位键"}, {"en", "Press and release the reset key"}}));
    LineEvent answered = a.event(LineEvent::kPromptAnswered);
    answered.prompt_id = "p1";
    feed({answered});
    EXPECT_TRUE(get("/api/slots/2")["prompts"].empty());
}

TEST_F(Panel, TheSummaryShowsTheRecordsYieldPerBoardAndTheFailuresOfMostBoards) {
    auto run = [&](const std::string &run_id, const std::string &prod_no, Outcome outcome,
                   int attempts, const std::string &reason = "") {
        RunBuilder r("1", run_id);
        r.run.board.prod_no = prod_no;
        feed({r.event(LineEvent::kRunStarted)});
        for (int i = 1; i <= attempts; ++i) {
            bool last = i == attempts;
            feed({r.done(2, 1024, "测试485",
                         last && outcome == Outcome::kPass ? Outcome::kPass : Outcome::kFail, "",
                         i)});
        }
        feed({r.finished(outcome, reason)});
    };
    run("r1", "A", Outcome::kPass, 1);  // a first pass
    run("r2", "B", Outcome::kPass, 2);  // passed on a retry: no first pass
    run("r3", "C", Outcome::kFail, 1);
    run("r4", "C", Outcome::kPass, 1);                        // passed on its retest
    run("r5", "D", Outcome::kError, 0, "board.unreachable");  // never tested
    run("r6", "E", Outcome::kFail, 3);
    json y = get("/api/yield");
    EXPECT_EQ(y["boards"], 4);  // A, B, C, E
    EXPECT_EQ(y["runs"], 6);
    EXPECT_EQ(y["first_pass"], 1);
    EXPECT_DOUBLE_EQ(y["first_pass_yield"].get<double>(), 0.25);
    EXPECT_EQ(y["final_passed"], 3);
    EXPECT_DOUBLE_EQ(y["final_yield"].get<double>(), 0.75);
    EXPECT_EQ(y["retested"], 1);
    EXPECT_DOUBLE_EQ(y["retest_rate"].get<double>(), 0.25);
    EXPECT_DOUBLE_EQ(y["run_pass_rate"].get<double>(), 0.6);
    EXPECT_EQ(y["errors"], 1);
    ASSERT_EQ(y["top_failures"].size(), 2u);
    EXPECT_EQ(y["top_failures"][0]["code"], 1024);
    EXPECT_EQ(y["top_failures"][0]["name_en"], "rs485");
    // Boards whose run ended with it failed (C, E): not B's retried one, not attempts.
    EXPECT_EQ(y["top_failures"][0]["count"], 2);
    EXPECT_TRUE(y["top_failures"][1]["code"].is_null());
    EXPECT_EQ(y["top_failures"][1]["name"], "无法连接板卡");
    EXPECT_EQ(y["top_failures"][1]["name_en"], "the board could not be reached");
}

// The body of a stream as it arrives, read by a client on its own thread.
class StreamReader {
public:
    // A `pause` after each piece read makes a slow reader, one that still keeps reading; it
    // reads through a small receive buffer then, so that the server feels its pace.
    StreamReader(int port, const std::string &path = "/events",
                 std::chrono::microseconds pause = std::chrono::microseconds(0))
        : client_("127.0.0.1", port) {
        // The client's own limit on silence outlasts the longest wait below: a slow build (a
        // sanitizer's) may take seconds to apply a burst of events before the next message.
        client_.set_read_timeout(30, 0);
        if (pause.count() > 0)
            client_.set_socket_options([](int fd) {
                int small = 16384;
                setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            });
        thread_ = std::thread([this, path, pause] {
            auto res = client_.Get(path.c_str(), [this, pause](const char *data, size_t n) {
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    text_.append(data, n);
                    cv_.notify_all();
                    if (stop_)
                        return false;
                }
                std::this_thread::sleep_for(pause);
                return true;
            });
            std::lock_guard<std::mutex> lock(mutex_);
            ended_ = true;
            status_ = res ? res->status : -1;
            cv_.notify_all();
        });
    }
    ~StreamReader() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        client_.stop();
        thread_.join();
    }
    // Waits until the stream holds `needle`; the whole stream so far.
    std::string wait_for(const std::string &needle) {
        std::unique_lock<std::mutex> lock(mutex_);
        size_t from = 0;  // only new text is searched: streams may grow large
        cv_.wait_for(lock, 20s, [&] {
            if (text_.find(needle, from) != std::string::npos || ended_)
                return true;
            from = text_.size() > needle.size() ? text_.size() - needle.size() : 0;
            return false;
        });
        return text_;
    }
    int wait_end() {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait_for(lock, 20s, [&] { return ended_; });
        return status_;
    }

private:
    httplib::Client client_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::string text_;
    bool stop_ = false;
    bool ended_ = false;
    int status_ = 0;
};

TEST_F(Panel, AStreamStartsWithThePresentStateThenPushesEveryChangeToEveryPage) {
    RunBuilder a("1");
    feed({a.event(LineEvent::kRunStarted), a.done(1, 513, "测试报警量", Outcome::kPass)});
    StreamReader first(panel->port());
    StreamReader second(panel->port());
    std::string opening = first.wait_for("\n\n");
    EXPECT_EQ(opening.rfind("retry: 2000\nid: ", 0), 0u) << opening;
    EXPECT_NE(opening.find("event: line\ndata: {"), std::string::npos);
    EXPECT_NE(opening.find("\"outcome\":\"pass\""), std::string::npos);  // mid-run: state so far
    second.wait_for("event: line");

    // An attempt changes one test of the tile: only that test goes, with the slot's state.
    feed({a.done(2, 1024, "<b>测试485</b>", Outcome::kFail, "test.failed")});
    for (StreamReader *reader : {&first, &second}) {
        std::string text = reader->wait_for("event: test");
        size_t data = text.find("data: ", text.find("event: test"));
        ASSERT_NE(data, std::string::npos) << text;
        json change = json::parse(text.substr(data + 6, text.find('\n', data) - data - 6));
        EXPECT_EQ(change["slot"], "1");
        EXPECT_EQ(change["state"], "running");
        EXPECT_EQ(change["test"]["position"], 2);
        EXPECT_EQ(change["test"]["name"], "<b>测试485</b>");
        EXPECT_EQ(change["test"]["outcome"], "fail");
    }
    // The run's end goes as the whole slot, and the summary follows.
    feed({a.finished(Outcome::kFail)});
    std::string text = first.wait_for("event: summary");
    EXPECT_NE(text.find("event: slot"), std::string::npos);
    EXPECT_NE(text.find("\"boards\":1"), std::string::npos) << text;
}

// Check-outs the MES refused for good are counted on the page's banner: in the present state
// and, as the count changes, on every stream.
TEST(PanelMes, RefusedCheckOutsShowAsTheirCountAndFollowItsChanges) {
    RecordingActions actions;
    std::atomic<int64_t> refused{-1};  // the spool cannot be read yet
    WebConfig config;
    WebPanel panel(config, actions, {}, [&] { return refused.load(); });
    std::string error;
    ASSERT_TRUE(panel.start(&error)) << error;
    httplib::Client client("127.0.0.1", panel.port());
    auto rejected = [&] {
        auto res = client.Get("/api/line");
        return res ? json::parse(res->body)["mes"]["rejected"].get<int64_t>() : -2;
    };
    RunBuilder a("1");
    panel.on_event(a.event(LineEvent::kRunStarted));
    panel.on_event(a.finished(Outcome::kPass));
    panel.flush();
    EXPECT_EQ(rejected(), 0);
    StreamReader stream(panel.port());
    stream.wait_for("event: line");
    refused = 2;
    panel.on_event(a.event(LineEvent::kRunStarted));
    panel.on_event(a.finished(Outcome::kPass));
    panel.flush();
    const std::string text = stream.wait_for("event: mes");
    EXPECT_NE(text.find("{\"rejected\":2}"), std::string::npos) << text;
    EXPECT_EQ(rejected(), 2);
}

TEST_F(Panel, StreamsBeyondTheLimitAreTurnedAwayAndAClosedOneFreesItsPlace) {
    WebConfig config;
    config.max_streams = 2;
    start(config);
    auto a = std::make_unique<StreamReader>(panel->port());
    StreamReader b(panel->port());
    a->wait_for("event: line");
    b.wait_for("event: line");
    {
        StreamReader refused(panel->port());
        EXPECT_EQ(refused.wait_end(), 503);
    }
    a.reset();
    // The server notices the closed stream when it next writes to it.
    for (int i = 0; i < 200; ++i) {
        RunBuilder r("1", "run-" + std::to_string(i));
        feed({r.event(LineEvent::kRunStarted)});
        StreamReader again(panel->port());
        if (again.wait_for("\n\n").find("event: line") != std::string::npos)
            return;
    }
    FAIL() << "the closed stream's place was never freed";
}

TEST_F(Panel, AClientThatNeverReadsHoldsUpNeitherTheLineNorOtherPages) {
    WebConfig config;
    config.write_timeout_ms = 2000;
    start(config);
    // A raw connection that asks for the stream with a tiny receive buffer and reads nothing.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    int small = 1024;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(panel->port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    std::string request =
        "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(panel->port()) + "\r\n\r\n";
    ASSERT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));

    StreamReader reader(panel->port());
    reader.wait_for("event: line");
    RunBuilder a("1");
    const std::string bulky(4000, 'x');  // a prompt's text is sent in both languages
    // 8 MB: more than the kernel buffers of the stuck connection hold, so its writer blocks.
    for (int i = 0; i < 1000; ++i)
        panel->on_event(a.prompt("p", bulky + std::to_string(i)));
    panel->on_event(a.prompt("last", "done"));
    panel->flush();
    EXPECT_NE(reader.wait_for("\"id\":\"last\"").find("\"id\":\"last\""), std::string::npos);
    close(fd);
}

// A page on a slow link takes a catch-up of megabytes over seconds; as long as it keeps taking
// bytes it stays, though one write then lasts longer than the time-out.
TEST_F(Panel, AReaderThatKeepsReadingSlowlyStaysThroughALongCatchUp) {
    WebConfig config;
    // Long enough that a thread sanitizer on a loaded machine does not stall the reader for
    // it; the catch-up still takes longer.
    config.write_timeout_ms = 3000;
    start(config);
    StreamReader reader(panel->port(), "/events", std::chrono::microseconds(400));
    reader.wait_for("event: line");
    RunBuilder a("1");
    const std::string bulky(64000, 'x');
    // Some 20 MB, more than the kernel's buffers hold, read 4 KB a pause: the catch-up takes
    // seconds, and each message (130 KB, each prompt in both languages) many pauses.
    for (int i = 0; i < 150; ++i)
        panel->on_event(a.prompt("p", bulky + std::to_string(i)));
    panel->on_event(a.prompt("last", "done"));
    panel->flush();
    EXPECT_NE(reader.wait_for("\"id\":\"last\"").find("\"id\":\"last\""), std::string::npos)
        << "the slow reader was dropped";
}

TEST_F(Panel, OperatorActionsGoToTheLine) {
    RunBuilder a("1");
    feed({a.event(LineEvent::kRunStarted), a.prompt("p1", "press")});
    auto res = post("/api/slots/1/answer", R"({"prompt_id":"p1","yes":true})");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    res = post("/api/slots/1/answer", R"({"prompt_id":"p2","yes":false})");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    res = post("/api/slots/1/scan", R"({"label":"SN <1>"})");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    res = post("/api/slots/1/abort", "{}");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    res = post("/api/slots/1/retest", "{}");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    res = post("/api/slots/1/release", R"({"operator":"op-7"})");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    res = post("/api/slots/1/release", "{}");  // the line's operator
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    for (const char *body :
         {R"({"operator":""})", R"({"operator":7})", "{\"operator\":\"a\u0007\"}"}) {
        res = post("/api/slots/1/release", body);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400) << body;
    }
    EXPECT_EQ(actions.taken(), (std::vector<std::string>{
                                   "answer 1 p1 yes", "answer 1 p2 no", "scan 1 SN <1>", "abort 1",
                                   "retest 1", "release 1 by 'op-7'", "release 1 by ''"}));

    // What the line refuses is a conflict, with a reason to show.
    actions.accept = false;
    for (const char *path : {"/api/slots/1/scan", "/api/slots/1/retest", "/api/slots/1/abort",
                             "/api/slots/1/release"}) {
        res = post(path, R"({"label":""})");
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, 409) << path;
        auto doc = json::parse(res->body, nullptr, false);
        EXPECT_TRUE(doc.is_object() && doc["error"].is_string()) << path << ": " << res->body;
    }
}

TEST_F(Panel, AScanAnswersWhichSlotTookItOrWhyNoneDid) {
    RunBuilder a("1"), b("2", "run-2");
    feed({a.event(LineEvent::kRunStarted), b.event(LineEvent::kRunStarted)});
    struct Case {
        const char *what;
        std::string path;
        std::string body;
        std::string taker;
        bool accept;
        int status;
        std::string answer;  // the slot that took it, or why none did
        std::string call;    // what reached the line: "scan HINT LABEL"; "" for nothing
    } cases[] = {
        {"named by the label", "/api/scan", R"({"label":"SN-2"})", "2", true, 200, "2",
         "scan  SN-2"},
        {"the field beside a slot a hint", "/api/scan", R"({"label":"SN-2","slot":"1"})", "2", true,
         200, "2", "scan 1 SN-2"},
        {"a null slot no hint", "/api/scan", R"({"label":"SN-2","slot":null})", "", true, 200, "",
         "scan  SN-2"},
        {"the slot's own path a hint", "/api/slots/1/scan", R"({"label":"SN-2","slot":"2"})", "2",
         true, 200, "2", "scan 1 SN-2"},
        {"no board named", "/api/scan", R"({"label":"X"})", "", false, 409, "no waiting board is X",
         "scan  X"},
        {"a slot that is no text", "/api/scan", R"({"label":"X","slot":5})", "", true, 400, "", ""},
        {"a slot the line has not", "/api/scan", R"({"label":"X","slot":"7"})", "", true, 404, "",
         ""},
        {"no label", "/api/scan", R"({"slot":"1"})", "", true, 400, "", ""},
    };
    size_t calls = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        actions.taker = c.taker;
        actions.accept = c.accept;
        auto res = post(c.path, c.body);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status) << res->body;
        const json doc = json::parse(res->body, nullptr, false);
        if (c.status == 200) {
            EXPECT_EQ(doc["slot"], c.answer);
        } else if (!c.answer.empty()) {
            EXPECT_EQ(doc["error"], c.answer);
        }
        const auto taken = actions.taken();
        if (c.call.empty()) {
            EXPECT_EQ(taken.size(), calls);
        } else {
            ASSERT_EQ(taken.size(), calls + 1);
            EXPECT_EQ(taken.back(), c.call);
        }
        calls = taken.size();
    }

    // The line's refusal for a slot shows on its tile until the slot moves on; one that names
    // no slot of the line makes no tile.
    LineEvent refused;
    refused.kind = LineEvent::kScanRefused;
    refused.label = "K5X";
    refused.detail = "no waiting board is K5X";
    refused.slot = "1";
    LineEvent nowhere = refused;
    nowhere.slot = "";
    LineEvent unknown = refused;
    unknown.slot = "9";
    feed({refused, nowhere, unknown});
    EXPECT_EQ(get("/api/slots/1")["refused"],
              (json{{"label", "K5X"}, {"why", "no waiting board is K5X"}}));
    EXPECT_EQ(get("/api/line")["slots"].size(), 2u);
    feed({a.event(LineEvent::kIdentity)});
    EXPECT_TRUE(get("/api/slots/1")["refused"].is_null());
}

// As the page writes a slot id into a path: encodeURIComponent, every byte but A-Z a-z 0-9
// and -_.!~*'() as %XX.
std::string encode_component(const std::string &text) {
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || std::strchr("-_.!~*'()", c) != nullptr) {
            out += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

TEST_F(Panel, EveryIdALineFileTakesWorksInEveryCall) {
    const std::vector<std::string> ids = {
        "A1", "线体-3", "a.b_c-9", "..a", "_", "工位𠀀", "abcdefghijklmnopqrstuvwxyz012345"};
    for (const std::string &id : ids) {
        std::string why;
        ASSERT_TRUE(slot_id_valid(id, &why)) << id << ": " << why;
        RunBuilder a(id);
        feed({a.event(LineEvent::kRunStarted), a.prompt("p1", "press")});
    }
    for (const std::string &id : ids) {
        SCOPED_TRACE(id);
        const std::string base = "/api/slots/" + encode_component(id);
        EXPECT_EQ(get(base)["slot"], id);
        for (const char *call : {"/answer", "/scan", "/retest", "/abort"}) {
            auto res = post(base + call, R"({"prompt_id":"p1","label":"L"})");
            ASSERT_TRUE(res) << call;
            EXPECT_EQ(res->status, 200) << call << ": " << res->body;
        }
    }
    std::vector<std::string> expected;
    for (const std::string &id : ids)
        for (const std::string &call :
             {"answer " + id + " p1 yes", "scan " + id + " L", "retest " + id, "abort " + id})
            expected.push_back(call);
    EXPECT_EQ(actions.taken(), expected);
    // An escaped slash stays inside its segment: it names no slot, and never another path.
    get("/api/slots/A1%2Fscan", 404);
    get("/api/slots/A1%2", 404);
}

TEST_F(Panel, RequestsThatAreNotThePanelsOwnAreRefusedAndReachNothing) {
    RunBuilder a("1");
    feed({a.event(LineEvent::kRunStarted)});
    const std::string scan = "/api/slots/1/scan";
    const std::string good = R"({"label":"SN-1"})";
    struct Case {
        const char *what;
        std::string path;
        std::string body;
        httplib::Headers headers;
        int status;
    } cases[] = {
        {"no origin", scan, good, {{"Origin", ""}}, 403},
        {"another origin", scan, good, {{"Origin", "http://evil.example"}}, 403},
        {"origin of another port", scan, good, {{"Origin", "http://127.0.0.1:1"}}, 403},
        {"a foreign host name", scan, good, {{"Host", "evil.example"}}, 403},
        {"not JSON", scan, "label=SN-1", {{"Content-Type", "text/plain"}}, 415},
        {"malformed JSON", scan, "{\"label\":", {}, 400},
        {"not an object", scan, "[1]", {}, 400},
        {"label not a text", scan, R"({"label":5})", {}, 400},
        {"answer without prompt", "/api/slots/1/answer", R"({"yes":true})", {}, 400},
        {"unknown slot", "/api/slots/7/scan", good, {}, 404},
        {"abort from another origin",
         "/api/slots/1/abort",
         "{}",
         {{"Origin", "http://evil.example"}},
         403},
        {"retest from another origin",
         "/api/slots/1/retest",
         "{}",
         {{"Origin", "http://evil.example"}},
         403},
        {"retest with no origin", "/api/slots/1/retest", "{}", {{"Origin", ""}}, 403},
        {"abort to a foreign host name",
         "/api/slots/1/abort",
         "{}",
         {{"Host", "evil.example"}},
         403},
        {"abort as a form",
         "/api/slots/1/abort",
         "",
         {{"Content-Type", "application/x-www-form-urlencoded"}},
         415},
        {"retest with no body", "/api/slots/1/retest", "", {}, 400},
        {"abort with no object", "/api/slots/1/abort", "true", {}, 400},
        {"retest of an unknown slot", "/api/slots/7/retest", "{}", {}, 404},
        {"abort of an unknown slot", "/api/slots/7/abort", "{}", {}, 404},
        {"oversized abort",
         "/api/slots/1/abort",
         "{\"x\":\"" + std::string(10000, 'x') + "\"}",
         {},
         413},
        {"unknown path", "/api/nothing", good, {}, 404},
        {"oversized body", scan, R"({"label":")" + std::string(10000, 'x') + "\"}", {}, 413},
        {"line scan from another origin",
         "/api/scan",
         good,
         {{"Origin", "http://evil.example"}},
         403},
        {"line scan with no origin", "/api/scan", good, {{"Origin", ""}}, 403},
        {"line scan as text", "/api/scan", "label=SN-1", {{"Content-Type", "text/plain"}}, 415},
        {"line scan not an object", "/api/scan", "[1]", {}, 400},
        {"oversized line scan",
         "/api/scan",
         R"({"label":")" + std::string(10000, 'x') + "\"}",
         {},
         413},
    };
    for (const Case &c : cases) {
        httplib::Headers headers = c.headers;
        std::string type = "application/json";
        auto t = headers.find("Content-Type");
        if (t != headers.end()) {
            type = t->second;
            headers.erase(t);
        }
        std::string host = "127.0.0.1:" + std::to_string(panel->port());
        httplib::Headers all = {{"Origin", "http://" + host}};
        for (const auto &h : headers) {
            all.erase(h.first);
            if (!h.second.empty())
                all.insert(h);
        }
        auto res = client->Post(c.path.c_str(), all, c.body, type.c_str());
        ASSERT_TRUE(res) << c.what;
        EXPECT_EQ(res->status, c.status) << c.what << ": " << res->body;
    }
    EXPECT_TRUE(actions.taken().empty());
    get("/api/nothing", 404);
    get("/api/scan", 404);  // a scan is an operator action: never by a mere read
    get("/events/../api/line", 404);

    // Bytes that are no HTTP at all get an answer in the 4xx range, and the panel goes on.
    httplib::Client raw("127.0.0.1", panel->port());
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(panel->port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    const char garbage[] = "\x16\x03\x01 not a request\r\n\r\n";
    ASSERT_GT(write(fd, garbage, sizeof garbage - 1), 0);
    char reply[64] = {};
    ASSERT_GT(read(fd, reply, sizeof reply - 1), 0);
    EXPECT_EQ(std::string(reply).rfind("HTTP/1.1 4", 0), 0u) << reply;
    close(fd);
    get("/api/line");
}

// Raw bytes to the panel and what comes back until it closes (or nothing more comes).
std::string exchange(int port, const std::string &bytes) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return "";
    }
    timeval limit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    (void)!send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    std::string reply;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        reply.append(buf, static_cast<size_t>(n));
    close(fd);
    return reply;
}

TEST_F(Panel, AHeadHoldsAHundredFieldsAndSixteenKibAtMost) {
    const std::string host = "Host: 127.0.0.1:" + std::to_string(panel->port()) + "\r\n";
    auto request = [&](int fields, size_t pad) {
        std::string h = "GET /api/yield HTTP/1.1\r\n" + host + "Connection: close\r\n";
        for (int i = 2; i < fields; ++i)
            h += "X-" + std::to_string(i) + ": y\r\n";
        if (pad > 0)
            h += "X-Pad: " + std::string(pad, 'p') + "\r\n";
        return h + "\r\n";
    };
    // Padding that brings the whole head (request line and the final blank line) to 16 KiB.
    const size_t to_limit = 16384 - request(99, 0).size() - std::string("X-Pad: \r\n").size();
    struct Case {
        const char *what;
        std::string bytes;
        const char *status;
    } cases[] = {
        {"100 fields", request(100, 0), "HTTP/1.1 200 "},
        {"101 fields", request(101, 0), "HTTP/1.1 431 "},
        {"16 KiB in all", request(99, to_limit), "HTTP/1.1 200 "},
        {"a byte more", request(99, to_limit + 1), "HTTP/1.1 431 "},
        {"two requests in one write", "GET /api/yield HTTP/1.1\r\n" + host + "\r\n" + request(2, 0),
         "HTTP/1.1 200 "},
    };
    for (const Case &c : cases) {
        const std::string reply = exchange(panel->port(), c.bytes);
        EXPECT_EQ(reply.rfind(c.status, 0), 0u) << c.what << ": " << reply.substr(0, 80);
    }
    // Both pipelined requests are answered, in order, on the one connection.
    const std::string two = exchange(panel->port(), cases[4].bytes);
    EXPECT_NE(two.find("HTTP/1.1 200 ", 1), std::string::npos) << two;
    // A chunked body counts as a body: read whole, held to the same limit.
    RunBuilder a("1");
    feed({a.event(LineEvent::kRunStarted)});
    const std::string post = "POST /api/slots/1/abort HTTP/1.1\r\n" + host +
                             "Origin: http://127.0.0.1:" + std::to_string(panel->port()) +
                             "\r\nContent-Type: application/json\r\nConnection: close\r\n"
                             "Transfer-Encoding: chunked\r\n\r\n";
    EXPECT_EQ(
        exchange(panel->port(), post + "1\r\n{\r\n1\r\n}\r\n0\r\n\r\n").rfind("HTTP/1.1 200 ", 0),
        0u);
    EXPECT_EQ(exchange(panel->port(), post + "1001\r\n" + std::string(4097, ' ') + "\r\n0\r\n\r\n")
                  .rfind("HTTP/1.1 413 ", 0),
              0u);
    EXPECT_EQ(actions.taken(), std::vector<std::string>{"abort 1"});
}

TEST(PanelAddress, AnotherAddressThanLoopbackNeedsAToken) {
    RecordingActions actions;
    WebConfig config;
    config.address = "0.0.0.0";
    WebPanel open_panel(config, actions);
    std::string error;
    EXPECT_FALSE(open_panel.start(&error));
    EXPECT_NE(error.find("token"), std::string::npos);

    config.token = "bad token;";
    WebPanel badly_set(config, actions);
    EXPECT_FALSE(badly_set.start(&error));

    EXPECT_TRUE(is_loopback_address("127.0.3.9"));
    EXPECT_TRUE(is_loopback_address("localhost"));
    EXPECT_FALSE(is_loopback_address("10.0.0.1"));
    EXPECT_FALSE(is_loopback_address("128.0.0.1"));
}

TEST_F(Panel, WithATokenEveryRequestShowsIt) {
    WebConfig config;
    config.token = "s3cret-Token";
    start(config);
    EXPECT_EQ(panel->url().find("s3cret"), std::string::npos);
    get("/api/line", 401);
    get("/", 401);
    get("/?token=wrong", 401);

    auto res = client->Get("/?token=s3cret-Token");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 303);
    EXPECT_EQ(res->get_header_value("Location"), "/");
    std::string cookie = res->get_header_value("Set-Cookie");
    EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
    EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);

    res = client->Get("/api/line", {{"Cookie", cookie.substr(0, cookie.find(';'))}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    res = client->Get("/api/line", {{"Authorization", "Bearer s3cret-Token"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    res = client->Get("/api/line", {{"Authorization", "Bearer s3cret-Toke"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);

    // The operator's actions are held to the token as well.
    RunBuilder a("1");
    feed({a.event(LineEvent::kRunStarted)});
    res = post("/api/slots/1/abort", "{}");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
    EXPECT_TRUE(actions.taken().empty());
    res = post("/api/slots/1/abort", "{}", {{"Authorization", "Bearer s3cret-Token"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    res = post("/api/scan", R"({"label":"L"})");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
    EXPECT_EQ(actions.taken(), std::vector<std::string>{"abort 1"});
}

TEST_F(Panel, ThePageAndItsPartsComeFromTheStationWithAStrictPolicy) {
    for (const char *path : {"/", "/panel.js", "/panel.css"}) {
        auto res = client->Get(path);
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, 200) << path;
        EXPECT_FALSE(res->body.empty());
        EXPECT_NE(res->get_header_value("Content-Security-Policy").find("script-src 'self'"),
                  std::string::npos);
        // Nothing from outside: the factory network has no internet.
        EXPECT_EQ(res->body.find("http://"), std::string::npos) << path;
        EXPECT_EQ(res->body.find("https://"), std::string::npos) << path;
    }
    auto page = client->Get("/panel.js");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->body.find("innerHTML"), std::string::npos);
}

}  // namespace
}  // namespace station
