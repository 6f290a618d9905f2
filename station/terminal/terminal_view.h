// The terminal front end of the line. On a terminal: a status block with one line per slot,
// redrawn in place above one input line for scans and prompts. Elsewhere: plain lines,
// appended as things happen. Prompts and scans of several slots queue, each naming its slot,
// and are answered in turn by lines typed on standard input (a barcode scanner types a line
// and Enter). A typed "retest SLOT" or "abort SLOT" goes to the line instead. At the end: a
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
        Lang lang = Lang::kEn;     // of the questions, notices and reasons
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
        std::string serial;
        std::string test;  // the test in flight
        int64_t started_ms = 0;
        int64_t ended_ms = 0;
        RowTally tests;     // its run's tests, each by its last attempt
        std::string state;  // "waiting", "running", "PASS", ...
        int mes_waits = 0;  // check-ins of the run's current wait that the MES left unanswered
    };
    struct Ask {
        std::string slot;
        std::string prompt_id;  // empty: a scan
        std::string text;
        bool yes_no = false;
    };

    void draw_loop();
    void read_loop();
    void redraw_locked(int64_t now_ms);
    std::string input_line_locked() const;
    void handle_line(const std::string &line);
    bool command_locked(const std::string &line, std::string *verb, std::string *slot) const;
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
    int echoed_lines_ = 0;  // Enters the terminal echoed below the input line since the last draw
    std::vector<SlotView> slots_;
    std::deque<std::string> lines_;  // plain lines not yet written
    std::deque<Ask> asks_;
    std::string notice_;  // a word to the operator on the input line (a refused scan)
    int64_t last_event_ms_ = 0;

    std::thread drawer_;
    std::thread reader_;
    std::unique_ptr<os::StoppableInput> input_;  // the reader's, stopped to end it
};

}  // namespace station
