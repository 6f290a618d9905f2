// One board's run as a state machine: connect, identify, the label check, each test with its
// attempts, the operator's prompts, the limits. It does no I/O of its own: the line feeds it
// bytes, time and the operator's answers, and carries out what it asks for (connect, send,
// close). Events go to one observer and the record to its sinks as each attempt arrives.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "station/checkin.h"
#include "station/events.h"
#include "station/judge.h"
#include "station/link.h"
#include "station/plan.h"
#include "station/reasons.h"
#include "station/record.h"
#include "station/report.h"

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
};

constexpr int64_t kNever = INT64_MAX;

class Run {
public:
    Run(RunContext context, RunSpec run_spec);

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
    // The station stops: the run is recorded as interrupted.
    void interrupt(int64_t now_ms);
    // The operator ends the run in flight: an error, closed and recorded like any other end.
    // False when no record is open (waiting for its scan, already closed).
    bool abort(int64_t now_ms);
    // No one is left to answer (the terminal's input ended, and no panel): a run that asks the
    // operator ends as an error, operator.left, now or when it would ask; one that waits for
    // its scan ends without a record.
    void operator_left(int64_t now_ms);
    bool left_unscanned() const { return left_unscanned_; }
    // A fault the line found across slots (the same MAC twice): the run fails with it.
    void fail_board(int64_t now_ms, const std::string &reason_code, const std::string &detail);

    // The next time tick() must be called; kNever when nothing waits on time.
    int64_t deadline() const;
    // True once the record is closed and the link is done with.
    bool finished() const { return state_ == State::kFinished; }
    // True once the record is closed (the quit code may still be on its way).
    bool closed() const { return record_.outcome != Outcome::kRunning; }
    // True once after the identity became known; for the line's check across slots.
    bool take_identity_news();

    const RunRecord &record() const { return record_; }
    const std::string &open_prompt() const { return prompt_id_; }
    bool wants_scan() const { return state_ == State::kScan; }

private:
    enum class State {
        kIdle,
        kScan,
        kConnecting,
        kRetryWait,
        kGreeting,
        kIdentity,
        kCheckIn,
        kPrompt,
        kTest,
        kAccount,  // a failed attempt waits for the board's account of it
        kConfirm,
        kQuitting,
        kFinished,
    };

    void connect(int64_t now);
    void frame(int64_t now, std::string &&text);
    void report(int64_t now, const Message &message);
    void identity_done(int64_t now);
    void ask_check_in(int64_t now);
    void start_tests(int64_t now);
    void next_attempt(int64_t now);
    void send_command(int64_t now, int code);
    void attempt_done(int64_t now, Judgement verdict);
    void attempt_recorded(int64_t now);
    void store_attempt(int64_t now);
    void ask_account(int64_t now);
    void close_run(int64_t now, Outcome outcome, const std::string &reason_code,
                   const std::string &detail, bool detail_first);
    bool needs_operator(const PlanTest &test) const;
    void skip_rest(int64_t now);
    void fail_run(const std::string &reason_code, const std::string &detail);
    void end(int64_t now, Outcome outcome, const std::string &reason_code,
             const std::string &detail, bool detail_first = false);
    void finish_link(int64_t now);
    LineEvent &next_event(LineEvent::Kind kind, int64_t now);
    void emit(LineEvent::Kind kind, int64_t now);
    void emit_prompt(int64_t now, bool yes_no, const LocalText &text);
    void keep_frame(int64_t now, bool from_board, std::string text, bool heartbeat = false);
    static void set_reason(std::string *code, std::string *text, const std::string &reason,
                           const std::string &detail);

    RunContext context_;
    RunSpec spec_;
    RunRecord record_;
    State state_ = State::kIdle;
    std::vector<Action> actions_;
    FrameDecoder decoder_;

    int64_t connect_until_ = 0;  // the end of the connection attempts
    int64_t retry_at_ = 0;
    int64_t last_frame_ = 0;  // silence counts from here
    int64_t sent_at_ = 0;     // the command in flight, or the quit code
    int64_t limit_at_ = kNever;
    std::string last_connect_error_;
    bool check_in_pending_ = false;  // a check-in is with the MES
    int64_t check_in_until_ = kNever;
    std::string check_in_error_;  // why the MES did not answer last

    size_t test_ = 0;  // index of the current test in spec_.tests
    int attempt_ = 0;  // its attempt, 1-based
    Attempt current_;  // the attempt in flight
    Judgement held_;   // a passing verdict waiting for the operator's y/n
    std::string prompt_id_;
    int prompts_ = 0;
    bool identity_news_ = false;
    bool no_account_ = false;  // the board answered the account code as an unknown one
    // The end of a run whose test ran out of its time, held while the board tells its account.
    struct HeldEnd {
        bool held = false;
        Outcome outcome = Outcome::kError;
        std::string reason_code, detail;
    } held_end_;
    bool operator_left_ = false;
    bool left_unscanned_ = false;
    std::string fail_code_;  // a failure of the whole run (label, identity), first one wins
    std::string fail_detail_;
    std::vector<Frame> frames_;  // the record gets them as it closes
    size_t frame_bytes_ = 0;     // their bytes
    size_t heartbeats_kept_ = 0;
    int64_t frames_not_kept_ = 0;
    LineEvent event_;  // the event being told, reused (see next_event)
};

// What a check-in tells the MES of a run: its header's station, slot, board and plan.
CheckInRequest check_in_request(const RunRecord &run);

// A random (version 4) UUID in lower case.
std::string new_run_id();

}  // namespace station
