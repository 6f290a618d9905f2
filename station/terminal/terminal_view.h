// The terminal front end of the line. On a terminal: a status block with one line per slot
// (its verdict until its next board starts, what it waits for), the question line (the
// questions open now, each with its slot), the echo line (what was typed last and what came of
// it) and the input line, which a redraw never touches. Elsewhere: plain lines, appended as
// things happen. A typed line (a barcode scanner types one and Enter) is read as:
// - "retest SLOT" / "abort SLOT": the operator's command for the slot;
// - "SLOT y|yes|n|no": the answer to that slot's y/n question; "SLOT" alone, or Enter: the
//   go-ahead of that slot's key prompt; a bare answer or Enter goes to the one question of its
//   kind open, and is refused, naming the open ones, when several are;
// - the slot's own barcode ("SLOT:A07"): the slot named for the next scan;
// - "SLOT LABEL" or a bare label: a scan, for the waiting board it names (the slot a hint).
// y, yes, n and no are never labels, and a label never confirms a key prompt. At the end: a
// table per board and a line summary.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "station/model/events.h"
#include "station/model/lang.h"
#include "station/model/record.h"
#include "station/model/record_view.h"
#include "station/os/console.h"

namespace station {

class TerminalView : public LineObserver {
public:
    struct Options {
        bool tty = false;          // redraw in place; else plain lines
        int input_fd = -1;         // where answers and scans are read; -1: none
        int64_t redraw_ms = 1000;  // the elapsed times tick at this pace
        Lang lang = Lang::kEn;     // of the questions, notices, test names and reasons
        // What a slot's own barcode starts with: "SLOT:A07" names A07 for the next scan.
        std::string slot_barcode = "SLOT:";
        // The input ended (the operator left): called once, on the reader's thread.
        std::function<void()> on_input_end;
    };
    // The slots in line order, so that the block has a line for each from the start.
    TerminalView(FILE *out, Options options, OperatorActions *actions,
                 const std::vector<std::pair<std::string, std::string>> &slots);
    ~TerminalView() override;
    TerminalView(const TerminalView &) = delete;
    TerminalView &operator=(const TerminalView &) = delete;

    // Starts the threads that draw and read; stop() ends them (the destructor too).
    void start();
    void stop();

    void on_event(const LineEvent &event) override;

    // The table of each board and the line's summary.
    static std::string summary(const std::vector<RunRecord> &runs, Lang lang = Lang::kEn);
    // One line of plain output for an event, empty when the event shows nothing.
    static std::string plain_line(const LineEvent &event, Lang lang = Lang::kEn);

private:
    struct SlotView {
        std::string id;
        std::string address;
        std::string serial;  // the board's key; while a label is wanted, the waiting board's
        std::string test;    // the test in flight
        int64_t started_ms = 0;
        int64_t ended_ms = 0;
        RowTally tests;  // its run's tests, each by its last attempt
        bool closed = false;
        Tally final;          // once closed: one per test of its record
        std::string state;    // "waiting", "running", ...
        std::string verdict;  // the last run's "FAIL (reason)", kept until the next run starts
        std::string asking;   // the slot's prompt open now, with how to answer it
        int mes_waits = 0;    // check-ins of the run's current wait that the MES left unanswered
    };
    // A question open now: a prompt, or a label wanted.
    struct Ask {
        std::string slot;
        std::string prompt_id;  // empty: a label
        std::string text;
        bool yes_no = false;
        std::string board;  // a label's: the waiting board's production number or MAC
    };
    // What a typed line does, decided under the lock and done outside it.
    struct Typed {
        enum Kind { kNothing, kCommand, kAnswer, kScan, kSaid } kind = kNothing;
        std::string slot, prompt_id, label, verb;
        bool yes = true;
        std::string said;  // kSaid: the answer to the operator
    };

    void draw_loop();
    void read_loop();
    void redraw_locked(int64_t now_ms);
    std::string question_line_locked() const;
    std::string slot_line_locked(const SlotView &v, int64_t now_ms) const;
    void handle_line(const std::string &line);
    Typed read_typed_locked(const std::string &line) const;
    std::string slot_named_locked(const std::string &word) const;
    std::string open_list_locked(bool (*kind)(const Ask &)) const;
    void drop_asks_locked(const std::string &slot, bool labels_only);
    void echo_locked(const std::string &typed, const std::string &result);
    void wake_locked();

    FILE *out_;
    Options options_;
    OperatorActions *actions_;

    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    bool dirty_ = true;
    bool waiting_ = false;  // the drawer waits for a change
    bool drawn_ = false;
    bool whole_ = true;     // the next draw redraws the input line too (it was ended or spoilt)
    int echoed_lines_ = 0;  // Enters the terminal echoed below the input line since the last draw
    std::vector<SlotView> slots_;
    // A slot's place in slots_, by its name.
    std::unordered_map<std::string, size_t> slot_index_;
    std::deque<std::string> lines_;  // plain lines not yet written
    std::deque<Ask> asks_;           // in the order asked
    std::string echo_;               // the echo line: the last typed line and what came of it
    std::string hint_;               // the slot named by its barcode for the next scan
    int64_t last_event_ms_ = 0;

    std::thread drawer_;
    std::thread reader_;
    std::unique_ptr<os::StoppableInput> input_;  // the reader's, stopped to end it
};

}  // namespace station
