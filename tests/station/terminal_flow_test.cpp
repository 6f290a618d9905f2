// The terminal view in a flowing line, drawn on a terminal and typed at through a
// pseudo-terminal: the question line at each step, answers that reach only the question they
// name, scans passed on for the board they name, and each slot's verdict and wait.
#ifndef _WIN32

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "station/os/console.h"
#include "station/os/files.h"
#include "station/terminal/terminal_view.h"

namespace station {
namespace {

// What the line does with the operator's answers and scans, as far as the view can tell: a
// label goes to the waiting board it equals; a board that reported nothing takes the label
// only when the hint names its slot.
class LinePeer : public OperatorActions {
public:
    bool answer(const std::string &slot, const std::string &id, bool yes) override {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back("answer " + slot + " " + id + (yes ? " y" : " n"));
        return true;
    }
    bool scan(const std::string &slot, const std::string &label) override {
        return scan_label(label, slot).taken;
    }
    ScanResult scan_label(const std::string &label, const std::string &hint) override {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back("scan '" + label + "' hint '" + hint + "'");
        ScanResult r;
        for (auto it = waiting.begin(); it != waiting.end(); ++it) {
            if (it->second == label || (it->second.empty() && it->first == hint)) {
                r.taken = true;
                r.slot = it->first;
                waiting.erase(it);
                return r;
            }
        }
        r.why = "no board waits for this label";
        return r;
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls.size();
    }
    std::mutex mutex;
    std::vector<std::string> calls;
    std::map<std::string, std::string> waiting;  // slot → its board's production number
};

// A pseudo-terminal whose far side the view reads, as an operator's terminal in canonical
// mode with its echo off (nobody reads the echo here).
struct Pty {
    Pty() {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0)
            slave = ::open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
        struct termios t;
        if (slave >= 0 && tcgetattr(slave, &t) == 0) {
            t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            tcsetattr(slave, TCSANOW, &t);
        }
    }
    ~Pty() {
        if (slave >= 0)
            ::close(slave);
        if (master >= 0)
            ::close(master);
    }
    void type(const std::string &text) const {
        ASSERT_TRUE(os::write_all(master, text.data(), text.size()));
    }
    int master = -1, slave = -1;
};

// The view on a "terminal" (its output a file) typed at through a pty, and its frames read
// back: each draw ends with the input line's prompt or the cursor put back on it.
class Flow : public ::testing::Test {
protected:
    void start(const std::vector<std::string> &slots, Lang lang = Lang::kEn) {
        path_ = ::testing::TempDir() + "terminal_flow_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".txt";
        out_ = std::fopen(path_.c_str(), "w");
        ASSERT_NE(out_, nullptr);
        ASSERT_GE(pty_.slave, 0);
        TerminalView::Options options;
        options.tty = true;
        options.input_fd = pty_.slave;
        options.redraw_ms = 20;
        options.lang = lang;
        std::vector<std::pair<std::string, std::string>> named;
        for (const std::string &s : slots)
            named.emplace_back(s, "127.0.1." + s.substr(1) + ":36001");
        rows_ = slots.size() + 2;
        view_ = std::make_unique<TerminalView>(out_, options, &line_, named);
        view_->start();
    }
    void TearDown() override {
        if (view_)
            view_->stop();
        view_.reset();
        if (out_)
            std::fclose(out_);
        std::remove(path_.c_str());
    }
    // The last whole frame drawn: a line per slot, the question line, the echo line.
    std::vector<std::string> frame() const {
        std::ifstream in(path_, std::ios::binary);
        std::stringstream all;
        all << in.rdbuf();
        std::string text = all.str();
        const size_t end =
            std::max(text.rfind("\033[J> ") == std::string::npos ? 0 : text.rfind("\033[J> "),
                     text.rfind("\0338") == std::string::npos ? 0 : text.rfind("\0338"));
        text.resize(end);
        std::vector<std::string> lines;
        size_t at = text.size();
        while (lines.size() < rows_) {
            const size_t k = text.rfind("\033[K", at == 0 ? 0 : at - 1);
            if (k == std::string::npos || at == 0)
                break;
            std::string line = text.substr(k + 3, at - k - 3);
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
                line.pop_back();
            lines.insert(lines.begin(), line);
            at = k;
        }
        return lines;
    }
    std::string question() const {
        const std::vector<std::string> f = frame();
        return f.size() == rows_ ? f[rows_ - 2] : "";
    }
    std::string echo() const {
        const std::vector<std::string> f = frame();
        return f.size() == rows_ ? f[rows_ - 1] : "";
    }
    std::string slot_line(size_t i) const {
        const std::vector<std::string> f = frame();
        return f.size() == rows_ ? f[i] : "";
    }
    // Waits (on the view's own threads, not on any time-out of the line) until the frame says
    // `text` on its question line, echo line or line `row`.
    bool shows(const std::string &text, int row = -1) const {
        for (int i = 0; i < 1000; ++i) {
            const std::string got = row == -2   ? echo()
                                    : row == -1 ? question()
                                                : slot_line(static_cast<size_t>(row));
            if (got.find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    void typed(const std::string &text, size_t calls) {
        pty_.type(text);
        for (int i = 0; i < 1000 && line_.count() < calls; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    void tell(LineEvent e) { view_->on_event(e); }
    LineEvent asked(const std::string &slot, const std::string &id, const char *text, bool yes_no) {
        LineEvent e;
        e.kind = LineEvent::kPromptAsked;
        e.slot = slot;
        e.prompt_id = id;
        e.prompt_text = text;
        e.prompt_yes_no = yes_no;
        return e;
    }
    LineEvent label_wanted(const std::string &slot, const std::string &prod_no) {
        RunRecord r;
        r.slot = slot;
        r.board.prod_no = prod_no;
        LineEvent e;
        e.kind = LineEvent::kScanWanted;
        e.slot = slot;
        e.run = r;
        line_.waiting[slot] = prod_no;
        return e;
    }

    Pty pty_;
    LinePeer line_;
    std::string path_;
    FILE *out_ = nullptr;
    size_t rows_ = 0;
    std::unique_ptr<TerminalView> view_;
};

// A y for A02 while A06 waits for its label, a label while A03's key waits, a panel answer,
// several y/n questions at once, a slot's barcode: the question line and the echo at each
// step, and only the calls the operator meant.
TEST_F(Flow, EachAnswerReachesTheQuestionItNamesAndTheQuestionLineFollows) {
    start({"A02", "A03", "A06", "A07"});
    tell(label_wanted("A06", "SN-0006"));
    ASSERT_TRUE(shows("A06: scan the label of SN-0006"));
    tell(asked("A02", "A02#1", "did the filter move?", true));
    tell(asked("A03", "A03#1", "press the reset key", false));
    ASSERT_TRUE(shows("3 questions open: A06 label SN-0006, A02 y/n, A03 Enter"));
    EXPECT_TRUE(shows("did the filter move? [y/n]", 0));  // A02's own line says what it asks

    // y is never a label: the only y/n question open takes it.
    typed("y\n", 1);
    EXPECT_TRUE(shows("> y  → A02: answered", -2));
    EXPECT_TRUE(shows("2 questions open: A06 label SN-0006, A03 Enter"));

    // A label does not confirm the key: it is a scan, refused at once, and both stay open.
    typed("SN-9999\n", 2);
    EXPECT_TRUE(shows("> SN-9999  → refused: no board waits for this label", -2));
    EXPECT_TRUE(shows("2 questions open: A06 label SN-0006, A03 Enter"));

    // The panel confirms A03's key: the terminal's question closes at once.
    LineEvent answered;
    answered.kind = LineEvent::kPromptAnswered;
    answered.slot = "A03";
    answered.prompt_id = "A03#1";
    tell(answered);
    EXPECT_TRUE(shows("A06: scan the label of SN-0006"));

    // Two y/n questions: a bare y is refused and says which are open; "a07 n" answers one.
    tell(asked("A02", "A02#2", "is the LED green?", true));
    tell(asked("A07", "A07#1", "did the fan spin?", true));
    ASSERT_TRUE(shows("3 questions open: A06 label SN-0006, A02 y/n, A07 y/n"));
    typed("yes\n", 2);
    EXPECT_TRUE(
        shows("> yes  → refused: several y/n questions are open, answer as 'SLOT y': "
              "A02, A07",
              -2));
    typed("a07 n\n", 3);
    EXPECT_TRUE(shows("> a07 n  → A07: answered", -2));
    // A y named for the slot that waits for a label never reaches it.
    typed("A06 y\n", 3);
    EXPECT_TRUE(shows("> A06 y  → A06 asks no y/n question: refused", -2));
    // Enter alone with no key waiting does nothing; the slot's name with no key either.
    typed("\n", 3);
    typed("A06\n", 3);
    EXPECT_TRUE(shows("> A06  → A06 asks nothing now", -2));
    typed("A02 N\n", 4);
    EXPECT_TRUE(shows("A06: scan the label of SN-0006"));

    // The slot's own barcode names it for the next scan only.
    tell(label_wanted("A07", ""));  // a board that reported no production number
    typed("SLOT:a07\n", 4);
    EXPECT_TRUE(shows("the next scan is for A07. 2 questions open"));
    typed("LBL-7\n", 5);
    EXPECT_TRUE(shows("> LBL-7  → label for A07", -2));
    EXPECT_TRUE(shows("A06: scan the label of SN-0006"));
    // The panel scans A06's label: its run starts, and the question goes.
    RunRecord scanned;
    scanned.run_id = "run-A06";
    scanned.board.prod_no = "SN-0006";
    LineEvent started;
    started.kind = LineEvent::kRunStarted;
    started.slot = "A06";
    started.run = scanned;
    tell(started);
    EXPECT_TRUE(shows("(type retest SLOT, abort SLOT or release SLOT)"));

    EXPECT_EQ(line_.calls, (std::vector<std::string>{
                               "answer A02 A02#1 y",
                               "scan 'SN-9999' hint ''",
                               "answer A07 A07#1 n",
                               "answer A02 A02#2 n",
                               "scan 'LBL-7' hint 'A07'",
                           }));
}

// A burst of scans typed at once, out of the slots' order, some naming their slot: each goes
// on bare (or with the slot named) to the line, which binds it to the board it names; each
// slot's question closes as its label is taken, and a key prompt open meanwhile stays.
TEST_F(Flow, ABurstOfScansOutOfOrderGoesToTheBoardsTheyName) {
    start({"A01", "A02", "A03", "A04"});
    for (const char *slot : {"A01", "A02", "A03", "A04"})
        tell(label_wanted(slot, std::string("SN-") + slot));
    tell(asked("A02", "A02#1", "press the WPS key", false));  // a second question of A02
    ASSERT_TRUE(shows("5 questions open"));
    typed("SN-A04\r\nSN-A02\nA01 SN-A01\n  SN-A03  \nSN-A02\n", 5);
    EXPECT_EQ(line_.calls, (std::vector<std::string>{
                               "scan 'SN-A04' hint ''", "scan 'SN-A02' hint ''",
                               "scan 'SN-A01' hint 'A01'", "scan 'SN-A03' hint ''",
                               "scan 'SN-A02' hint ''",  // twice: the line refuses it
                           }));
    EXPECT_TRUE(shows("> SN-A02  → refused: no board waits for this label", -2));
    EXPECT_TRUE(shows("A02: press the WPS key [Enter]"));
    typed("A02\n", 6);  // its key, by the slot's name
    EXPECT_EQ(line_.calls.back(), "answer A02 A02#1 y");
    EXPECT_TRUE(shows("(type retest SLOT, abort SLOT or release SLOT)"));
}

RunRecord finished(const std::string &slot, Outcome outcome) {
    RunRecord r;
    r.run_id = "run-" + slot;
    r.slot = slot;
    r.board.prod_no = "SN-0004";
    r.planned_codes = {1536, 4096, 4352};
    r.outcome = outcome;
    r.reason_code = "key.all_high";
    r.reason_text = "4096 reset-key: never pressed: all 1";
    Attempt rtc;
    rtc.position = 1;
    rtc.code = 1536;
    rtc.name = "测试RTC时钟";
    rtc.outcome = Outcome::kPass;
    rtc.attempt = 1;
    Attempt key = rtc;
    key.position = 2;
    key.code = 4096;
    key.name = "测试reset键";
    key.outcome = Outcome::kFail;
    Attempt sd = rtc;
    sd.position = 3;
    sd.code = 4352;
    sd.name = "测试SD";
    sd.outcome = Outcome::kSkipped;
    r.attempts = {rtc, key, sd};
    return r;
}

// A slot's line keeps the verdict and its reason through its waits until the next board's run
// starts, says what it waits for, and counts tests with the skipped apart from errors.
TEST_F(Flow, ASlotKeepsItsVerdictAndSaysWhatItWaitsFor) {
    start({"A04"});
    LineEvent e;
    e.slot = "A04";
    e.kind = LineEvent::kTestStarted;
    e.attempt = finished("A04", Outcome::kFail).attempts[1];
    e.attempt.outcome = Outcome::kRunning;
    tell(e);
    EXPECT_TRUE(shows("4096 reset-key", 0));  // the test's English name
    e.kind = LineEvent::kRunDone;
    e.run = finished("A04", Outcome::kFail);
    tell(e);
    EXPECT_TRUE(shows("1 pass 1 fail 1 skipped  FAIL (4096 reset-key: never pressed: all 1)", 0));
    e.kind = LineEvent::kSlotWaiting;
    e.wait = SlotWait::kTakeOff;
    tell(e);
    EXPECT_TRUE(shows("FAIL (4096 reset-key: never pressed: all 1) · take the board off", 0));
    e.wait = SlotWait::kPlace;
    tell(e);
    EXPECT_TRUE(shows("FAIL (4096 reset-key: never pressed: all 1) · place the next board", 0));
    RunRecord next;
    next.slot = "A04";
    next.board.prod_no = "SN-0005";
    e.kind = LineEvent::kScanWanted;
    e.run = next;
    tell(e);
    EXPECT_TRUE(shows("SN-0005", 0));
    EXPECT_TRUE(shows("scan the label of SN-0005 · last: FAIL (4096 reset-key", 0));
    next.run_id = "run-next";
    e.kind = LineEvent::kRunStarted;
    e.run = next;
    tell(e);
    EXPECT_TRUE(shows("0 pass 0 fail  connecting", 0));
    EXPECT_EQ(slot_line(0).find("FAIL"), std::string::npos) << slot_line(0);
    // A draw for an event leaves the input line as it is: the cursor is put back on it.
    std::ifstream in(path_, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    const std::string text = all.str();
    EXPECT_GT(text.rfind("\0338"), text.rfind("\033[J> ")) << text;
}

// In Chinese: the waits and the test names as the board names them.
TEST_F(Flow, InChineseTheWaitsAndTheTestNames) {
    start({"A04"}, Lang::kZh);
    LineEvent e;
    e.slot = "A04";
    e.kind = LineEvent::kRunDone;
    e.run = finished("A04", Outcome::kFail);
    tell(e);
    EXPECT_TRUE(shows("1 通过 1 失败 1 跳过  失败 (4096 测试reset键: 从未按下：全为1)", 0));
    e.kind = LineEvent::kSlotWaiting;
    e.wait = SlotWait::kTakeOff;
    tell(e);
    EXPECT_TRUE(shows("· 请取下板卡", 0));
    e.kind = LineEvent::kTestStarted;
    e.attempt = finished("A04", Outcome::kFail).attempts[1];
    tell(e);
    EXPECT_TRUE(shows("4096 测试reset键", 0));
    e.kind = LineEvent::kRunStarted;
    tell(e);
    EXPECT_TRUE(shows("0 通过 0 失败  连接中", 0));
}

}  // namespace
}  // namespace station

#endif  // _WIN32
