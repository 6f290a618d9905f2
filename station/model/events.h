// What the line tells the rest of the station, and what the operator tells the line. Data flows
// one way, from the runs out, on two channels:
// - sinks (RecordSink in record.h; DurableSink in durable.h): the record store, the record
//   files and the MES get the record itself as each change is made, on the line's thread, and
//   may hand it to threads of their own. With a store, it gets every call first, and the
//   other sinks get theirs once the store has made it durable (the line's durability gate).
// - observers (LineObserver, below): the terminal view and the panel get LineEvents, each
//   after the sinks' calls of the same change and held back with them until it is durable;
//   a record's fault is told at once. They must never block.
// A front end reaches back into the line only through OperatorActions.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "station/model/lang.h"
#include "station/model/record.h"

namespace station {

// A run's record as it stood when an event was told: shared and never changed, so that an
// event, and every copy a front end keeps of it, costs a pointer rather than the record.
// Empty, it reads as a record with nothing in it.
class RunSnapshot {
public:
    RunSnapshot() = default;
    RunSnapshot(std::shared_ptr<const RunRecord> record) : record_(std::move(record)) {}
    // A snapshot of a copy of the record.
    RunSnapshot(const RunRecord &record) : record_(std::make_shared<const RunRecord>(record)) {}
    const RunRecord &operator*() const { return record_ ? *record_ : none(); }
    const RunRecord *operator->() const { return &**this; }
    explicit operator bool() const { return record_ != nullptr; }
    void reset() { record_.reset(); }

private:
    static const RunRecord &none() {
        static const RunRecord empty;
        return empty;
    }
    std::shared_ptr<const RunRecord> record_;
};

// What a slot of a continuous line waits for.
enum class SlotWait {
    kNone,
    kPlace,    // a board to be placed: nothing answers at its address
    kScan,     // the label of the board placed (kScanWanted)
    kTakeOff,  // the tested board to be taken off: its verdict stays until it goes
    // The slot is held by the fixture guard: the board placed (run's header) is not tested
    // until the slot is released (release(), or a golden board's pass).
    kRelease,
};

// What the fixture guard found or did, for a LineEvent::kGuard.
struct GuardNote {
    enum Kind {
        kSuspect,     // the slot fails the test improbably often: check its fixture's pins
        kLineAlarm,   // the test fails across the line (slot empty): the batch or the station
        kAlarmEnded,  // that alarm no longer stands
        kHold,        // the slot tests no new board until released
        kRelease,     // the slot was released: by operator_id, or by a golden board's pass
        kGoldenPass,  // a golden board passed in the slot: the fixture is proven good
        kGoldenFail,  // a golden board failed test `test` in the slot
        kUnproven,    // no golden board has passed in the slot for `since_ms` (a note)
    };
    Kind kind = kSuspect;
    int test = 0;           // the test's code (kSuspect, kLineAlarm, kAlarmEnded, kGoldenFail)
    std::string test_name;  // its short name, or its code
    // kSuspect: the slot failed the test on slot_failures of its last slot_boards boards, the
    // other slots on line_failures of their last line_boards; p_value the binomial tail.
    int slot_failures = 0;
    int slot_boards = 0;
    int line_failures = 0;
    int line_boards = 0;
    double p_value = 1.0;
    // kLineAlarm: `line_failures` of the line's last `line_boards`, on `slots` of `slots_seen`.
    int slots = 0;
    int slots_seen = 0;
    std::string operator_id;  // kRelease by the operator
    std::string run_id;       // kGoldenPass, kGoldenFail, kRelease by a golden board
    int64_t since_ms = 0;     // kUnproven: the last proof, 0 never
    std::string rule;         // the rule's settings in one line (guard::describe)
};

struct LineEvent {
    enum Kind {
        kSlotWaiting,     // the slot waits for its board: `wait` says for what
        kRunStarted,      // a run began: run holds its header
        kIdentity,        // the board's identity was read or the label scanned: run's header
        kTestStarted,     // test `position` (code, name) started its attempt `attempt`
        kAttemptDone,     // attempt holds the finished attempt
        kPromptAsked,     // the operator is asked: prompt_id, prompt_text (in both languages)
        kPromptAnswered,  // the prompt prompt_id was answered (by any front end)
        kScanWanted,      // the slot asks for its board's label
        kRunDone,         // the run ended: run holds the whole record
        // The record store cannot write (detail: why), or writes again (detail empty); for the
        // whole line, slot empty. Told at once, never held back.
        kRecordsFault,
        // The slot's next board waits for the record store (detail: why); run holds the
        // slot's last record, if any.
        kRecordsUnavailable,
        kCheckInWaiting,  // the board waits for the MES, which does not answer: detail says why
        // A scan no waiting board took (the operator's mis-scan): label, detail says why,
        // slot the one named, if any.
        kScanRefused,
        // The fixture guard: `guard` says what (a suspect, a line alarm, a hold, a release,
        // a golden board's check). The slot is empty for a line alarm.
        kGuard,
    };
    Kind kind = kSlotWaiting;
    std::string slot;
    int64_t time_ms = 0;  // when it happened, ms since the epoch (UTC)
    RunSnapshot run;      // the run's header (attempts so far), for every kind but kSlotWaiting
    Attempt attempt;      // kTestStarted (outcome kRunning) and kAttemptDone
    std::string prompt_id;
    LocalText prompt_text;
    bool prompt_yes_no = false;       // an operator's y/n verdict rather than a confirmation
    bool scan_label = false;          // the slot's plan scans its board's label
    SlotWait wait = SlotWait::kNone;  // kSlotWaiting
    std::string label;                // kScanRefused
    std::string detail;  // kCheckInWaiting, kRecordsFault, kRecordsUnavailable, kScanRefused
    GuardNote guard;     // kGuard
};

// A front end that follows the line. Called on the line's thread: it must return quickly and
// never block (copy what it needs and hand it to its own thread).
class LineObserver {
public:
    virtual ~LineObserver() = default;
    virtual void on_event(const LineEvent &event) = 0;
};

// Where a scanned label went: the slot that took it, or why none did.
struct ScanResult {
    bool taken = false;
    std::string slot;
    std::string why;
};

// What the operator can tell the line, from any thread. False when the slot or prompt is
// unknown, no longer open, or the text is refused (an empty or overlong label).
class OperatorActions {
public:
    virtual ~OperatorActions() = default;
    // Confirms a prompt (a key test's "press the key now"), or answers a y/n prompt.
    virtual bool answer(const std::string &slot, const std::string &prompt_id, bool yes) = 0;
    // A scanned label for a slot.
    virtual bool scan(const std::string &slot, const std::string &label) = 0;
    // A scanned label for whichever waiting board it names; `slot` a hint, may be empty.
    virtual ScanResult scan_label(const std::string &label, const std::string &slot) {
        ScanResult r;
        r.taken = scan(slot, label);
        r.slot = r.taken ? slot : std::string();
        if (!r.taken)
            r.why = "no board waits for this label";
        return r;
    }
    // Tests the slot's board again; false where the front end's line does not offer it.
    virtual bool retest(const std::string &slot) {
        (void)slot;
        return false;
    }
    // Ends the slot's run in flight as the operator's abort.
    virtual bool abort(const std::string &slot) {
        (void)slot;
        return false;
    }
    // Releases a slot the fixture guard holds, once its fixture was checked, as the operator
    // `operator_id`; false when the slot is not held.
    virtual bool release(const std::string &slot, const std::string &operator_id) {
        (void)slot;
        (void)operator_id;
        return false;
    }
};

}  // namespace station
