// The terminal view without a terminal: the plain lines it appends, the table at the end, and
// typed lines answering the queued questions of several slots in turn.
#include "station/terminal/terminal_view.h"

#include "station/line/judge.h"
#include "station/os/console.h"
#include "station/os/files.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace station {
namespace {

// Builds one finished attempt for the tests. The duration is fixed at 5200 ms, which the plain
// line of a finished attempt prints as "5.2 s"; `number` becomes the attempt's count, so a retry
// of a test passes 2.
Attempt attempt(int position, int code, const char *name, Outcome o,
                std::vector<std::string> values, const char *reason = "",
                const char *reason_text = "", int number = 1) {
    Attempt a;
    a.position = position;
    a.code = code;
    a.name = name;
    a.outcome = o;
    a.values = std::move(values);
    a.reason_code = reason;
    a.reason_text = reason_text;
    a.attempt = number;
    a.duration_ms = 5200;
    return a;
}

// A failed run that the tests below copy and adjust. Its expected lines depend on three details:
// code 1536 fails and then passes, code 4096 fails once, and code 4352 is planned but has no
// attempt, so the table must say it was not run.
RunRecord board_run() {
    RunRecord r;
    r.run_id = "6f1c0d52-0000-4000-8000-000000000003";
    r.slot = "3";
    // The address has no port here; the expected lines and the table print it with :36001 added.
    r.board.address = "127.0.1.3";
    r.board.prod_no = "SN-0003";
    r.board.mac[0] = "02:00:00:00:00:03";
    r.plan_name = "all";
    r.planned_codes = {1536, 4096, 4352};
    r.outcome = Outcome::kFail;
    r.reason_code = "key.all_high";
    r.reason_text = "4096 reset-key: never pressed: all 1";
    // The order matters: tests take `attempts.back()` as the failed reset key and index 1 as the
    // clock's passing retry, so a new attempt added at the end would change their expected lines.
    r.attempts = {
        attempt(1, 1536, "测试RTC时钟", Outcome::kFail, {"Fail"}, "test.failed",
                "the board reported Fail"),
        attempt(1, 1536, "测试RTC时钟", Outcome::kPass, {"Pass"}, "", "", 2),
        attempt(2, 4096, "测试reset键", Outcome::kFail, {"1", "1", "1", "1", "1"}, "key.all_high",
                "never pressed: all 1"),
    };
    return r;
}

TEST(TerminalView, PlainLinesSayWhatHappensToEachSlot) {
    RunRecord r = board_run();
    struct Case {
        LineEvent::Kind kind;
        const char *line;
    };
    // Each event below carries the same run and attempt, so the kind alone selects which fields go
    // into the line.
    const Case cases[] = {
        {LineEvent::kRunStarted, "slot 3: testing the board at 127.0.1.3:36001 (plan all)"},
        {LineEvent::kIdentity, "slot 3: board SN-0003, MAC 02:00:00:00:00:03"},
        // The test by its English name; the reason's own text stays as the line wrote it.
        {LineEvent::kTestStarted, "slot 3: running 4096 reset-key"},
        {LineEvent::kAttemptDone,
         "slot 3: 4096 reset-key  Fail 1 1 1 1 1  (never pressed: all 1)  5.2 s"},
        {LineEvent::kScanWanted, "slot 3: scan the label of SN-0003"},
        {LineEvent::kRunDone, "slot 3: FAIL (4096 reset-key: never pressed: all 1)"},
        {LineEvent::kSlotWaiting, "slot 3: place the next board"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        LineEvent e;
        e.kind = c.kind;
        e.slot = "3";
        e.run = r;
        e.attempt = r.attempts.back();
        EXPECT_EQ(TerminalView::plain_line(e), c.line);
    }
    // A question that wants yes or no ends in [y/n]; one with the flag unset ends in [Enter], as
    // the Chinese test below shows.
    LineEvent prompt;
    prompt.kind = LineEvent::kPromptAsked;
    prompt.slot = "1";
    prompt.prompt_text = "did the filter move?";
    prompt.prompt_yes_no = true;
    EXPECT_EQ(TerminalView::plain_line(prompt), "slot 1: did the filter move? [y/n]");
}

// With --lang zh the questions, the prompts and the reasons are Chinese; a reason's detail
// (the test it names, the board's address) stays as it is.
TEST(TerminalView, InChineseThePromptsQuestionsAndReasons) {
    // One event is reused and only its kind and prompt change between checks, so fields set
    // earlier stay set for the later lines.
    RunRecord r = board_run();
    LineEvent e;
    e.slot = "3";
    e.run = r;
    e.attempt = r.attempts.back();
    e.kind = LineEvent::kAttemptDone;
    EXPECT_EQ(TerminalView::plain_line(e, Lang::kZh),
              "工位 3：4096 测试reset键  失败 1 1 1 1 1  (从未按下：全为1)  5.2 s");
    e.kind = LineEvent::kRunDone;
    EXPECT_EQ(TerminalView::plain_line(e, Lang::kZh),
              "工位 3：失败 (4096 测试reset键: 从未按下：全为1)");
    e.kind = LineEvent::kScanWanted;
    EXPECT_EQ(TerminalView::plain_line(e, Lang::kZh), "工位 3：请扫描标签：SN-0003");
    e.kind = LineEvent::kPromptAsked;
    // The prompt holds both languages, Chinese first, and the language given to `plain_line` picks
    // one: the same event yields both lines checked here.
    e.prompt_text = LocalText("请按下复位键", "Press the reset key");
    EXPECT_EQ(TerminalView::plain_line(e, Lang::kZh), "工位 3：请按下复位键 [Enter]");
    EXPECT_EQ(TerminalView::plain_line(e, Lang::kEn), "slot 3: Press the reset key [Enter]");

    RunRecord unreachable;
    unreachable.slot = "4";
    unreachable.board.address = "127.0.1.4";
    unreachable.outcome = Outcome::kError;
    unreachable.reason_code = "board.unreachable";
    unreachable.reason_text = "the board could not be reached: 127.0.1.4:36001: Connection refused";
    const std::string table = TerminalView::summary({r, unreachable}, Lang::kZh);
    EXPECT_NE(table.find("测试reset键  失败 1 1 1 1 1    从未按下：全为1"), std::string::npos)
        << table;
    EXPECT_NE(table.find("错误 (无法连接板卡: 127.0.1.4:36001: 连接被拒绝)"), std::string::npos)
        << table;
    // A code the table does not know keeps its text.
    EXPECT_EQ(reason_in("mes.refused", "the MES said no", Lang::kZh), "the MES said no");
}

// The English words of the plain lines and the table, which the Chinese texts must not hold.
const std::set<std::string> kEnglishWords = {
    "slot",     "testing",     "board",       "boards",   "plan",   "running",     "attempt",
    "attempts", "model",       "label",       "serial",   "no",     "information", "code",
    "name",     "result",      "reason",      "time",     "detail", "not",         "run",
    "passed",   "failed",      "tested",      "end",      "line",   "records",     "unavailable",
    "next",     "waits",       "unreachable", "answered", "wait",   "ended",       "check",
    "ins",      "unanswered",  "scan",        "refused",  "pass",   "fail",        "error",
    "skipped",  "interrupted", "the",         "at",       "of"};

// The English words in TEXT: its runs of ASCII letters, in lower case, that the list holds.
std::vector<std::string> english_in(const std::string &text) {
    // Collects letters into `word` and looks the word up at each byte that is not a letter. Words
    // outside the list are dropped, so "MAC", "SN" or the plan name "all" may stand in a Chinese
    // line, while "Slot" would be reported as "slot".
    std::vector<std::string> found;
    std::string word;
    // The loop runs one step past the end, where `c` is 0 and counts as a non-letter. Without that
    // step a word ending the text, such as a final "FAIL", would never be looked up.
    for (size_t i = 0; i <= text.size(); ++i) {
        const unsigned char c = i < text.size() ? static_cast<unsigned char>(text[i]) : 0;
        // The bytes of a Chinese character in UTF-8 are all 0x80 or above, so this bound keeps
        // them out of words whatever the locale says. The unsigned type is needed because
        // `isalpha` is undefined for negative values other than EOF.
        if (std::isalpha(c) && c < 0x80) {
            word += static_cast<char>(std::tolower(c));
        } else {
            // Between two non-letters `word` is empty; the list has no empty entry, so nothing is
            // added.
            if (kEnglishWords.count(word) != 0)
                found.push_back(word);
            word.clear();
        }
    }
    return found;
}

// In Chinese the plain lines and the table are Chinese but for the station's own identifiers:
// addresses, MACs, plan names, the board's texts, MES, the keys to type.
TEST(TerminalView, InChineseThePlainLinesAndTheTableHoldNoEnglish) {
    RunRecord r = board_run();
    r.board.model = "K5-A";
    r.board.label = "LBL-7";
    r.attempts[1].values = {"2027-01-04 08:00:00"};  // a board's value, not a verdict word
    r.attempts[2].detail = "复位键未按下";
    // An attempt with a reason code but no reason text and no values, so its line has no text from
    // the line to fall back on.
    Attempt error = attempt(3, 4352, "测试SD", Outcome::kError, {}, "board.lost", "", 2);
    struct Case {
        LineEvent::Kind kind;
        Outcome outcome;
        Attempt attempt;
        BoardIdentity board;
        std::string detail;
    };
    // A board known by its label alone, without serial number or MAC: the identity line must stay
    // free of English when those fields are missing too.
    BoardIdentity unknown;
    unknown.label = "LBL-7";
    // The entries are filled by position: kind, outcome, attempt, board, detail. A field added to
    // `Case` in the middle would shift them all.
    std::vector<Case> cases = {
        {LineEvent::kRunStarted, Outcome::kRunning, r.attempts[0], r.board, ""},
        {LineEvent::kIdentity, Outcome::kRunning, r.attempts[0], r.board, ""},
        {LineEvent::kIdentity, Outcome::kRunning, r.attempts[0], unknown, ""},
        {LineEvent::kTestStarted, Outcome::kRunning, r.attempts[1], r.board, ""},
        {LineEvent::kAttemptDone, Outcome::kRunning,
         attempt(1, 1536, "测试RTC时钟", Outcome::kPass, {}), r.board, ""},
        {LineEvent::kAttemptDone, Outcome::kRunning, r.attempts[2], r.board, ""},
        {LineEvent::kAttemptDone, Outcome::kRunning, error, r.board, ""},
        {LineEvent::kScanWanted, Outcome::kRunning, r.attempts[0], r.board, ""},
        {LineEvent::kSlotWaiting, Outcome::kRunning, r.attempts[0], r.board, ""},
        {LineEvent::kScanRefused, Outcome::kRunning, r.attempts[0], r.board, "标签不符"},
        {LineEvent::kRecordsUnavailable, Outcome::kRunning, r.attempts[0], r.board, ""},
        {LineEvent::kCheckInWaiting, Outcome::kRunning, r.attempts[0], r.board, "127.0.0.1:8080"},
    };
    // The closing line is worded by the run's outcome, so each way a run can end gets its own
    // case.
    for (Outcome o : {Outcome::kPass, Outcome::kFail, Outcome::kError, Outcome::kSkipped,
                      Outcome::kInterrupted})
        cases.push_back({LineEvent::kRunDone, o, r.attempts[0], r.board, ""});
    std::vector<RunRecord> runs;
    for (const Case &c : cases) {
        LineEvent e;
        e.kind = c.kind;
        e.slot = "3";
        // A fresh copy for each case keeps one case's board and outcome from leaking into the
        // next, and leaves `r` as it was for the table below.
        RunRecord run = r;
        run.board = c.board;
        run.outcome = c.outcome;
        e.run = run;
        e.attempt = c.attempt;
        e.label = "LBL-7";
        e.detail = c.detail;
        const std::string line = TerminalView::plain_line(e, Lang::kZh);
        SCOPED_TRACE(line);
        // `rfind` with position 0 can match only at the start, so this is a test for the prefix
        // and does not search the rest of the line.
        EXPECT_EQ(line.rfind("工位 3：", 0), 0u);
        EXPECT_EQ(english_in(line), std::vector<std::string>{});
        // The English line keeps its English frame.
        EXPECT_EQ(TerminalView::plain_line(e, Lang::kEn).rfind("slot 3: ", 0), 0u);
    }

    RunRecord passed = r;
    passed.slot = "4";
    passed.outcome = Outcome::kPass;
    passed.reason_text.clear();
    const std::string table = TerminalView::summary({r, passed}, Lang::kZh);
    EXPECT_EQ(english_in(table), std::vector<std::string>{}) << table;
    // The two runs differ in outcome, so the total must count 1 passed and 1 failed of 2 boards.
    for (const char *said : {"工位 3  127.0.1.3:36001  序列号 SN-0003  MAC 02:00:00:00:00:03  "
                             "标签 LBL-7  计划 all  失败",
                             "代码  名称", "详情", "\n合计：2 块板卡：1 块通过，1 块失败\n"})
        EXPECT_NE(table.find(said), std::string::npos) << said << "\n" << table;

    // The MES's silence, told when the wait ends.
    FILE *out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    TerminalView::Options options;
    options.lang = Lang::kZh;
    {
        // No actions are passed, as nothing is typed here; the view only writes its lines to the
        // temporary file.
        TerminalView view(out, options, nullptr, {{"3", "127.0.1.3:36001"}});
        view.start();
        // Each round reports the silence twice and then ends it, first with a test starting (the
        // MES answered), then with the run's end (the wait merely ended). Both lines must say 2: a
        // count not reset after the first round would say 4 in the second.
        for (LineEvent::Kind end : {LineEvent::kTestStarted, LineEvent::kRunDone}) {
            LineEvent e;
            e.slot = "3";
            e.run = r;
            e.attempt = r.attempts[0];
            e.kind = LineEvent::kCheckInWaiting;
            e.detail = "127.0.0.1:8080";
            view.on_event(e);
            view.on_event(e);
            e.kind = end;
            view.on_event(e);
        }
        view.stop();
    }
    // The stream was just written, and C requires a reposition before reading from it; it also
    // brings the reader back to the first line.
    std::rewind(out);
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, out)) > 0)
        text.append(buf, n);
    std::fclose(out);
    EXPECT_NE(text.find("工位 3：MES 已应答（2 次报到未获应答）\n"), std::string::npos) << text;
    EXPECT_NE(text.find("工位 3：MES 等待结束（2 次报到未获应答）\n"), std::string::npos) << text;
    EXPECT_EQ(english_in(text), std::vector<std::string>{}) << text;
}

TEST(TerminalView, TheTableShowsEachTestsLastAttemptAndWhatWasNotRun) {
    // This run has no serial number, MAC, planned codes or reason code. Its heading must leave out
    // the missing fields and print the reason text as given.
    RunRecord unreachable;
    unreachable.slot = "4";
    unreachable.board.address = "127.0.1.4";
    unreachable.plan_name = "all";
    unreachable.outcome = Outcome::kError;
    unreachable.reason_text = "the board could not be reached";
    const std::string table = TerminalView::summary({board_run(), unreachable});
    EXPECT_NE(table.find("slot 3  127.0.1.3:36001  serial SN-0003  MAC 02:00:00:00:00:03  plan "
                         "all  FAIL (4096 reset-key: never pressed: all 1)\n"),
              std::string::npos)
        << table;
    // In English the tests' short names.
    EXPECT_NE(table.find("\n  1536  rtc        Pass (2 attempts)      "), std::string::npos)
        << table;
    // Columns are padded to their widest cell plus two spaces. "Pass (2 attempts)" has 17
    // characters and "Fail 1 1 1 1 1" has 14, so three spaces of padding and two of gap make the
    // five before the reason.
    EXPECT_NE(table.find("\n  4096  reset-key  Fail 1 1 1 1 1     never pressed: all 1"),
              std::string::npos)
        << table;
    EXPECT_NE(table.find("\n  4352  sd         not run"), std::string::npos) << table;
    // In Chinese the boards' names, and the columns line up although they are two columns a
    // character.
    const std::string zh = TerminalView::summary({board_run()}, Lang::kZh);
    // Here the result is the board's own value "Pass", kept as sent even in Chinese. The test for
    // English words above replaces that value with a date, since "pass" is in its list.
    EXPECT_NE(zh.find("\n  1536  测试RTC时钟  Pass（2 次尝试）      "), std::string::npos) << zh;
    // Width is counted in screen columns: 测试RTC时钟 takes 4 × 2 + 3 = 11 and 测试SD takes 2 × 2 + 2 =
    // 6. With the gap of two, the names are followed by 2 and 7 spaces, so both results start at
    // the same column.
    EXPECT_NE(zh.find("\n  4352  测试SD       未运行"), std::string::npos) << zh;
    EXPECT_NE(table.find("slot 4  127.0.1.4:36001  plan all  ERROR (the board could not be "
                         "reached)\n"),
              std::string::npos);
    // The unreachable board ended in an error, so it counts as not tested to the end and not as
    // failed.
    EXPECT_NE(table.find("\nline: 2 boards: 0 passed, 1 failed, 1 not tested to the end\n"),
              std::string::npos);
}

// The status block counts a slot's tests as its table does, each by its last attempt: a test
// retried and passed is one pass, during the run and at its end.
TEST(TerminalView, TheStatusBlockCountsEachTestByItsLastAttempt) {
    const RunRecord whole = board_run();  // RTC fails, then passes; the key fails
    // The first pass stops while the run is still going, the second after its end. The counts must
    // be equal, so the final record must replace what was counted and not add to it.
    for (bool until_done : {false, true}) {
        FILE *out = std::tmpfile();
        ASSERT_NE(out, nullptr);
        TerminalView::Options options;
        // With `tty` set the view draws its status block although the output is a file, which lets
        // the test read it back.
        options.tty = true;
        TerminalView view(out, options, nullptr, {{"3", "127.0.1.3:36001"}});
        view.start();
        RunRecord run = whole;
        run.attempts.clear();
        run.outcome = Outcome::kRunning;
        LineEvent e;
        e.slot = "3";
        e.kind = LineEvent::kRunStarted;
        e.run = run;
        view.on_event(e);
        for (const Attempt &a : whole.attempts) {
            // The attempt joins the run before the event is sent, so the view receives it twice,
            // in the run and alone, and must count it once.
            run.attempts.push_back(a);
            e.kind = LineEvent::kAttemptDone;
            e.run = run;
            e.attempt = a;
            view.on_event(e);
        }
        if (until_done) {
            e.kind = LineEvent::kRunDone;
            e.run = whole;
            view.on_event(e);
        }
        view.stop();  // draws the block once more as it stands
        // Reads up to 65536 bytes in one go, then shrinks the string to the number actually read.
        std::string text(1 << 16, '\0');
        std::rewind(out);
        text.resize(std::fread(&text[0], 1, text.size(), out));
        std::fclose(out);
        // The file keeps every redraw one after another, so the last match belongs to the final
        // state; an earlier one would show counts from the middle of the run.
        const size_t at = text.rfind(" pass ");
        ASSERT_NE(at, std::string::npos) << text;
        const size_t from = text.rfind('\n', at);
        // The line starts after the newline before the match, and the length includes its closing
        // newline. With no newline before, `from` is npos and the unsigned subtraction wraps to
        // the end position plus one, which is again the right length.
        const std::string line =
            text.substr(from == std::string::npos ? 0 : from + 1, text.find('\n', at) - from);
        // Counting attempts instead of tests would give 1 pass 2 fail here, as the clock's first
        // failure would be added to the key's.
        EXPECT_NE(line.find(" 1 pass 1 fail"), std::string::npos) << line;
    }
}

// Stands in for the line: it records each call as text, in order of arrival, and gives fixed
// replies for the view to report. Calls arrive while the test's own thread sleeps in `type`, so
// the list is guarded by a mutex.
class Answers : public OperatorActions {
public:
    bool answer(const std::string &slot, const std::string &id, bool yes) override {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back("answer " + slot + " " + id + (yes ? " y" : " n"));
        return true;
    }
    // Takes no lock itself: `scan_label` locks, and `std::mutex` must not be locked twice by one
    // thread. Note that the two methods take slot and label in opposite order.
    bool scan(const std::string &slot, const std::string &label) override {
        return scan_label(label, slot).taken;
    }
    // A label is taken if it starts with "SN-", and then goes to slot 2 whatever the hint.
    // Otherwise `why` carries the refusal that the view is expected to print.
    ScanResult scan_label(const std::string &label, const std::string &slot) override {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back("scan '" + label + "' hint '" + slot + "'");
        ScanResult r;
        r.taken = label.rfind("SN-", 0) == 0;
        r.slot = r.taken ? "2" : "";
        r.why = r.taken ? "" : "no board waits for this label";
        return r;
    }
    bool retest(const std::string &slot) override {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back("retest " + slot);
        return true;
    }
    bool abort(const std::string &slot) override {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back("abort " + slot);
        return false;  // as for a slot with no run in flight
    }
    bool release(const std::string &slot, const std::string &operator_id) override {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back("release " + slot + " by '" + operator_id + "'");
        return slot == "1";  // slot 1 is held
    }
    // Polled by the test while the view may be adding a call, so the size is read under the same
    // lock.
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls.size();
    }
    std::mutex mutex;
    std::vector<std::string> calls;
};

// Without a terminal: Enter goes to the one key waiting, y to the one y/n question, anything
// else is a scan; what was typed and what came of it are told as lines.
TEST(TerminalView, TypedLinesAnswerTheQuestionOfTheirKind) {
    int in[2];
    ASSERT_TRUE(os::input_pipe(&in[0], &in[1]));
    FILE *out = os::temp_file();
    Answers answers;
    TerminalView::Options options;
    // The view reads typed lines from the pipe's read end; the test plays the keyboard at the
    // other end, `in[1]`.
    options.input_fd = in[0];
    TerminalView view(out, options, &answers, {{"1", "a:1"}, {"2", "b:1"}});
    view.start();
    // An empty id stands for a request to scan a label, any other id for a prompt.
    auto ask = [&](const char *slot, const char *id, const char *text, bool yes_no) {
        LineEvent e;
        e.kind = id[0] ? LineEvent::kPromptAsked : LineEvent::kScanWanted;
        e.slot = slot;
        e.prompt_id = id;
        e.prompt_text = text;
        e.prompt_yes_no = yes_no;
        view.on_event(e);
    };
    // All three questions are open at once, and slot 2 has two of them, so a typed line can find
    // its target only by the kind of question, not by the slot or the order of asking.
    ask("2", "", "", false);
    ask("1", "1#1", "press", false);
    ask("2", "2#1", "filter moved?", true);
    // Writes a line, then waits up to 500 × 2 ms, about a second, for the recorded calls to reach
    // `calls`. That number is the total so far, not an increase. Waiting after each line ties it
    // to its own reply; a timeout is not reported here but shows up in the comparison of the
    // calls.
    auto type = [&](const std::string &line, size_t calls) {
        ASSERT_TRUE(os::write_all(in[1], line.data(), line.size()));
        for (int i = 0; i < 500 && answers.count() < calls; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    };
    type("\n", 1);        // slot 1's key prompt, the only one
    // A scanner may end its line with both characters; the recorded label must be 'SN-2' without
    // the carriage return.
    type("SN-2\r\n", 2);  // the scanner's label
    type("maybe\n", 3);   // a label like any other: refused by the line
    // The capital letter is accepted as yes, while the echoed line keeps it as typed.
    type("Y\n", 4);       // the only y/n question
    // The view is stopped before its input is closed, and before `calls` is read without the lock.
    view.stop();
    os::close_descriptor(in[0]);
    os::close_descriptor(in[1]);
    EXPECT_EQ(answers.calls, (std::vector<std::string>{"answer 1 1#1 y", "scan 'SN-2' hint ''",
                                                       "scan 'maybe' hint ''", "answer 2 2#1 y"}));
    std::rewind(out);
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, out)) > 0)
        text.append(buf, n);
    std::fclose(out);
    EXPECT_NE(text.find("\n> SN-2  → label for 2\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n> maybe  → refused: no board waits for this label\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("\n> Y  → 2: answered\n"), std::string::npos) << text;
}

// Retest, abort and release (a slot the fixture guard holds) are typed commands; the guard's
// line alarm is a line of its own.
TEST(TerminalView, RetestAndAbortAreTypedCommandsThatLeaveTheQuestionsWaiting) {
    int in[2];
    ASSERT_TRUE(os::input_pipe(&in[0], &in[1]));
    FILE *out = os::temp_file();
    Answers answers;
    TerminalView::Options options;
    options.input_fd = in[0];
    TerminalView view(out, options, &answers, {{"1", "a:1"}, {"2", "b:1"}});
    view.start();
    LineEvent e;
    // A label is awaited throughout, so words that are not commands still have somewhere to go as
    // scans.
    e.kind = LineEvent::kScanWanted;
    e.slot = "2";
    view.on_event(e);
    auto type = [&](const std::string &line, size_t calls) {
        ASSERT_TRUE(os::write_all(in[1], line.data(), line.size()));
        for (int i = 0; i < 500 && answers.count() < calls; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    };
    type("retest 1\n", 1);
    // Surrounding spaces, the carriage return and the case are ignored for the command, recorded
    // as "abort 2"; the echo drops the spaces but keeps the capitals.
    type("  ABORT 2 \r\n", 2);  // refused by the line: the operator is told
    // The view was given slots 1 and 2 only. The word abort alone does not make a command, so the
    // whole line is passed on as the label 'abort 9'.
    type("abort 9\n", 3);       // no such slot: a label like any other
    type("release 1\n", 4);
    type("release 2\n", 5);
    // The alarm concerns the whole line, so no slot is set and its text starts with "line alarm"
    // instead of a slot's name.
    LineEvent alarm;
    alarm.kind = LineEvent::kGuard;
    alarm.guard.kind = GuardNote::kLineAlarm;
    alarm.guard.test_name = "rs485";
    alarm.guard.line_failures = 10;
    alarm.guard.line_boards = 12;
    alarm.guard.slots = 6;
    view.on_event(alarm);
    view.stop();
    os::close_descriptor(in[0]);
    os::close_descriptor(in[1]);
    EXPECT_EQ(answers.calls,
              (std::vector<std::string>{"retest 1", "abort 2", "scan 'abort 9' hint ''",
                                        "release 1 by ''", "release 2 by ''"}));
    std::rewind(out);
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, out)) > 0)
        text.append(buf, n);
    std::fclose(out);
    EXPECT_NE(text.find("> ABORT 2  → 2: no run in flight to abort."), std::string::npos) << text;
    EXPECT_NE(text.find("> release 2  → 2: not held: nothing to release."), std::string::npos)
        << text;
    EXPECT_NE(text.find("\nline alarm: rs485 failed 10 of the last 12 boards on 6 slots; check the "
                        "batch or the station\n"),
              std::string::npos)
        << text;
}

}  // namespace
}  // namespace station
