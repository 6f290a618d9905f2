// One board's run as a state machine: connect, identify, the label check, each test with its
// attempts, the operator's prompts, the limits. It does no I/O of its own: the line feeds it
// bytes, time and the operator's answers, and carries out what it asks for (connect, send,
// close). Events go to one observer and the record to its sinks as each attempt arrives.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "station/line/identity.h"
#include "station/line/judge.h"
#include "station/line/link.h"
#include "station/line/report.h"
#include "station/model/checkin.h"
#include "station/model/events.h"
#include "station/model/plan.h"
#include "station/model/reasons.h"
#include "station/model/record.h"

namespace station {

// Everything a run needs to know before it starts.
struct RunSpec {
    std::string plan_name;
    std::string plan_sha256;
    std::vector<PlanTest> tests;  // prompts filled in: the run shows them as they are
    // A board whose device type a variant lists runs the variant's tests instead, under the
    // plan name "PLAN/VARIANT".
    std::vector<Variant> variants;
    int64_t wait_ms = kDefaultWaitMs;        // connection attempts go on this long while refused
    int64_t retry_ms = 250;                  // between two connection attempts
    int64_t silence_ms = kDefaultSilenceMs;  // no frame for this long: the link is dead
    int64_t identity_limit_ms = 10000;
    int64_t quit_limit_ms = 5000;  // for the server's close after the quit code
    bool scan_label = false;       // the operator scans the board's label before the run
    bool no_prompt = false;        // key tests run without the operator's confirmation
    // The first failed test ends the run (the rest recorded as skipped, run.stopped_on_fail),
    // and a board already failed is never asked for a key press or a confirmation.
    bool stop_on_fail = false;
    bool quit = false;            // the quit code after the run
    std::string label;            // a label known beforehand
    std::string expected_serial;  // the production number the slot expects (the line file's)
    // The MES's route check after the identity and the label, before the first test.
    bool check_in = false;
    // Without an answer: wait (asking again every check_in_retry_ms, for at most
    // check_in_wait_ms), or test the board and record the check-in as skipped.
    bool check_in_block = true;
    int64_t check_in_wait_ms = INT64_MAX;
    int64_t check_in_retry_ms = 1000;
    // A slot of a continuous line, where the board's session is the board: the run waits for
    // a board to accept (connection attempts without end, no record until a board is
    // identified), and keeps the session open after its verdict (no quit code, no close)
    // until the board goes (the session reset or silent) or ends the session itself (its
    // idle limit).
    bool keep_session = false;
    // The board the slot tested last, in a session the board ended itself: a session whose
    // identity is this board's is that board still in place, not tested again.
    bool has_previous = false;
    BoardIdentity previous;
    // The run starts on a session already open (the slot's kept session): it asks for the
    // identity at once, with the frames' decoder as it stood.
    bool linked = false;
    // The fixture guard holds the slot: a board identified waits on its open session, not
    // tested, until release(); a golden board is tested at once.
    bool held = false;
    // Known-good boards: production numbers (case counts), and "mac:" and a MAC (any case).
    // A golden board's run is a check of the fixture: never checked in with the MES.
    std::vector<std::string> golden;
};

// Where a board stands once its run has closed, in a continuous slot.
enum class Presence {
    kTesting,  // no verdict yet, or the run is not one of a continuous slot
    kKept,     // the verdict is in and the board's session is kept open: take the board off
    kGone,     // the session was reset or fell silent: the board was taken off
    kEnded,    // the board ended the session itself; the next session may be the same board
};

struct RunContext {
    std::string station;
    std::string operator_id;
    std::string slot;
    std::string host;
    uint16_t port = 36001;
    LineObserver *observer = nullptr;     // may be null
    std::vector<RecordSink *> sinks;      // every one gets the whole record
    size_t max_frames = 2000;             // frames kept for failure analysis
    size_t max_frame_bytes = 256 * 1024;  // their bytes at most
    size_t max_heartbeats = 8;            // heartbeats kept; the others only counted
    std::string line_name = {};           // the line the station belongs to; empty: none
};

constexpr int64_t kNever = INT64_MAX;

class Run {
public:
    Run(RunContext context, RunSpec run_spec);
    ~Run();
    Run(Run &&) noexcept;
    Run &operator=(Run &&) noexcept;

    // What the run asks of the line, taken after each call below.
    struct Action {
        enum Kind {
            kConnect,
            kSend,
            kShutdownWrite,
            kClose,
            kCheckIn,         // ask the MES (check_in); the answer comes to checked_in()
            kCheckInSkipped,  // the run goes on without the MES's answer
        } kind;
        std::string bytes;  // kSend; kCheckInSkipped: why
        CheckInRequest check_in = {};
    };
    std::vector<Action> take_actions();

    void start(int64_t now_ms);
    void connected(int64_t now_ms);
    void connect_failed(int64_t now_ms, const std::string &why);
    void received(int64_t now_ms, const char *data, size_t size);
    // The board closed the link (or reset it).
    void link_closed(int64_t now_ms, const std::string &why);
    // Time passed; call at deadline() at the latest.
    void tick(int64_t now_ms);
    // The operator's answer to an open prompt; false when it is not this run's open prompt.
    bool answer(int64_t now_ms, const std::string &prompt_id, bool yes);
    // The MES's answer to the check-in asked last; ignored when none is awaited.
    void checked_in(int64_t now_ms, const CheckInAnswer &answer);
    // The board's label; false when the run is not waiting for one.
    bool scan(int64_t now_ms, const std::string &label);
    // The slot is no longer held: a board waiting for that goes on; false when none waits.
    // A run that has not yet reached its board is no longer held either.
    bool release(int64_t now_ms);
    // The board identified waits for the slot's release (RunSpec::held).
    bool waits_for_release() const;
    // The board identified is one of RunSpec::golden.
    bool golden() const;
    // Where the board stands (continuous slots); kSameBoard-like runs report kKept with no
    // record opened (same_board()).
    Presence presence() const;
    // The session's board was the previous board, still in place: no record was opened.
    bool same_board() const;
    // The frames' decoder and the time of the last frame, for a run that goes on the same
    // session (see RunSpec::linked).
    FrameDecoder take_decoder();
    void adopt_link(FrameDecoder decoder, int64_t last_frame_ms);
    // The station stops: the run is recorded as interrupted.
    void interrupt(int64_t now_ms);
    // The operator ends the run in flight: an error, closed and recorded like any other end.
    // False when no record is open (waiting for its scan, already closed).
    bool abort(int64_t now_ms);
    // No one is left to answer (the terminal's input ended, and no panel): a run that asks the
    // operator ends as an error, operator.left, now or when it would ask; one that waits for
    // its scan ends without a record.
    void operator_left(int64_t now_ms);
    bool left_unscanned() const;
    // A fault the line found across slots (the same MAC twice): the run fails with it.
    void fail_board(int64_t now_ms, const std::string &reason_code, const std::string &detail);

    // The next time tick() must be called; kNever when nothing waits on time.
    int64_t deadline() const;
    // True once the record is closed and the link is done with.
    bool finished() const;
    // True once the record is closed (the quit code may still be on its way).
    bool closed() const;
    // True once after the identity became known; for the line's check across slots.
    bool take_identity_news();

    const RunRecord &record() const;
    // The record as it stands, shared: it never changes under its holder (the run writes its
    // next change into a copy).
    std::shared_ptr<const RunRecord> snapshot() const;
    const std::string &open_prompt() const;
    bool wants_scan() const;
    // The run's board has been identified and waits for its label, on its open session.
    bool wants_label() const;
    // A continuous slot's run that has no board yet: nothing accepts at the address.
    bool waits_for_board() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// What a check-in tells the MES of a run: its header's station, slot, board and plan.
CheckInRequest check_in_request(const RunRecord &run);

// A random (version 4) UUID in lower case.
std::string new_run_id();

}  // namespace station
