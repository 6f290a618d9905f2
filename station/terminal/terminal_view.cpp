#include "station/terminal/terminal_view.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <sstream>

#include "station/model/guard_text.h"
#include "station/model/reasons.h"
#include "station/model/record_view.h"
#include "station/model/text.h"
#include "station/os/time.h"

namespace station {
namespace {

// What the terminal says to the operator, in each language.
struct Words {
    const char *command_hint;  // the question line when nothing is asked
    const char *scan;
    const char *scan_of;  // "scan the label of " + the waiting board
    const char *no_retest;
    const char *no_abort;
    const char *take_off;
    const char *place;
    const char *place_next;
    const char *last;  // "last: " + the previous board's verdict
    const char *passed, *failed, *errors, *skipped;
    const char *several;        // "N questions open: "
    const char *no_yes_no;      // no y/n question open
    const char *no_yes_no_for;  // SLOT + this
    const char *answer_y_n;     // SLOT + this (its question wants y or n)
    const char *several_y_n;
    const char *several_keys;
    const char *nothing_for;  // SLOT + this
    const char *answered;
    const char *already;  // answered elsewhere meanwhile
    const char *taken_by;
    const char *refused;
    const char *next_scan;
    const char *no_slot;
    const char *waiting, *connecting, *running, *mes_unreachable, *records_unavailable;
    const char *held;        // the fixture guard holds the slot: its board waits
    const char *no_release;  // the slot is not held
    // The plain lines' and the summary's frames.
    const char *slot, *slot_end;  // "slot " + SLOT + ": "
    const char *testing_at, *plan_open, *plan_close;
    const char *no_board_info, *info_label;
    const char *board, *mac, *model;
    const char *running_test, *attempt_open, *attempt_close;
    const char *pass, *fail, *error, *not_run;  // a test's result column
    const char *outcome[6];                     // a run's verdict, by Outcome
    const char *scan_open, *scan_refused;       // "scan '" + LABEL + "' refused: " + why
    const char *records_wait, *mes_wait_open, *mes_wait_close;
    const char *mes_answered, *mes_wait_ended, *check_in, *check_ins, *unanswered_close;
    const char *serial, *label, *plan;
    const char *code, *name, *result, *reason, *time, *detail;
    const char *attempts_open, *attempts_close;
    const char *line_total, *one_board, *boards, *n_passed, *n_failed, *list_sep, *n_unfinished;
};
const Words kWords[] = {
    {"(type retest SLOT, abort SLOT or release SLOT)",
     "scan the board's label",
     "scan the label of ",
     "no retest now (its run is still open).",
     "no run in flight to abort.",
     "take the board off",
     "place a board",
     "place the next board",
     "last: ",
     "pass",
     "fail",
     "error",
     "skipped",
     " questions open: ",
     "refused: no y/n question is open (y and n are never labels)",
     " asks no y/n question: refused",
     ": answer y or n",
     "refused: several y/n questions are open, answer as 'SLOT y': ",
     "refused: several keys wait, confirm with the slot's name: ",
     " asks nothing now",
     "answered",
     "already answered",
     "label for ",
     "refused: ",
     "the next scan is for ",
     "refused: no such slot ",
     "waiting",
     "connecting",
     "running",
     "MES unreachable",
     "records unavailable",
     "held by the fixture guard: check the fixture, then type release SLOT",
     "not held: nothing to release.",
     "slot ",
     ": ",
     "testing the board at ",
     " (plan ",
     ")",
     "no board information",
     "; label ",
     "board ",
     ", MAC ",
     ", model ",
     "running ",
     " (attempt ",
     ")",
     "Pass",
     "Fail",
     "error",
     "not run",
     {"PASS", "FAIL", "ERROR", "SKIPPED", "RUNNING", "INTERRUPTED"},
     "scan '",
     "' refused: ",
     "records unavailable: the next board waits",
     "MES unreachable, the board waits (",
     ")",
     "the MES answered",
     "the wait for the MES ended",
     " check-in",
     " check-ins",
     " unanswered)",
     "  serial ",
     "  label ",
     "  plan ",
     "code",
     "name",
     "result",
     "reason",
     "time",
     "detail",
     " (",
     " attempts)",
     "line: ",
     " board: ",
     " boards: ",
     " passed, ",
     " failed",
     ", ",
     " not tested to the end"},
    {"（输入 retest 工位、abort 工位 或 release 工位）",
     "请扫描板卡标签",
     "请扫描标签：",
     "现在不能重测（测试仍在进行）。",
     "没有进行中的测试可中止。",
     "请取下板卡",
     "请放置板卡",
     "请放置下一块板卡",
     "上一块：",
     "通过",
     "失败",
     "错误",
     "跳过",
     " 个问题待答：",
     "已拒绝：没有待答的 y/n 问题（y 和 n 不是标签）",
     " 没有 y/n 问题：已拒绝",
     "：请回答 y 或 n",
     "已拒绝：有多个 y/n 问题，请按“工位 y”回答：",
     "已拒绝：有多个按键提示，请输入工位名确认：",
     " 现在没有问题",
     "已回答",
     "已由别处回答",
     "标签交给 ",
     "已拒绝：",
     "下一次扫描交给 ",
     "已拒绝：没有这个工位 ",
     "等待中",
     "连接中",
     "测试中",
     "MES 无法连接",
     "记录不可用",
     "夹具检查暂停：请检查夹具，然后输入 release 工位",
     "工位未暂停，无需释放。",
     "工位 ",
     "：",
     "测试板卡 ",
     "（计划 ",
     "）",
     "无板卡信息",
     "；标签 ",
     "板卡 ",
     "，MAC ",
     "，型号 ",
     "测试中 ",
     "（第 ",
     " 次）",
     "通过",
     "失败",
     "错误",
     "未运行",
     {"通过", "失败", "错误", "跳过", "测试中", "中断"},
     "扫描“",
     "”已拒绝：",
     "记录不可用：下一块板卡等待中",
     "MES 无法连接，板卡等待中（",
     "）",
     "MES 已应答",
     "MES 等待结束",
     " 次报到",
     " 次报到",
     "未获应答）",
     "  序列号 ",
     "  标签 ",
     "  计划 ",
     "代码",
     "名称",
     "结果",
     "原因",
     "时间",
     "详情",
     "（",
     " 次尝试）",
     "合计：",
     " 块板卡：",
     " 块板卡：",
     " 块通过，",
     " 块失败",
     "，",
     " 块未测完"},
};
const Words &words(Lang lang) {
    return kWords[lang == Lang::kZh ? 1 : 0];
}

std::string seconds(int64_t ms) {
    // "%.1f" of ms / 1000 is ms rounded to tenths, told without printf (it costs a thousand
    // instructions a call); a tie (a remainder of 50) rounds by the double's own value, so it
    // is left to printf, as is what is negative or huge.
    if (ms >= 0 && ms < 1000000000000 && ms % 100 != 50) {
        const int64_t tenths = (ms + 50) / 100;
        std::string s = std::to_string(tenths / 10);
        s += '.';
        s += static_cast<char>('0' + tenths % 10);
        s += " s";
        return s;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f s", static_cast<double>(ms) / 1000.0);
    return buf;
}

// A run's verdict in one word: "FAIL", "失败".
std::string outcome_word(Outcome o, Lang lang) {
    const size_t i = static_cast<size_t>(o);
    return i < 6 ? words(lang).outcome[i] : outcome_name(o);
}

// TEXT right-aligned in WIDTH columns.
std::string right(const std::string &text, size_t width) {
    const size_t w = display_width(text);
    return std::string(w < width ? width - w : 0, ' ') + text;
}

std::string address(const BoardIdentity &b) {
    return host_with_port(b.address, b.port);
}

// A test's name in the terminal's language: in English the station's short name where the
// catalogue gives one, else (and in Chinese) the name the board reported.
std::string name_in(int code, const std::string &reported, Lang lang) {
    if (lang == Lang::kEn) {
        std::string english = test_english_name(code);
        if (!english.empty())
            return english;
    }
    return reported.empty() ? test_name(code) : reported;
}

std::string test_title(const Attempt &a, Lang lang) {
    return std::to_string(a.code) + " " + name_in(a.code, a.name, lang);
}

// A finished run's verdict as a slot's line keeps it: "FAIL (reason)".
std::string verdict_of(const RunRecord &r, Lang lang) {
    std::string v = outcome_word(r.outcome, lang);
    if (!r.reason_text.empty() && r.outcome != Outcome::kPass)
        v += " (" + clip(reason_in(r.reason_code, r.reason_text, lang), 60) + ")";
    return v;
}

bool yes_no_word(const std::string &text, bool *yes) {
    const std::string a = lower(text);
    if (a != "y" && a != "yes" && a != "n" && a != "no")
        return false;
    *yes = a[0] == 'y';
    return true;
}

// What the result column shows for an attempt.
std::string shown(const Attempt &a, Lang lang) {
    const Words &w = words(lang);
    std::string values;
    for (const std::string &v : a.values)
        values += (values.empty() ? "" : " ") + v;
    switch (a.outcome) {
        case Outcome::kPass:
            return values.empty() ? std::string(w.pass) : clip(values, 40);
        case Outcome::kFail:
            return a.values.size() == 1 ? clip(values, 40)
                                        : w.fail + (values.empty() ? "" : " " + clip(values, 30));
        case Outcome::kError:
            return w.error;
        default:
            return w.not_run;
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
        v.state = words(options_.lang).waiting;
        slot_index_.emplace(v.id, slots_.size());  // the first of a name is the one found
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
    const Words &w = words(lang);
    const std::string slot = w.slot + e.slot + w.slot_end;
    switch (e.kind) {
        case LineEvent::kRunStarted:
            return slot + w.testing_at + address(e.run->board) + w.plan_open + e.run->plan_name +
                   w.plan_close;
        case LineEvent::kIdentity: {
            const BoardIdentity &b = e.run->board;
            if (b.prod_no.empty() && b.mac[0].empty())
                return slot + w.no_board_info + (b.label.empty() ? "" : w.info_label + b.label);
            return slot + w.board + (b.prod_no.empty() ? "?" : b.prod_no) + w.mac +
                   (b.mac[0].empty() ? "?" : b.mac[0]) + (b.model.empty() ? "" : w.model + b.model);
        }
        case LineEvent::kTestStarted:
            return slot + w.running_test + test_title(e.attempt, lang) +
                   (e.attempt.attempt > 1
                        ? w.attempt_open + std::to_string(e.attempt.attempt) + w.attempt_close
                        : "");
        case LineEvent::kAttemptDone: {
            std::string line = slot + test_title(e.attempt, lang) + "  " + shown(e.attempt, lang);
            if (!e.attempt.reason_text.empty() && e.attempt.outcome != Outcome::kPass)
                line += "  (" + reason_in(e.attempt.reason_code, e.attempt.reason_text, lang) +
                        (e.attempt.detail.empty() ? "" : ": " + e.attempt.detail) + ")";
            return line + "  " + seconds(e.attempt.duration_ms);
        }
        case LineEvent::kPromptAsked:
            return slot + e.prompt_text.in(lang) + (e.prompt_yes_no ? " [y/n]" : " [Enter]");
        case LineEvent::kScanWanted: {
            const std::string board = board_key(e.run->board);
            return slot +
                   (board.empty() ? std::string(words(lang).scan) : words(lang).scan_of + board);
        }
        case LineEvent::kSlotWaiting:
            // Only a continuous line waits for boards; a batch starts each slot at once.
            if (e.wait == SlotWait::kRelease)
                return slot + words(lang).held + " (" + board_key(e.run->board) + ")";
            return slot + (e.wait == SlotWait::kTakeOff ? words(lang).take_off
                           : e.run->run_id.empty()      ? words(lang).place
                                                        : words(lang).place_next);
        case LineEvent::kGuard:
            return guard_text(e.slot, e.guard).in(lang);
        case LineEvent::kScanRefused:
            return (e.slot.empty() ? std::string() : slot) + w.scan_open + e.label +
                   w.scan_refused + e.detail;
        case LineEvent::kRecordsUnavailable:
            return slot + w.records_wait;
        case LineEvent::kCheckInWaiting:
            return slot + w.mes_wait_open + e.detail + w.mes_wait_close;
        case LineEvent::kRunDone: {
            std::string line = slot + outcome_word(e.run->outcome, lang);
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
        if (options_.tty && drawn_) {
            ++echoed_lines_;
            whole_ = true;
        }
        dirty_ = true;
        wake_locked();
        return;
    }
    if (e.kind == LineEvent::kGuard && e.slot.empty()) {
        // A line alarm is the whole line's: no slot's row.
        const std::string line = terminal_text(guard_text("", e.guard).in(options_.lang));
        std::lock_guard<std::mutex> lock(mutex_);
        echo_ = line;
        if (!options_.tty)
            lines_.push_back(line);
        dirty_ = true;
        wake_locked();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = slot_index_.find(e.slot);
        if (found == slot_index_.end()) {
            SlotView fresh;
            fresh.id = e.slot;
            found = slot_index_.emplace(e.slot, slots_.size()).first;
            slots_.push_back(fresh);
        }
        SlotView &v = slots_[found->second];
        last_event_ms_ = e.time_ms;
        // The MES's silence is told once per wait, and its count when the wait ends.
        bool quiet = false;
        if (e.kind == LineEvent::kCheckInWaiting) {
            quiet = v.mes_waits++ > 0;
        } else if (v.mes_waits > 0 && e.kind != LineEvent::kPromptAnswered) {
            const Words &w = words(options_.lang);
            if (!options_.tty)
                lines_.push_back(terminal_text(
                    w.slot + e.slot + w.slot_end +
                    (e.kind == LineEvent::kRunDone ? w.mes_wait_ended : w.mes_answered) +
                    w.attempts_open + std::to_string(v.mes_waits) +
                    (v.mes_waits == 1 ? w.check_in : w.check_ins) + w.unanswered_close));
            v.mes_waits = 0;
        }
        const Words &w = words(options_.lang);
        const std::string last = v.verdict.empty() ? "" : " · " + (w.last + v.verdict);
        switch (e.kind) {
            case LineEvent::kSlotWaiting:
                // The last verdict stays in view until the next board starts.
                if (!e.run->run_id.empty())
                    v.verdict = verdict_of(*e.run, options_.lang);
                // A board that went while its label was wanted leaves no trace but the event.
                v.serial = board_key(e.run->board);
                drop_asks_locked(e.slot, true);
                v.asking.clear();
                v.state = e.wait == SlotWait::kRelease   ? std::string(w.held)
                          : e.run->run_id.empty()        ? w.place
                          : e.wait == SlotWait::kTakeOff ? v.verdict + " · " + w.take_off
                                                         : v.verdict + " · " + w.place_next;
                break;
            case LineEvent::kGuard:
                echo_ = guard_text(e.slot, e.guard).in(options_.lang);
                break;
            case LineEvent::kScanRefused:
                // A scan typed here has said so on the echo line already, with what was typed.
                if (echo_.rfind("> " + trim_blanks(e.label) + "  ", 0) == 0)
                    break;
                echo_ = (e.slot.empty() ? "" : e.slot + ": ") + "scan '" + e.label + "' " +
                        w.refused + e.detail;
                break;
            case LineEvent::kRunStarted:
                drop_asks_locked(e.slot, true);
                {
                    SlotView fresh;
                    fresh.id = v.id;
                    fresh.address = address(e.run->board);
                    fresh.serial = board_key(e.run->board);
                    v = fresh;
                }
                v.started_ms = e.time_ms;
                v.state = w.connecting;
                break;
            case LineEvent::kIdentity:
                drop_asks_locked(e.slot, true);
                v.serial = board_key(e.run->board);
                v.state = w.running;
                break;
            case LineEvent::kTestStarted:
                v.test = test_title(e.attempt, options_.lang);
                v.state = w.running;
                break;
            case LineEvent::kAttemptDone:
                v.test.clear();
                v.tests.add(e.attempt);
                break;
            case LineEvent::kPromptAsked: {
                Ask ask{e.slot, e.prompt_id, e.prompt_text.in(options_.lang), e.prompt_yes_no, ""};
                asks_.push_back(ask);
                v.asking = clip(ask.text, 40) + (ask.yes_no ? " [y/n]" : " [Enter]");
                break;
            }
            case LineEvent::kPromptAnswered:
                asks_.erase(std::remove_if(asks_.begin(), asks_.end(),
                                           [&](const Ask &a) {
                                               return a.slot == e.slot &&
                                                      a.prompt_id == e.prompt_id;
                                           }),
                            asks_.end());
                v.asking.clear();
                v.state = w.running;
                break;
            case LineEvent::kScanWanted: {
                // One label a slot: a retest's ask replaces the one before.
                drop_asks_locked(e.slot, true);
                const std::string board = board_key(e.run->board);
                asks_.push_back(
                    {e.slot, "", board.empty() ? w.scan : w.scan_of + board, false, board});
                if (!board.empty())
                    v.serial = board;
                v.state = (board.empty() ? std::string(w.scan) : w.scan_of + board) + last;
                break;
            }
            case LineEvent::kCheckInWaiting:
                v.state = w.mes_unreachable;
                break;
            case LineEvent::kRunDone:
                drop_asks_locked(e.slot, false);
                v.asking.clear();
                v.test.clear();
                v.ended_ms = e.time_ms;
                // The whole record: one count per test, as its table gives it.
                v.closed = true;
                v.final = tally(test_rows(*e.run));
                v.verdict = verdict_of(*e.run, options_.lang);
                v.state = v.verdict;
                break;
            case LineEvent::kRecordsUnavailable:
                v.state = w.records_unavailable;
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

void TerminalView::drop_asks_locked(const std::string &slot, bool labels_only) {
    asks_.erase(std::remove_if(asks_.begin(), asks_.end(),
                               [&](const Ask &a) {
                                   return a.slot == slot && (!labels_only || a.prompt_id.empty());
                               }),
                asks_.end());
}

// The questions open now: the one in full, several each by its slot and what it wants.
std::string TerminalView::question_line_locked() const {
    const Words &w = words(options_.lang);
    std::string line = hint_.empty() ? "" : w.next_scan + hint_ + ". ";
    if (asks_.empty())
        return line + w.command_hint;
    auto wants = [](const Ask &a) {
        return a.prompt_id.empty() ? (a.board.empty() ? std::string("label") : "label " + a.board)
               : a.yes_no          ? std::string("y/n")
                                   : std::string("Enter");
    };
    if (asks_.size() == 1) {
        const Ask &a = asks_.front();
        return line + a.slot + ": " + a.text +
               (a.prompt_id.empty() ? ""
                : a.yes_no          ? " [y/n]"
                                    : " [Enter]");
    }
    line += std::to_string(asks_.size()) + w.several;
    for (size_t i = 0; i < asks_.size(); ++i)
        line += (i ? ", " : "") + asks_[i].slot + " " + wants(asks_[i]);
    return line;
}

std::string TerminalView::slot_line_locked(const SlotView &v, int64_t now) const {
    const Words &w = words(options_.lang);
    const int64_t end = v.ended_ms != 0 ? v.ended_ms : now;
    const std::string elapsed = v.started_ms != 0 ? seconds(end - v.started_ms) : "";
    const Tally &t = v.closed ? v.final : v.tests.tally();
    std::string counts =
        std::to_string(t.passed) + " " + w.passed + " " + std::to_string(t.failed) + " " + w.failed;
    if (t.errors)
        counts += " " + std::to_string(t.errors) + " " + w.errors;
    if (t.skipped)
        counts += " " + std::to_string(t.skipped) + " " + w.skipped;
    return pad(v.id, 4) + " " + pad(v.address, 21) + " " + pad(clip(v.serial, 20), 20) + " " +
           pad(clip(v.test, 28), 28) + " " + pad(elapsed, 8) + " " + counts + "  " +
           (v.asking.empty() ? v.state : v.asking);
}

// The block: a line per slot, the question line and the echo line, above the input line. A
// draw of the block alone keeps the cursor where the operator types (saved and restored), so
// that what is typed so far stays; after an Enter the input line is drawn afresh.
void TerminalView::redraw_locked(int64_t now) {
    const int rows = static_cast<int>(slots_.size()) + 2;
    const bool whole = whole_ || !drawn_;
    std::string block;
    if (!whole)
        block += "\0337";  // the cursor, on the input line
    if (drawn_)
        block += "\r\033[" + std::to_string(rows + (whole ? echoed_lines_ : 0)) + "A";
    else
        block += "\r";
    if (whole)
        echoed_lines_ = 0;
    // A line longer than the terminal is cut at its edge rather than wrapped, so that the block
    // keeps its height (the input line wraps as usual).
    block += "\033[?7l";
    for (const SlotView &v : slots_)
        block += "\033[K" + terminal_text(slot_line_locked(v, now)) + "\r\n";
    block += "\033[K" + terminal_text(question_line_locked()) + "\r\n";
    block += "\033[K" + terminal_text(echo_) + "\r\n\033[?7h";
    block += whole ? std::string("\033[J> ") : std::string("\0338");
    std::fputs(block.c_str(), out_);
    std::fflush(out_);
    drawn_ = true;
    whole_ = false;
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
            for (const std::string &l : lines_) {
                text += l;
                text += '\n';
            }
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
    constexpr int kScannerGapMs = 100;
    std::string pending;
    bool after_text = false;
    const bool from_terminal = os::is_terminal(options_.input_fd);
    std::chrono::steady_clock::time_point last_line;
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
            // A scanner that ends its label with CR LF gives a terminal two line ends (the
            // terminal turns CR into one): the empty line right behind a label is the
            // scanner's, never the operator's Enter, which would confirm a key. A pipe keeps
            // the CR, dropped above.
            const auto now = std::chrono::steady_clock::now();
            const bool scanner_end = line.empty() && after_text && from_terminal &&
                                     now - last_line < std::chrono::milliseconds(kScannerGapMs);
            after_text = !line.empty();
            last_line = now;
            if (!scanner_end)
                handle_line(line);
        }
        if (pending.size() > 4096)
            pending.clear();  // no scanner sends that much without an Enter
    }
}

// The slot a typed word names (any case), or empty.
std::string TerminalView::slot_named_locked(const std::string &word) const {
    const std::string wanted = lower(word);
    for (const SlotView &v : slots_) {
        if (!v.id.empty() && lower(v.id) == wanted)
            return v.id;
    }
    return "";
}

std::string TerminalView::open_list_locked(bool (*kind)(const Ask &)) const {
    std::string list;
    for (const Ask &a : asks_) {
        if (kind(a))
            list += (list.empty() ? "" : ", ") + a.slot;
    }
    return list;
}

namespace {
bool yes_no_ask(const std::string &prompt_id, bool yes_no) {
    return !prompt_id.empty() && yes_no;
}
bool key_ask(const std::string &prompt_id, bool yes_no) {
    return !prompt_id.empty() && !yes_no;
}
}  // namespace

// What a typed line asks for (see the header); a refusal is said at once.
TerminalView::Typed TerminalView::read_typed_locked(const std::string &typed) const {
    const Words &w = words(options_.lang);
    const std::string line = trim_blanks(typed);
    Typed t;
    auto said = [&](const std::string &text) {
        t.kind = Typed::kSaid;
        t.said = text;
        return t;
    };
    auto prompt_of = [&](const std::string &slot, bool yes_no) -> const Ask * {
        for (const Ask &a : asks_) {
            if (a.slot == slot && !a.prompt_id.empty() && a.yes_no == yes_no)
                return &a;
        }
        return nullptr;
    };
    auto answer = [&](const Ask &a, bool yes) {
        t.kind = Typed::kAnswer;
        t.slot = a.slot;
        t.prompt_id = a.prompt_id;
        t.yes = yes;
        return t;
    };
    std::istringstream split(line);
    std::string first, second, more;
    split >> first >> second;
    const bool two_words = !second.empty() && !(split >> more);

    // The operator's commands.
    if (two_words &&
        (lower(first) == "retest" || lower(first) == "abort" || lower(first) == "release")) {
        const std::string slot = slot_named_locked(second);
        if (!slot.empty()) {
            t.kind = Typed::kCommand;
            t.verb = lower(first);
            t.slot = slot;
            return t;
        }
    }
    // The slot's own barcode.
    const std::string &prefix = options_.slot_barcode;
    if (!prefix.empty() && line.size() > prefix.size() &&
        lower(line.substr(0, prefix.size())) == lower(prefix)) {
        const std::string slot = slot_named_locked(trim_blanks(line.substr(prefix.size())));
        if (slot.empty())
            return said(w.no_slot + trim_blanks(line.substr(prefix.size())));
        t.kind = Typed::kSaid;
        t.slot = slot;  // the hint
        t.said = w.next_scan + slot;
        return t;
    }
    bool yes = true;
    // "SLOT", "SLOT y", "SLOT LABEL": for that slot.
    const std::string slot = slot_named_locked(first);
    if (!slot.empty()) {
        const std::string rest = trim_blanks(line.substr(first.size()));
        if (rest.empty()) {
            if (const Ask *a = prompt_of(slot, false))
                return answer(*a, true);
            if (prompt_of(slot, true) != nullptr)
                return said(slot + w.answer_y_n);
            return said(slot + w.nothing_for);
        }
        if (yes_no_word(rest, &yes)) {
            if (const Ask *a = prompt_of(slot, true))
                return answer(*a, yes);
            return said(slot + w.no_yes_no_for);
        }
        t.kind = Typed::kScan;
        t.slot = slot;
        t.label = rest;
        return t;
    }
    // A bare answer: to the one question of its kind open.
    const bool is_yes_no = yes_no_word(line, &yes);
    if (line.empty() || is_yes_no) {
        const Ask *only = nullptr;
        int open = 0;
        for (const Ask &a : asks_) {
            if (is_yes_no ? yes_no_ask(a.prompt_id, a.yes_no) : key_ask(a.prompt_id, a.yes_no)) {
                only = &a;
                ++open;
            }
        }
        if (open == 1)
            return answer(*only, yes);
        if (open == 0)
            return is_yes_no ? said(w.no_yes_no) : t;  // Enter with no key waiting: nothing
        return said(std::string(is_yes_no ? w.several_y_n : w.several_keys) +
                    open_list_locked(
                        is_yes_no ? +[](const Ask &a) { return yes_no_ask(a.prompt_id, a.yes_no); }
                                  : +[](const Ask &a) { return key_ask(a.prompt_id, a.yes_no); }));
    }
    // Anything else is a scan, for the board it names; the slot's barcode scanned before it is
    // the hint.
    t.kind = Typed::kScan;
    t.slot = hint_;
    t.label = line;
    return t;
}

void TerminalView::echo_locked(const std::string &typed, const std::string &result) {
    const std::string shown = trim_blanks(typed);
    echo_ = "> " + (shown.empty() ? std::string("(Enter)") : shown) +
            (result.empty() ? "" : "  → " + result);
    if (!options_.tty)
        lines_.push_back(terminal_text(echo_));
}

// A typed line, read by read_typed_locked and done here, outside the lock: the line may tell
// its events meanwhile.
void TerminalView::handle_line(const std::string &typed) {
    const Words &w = words(options_.lang);
    Typed t;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (options_.tty && os::is_terminal(options_.input_fd))
            ++echoed_lines_;
        whole_ = true;
        t = read_typed_locked(typed);
        // A slot's barcode names the slot for the next scan, which uses it up.
        if (t.kind == Typed::kSaid && !t.slot.empty())
            hint_ = t.slot;
        else if (t.kind == Typed::kScan)
            hint_.clear();
        if (t.kind == Typed::kNothing || t.kind == Typed::kSaid) {
            echo_locked(typed, t.said);
            dirty_ = true;
            wake_locked();
            return;
        }
    }
    std::string result;
    if (t.kind == Typed::kCommand) {
        // A release typed here is the line's operator's (its operator id).
        const bool taken = t.verb == "retest"    ? actions_->retest(t.slot)
                           : t.verb == "release" ? actions_->release(t.slot, "")
                                                 : actions_->abort(t.slot);
        if (!taken)
            result = t.slot + ": " +
                     (t.verb == "retest"    ? w.no_retest
                      : t.verb == "release" ? w.no_release
                                            : w.no_abort);
    } else if (t.kind == Typed::kAnswer) {
        const bool taken = actions_->answer(t.slot, t.prompt_id, t.yes);
        result = t.slot + ": " + (taken ? w.answered : w.already);
    } else {
        const ScanResult r = actions_->scan_label(t.label, t.slot);
        result = r.taken ? w.taken_by + r.slot : w.refused + r.why;
        if (r.taken) {
            std::lock_guard<std::mutex> lock(mutex_);
            drop_asks_locked(r.slot, true);
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (t.kind == Typed::kAnswer) {
        // Answered here, or already elsewhere: the question goes either way.
        asks_.erase(std::remove_if(asks_.begin(), asks_.end(),
                                   [&](const Ask &a) {
                                       return a.slot == t.slot && a.prompt_id == t.prompt_id;
                                   }),
                    asks_.end());
        for (SlotView &v : slots_) {
            if (v.id == t.slot)
                v.asking.clear();
        }
    }
    echo_locked(typed, result);
    dirty_ = true;
    wake_locked();
}

std::string TerminalView::summary(const std::vector<RunRecord> &runs, Lang lang) {
    const Words &w = words(lang);
    std::string out;
    int passed = 0, failed = 0, other = 0;
    for (const RunRecord &r : runs) {
        const BoardIdentity &b = r.board;
        out += "\n" + (w.slot + r.slot) + "  " + address(b);
        if (!b.prod_no.empty())
            out += w.serial + b.prod_no;
        if (!b.mac[0].empty())
            out += "  MAC " + b.mac[0];
        if (!b.label.empty() && b.label != b.prod_no)
            out += w.label + b.label;
        out += w.plan + r.plan_name + "  " + outcome_word(r.outcome, lang);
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
            Row row{t.code, name_in(t.code, t.name, lang), w.not_run, "", "", t.detail};
            if (t.last != nullptr) {
                row.result = shown(*t.last, lang);
                row.reason = t.last->outcome == Outcome::kPass
                                 ? ""
                                 : reason_in(t.last->reason_code, t.last->reason_text, lang);
                row.time = seconds(t.last->duration_ms);
            }
            details = details || !row.detail.empty();
            if (t.attempts > 1)
                row.result += w.attempts_open + std::to_string(t.attempts) + w.attempts_close;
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
        out += "  " + pad(w.code, 4) + "  " + pad(w.name, name_w) + "  " + pad(w.result, result_w) +
               "  " + pad(w.reason, reason_w) + "  " + right(w.time, 8) +
               (details ? "  " + std::string(w.detail) : "") + "\n";
        out += "  " + std::string(4 + 2 + name_w + 2 + result_w + 2 + reason_w + 2 + 8, '-') +
               (details ? "--------" : "") + "\n";
        for (const Row &row : rows) {
            // The code right-aligned in 6 columns and the time in 8 ("%6d", "%8s").
            const std::string code = std::to_string(row.code);
            out.append(code.size() < 6 ? 6 - code.size() : 0, ' ');
            out += code;
            out += "  ";
            out += pad(row.name, name_w);
            out += "  ";
            out += pad(row.result, result_w);
            out += "  ";
            out += pad(row.reason, reason_w);
            out += "  ";
            out.append(row.time.size() < 8 ? 8 - row.time.size() : 0, ' ');
            out += row.time;
            if (!row.detail.empty()) {
                out += "  ";
                out += row.detail;
            }
            out += '\n';
        }
    }
    out += "\n" + (w.line_total + std::to_string(runs.size())) +
           (runs.size() == 1 ? w.one_board : w.boards) + std::to_string(passed) + w.n_passed +
           std::to_string(failed) + w.n_failed;
    if (other > 0)
        out += w.list_sep + std::to_string(other) + w.n_unfinished;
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
