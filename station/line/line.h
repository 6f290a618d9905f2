// Many board runs in one process: one event loop over every board's socket and timer. A
// board's failure, silence or lost link ends its own run and nothing else. The line is the
// runs' observer: it tracks the open prompts and scans, so that any front end may answer them
// from its own thread, and hands every event on to its observers (with a record store, through
// its durability gate, which the runs' record calls pass too).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "station/guard/rule.h"
#include "station/line/durability_gate.h"
#include "station/line/run.h"
#include "station/model/checkin.h"
#include "station/model/durable.h"
#include "station/model/events.h"
#include "station/model/plan.h"
#include "station/model/record.h"
#include "station/os/net.h"

namespace station {

struct SlotSpec {
    std::string id;
    std::string host;
    uint16_t port = 36001;
    RunSpec run;  // what each run of the slot does
};

// The fixture guard of a line (the line file's [guard]).
struct GuardSettings {
    GuardSpec::Mode mode = GuardSpec::Mode::kOff;
    guard::Settings rule;
    std::vector<std::string> golden;  // as RunSpec::golden
    int64_t golden_every_ms = 0;      // a slot unproven this long is told (kUnproven); 0: never
};

struct LineSettings {
    std::string station;
    std::string operator_id;
    // Each slot runs again after its run: the next board is its next scan, or (without scans)
    // its server accepting again after it went away.
    bool continuous = false;
    // Where the runs' check-ins go (the slots' setups say which ask); null: none.
    CheckInGate *check_in = nullptr;
    // After each closed run the line feeds the guard's rule: a board's first run, each test
    // it passed or failed (retests and golden boards' runs are not counted), and tells what
    // it found (LineEvent::kGuard). Under kHold a suspect slot tests no new board until
    // released by the operator or by a golden board's pass.
    GuardSettings guard = {};
    std::string line_name = {};  // the line the station belongs to, in every run; empty: none
};

// What the line does to reach the world; the defaults are the real clock, the poller's wait
// and TCP. Tests put in virtual time and boards of their own.
struct LineIo {
    std::function<int64_t()> now_ms;  // ms since the epoch, never going back
    // The loop's wait on its poller: Poller::wait with the arguments given.
    std::function<int(os::Poller &, os::PollReady *, size_t, int)> wait;
    // A non-blocking socket whose connect completes when it polls writable; none, with the
    // reason, when it failed at once.
    std::function<os::UniqueSocket(const std::string &, uint16_t, std::string *)> connect;
    static LineIo real();
};

class LineScheduler : public OperatorActions, private LineObserver {
public:
    LineScheduler(std::vector<SlotSpec> slots, LineSettings settings,
                  std::vector<RecordSink *> sinks, LineIo io = LineIo::real());
    ~LineScheduler() override;
    LineScheduler(const LineScheduler &) = delete;
    LineScheduler &operator=(const LineScheduler &) = delete;

    // Before run(): a front end that follows the line.
    void add_observer(LineObserver *observer) { observers_.push_back(observer); }
    // Before run(): the record store, which gets every call first. What its calls lead to
    // (the observers' events, the other sinks' calls) passes the durability gate
    // (durability_gate.h); while the store cannot write, no new board starts (the slot shows
    // kRecordsUnavailable) and the runs in flight go on.
    void hold_for(DurableSink *store);
    // After run(), once the store has stored or rescued every record: whatever is still held
    // back goes to the observers and sinks.
    void release_all();

    // Runs every slot's run to its end (or, continuous, until stop()); returns the exit
    // status over the line (see exit_status).
    int run();
    // Ends the line: the runs in flight are recorded as interrupted. Safe from a signal
    // handler and from any thread.
    void stop();

    // The last record of every slot, in slot order, without its frames.
    std::vector<RunRecord> results() const;

    // 0 every board passed; 1 a board failed a test; 3 a board could not be tested (not
    // reached, link broken, interrupted), which wins over 1.
    static int exit_status(const std::vector<RunRecord> &records);

    bool answer(const std::string &slot, const std::string &prompt_id, bool yes) override;
    // The label for the waiting board it names (see scan_label), `slot` the hint.
    bool scan(const std::string &slot, const std::string &label) override;
    // A scan goes to the waiting board whose production number (trimmed, case counts) or MAC
    // (any case) it is, whatever slot was named; to the slot named only where that board
    // reported neither. Anything else is refused at once, told as kScanRefused.
    ScanResult scan_label(const std::string &label, const std::string &slot) override;
    // A slot whose run has closed tests its board again at once (a scanned label is kept: it
    // is the same board, unless that label was refused as the board's own). In a continuous
    // line only while the board is still in place, on its session. False while its run is in
    // flight, before its first run closed, and once the line has ended.
    bool retest(const std::string &slot) override;
    // Ends the slot's run in flight as an error of the operator's; a continuous slot then
    // waits for the next board. False when the slot has no run in flight.
    bool abort(const std::string &slot) override;
    // A slot the guard holds tests boards again, released by the operator after checking its
    // fixture; its suspicions are dropped. False when the slot is not held.
    bool release(const std::string &slot, const std::string &operator_id) override;
    // Before run(): slots held when the line last stopped (read back from the records).
    void restore_holds(const std::vector<std::string> &slots);
    // No one is left to answer (the terminal's input ended and there is no panel): the runs
    // that ask the operator end as errors (operator.left), and slots that wait for a scan stop.
    void operator_left();

private:
    struct Slot;
    struct Request {
        enum Kind {
            kAnswer,
            kScan,
            kRetest,
            kAbort,
            kLeft,
            kCheckedIn,
            kScanRefused,
            kRelease,
        } kind = kAnswer;
        std::string slot;
        std::string prompt_id;  // kScanRefused: why
        bool yes = false;
        std::string label;
        std::string run_id;  // kCheckedIn
        CheckInAnswer check_in;
    };
    // Where the gate's answers come in; closed when the line goes, so that a late answer from
    // the gate's thread finds no line.
    struct Inbox {
        std::mutex mutex;
        LineScheduler *line = nullptr;
    };

    void on_event(const LineEvent &event) override;
    // A run of the slot: `previous`, the board the slot tested last may still be in place;
    // `session`, on the slot's open session (with its frames' decoder).
    void start_run(Slot &slot, int64_t now, const std::string &label = {}, bool previous = false,
                   FrameDecoder *session = nullptr);
    void retest_slot(Slot &slot, int64_t now);
    void next_session(Slot &slot, int64_t now);
    void tell_wait(Slot &slot, int64_t now);
    void carry_out(Slot &slot, int64_t now);
    void service(Slot &slot, short revents, int64_t now);
    void flush(Slot &slot, int64_t now);
    void close_link(Slot &slot);
    void drop(Slot &slot, os::UniqueSocket &socket);
    void unwatch(Slot &slot);
    bool watch(Slot &slot, size_t index, int64_t now);
    void check_identity(Slot &slot, int64_t now);
    void take_requests(int64_t now);
    void wake();
    void check_in(Slot &slot, const CheckInRequest &request);
    void guard_run(Slot &slot, int64_t now);
    // Tells a guard note and, with `keep`, puts it into the records first.
    void tell_guard(Slot *slot, int64_t now, GuardNote note, bool keep = true);
    void hold(Slot &slot, int64_t now);
    void release_slot(Slot &slot, int64_t now, const std::string &operator_id,
                      const std::string &run_id);
    int64_t check_proofs(int64_t now);

    void tell(const LineEvent &event);
    void check_store(int64_t now);
    RunSnapshot snapshot_of(const RunRecord &run) const;

    std::vector<std::unique_ptr<Slot>> slots_;
    LineSettings settings_;
    std::vector<RecordSink *> sinks_;
    LineIo io_;
    std::vector<LineObserver *> observers_;
    DurableSink *store_ = nullptr;
    std::unique_ptr<DurabilityGate> gate_;  // with a store: the runs' one sink
    std::string store_fault_;               // the store's fault as last told
    os::Poller poller_;                     // the slots' sockets and the waker's, by key
    uint64_t registrations_ = 0;
    os::Waker waker_;  // wakes the loop from other threads
    std::shared_ptr<Inbox> inbox_;
    std::atomic<bool> stop_{false};

    mutable std::mutex mutex_;  // guards what front ends reach from their threads
    std::vector<Request> requests_;
    std::vector<std::pair<std::string, std::string>> open_prompts_;  // slot, prompt id
    // The boards identified and waiting for their label.
    struct WaitingLabel {
        std::string slot;
        std::string prod_no;
        std::string mac[2];
    };
    std::vector<WaitingLabel> labels_wanted_;
    std::vector<std::string> kept_;       // continuous slots whose tested board is still in place
    std::vector<std::string> in_flight_;  // slots whose run has a record open
    std::vector<std::string> closed_;     // slots with a closed run
    std::vector<std::string> held_;       // slots the guard holds
    bool ended_ = false;                  // run() has returned or is stopping
    bool operator_left_ = false;          // the loop's own: no one answers any more
    std::unique_ptr<guard::Rule> rule_;   // the loop's own; null with the guard off
    int64_t start_ms_ = 0;                // when run() began
};

}  // namespace station
