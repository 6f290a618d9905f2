#include "station/terminal/terminal_view.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <sstream>

#include "station/model/reasons.h"
#include "station/model/record_view.h"
#include "station/model/text.h"
#include "station/os/time.h"

namespace station {
namespace {

// What the terminal says to the operator, in each language.
struct Words {
    const char *command_hint;  // the input line when nothing is asked
    const char *scan;
    const char *more_waiting;  // "(N more waiting) "
    const char *label_refused;
    const char *answer_yes_no;
    const char *no_retest;
    const char *no_abort;
};
const Words kWords[] = {
    {"(type retest SLOT or abort SLOT)", "scan the board's label", "more waiting",
     "label refused (1 to 64 printable characters), scan again.", "answer y or n.",
     "no retest now (its run is still open).", "no run in flight to abort."},
    {"（输入 retest 工位 或 abort 工位）", "请扫描板卡标签", "项等待中",
     "标签被拒绝（1至64个可打印字符），请重新扫描。", "请回答 y 或 n。",
     "现在不能重测（测试仍在进行）。", "没有进行中的测试可中止。"},
};
const Words &words(Lang lang) {
    return kWords[lang == Lang::kZh ? 1 : 0];
}

std::string seconds(int64_t ms) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f s", static_cast<double>(ms) / 1000.0);
    return buf;
}

std::string upper(const char *s) {
    std::string out(s);
    for (char &c : out)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

std::string address(const BoardIdentity &b) {
    return host_with_port(b.address, b.port);
}

std::string test_title(const Attempt &a) {
    return std::to_string(a.code) + " " + a.name;
}

// What the result column shows for an attempt.
std::string shown(const Attempt &a) {
    std::string values;
    for (const std::string &v : a.values)
        values += (values.empty() ? "" : " ") + v;
    switch (a.outcome) {
        case Outcome::kPass:
            return values.empty() ? "Pass" : clip(values, 40);
        case Outcome::kFail:
            return a.values.size() == 1 ? clip(values, 40)
                                        : "Fail" + (values.empty() ? "" : " " + clip(values, 30));
        case Outcome::kError:
            return "error";
        default:
            return "not run";
    }
}

}  // namespace

TerminalView::TerminalView(FILE *out, Options options, OperatorActions *actions,
                           const std::vector<std::pair<std::string, std::string>> &slots)
    : out_(out), options_(options), actions_(actions) {
    for (const auto &s : slots) {
        SlotView v;
        v.id = s.first;
        v.address = s.second;
        v.state = "waiting";
        slots_.push_back(v);
    }
}

TerminalView::~TerminalView() {
    stop();
}

void TerminalView::start() {
    drawer_ = std::thread([this] { draw_loop(); });
    if (options_.input_fd >= 0 && actions_ != nullptr) {
        input_ = std::make_unique<os::StoppableInput>(options_.input_fd);
        if (input_->ok())
            reader_ = std::thread([this] { read_loop(); });
    }
}

void TerminalView::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_ && !drawer_.joinable())
            return;
        stopping_ = true;
    }
    changed_.notify_all();
    if (input_)
        input_->stop();
    if (drawer_.joinable())
        drawer_.join();
    if (reader_.joinable())
        reader_.join();
    input_.reset();
}

std::string TerminalView::plain_line(const LineEvent &e, Lang lang) {
    const std::string slot = "slot " + e.slot + ": ";
    switch (e.kind) {
        case LineEvent::kRunStarted:
            return slot + "testing the board at " + address(e.run->board) + " (plan " +
                   e.run->plan_name + ")";
        case LineEvent::kIdentity: {
            const BoardIdentity &b = e.run->board;
            if (b.prod_no.empty() && b.mac[0].empty())
                return slot + "no board information" +
                       (b.label.empty() ? "" : "; label " + b.label);
            return slot + "board " + (b.prod_no.empty() ? "?" : b.prod_no) + ", MAC " +
                   (b.mac[0].empty() ? "?" : b.mac[0]) +
                   (b.model.empty() ? "" : ", model " + b.model);
        }
        case LineEvent::kTestStarted:
            return slot + "running " + test_title(e.attempt) +
                   (e.attempt.attempt > 1 ? " (attempt " + std::to_string(e.attempt.attempt) + ")"
                                          : "");
        case LineEvent::kAttemptDone: {
            std::string line = slot + test_title(e.attempt) + "  " + shown(e.attempt);
            if (!e.attempt.reason_text.empty() && e.attempt.outcome != Outcome::kPass)
                line += "  (" + reason_in(e.attempt.reason_code, e.attempt.reason_text, lang) +
                        (e.attempt.detail.empty() ? "" : ": " + e.attempt.detail) + ")";
            return line + "  " + seconds(e.attempt.duration_ms);
        }
        case LineEvent::kPromptAsked:
            return slot + e.prompt_text.in(lang) + (e.prompt_yes_no ? " [y/n]" : " [Enter]");
        case LineEvent::kScanWanted:
            return slot + words(lang).scan;
        case LineEvent::kSlotWaiting:
            // Only a continuous line waits for boards; a batch starts each slot at once.
            return slot + (e.wait == SlotWait::kTakeOff ? "take the board off"
                           : e.run->run_id.empty()      ? "place a board"
                                                        : "place the next board");
        case LineEvent::kScanRefused:
            return (e.slot.empty() ? std::string() : slot) + "scan '" + e.label +
                   "' refused: " + e.detail;
        case LineEvent::kRecordsUnavailable:
            return slot + "records unavailable: the next board waits";
        case LineEvent::kCheckInWaiting:
            return slot + "MES unreachable, the board waits (" + e.detail + ")";
        case LineEvent::kRunDone: {
            std::string line = slot + upper(outcome_name(e.run->outcome));
            if (!e.run->reason_text.empty())
                line += " (" + reason_in(e.run->reason_code, e.run->reason_text, lang) + ")";
            return line;
        }
        default:
            return "";
    }
}

void TerminalView::on_event(const LineEvent &e) {
    if (e.kind == LineEvent::kRecordsFault) {
        // At once, on standard error as well as in the view: the line has stopped taking boards.
        const std::string line =
            e.detail.empty() ? "k5_station: records are stored again; new boards start"
                             : "k5_station: RECORDS CANNOT BE STORED: " + e.detail +
                                   " (no new board starts; the runs in flight keep their records)";
        std::lock_guard<std::mutex> lock(mutex_);
        std::fprintf(stderr, "%s%s\n", options_.tty ? "\r\033[K" : "", terminal_text(line).c_str());
        if (options_.tty && drawn_)
            ++echoed_lines_;
        dirty_ = true;
        wake_locked();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = std::find_if(slots_.begin(), slots_.end(),
                               [&](const SlotView &v) { return v.id == e.slot; });
        if (it == slots_.end()) {
            SlotView v;
            v.id = e.slot;
            slots_.push_back(v);
            it = slots_.end() - 1;
        }
        SlotView &v = *it;
        last_event_ms_ = e.time_ms;
        // The MES's silence is told once per wait, and its count when the wait ends.
        bool quiet = false;
        if (e.kind == LineEvent::kCheckInWaiting) {
            quiet = v.mes_waits++ > 0;
        } else if (v.mes_waits > 0 && e.kind != LineEvent::kPromptAnswered) {
            if (!options_.tty)
                lines_.push_back(
                    terminal_text("slot " + e.slot + ": " +
                                  (e.kind == LineEvent::kRunDone ? "the wait for the MES ended"
                                                                 : "the MES answered") +
                                  " (" + std::to_string(v.mes_waits) + " check-in" +
                                  (v.mes_waits == 1 ? "" : "s") + " unanswered)"));
            v.mes_waits = 0;
        }
        switch (e.kind) {
            case LineEvent::kSlotWaiting:
                // The last result stays in view until the next board starts.
                v.state = e.run->run_id.empty() ? "place a board"
                          : e.wait == SlotWait::kTakeOff
                              ? upper(outcome_name(e.run->outcome)) + ", take the board off"
                              : upper(outcome_name(e.run->outcome)) + ", place the next board";
                break;
            case LineEvent::kScanRefused:
                notice_ = "scan '" + e.label + "' refused: " + e.detail;
                break;
            case LineEvent::kRunStarted:
                v = SlotView{
                    v.id,       address(e.run->board), board_key(e.run->board), "", e.time_ms, 0,
                    RowTally(), "connecting"};
                break;
            case LineEvent::kIdentity:
                v.serial = board_key(e.run->board);
                v.state = "running";
                break;
            case LineEvent::kTestStarted:
                v.test = test_title(e.attempt);
                v.state = "running";
                break;
            case LineEvent::kAttemptDone:
                v.test.clear();
                v.tests.add(e.attempt);
                break;
            case LineEvent::kPromptAsked:
                asks_.push_back(
                    {e.slot, e.prompt_id, e.prompt_text.in(options_.lang), e.prompt_yes_no});
                v.state = "prompt";
                break;
            case LineEvent::kPromptAnswered:
                asks_.erase(std::remove_if(asks_.begin(), asks_.end(),
                                           [&](const Ask &a) {
                                               return a.slot == e.slot &&
                                                      a.prompt_id == e.prompt_id;
                                           }),
                            asks_.end());
                v.state = "running";
                break;
            case LineEvent::kScanWanted:
                asks_.push_back({e.slot, "", words(options_.lang).scan, false});
                v.state = "scan";
                break;
            case LineEvent::kCheckInWaiting:
                v.state = "MES unreachable";
                break;
            case LineEvent::kRunDone:
                asks_.erase(std::remove_if(asks_.begin(), asks_.end(),
                                           [&](const Ask &a) { return a.slot == e.slot; }),
                            asks_.end());
                v.test.clear();
                v.ended_ms = e.time_ms;
                // The whole record: the count as its table gives it.
                v.tests.clear();
                for (const Attempt &a : e.run->attempts)
                    v.tests.add(a);
                v.state = upper(outcome_name(e.run->outcome));
                if (!e.run->reason_code.empty())
                    v.state += " " + e.run->reason_code;
                break;
            case LineEvent::kRecordsUnavailable:
                v.state = "records unavailable";
                break;
            case LineEvent::kRecordsFault:
                break;
        }
        if (!options_.tty && !quiet) {
            const std::string line = terminal_text(plain_line(e, options_.lang));
            if (!line.empty())
                lines_.push_back(line);
        }
        dirty_ = true;
        wake_locked();
    }
}

std::string TerminalView::input_line_locked() const {
    std::string line;
    if (asks_.empty()) {
        line = notice_.empty() ? words(options_.lang).command_hint : notice_;
    } else {
        const Ask &a = asks_.front();
        line = (notice_.empty() ? "" : notice_ + " ") + "slot " + a.slot + ": " + a.text +
               (a.prompt_id.empty() ? ": "
                : a.yes_no          ? " [y/n] "
                                    : " [Enter] ");
        if (asks_.size() > 1)
            line = "(" + std::to_string(asks_.size() - 1) + " " +
                   words(options_.lang).more_waiting + ") " + line;
    }
    return line;
}

void TerminalView::redraw_locked(int64_t now) {
    std::string block;
    if (drawn_) {
        // Back to the top of the block: one line per slot above the input line.
        block += "\r\033[" + std::to_string(slots_.size() + echoed_lines_) + "A";
        echoed_lines_ = 0;
    }
    for (const SlotView &v : slots_) {
        const int64_t end = v.ended_ms != 0 ? v.ended_ms : now;
        const std::string elapsed = v.started_ms != 0 ? seconds(end - v.started_ms) : "";
        const Tally &t = v.tests.tally();
        std::string line =
            pad(v.id, 4) + " " + pad(v.address, 21) + " " + pad(clip(v.serial, 20), 20) + " " +
            pad(clip(v.test, 28), 28) + " " + pad(elapsed, 8) + " " + std::to_string(t.passed) +
            " pass " + std::to_string(t.failed) + " fail" +
            (t.errors ? " " + std::to_string(t.errors) + " error" : "") + "  " + v.state;
        block += "\r\033[K" + terminal_text(line) + "\n";
    }
    block += "\r\033[K" + terminal_text(input_line_locked());
    std::fputs(block.c_str(), out_);
    std::fflush(out_);
    drawn_ = true;
}

// Draws what changed, at most every kPaceMs: a busy line costs a few writes a second, not one
// per event.
void TerminalView::draw_loop() {
    constexpr int kPaceMs = 25;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        waiting_ = true;
        if (options_.tty) {
            changed_.wait_for(lock, std::chrono::milliseconds(options_.redraw_ms),
                              [&] { return dirty_ || stopping_; });
        } else {
            changed_.wait(lock, [&] { return !lines_.empty() || stopping_; });
        }
        waiting_ = false;
        if (options_.tty) {
            redraw_locked(os::now_ms());
            dirty_ = false;
            if (stopping_) {
                std::fputs("\r\033[K", out_);  // the input line goes; the block stays
                std::fflush(out_);
                return;
            }
        } else {
            std::string text;
            for (const std::string &l : lines_)
                text += l + "\n";
            lines_.clear();
            lock.unlock();
            std::fwrite(text.data(), 1, text.size(), out_);
            std::fflush(out_);
            lock.lock();
            if (stopping_ && lines_.empty())
                return;
        }
        if (!stopping_) {
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(kPaceMs));
            lock.lock();
        }
    }
}

// Wakes the drawer only when it waits: while it paces itself it sees the change anyway.
void TerminalView::wake_locked() {
    if (waiting_)
        changed_.notify_all();
}

void TerminalView::read_loop() {
    std::string pending;
    char buffer[512];
    for (;;) {
        const std::ptrdiff_t n = input_->read(buffer, sizeof buffer);
        if (n < 0)
            return;  // stopped
        if (n == 0) {
            // The end of the input: answers can still come from other front ends, if any.
            if (options_.on_input_end)
                options_.on_input_end();
            return;
        }
        pending.append(buffer, static_cast<size_t>(n));
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            handle_line(line);
        }
        if (pending.size() > 4096)
            pending.clear();  // no scanner sends that much without an Enter
    }
}

// "retest SLOT" or "abort SLOT" for a slot of this line; false for any other line.
bool TerminalView::command_locked(const std::string &line, std::string *verb,
                                  std::string *slot) const {
    std::istringstream words(line);
    std::string rest;
    if (!(words >> *verb >> *slot) || (words >> rest))
        return false;
    *verb = lower(*verb);
    if (*verb != "retest" && *verb != "abort")
        return false;
    return std::any_of(slots_.begin(), slots_.end(),
                       [&](const SlotView &v) { return v.id == *slot; });
}

// A typed line answers the oldest question: a scan takes it as the label; a key prompt takes
// any line as the go-ahead; a y/n prompt wants y or n. A command for a slot leaves the
// questions as they are.
void TerminalView::handle_line(const std::string &line) {
    Ask ask;
    std::string verb, command_slot;
    bool is_command = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (options_.tty && os::is_terminal(options_.input_fd))
            ++echoed_lines_;
        notice_.clear();
        is_command = command_locked(line, &verb, &command_slot);
    }
    if (is_command) {
        const bool taken =
            verb == "retest" ? actions_->retest(command_slot) : actions_->abort(command_slot);
        std::lock_guard<std::mutex> lock(mutex_);
        if (!taken) {
            notice_ =
                "slot " + command_slot + ": " +
                (verb == "retest" ? words(options_.lang).no_retest : words(options_.lang).no_abort);
            if (!options_.tty)
                lines_.push_back(notice_);
        }
        dirty_ = true;
        wake_locked();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (asks_.empty()) {
            dirty_ = true;
            wake_locked();
            return;
        }
        ask = asks_.front();
    }
    bool taken = false;
    std::string notice;
    if (ask.prompt_id.empty()) {
        taken = actions_->scan(ask.slot, line);
        if (!taken)
            notice = words(options_.lang).label_refused;
    } else if (ask.yes_no) {
        const std::string a = lower(line);
        if (a == "y" || a == "yes" || a == "n" || a == "no") {
            taken = actions_->answer(ask.slot, ask.prompt_id, a[0] == 'y');
        } else {
            notice = words(options_.lang).answer_yes_no;
        }
    } else {
        taken = actions_->answer(ask.slot, ask.prompt_id, true);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (taken || notice.empty()) {
        // Answered here, or already answered elsewhere: the question goes.
        asks_.erase(std::remove_if(asks_.begin(), asks_.end(),
                                   [&](const Ask &a) {
                                       return a.slot == ask.slot && a.prompt_id == ask.prompt_id;
                                   }),
                    asks_.end());
    }
    notice_ = notice;
    if (!options_.tty && !notice.empty())
        lines_.push_back("slot " + ask.slot + ": " + notice);
    dirty_ = true;
    wake_locked();
}

std::string TerminalView::summary(const std::vector<RunRecord> &runs, Lang lang) {
    std::string out;
    int passed = 0, failed = 0, other = 0;
    for (const RunRecord &r : runs) {
        const BoardIdentity &b = r.board;
        out += "\nslot " + r.slot + "  " + address(b);
        if (!b.prod_no.empty())
            out += "  serial " + b.prod_no;
        if (!b.mac[0].empty())
            out += "  MAC " + b.mac[0];
        if (!b.label.empty() && b.label != b.prod_no)
            out += "  label " + b.label;
        out += "  plan " + r.plan_name + "  " + upper(outcome_name(r.outcome));
        if (!r.reason_text.empty())
            out += " (" + reason_in(r.reason_code, r.reason_text, lang) + ")";
        out += "\n";
        (r.outcome == Outcome::kPass ? passed : r.outcome == Outcome::kFail ? failed : other)++;

        // One row per test: its last attempt, or "not run".
        struct Row {
            int code;
            std::string name, result, reason, time;
            std::string detail;  // the board's own line about the failure
        };
        bool details = false;
        std::vector<Row> rows;
        for (const TestRow &t : test_rows(r)) {
            Row row{t.code, t.name, "not run", "", "", t.detail};
            if (t.last != nullptr) {
                row.result = shown(*t.last);
                row.reason = t.last->outcome == Outcome::kPass
                                 ? ""
                                 : reason_in(t.last->reason_code, t.last->reason_text, lang);
                row.time = seconds(t.last->duration_ms);
            }
            details = details || !row.detail.empty();
            if (t.attempts > 1)
                row.result += " (" + std::to_string(t.attempts) + " attempts)";
            rows.push_back(row);
        }
        if (rows.empty())
            continue;
        size_t name_w = 4, result_w = 6, reason_w = 6;
        for (const Row &row : rows) {
            name_w = std::max(name_w, display_width(row.name));
            result_w = std::max(result_w, display_width(row.result));
            reason_w = std::max(reason_w, display_width(row.reason));
        }
        char code[16];
        out += "  code  " + pad("name", name_w) + "  " + pad("result", result_w) + "  " +
               pad("reason", reason_w) + "  " + "    time" + (details ? "  detail" : "") + "\n";
        out += "  " + std::string(4 + 2 + name_w + 2 + result_w + 2 + reason_w + 2 + 8, '-') +
               (details ? "--------" : "") + "\n";
        for (const Row &row : rows) {
            std::snprintf(code, sizeof code, "%6d", row.code);
            char time[16];
            std::snprintf(time, sizeof time, "%8s", row.time.c_str());
            out += std::string(code) + "  " + pad(row.name, name_w) + "  " +
                   pad(row.result, result_w) + "  " + pad(row.reason, reason_w) + "  " + time +
                   (row.detail.empty() ? "" : "  " + row.detail) + "\n";
        }
    }
    out += "\nline: " + std::to_string(runs.size()) +
           (runs.size() == 1 ? " board: " : " boards: ") + std::to_string(passed) + " passed, " +
           std::to_string(failed) + " failed";
    if (other > 0)
        out += ", " + std::to_string(other) + " not tested to the end";
    out += "\n";
    // Line by line, so that the line breaks stay and nothing else steers the terminal.
    std::string shown_text;
    for (size_t start = 0; start < out.size();) {
        const size_t nl = out.find('\n', start);
        const size_t end = nl == std::string::npos ? out.size() : nl;
        shown_text += terminal_text(out.substr(start, end - start));
        if (nl != std::string::npos)
            shown_text += '\n';
        start = end + 1;
    }
    return shown_text;
}

}  // namespace station
