#include "station/line/run.h"

#include <algorithm>
#include <random>

#include "common/test_codes.h"
#include "station/line/account.h"
#include "station/line/run_setup.h"
#include "station/model/record_view.h"
#include "station/model/text.h"

namespace station {
namespace {

std::string command(int code) {
    return "<?xml version=\"1.0\" encoding=\"GBK\"?>\r\n<TestItem>\r\n<TestCode>" +
           std::to_string(code) + "</TestCode>\r\n</TestItem>\r\n";
}

}  // namespace

struct Run::Impl {
    Impl(RunContext context, RunSpec run_spec);

    std::vector<Action> take_actions();
    void start(int64_t now);
    void connected(int64_t now);
    void connect_failed(int64_t now, const std::string &why);
    void received(int64_t now, const char *data, size_t size);
    void link_closed(int64_t now, const std::string &why);
    void tick(int64_t now);
    bool answer(int64_t now, const std::string &prompt_id, bool yes);
    void checked_in(int64_t now, const CheckInAnswer &answer);
    bool scan(int64_t now, const std::string &label);
    void interrupt(int64_t now);
    bool abort(int64_t now);
    void operator_left(int64_t now);
    void fail_board(int64_t now, const std::string &reason_code, const std::string &detail);
    int64_t deadline() const;
    bool take_identity_news();
    bool closed() const { return record_->outcome != Outcome::kRunning; }

    enum class State {
        kIdle,
        kConnecting,
        kRetryWait,
        kGreeting,
        kIdentity,
        kLabel,  // identified, the session open: the operator scans the board's label
        kHeld,   // identified, the session open: the slot is held by the fixture guard
        kCheckIn,
        kPrompt,
        kTest,
        kAccount,  // a failed attempt waits for the board's account of it
        kConfirm,
        kKept,  // a continuous slot's verdict is in and the board's session kept open
        kQuitting,
        kFinished,
    };

    void connect(int64_t now);
    void frame(int64_t now, std::string &&text);
    void report(int64_t now, const Message &message);
    void identity_done(int64_t now);
    void after_hold(int64_t now);
    bool release(int64_t now);
    void identified(int64_t now);
    void open_record(int64_t now);
    // The session is over without a record of it (a continuous slot: no board, the board
    // taken off before its label, the same board still in place).
    void leave(Presence presence);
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
    void record_changed(LineEvent::Kind kind, int64_t now);
    void emit(LineEvent::Kind kind, int64_t now);
    void tell(LineEvent &event);
    void emit_prompt(int64_t now, bool yes_no, const LocalText &text);
    void attempt_times(int64_t now);
    void keep_frame(int64_t now, bool from_board, std::string text, bool heartbeat = false);
    static void set_reason(std::string *code, std::string *text, const std::string &reason,
                           const std::string &detail);

    RunContext context_;
    RunSpec spec_;
    // The record, shared with the events told of it: written in place until it has been handed
    // out (to an event, or snapshot()), then copied first (edit), so that an event costs a
    // pointer and never sees a later change, whichever thread its holder hands it to.
    std::shared_ptr<RunRecord> record_ = std::make_shared<RunRecord>();
    mutable bool handed_out_ = false;
    // The record before the last copy, kept until the next: what a caller of edit() still
    // holds of it (a reason taken from an attempt) stays valid.
    std::shared_ptr<RunRecord> previous_;
    RunRecord &edit();
    std::shared_ptr<const RunRecord> hand_out() const {
        handed_out_ = true;
        return record_;
    }
    State state_ = State::kIdle;
    bool golden_ = false;  // the board is one of spec_.golden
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

    size_t test_ = 0;         // index of the current test in spec_.tests
    int attempt_ = 0;         // its attempt, 1-based
    Attempt current_;         // the attempt in flight
    Judgement held_;          // a passing verdict waiting for the operator's y/n
    int64_t confirm_at_ = 0;  // when that wait began (the board's report); 0: none
    std::string prompt_id_;
    int prompts_ = 0;
    bool identity_news_ = false;
    bool no_account_ = false;         // the board answered the account code as an unknown one
    bool account_link_lost_ = false;  // the link ended while the board was asked its account
    size_t account_kept_ = 0;         // bytes of the run's accounts kept
    // The end of a run whose test ran out of its time, held while the board tells its account.
    struct HeldEnd {
        bool held = false;
        Outcome outcome = Outcome::kError;
        std::string reason_code, detail;
    } held_end_;
    bool operator_left_ = false;
    bool left_unscanned_ = false;
    bool record_open_ = false;
    bool link_dead_ = false;       // the board's session is over (reset, closed or silent)
    bool ended_by_board_ = false;  // ... and the board closed it in order
    bool same_board_ = false;
    Presence presence_ = Presence::kTesting;
    std::string fail_code_;  // a failure of the whole run (label, identity), first one wins
    std::string fail_detail_;
    std::vector<Frame> frames_;  // the record gets them as it closes
    size_t frame_bytes_ = 0;     // their bytes
    size_t heartbeats_kept_ = 0;
    int64_t frames_not_kept_ = 0;
    LineEvent event_;  // the event being told, reused (see next_event)
};

std::string new_run_id() {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    const uint64_t hi = random();
    const uint64_t lo = random();
    unsigned char b[16];
    for (int i = 0; i < 8; ++i) {
        b[i] = static_cast<unsigned char>(hi >> (56 - 8 * i));
        b[8 + i] = static_cast<unsigned char>(lo >> (56 - 8 * i));
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static const char hex[] = "0123456789abcdef";
    std::string id;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            id += '-';
        id += hex[b[i] >> 4];
        id += hex[b[i] & 0x0F];
    }
    return id;
}

Run::Impl::Impl(RunContext context, RunSpec run_spec)
    : context_(std::move(context)), spec_(std::move(run_spec)) {
    RunRecord &r = *record_;
    r.station = context_.station;
    r.line_name = context_.line_name;
    r.operator_id = context_.operator_id;
    r.slot = context_.slot;
    r.board.address = context_.host;
    r.board.port = context_.port;
    r.board.label = spec_.label;
    r.plan_name = spec_.plan_name;
    r.plan_sha256 = spec_.plan_sha256;
    for (const PlanTest &t : spec_.tests)
        r.planned_codes.push_back(t.code);
}

RunRecord &Run::Impl::edit() {
    if (handed_out_) {
        previous_ = std::move(record_);
        record_ = std::make_shared<RunRecord>(*previous_);
        handed_out_ = false;
    }
    return *record_;
}

std::vector<Run::Action> Run::Impl::take_actions() {
    std::vector<Action> out;
    out.swap(actions_);
    return out;
}

void Run::Impl::start(int64_t now) {
    if (state_ != State::kIdle)
        return;
    const bool unlabelled = spec_.scan_label && trim_blanks(record_->board.label).empty();
    if (unlabelled && operator_left_) {
        left_unscanned_ = true;
        state_ = State::kFinished;
        return;
    }
    if (spec_.linked) {
        // The slot's session goes on: the board is asked who it is at once.
        state_ = State::kIdentity;
        sent_at_ = now;
        limit_at_ = now + spec_.identity_limit_ms;
        const std::string c = command(kBoardInfoCode);
        keep_frame(now, false, c);
        actions_.push_back({Action::kSend, encode_frame(c)});
        return;
    }
    connect(now);
}

bool Run::Impl::release(int64_t now) {
    spec_.held = false;
    if (state_ != State::kHeld)
        return false;
    after_hold(now);
    return true;
}

bool Run::Impl::scan(int64_t now, const std::string &label) {
    if (state_ != State::kLabel)
        return false;
    edit().board.label = trim_blanks(label);
    identified(now);
    return true;
}

// The record opens as the board is known: at once where the slot knows what it tests, and
// where a board is to be identified and scanned first (a continuous slot, a scanning one) once
// it is; a run that ends before then opens it as it closes (a board not reached in a batch).
void Run::Impl::connect(int64_t now) {
    if (!spec_.keep_session && !spec_.scan_label)
        open_record(now);
    connect_until_ = spec_.keep_session ? kNever : now + spec_.wait_ms;
    state_ = State::kConnecting;
    actions_.push_back({Action::kConnect, {}});
}

void Run::Impl::open_record(int64_t now) {
    if (record_open_)
        return;
    record_open_ = true;
    RunRecord &r = edit();
    r.run_id = new_run_id();
    r.start_ms = now;
    record_changed(LineEvent::kRunStarted, now);
}

void Run::Impl::leave(Presence presence) {
    presence_ = presence;
    limit_at_ = kNever;
    finish_link(0);
}

void Run::Impl::connected(int64_t now) {
    if (state_ != State::kConnecting)
        return;
    state_ = State::kGreeting;
    last_frame_ = now;  // silence counts from the connection
}

void Run::Impl::connect_failed(int64_t now, const std::string &why) {
    if (state_ != State::kConnecting)
        return;
    last_connect_error_ = why;
    if (now + spec_.retry_ms >= connect_until_) {
        end(now, Outcome::kError, reason::kUnreachable,
            detail_text(Detail::kAddressError,
                        {host_with_port(context_.host, context_.port), why}));
        return;
    }
    retry_at_ = now + spec_.retry_ms;
    state_ = State::kRetryWait;
}

void Run::Impl::received(int64_t now, const char *data, size_t size) {
    if (state_ < State::kGreeting || state_ > State::kQuitting)
        return;
    decoder_.feed(data, size);
    if (state_ == State::kKept) {
        // The board still in place: its heartbeats say so, and nothing else is asked of it.
        std::string text, error;
        for (;;) {
            const FrameDecoder::Next n = decoder_.next(&text, &error);
            if (n == FrameDecoder::Next::kNeedMore)
                return;
            if (n == FrameDecoder::Next::kBad) {
                link_dead_ = true;
                leave(Presence::kGone);
                return;
            }
            last_frame_ = now;
        }
    }
    std::string text, error;
    for (;;) {
        if (state_ < State::kGreeting || state_ >= State::kQuitting)
            return;  // the run ended on an earlier frame; the rest is of no use
        switch (decoder_.next(&text, &error)) {
            case FrameDecoder::Next::kNeedMore:
                return;
            case FrameDecoder::Next::kBad:
                end(now, Outcome::kError, reason::kUnreadable, error);
                return;
            case FrameDecoder::Next::kFrame:
                frame(now, std::move(text));
                break;
        }
    }
}

void Run::Impl::frame(int64_t now, std::string &&text) {
    Message message;
    std::string error;
    const bool readable = parse_message(text, &message, &error);
    keep_frame(now, true, std::move(text), readable && message.kind == Message::kHeartbeat);
    last_frame_ = now;
    if (!readable) {
        end(now, Outcome::kError, reason::kUnreadable, error);
        return;
    }
    if (message.kind == Message::kHeartbeat) {
        if (state_ == State::kGreeting) {
            // The server is ours: it sends its first heartbeat as it accepts.
            state_ = State::kIdentity;
            sent_at_ = now;
            limit_at_ = now + spec_.identity_limit_ms;
            const std::string c = command(kBoardInfoCode);
            keep_frame(now, false, c);
            actions_.push_back({Action::kSend, encode_frame(c)});
        }
        return;
    }
    report(now, message);
}

void Run::Impl::report(int64_t now, const Message &message) {
    if (state_ == State::kLabel || state_ == State::kHeld)
        return;  // nothing was asked while the label or the release is awaited
    // On a session the slot kept, the late report of the last run's test (one aborted, say)
    // may come before the identity asked now.
    if (spec_.linked && state_ == State::kIdentity && message.code != kBoardInfoCode)
        return;
    // The late report of a test that ran out of its time comes before the account asked after
    // it.
    if (state_ == State::kAccount && held_end_.held && message.code == current_.code &&
        message.code != kTestLogCode)
        return;
    // Any code may be asked, 0 included, so whether a report is awaited is the state's alone.
    const bool awaiting =
        state_ == State::kIdentity || state_ == State::kTest || state_ == State::kAccount;
    const int awaited = state_ == State::kIdentity  ? kBoardInfoCode
                        : state_ == State::kAccount ? kTestLogCode
                                                    : current_.code;
    if (!awaiting || message.code != awaited) {
        const std::string detail =
            !awaiting ? detail_text(Detail::kReportUnawaited, {std::to_string(message.code)})
                      : detail_text(Detail::kReportOther,
                                    {std::to_string(message.code), std::to_string(awaited)});
        end(now, Outcome::kError, reason::kUnexpectedReport, detail);
        return;
    }
    limit_at_ = kNever;
    if (state_ == State::kIdentity) {
        // An older server without the code leaves the label as the board's identity; a failed
        // read fails the run, but its tests still show what is broken.
        const IdentityStatus status = parse_identity(message, &edit().board);
        if (*identity_reason(status) != '\0')
            fail_run(identity_reason(status), "");
        identity_done(now);
        return;
    }
    if (state_ == State::kAccount) {
        // A board without the code is asked no more in this run.
        if (parse_account(message, &current_.account)) {
            current_.account_state = account_state::kRead;
            // Bounded as the board's buffer is, then by what the run has left; the detail is
            // read from the attempt's own bound.
            current_.account_not_kept = keep_last_lines(&current_.account, kAttemptAccountBytes);
            current_.detail = account_detail(current_.code, current_.account);
            current_.account_not_kept += keep_last_lines(
                &current_.account, kRunAccountBytes - std::min(kRunAccountBytes, account_kept_));
            account_kept_ += account_bytes(current_.account);
        } else {
            no_account_ = true;
            current_.account_state = account_state::kNone;
        }
        if (held_end_.held) {
            store_attempt(now);
            close_run(now, held_end_.outcome, held_end_.reason_code, held_end_.detail, false);
            return;
        }
        state_ = State::kTest;
        attempt_recorded(now);
        return;
    }
    if (!message.test_name.empty())
        current_.name = clip(gbk_to_utf8(message.test_name), 40);
    const PlanTest &test = spec_.tests[test_];
    Judgement verdict = judge_report(test.code, message, test.rule);
    if (verdict.outcome == Outcome::kPass && test.confirm) {
        if (operator_left_) {
            end(now, Outcome::kError, reason::kOperatorLeft, "");
            return;
        }
        held_ = verdict;
        confirm_at_ = now;
        state_ = State::kConfirm;
        emit_prompt(now, true, test.confirm_prompt);
        return;
    }
    attempt_done(now, std::move(verdict));
}

bool is_golden(const std::vector<std::string> &golden, const BoardIdentity &board) {
    for (const std::string &g : golden) {
        if (g.rfind("mac:", 0) == 0) {
            for (const std::string &mac : board.mac) {
                if (!mac.empty() && lower(mac) == lower(g.substr(4)))
                    return true;
            }
        } else if (!board.prod_no.empty() && trim_blanks(board.prod_no) == g) {
            return true;
        }
    }
    return false;
}

bool same_identity(const BoardIdentity &a, const BoardIdentity &b) {
    if (!a.prod_no.empty() || !b.prod_no.empty())
        return a.prod_no == b.prod_no;
    return !a.mac[0].empty() && a.mac[0] == b.mac[0] && a.mac[1] == b.mac[1];
}

void Run::Impl::identity_done(int64_t now) {
    if (spec_.keep_session && spec_.has_previous && same_identity(spec_.previous, record_->board)) {
        // The board just tested, still in place, ended its session itself: it stays as it was.
        same_board_ = true;
        presence_ = Presence::kKept;
        state_ = State::kKept;
        limit_at_ = kNever;
        return;
    }
    golden_ = is_golden(spec_.golden, record_->board);
    if (golden_) {
        // A check of the fixture, not production: never at the MES, out of every yield.
        spec_.check_in = false;
        edit().purpose = kPurposeGolden;
    }
    if (spec_.held && !golden_) {
        state_ = State::kHeld;
        limit_at_ = kNever;
        return;
    }
    after_hold(now);
}

void Run::Impl::after_hold(int64_t now) {
    if (spec_.scan_label && trim_blanks(record_->board.label).empty()) {
        if (operator_left_) {
            left_unscanned_ = true;
            leave(Presence::kTesting);
            return;
        }
        state_ = State::kLabel;
        limit_at_ = kNever;
        emit(LineEvent::kScanWanted, now);
        return;
    }
    identified(now);
}

void Run::Impl::identified(int64_t now) {
    open_record(now);
    identity_news_ = true;
    if (const Variant *v = find_variant(spec_.variants, record_->board.dev_type)) {
        RunRecord &r = edit();
        r.plan_name = spec_.plan_name + "/" + v->name;
        spec_.tests = v->tests;
        r.planned_codes.clear();
        for (const PlanTest &t : spec_.tests)
            r.planned_codes.push_back(t.code);
    }
    record_changed(LineEvent::kIdentity, now);

    // A board that is not the one expected fails before any test: the label scanned on it,
    // and the production number the slot expects (against the label where the board cannot
    // tell its own).
    const std::string label = trim_blanks(record_->board.label);
    const std::string &prod_no = record_->board.prod_no;
    const std::string expected = trim_blanks(spec_.expected_serial);
    const std::string board = prod_no.empty() ? label : prod_no;
    std::string mismatch, detail;
    if (!label.empty() && !prod_no.empty() && !label_matches(label, prod_no)) {
        mismatch = reason::kLabelMismatch;
        detail = detail_text(Detail::kLabelBoard, {label, prod_no});
    } else if (!expected.empty() && !board.empty() && !label_matches(board, expected)) {
        mismatch = reason::kSerialMismatch;
        detail = detail_text(Detail::kExpectedBoard, {expected, board});
    } else if (spec_.tests.empty()) {
        mismatch = reason::kNoVariant;
        detail = record_->board.dev_type.empty()
                     ? detail_text(Detail::kDeviceTypeUnknown)
                     : detail_text(Detail::kDeviceType, {record_->board.dev_type});
    }
    if (!mismatch.empty()) {
        fail_code_.clear();  // this is why the board fails, whatever else was found
        fail_run(mismatch, detail);
        end(now, Outcome::kFail, fail_code_, fail_detail_);
        return;
    }
    if (spec_.check_in) {
        state_ = State::kCheckIn;
        check_in_until_ = spec_.check_in_wait_ms == kNever || now > kNever - spec_.check_in_wait_ms
                              ? kNever
                              : now + spec_.check_in_wait_ms;
        ask_check_in(now);
        return;
    }
    start_tests(now);
}

void Run::Impl::start_tests(int64_t now) {
    test_ = 0;
    attempt_ = 0;
    next_attempt(now);
}

CheckInRequest check_in_request(const RunRecord &r) {
    CheckInRequest q;
    q.station = r.station;
    q.slot = r.slot;
    q.operator_id = r.operator_id;
    q.run_id = r.run_id;
    q.serial = r.board.prod_no;
    q.label = r.board.label;
    q.macs[0] = r.board.mac[0];
    q.macs[1] = r.board.mac[1];
    q.model = r.board.model;
    q.dev_type = r.board.dev_type;
    q.plan = r.plan_name;
    q.plan_sha256 = r.plan_sha256;
    return q;
}

void Run::Impl::ask_check_in(int64_t now) {
    (void)now;
    check_in_pending_ = true;
    Action a{Action::kCheckIn, {}};
    a.check_in = check_in_request(*record_);
    actions_.push_back(std::move(a));
}

void Run::Impl::checked_in(int64_t now, const CheckInAnswer &answer) {
    if (state_ != State::kCheckIn || !check_in_pending_)
        return;
    check_in_pending_ = false;
    switch (answer.kind) {
        case CheckInAnswer::kAllow:
            start_tests(now);
            return;
        case CheckInAnswer::kDeny:
            end(now, Outcome::kError, reason::kMesRefused, answer.text);
            return;
        case CheckInAnswer::kUnreachable:
            break;
    }
    check_in_error_ = answer.text;
    if (!spec_.check_in_block) {
        Action a{Action::kCheckInSkipped, answer.text};
        a.check_in = check_in_request(*record_);
        actions_.push_back(std::move(a));
        start_tests(now);
        return;
    }
    if (now >= check_in_until_) {
        end(now, Outcome::kError, reason::kMesUnreachable, check_in_error_);
        return;
    }
    retry_at_ = now + spec_.check_in_retry_ms;
    if (context_.observer) {
        LineEvent &e = next_event(LineEvent::kCheckInWaiting, now);
        e.detail = check_in_error_;
        tell(e);
    }
}

void Run::Impl::next_attempt(int64_t now) {
    if (test_ >= spec_.tests.size()) {
        if (!fail_code_.empty()) {
            end(now, Outcome::kFail, fail_code_, fail_detail_);
            return;
        }
        // The verdict of each test is that of its last attempt.
        const std::vector<TestRow> rows = test_rows(*record_);
        if (const TestRow *failed = first_failure(rows)) {
            end(now, Outcome::kFail, failed->last->reason_code, test_detail(failed->code),
                /*detail_first=*/true);
            return;
        }
        end(now, Outcome::kPass, "", "");
        return;
    }
    const PlanTest &test = spec_.tests[test_];
    if (spec_.stop_on_fail && !fail_code_.empty() && needs_operator(test)) {
        skip_rest(now);  // the board has failed already: nobody is asked to handle it
        next_attempt(now);
        return;
    }
    ++attempt_;
    current_ = Attempt();
    current_.position = static_cast<int>(test_) + 1;
    current_.code = test.code;
    current_.name = test_name(test.code);
    current_.attempt = attempt_;
    current_.outcome = Outcome::kRunning;
    if (is_key_test(test.code) && !spec_.no_prompt) {
        if (operator_left_) {
            state_ = State::kPrompt;  // the key test was never sent: it shows as not run
            end(now, Outcome::kError, reason::kOperatorLeft, "");
            return;
        }
        state_ = State::kPrompt;
        emit_prompt(now, false, test.prompt);
        return;
    }
    send_command(now, test.code);
}

void Run::Impl::send_command(int64_t now, int code) {
    const std::string c = command(code);
    keep_frame(now, false, c);
    actions_.push_back({Action::kSend, encode_frame(c)});
    state_ = State::kTest;
    sent_at_ = now;
    limit_at_ = now + spec_.tests[test_].limit_ms;
    current_.start_ms = now;
    confirm_at_ = 0;
    emit(LineEvent::kTestStarted, now);
}

// The board's time ends with its report; a confirmation's wait after it is the operator's.
void Run::Impl::attempt_times(int64_t now) {
    const int64_t reported = confirm_at_ ? confirm_at_ : now;
    current_.duration_ms = reported - current_.start_ms;
    current_.operator_ms = now - reported;
}

void Run::Impl::attempt_done(int64_t now, Judgement verdict) {
    current_.outcome = verdict.outcome;
    current_.values = std::move(verdict.values);
    current_.reason_code = verdict.reason_code;
    current_.reason_text = verdict.reason_text;
    attempt_times(now);
    if (current_.outcome == Outcome::kFail) {
        if (no_account_) {
            current_.account_state = account_state::kNone;
        } else {
            ask_account(now);
            return;
        }
    }
    attempt_recorded(now);
}

// The board's own account of a failure: one round trip, before the attempt is recorded, so
// that every sink gets it whole.
void Run::Impl::ask_account(int64_t now) {
    const std::string c = command(kTestLogCode);
    keep_frame(now, false, c);
    actions_.push_back({Action::kSend, encode_frame(c)});
    state_ = State::kAccount;
    sent_at_ = now;
    limit_at_ = now + spec_.identity_limit_ms;
}

void Run::Impl::store_attempt(int64_t now) {
    edit().attempts.push_back(current_);
    record_changed(LineEvent::kAttemptDone, now);
}

void Run::Impl::attempt_recorded(int64_t now) {
    store_attempt(now);
    if (current_.outcome != Outcome::kPass && attempt_ <= spec_.tests[test_].retries) {
        next_attempt(now);
        return;
    }
    ++test_;
    attempt_ = 0;
    if (spec_.stop_on_fail && current_.outcome == Outcome::kFail)
        skip_rest(now);
    next_attempt(now);
}

bool Run::Impl::needs_operator(const PlanTest &test) const {
    return asks_operator(test, spec_.no_prompt);
}

// Every test from the current one on is recorded as skipped, with the reason of the stop.
void Run::Impl::skip_rest(int64_t now) {
    for (; test_ < spec_.tests.size(); ++test_) {
        current_ = Attempt();
        current_.position = static_cast<int>(test_) + 1;
        current_.code = spec_.tests[test_].code;
        current_.name = test_name(current_.code);
        current_.outcome = Outcome::kSkipped;
        current_.reason_code = reason::kStoppedOnFail;
        current_.reason_text = reason_text(reason::kStoppedOnFail);
        current_.start_ms = now;
        edit().attempts.push_back(current_);
        record_changed(LineEvent::kAttemptDone, now);
    }
    attempt_ = 0;
}

bool Run::Impl::answer(int64_t now, const std::string &prompt_id, bool yes) {
    if (prompt_id_.empty() || prompt_id != prompt_id_)
        return false;
    prompt_id_.clear();
    if (state_ == State::kPrompt) {
        emit(LineEvent::kPromptAnswered, now);
        send_command(now, spec_.tests[test_].code);
        return true;
    }
    if (state_ == State::kConfirm) {
        emit(LineEvent::kPromptAnswered, now);
        attempt_done(now, judge_confirmation(held_, yes));
        return true;
    }
    return false;
}

void Run::Impl::tick(int64_t now) {
    switch (state_) {
        case State::kRetryWait:
            if (now >= retry_at_) {
                state_ = State::kConnecting;
                actions_.push_back({Action::kConnect, {}});
            }
            return;
        case State::kCheckIn:
            if (now >= check_in_until_) {
                end(now, Outcome::kError, reason::kMesUnreachable,
                    check_in_error_.empty() ? detail_text(Detail::kNoAnswer) : check_in_error_);
            } else if (now >= last_frame_ + spec_.silence_ms) {
                end(now, Outcome::kError, reason::kSilent, "");
            } else if (!check_in_pending_ && now >= retry_at_) {
                ask_check_in(now);
            }
            return;
        case State::kLabel:
        case State::kHeld:
        case State::kKept:
            if (now >= last_frame_ + spec_.silence_ms) {
                link_dead_ = true;
                leave(Presence::kGone);  // taken off without a word: its heartbeats stopped
            }
            return;
        case State::kGreeting:
        case State::kIdentity:
        case State::kPrompt:
        case State::kTest:
        case State::kAccount:
        case State::kConfirm:
            if (now >= limit_at_) {
                end(now, Outcome::kError, reason::kTimeLimit,
                    detail_text(Detail::kNoReport,
                                {std::to_string(state_ == State::kIdentity  ? kBoardInfoCode
                                                : state_ == State::kAccount ? kTestLogCode
                                                                            : current_.code),
                                 std::to_string(limit_at_ - sent_at_)}));
            } else if (now >= last_frame_ + spec_.silence_ms) {
                link_dead_ = true;
                if (!record_open_ && spec_.keep_session) {
                    leave(Presence::kGone);  // no board to record: the slot looks again
                } else if (state_ == State::kGreeting) {
                    end(now, Outcome::kError, reason::kBusy, detail_text(Detail::kSilentGreeting));
                } else {
                    end(now, Outcome::kError, reason::kSilent, "");
                }
            }
            return;
        case State::kQuitting:
            if (now >= sent_at_ + spec_.quit_limit_ms)
                finish_link(now);
            return;
        default:
            return;
    }
}

void Run::Impl::link_closed(int64_t now, const std::string &why) {
    if (state_ == State::kQuitting) {
        finish_link(now);
        return;
    }
    if (state_ < State::kGreeting || state_ > State::kKept)
        return;
    link_dead_ = true;
    ended_by_board_ = why.empty();
    const Presence after = ended_by_board_ ? Presence::kEnded : Presence::kGone;
    if (state_ == State::kKept || state_ == State::kLabel || state_ == State::kHeld ||
        (!record_open_ && spec_.keep_session)) {
        leave(after);
        return;
    }
    end(now, Outcome::kError, reason::kReset, why);
}

void Run::Impl::interrupt(int64_t now) {
    if (state_ != State::kFinished && state_ != State::kQuitting &&
        (!record_open_ || state_ == State::kKept)) {
        leave(presence_);  // nothing open to record
        return;
    }
    switch (state_) {
        case State::kIdle:
            state_ = State::kFinished;  // nothing was opened
            return;
        case State::kQuitting:
            finish_link(now);
            return;
        case State::kFinished:
            return;
        default:
            end(now, Outcome::kInterrupted, reason::kInterrupted, "");
    }
}

bool Run::Impl::abort(int64_t now) {
    if (!record_open_ || state_ < State::kConnecting || state_ > State::kConfirm)
        return false;
    end(now, Outcome::kError, reason::kAborted, "");
    return true;
}

void Run::Impl::operator_left(int64_t now) {
    operator_left_ = true;
    if (state_ == State::kLabel) {
        left_unscanned_ = true;
        leave(Presence::kTesting);  // nothing was opened
    } else if (state_ == State::kPrompt || state_ == State::kConfirm) {
        end(now, Outcome::kError, reason::kOperatorLeft, "");
    }
}

void Run::Impl::fail_board(int64_t now, const std::string &reason_code, const std::string &detail) {
    (void)now;
    if (closed() || !record_open_)
        return;
    fail_run(reason_code, detail);
}

int64_t Run::Impl::deadline() const {
    switch (state_) {
        case State::kRetryWait:
            return retry_at_;
        case State::kCheckIn:
            return std::min({check_in_until_, last_frame_ + spec_.silence_ms,
                             check_in_pending_ ? kNever : retry_at_});
        case State::kGreeting:
        case State::kIdentity:
        case State::kPrompt:
        case State::kTest:
        case State::kAccount:
        case State::kConfirm:
            return std::min(limit_at_, last_frame_ + spec_.silence_ms);
        case State::kLabel:
        case State::kHeld:
        case State::kKept:
            return last_frame_ + spec_.silence_ms;
        case State::kQuitting:
            return sent_at_ + spec_.quit_limit_ms;
        default:
            return kNever;
    }
}

bool Run::Impl::take_identity_news() {
    const bool news = identity_news_;
    identity_news_ = false;
    return news;
}

void Run::Impl::fail_run(const std::string &reason_code, const std::string &detail) {
    if (fail_code_.empty()) {
        fail_code_ = reason_code;
        fail_detail_ = detail;
    }
}

void Run::Impl::end(int64_t now, Outcome outcome, const std::string &reason_code,
                    const std::string &detail, bool detail_first) {
    // A link that failed under a test puts the error on that test.
    if (outcome == Outcome::kError && (state_ == State::kTest || state_ == State::kConfirm)) {
        current_.outcome = Outcome::kError;
        set_reason(&current_.reason_code, &current_.reason_text, reason_code, detail);
        attempt_times(now);
        // A test that ran out of its time on a link that still carries frames: the board tells
        // what it was doing once its routine is over, within the limit of the question.
        if (state_ == State::kTest && reason_code == reason::kTimeLimit) {
            if (!no_account_) {
                held_end_ = {true, outcome, reason_code, detail};
                ask_account(now);
                return;
            }
            current_.account_state = account_state::kNone;
        }
        store_attempt(now);
    }
    // An attempt whose account did not come keeps its verdict; a run held for it ends as it
    // was going to, unless the station stops.
    if (state_ == State::kAccount) {
        current_.account_state = account_state::kLost;
        store_attempt(now);
        if (held_end_.held && outcome != Outcome::kInterrupted) {
            close_run(now, held_end_.outcome, held_end_.reason_code, held_end_.detail, false);
            return;
        }
        // The board reported Fail: the run fails with that test, whatever became of the
        // account asked after it (the link's end noted beside), unless the station or the
        // operator stops it. The link is of no more use.
        if (outcome == Outcome::kError && reason_code != reason::kAborted &&
            reason_code != reason::kOperatorLeft) {
            account_link_lost_ = true;
            close_run(now, Outcome::kFail, current_.reason_code,
                      detail_text(Detail::kAccountUnanswered,
                                  {test_detail(current_.code), reason_detail(reason_code, detail)}),
                      /*detail_first=*/true);
            return;
        }
    }
    close_run(now, outcome, reason_code, detail, detail_first);
}

void Run::Impl::close_run(int64_t now, Outcome outcome, const std::string &reason_code,
                          const std::string &detail, bool detail_first) {
    const bool linked = state_ >= State::kGreeting && state_ <= State::kConfirm && !link_dead_;
    open_record(now);  // a run that ends before its board was known is recorded all the same
    held_end_.held = false;
    prompt_id_.clear();
    limit_at_ = kNever;
    RunRecord &r = edit();
    r.end_ms = now;
    r.outcome = outcome;
    if (outcome == Outcome::kPass) {
        r.reason_code.clear();
        r.reason_text.clear();
    } else if (detail_first) {
        r.reason_code = reason_code;
        r.reason_text = detail + ": " + reason_text(reason_code);
    } else {
        set_reason(&r.reason_code, &r.reason_text, reason_code, detail);
    }
    r.frames = std::move(frames_);
    r.frames_not_kept = frames_not_kept_;
    frames_.clear();
    if (spec_.keep_session && outcome != Outcome::kInterrupted) {
        // The verdict stays on the board's session until the board is taken off (not when the
        // station stops: its sessions end with it).
        presence_ = linked ? Presence::kKept : ended_by_board_ ? Presence::kEnded : Presence::kGone;
        if (linked)
            state_ = State::kKept;
        else
            finish_link(now);
        record_changed(LineEvent::kRunDone, now);
        return;
    }
    record_changed(LineEvent::kRunDone, now);
    const bool healthy =
        (outcome == Outcome::kPass || outcome == Outcome::kFail) && !account_link_lost_;
    if (linked && healthy && spec_.quit) {
        const std::string c = command(K5_TESTCODE_QUIT);
        keep_frame(now, false, c);
        actions_.push_back({Action::kSend, encode_frame(c)});
        // An orderly end: the server reads the quit code before it sees ours.
        actions_.push_back({Action::kShutdownWrite, {}});
        state_ = State::kQuitting;
        sent_at_ = now;
        return;
    }
    finish_link(now);
}

void Run::Impl::finish_link(int64_t now) {
    (void)now;
    actions_.push_back({Action::kClose, {}});
    state_ = State::kFinished;
}

void Run::Impl::set_reason(std::string *code, std::string *text, const std::string &reason,
                           const std::string &detail) {
    *code = reason;
    if (reason.empty()) {
        text->clear();
        return;
    }
    *text = reason_detail(reason, detail);
}

// Events are filled into one reused LineEvent; each shares the record as it stands, and lets go
// of it once told (see tell).
LineEvent &Run::Impl::next_event(LineEvent::Kind kind, int64_t now) {
    LineEvent &e = event_;
    e.kind = kind;
    e.slot = context_.slot;
    e.time_ms = now;
    e.run = hand_out();
    e.attempt = Attempt();
    e.prompt_id.clear();
    e.prompt_text.clear();
    e.prompt_yes_no = false;
    e.scan_label = spec_.scan_label;
    e.detail.clear();
    return e;
}

// The record changed (opened, its header, an attempt more, closed): told on both channels, the
// sinks first (the record store among them, or the line's durability gate in front of it), then
// the observer. The event of an attempt carries the record's last.
void Run::Impl::record_changed(LineEvent::Kind kind, int64_t now) {
    const RunRecord &r = *record_;
    for (RecordSink *sink : context_.sinks) {
        switch (kind) {
            case LineEvent::kRunStarted:
                sink->run_opened(r);
                break;
            case LineEvent::kIdentity:
                sink->run_updated(r);
                break;
            case LineEvent::kAttemptDone:
                sink->attempt_done(r, r.attempts.back());
                break;
            case LineEvent::kRunDone:
                sink->run_closed(r);
                break;
            default:
                break;
        }
    }
    emit(kind, now);
}

void Run::Impl::emit(LineEvent::Kind kind, int64_t now) {
    if (context_.observer == nullptr)
        return;
    LineEvent &e = next_event(kind, now);
    if (kind == LineEvent::kTestStarted || kind == LineEvent::kAttemptDone)
        e.attempt = kind == LineEvent::kAttemptDone ? record_->attempts.back() : current_;
    if (kind == LineEvent::kPromptAnswered)
        e.prompt_id = context_.slot + "#" + std::to_string(prompts_);
    tell(e);
}

void Run::Impl::tell(LineEvent &e) {
    context_.observer->on_event(e);
    e.run.reset();
}

void Run::Impl::emit_prompt(int64_t now, bool yes_no, const LocalText &text) {
    prompt_id_ = context_.slot + "#" + std::to_string(++prompts_);
    if (context_.observer == nullptr)
        return;
    LineEvent &e = next_event(LineEvent::kPromptAsked, now);
    e.attempt = current_;
    e.prompt_id = prompt_id_;
    e.prompt_text = text;
    e.prompt_yes_no = yes_no;
    tell(e);
}

// A run's frames are bounded whatever the board sends: a few heartbeats (the rest only
// counted), and no more than a limit of bytes in all.
void Run::Impl::keep_frame(int64_t now, bool from_board, std::string text, bool heartbeat) {
    if ((heartbeat && heartbeats_kept_ >= context_.max_heartbeats) ||
        frames_.size() >= context_.max_frames ||
        frame_bytes_ + text.size() > context_.max_frame_bytes) {
        ++frames_not_kept_;
        return;
    }
    heartbeats_kept_ += heartbeat ? 1 : 0;
    frame_bytes_ += text.size();
    frames_.push_back({now, from_board, std::move(text)});
}

Run::Run(RunContext context, RunSpec run_spec)
    : impl_(std::make_unique<Impl>(std::move(context), std::move(run_spec))) {}
Run::~Run() = default;
Run::Run(Run &&) noexcept = default;
Run &Run::operator=(Run &&) noexcept = default;

std::vector<Run::Action> Run::take_actions() {
    return impl_->take_actions();
}
void Run::start(int64_t now_ms) {
    impl_->start(now_ms);
}
void Run::connected(int64_t now_ms) {
    impl_->connected(now_ms);
}
void Run::connect_failed(int64_t now_ms, const std::string &why) {
    impl_->connect_failed(now_ms, why);
}
void Run::received(int64_t now_ms, const char *data, size_t size) {
    impl_->received(now_ms, data, size);
}
void Run::link_closed(int64_t now_ms, const std::string &why) {
    impl_->link_closed(now_ms, why);
}
void Run::tick(int64_t now_ms) {
    impl_->tick(now_ms);
}
bool Run::answer(int64_t now_ms, const std::string &prompt_id, bool yes) {
    return impl_->answer(now_ms, prompt_id, yes);
}
void Run::checked_in(int64_t now_ms, const CheckInAnswer &answer) {
    impl_->checked_in(now_ms, answer);
}
bool Run::scan(int64_t now_ms, const std::string &label) {
    return impl_->scan(now_ms, label);
}
bool Run::release(int64_t now_ms) {
    return impl_->release(now_ms);
}
bool Run::waits_for_release() const {
    return impl_->state_ == Impl::State::kHeld;
}
bool Run::golden() const {
    return impl_->golden_;
}
void Run::interrupt(int64_t now_ms) {
    impl_->interrupt(now_ms);
}
bool Run::abort(int64_t now_ms) {
    return impl_->abort(now_ms);
}
void Run::operator_left(int64_t now_ms) {
    impl_->operator_left(now_ms);
}
bool Run::left_unscanned() const {
    return impl_->left_unscanned_;
}
void Run::fail_board(int64_t now_ms, const std::string &reason_code, const std::string &detail) {
    impl_->fail_board(now_ms, reason_code, detail);
}
int64_t Run::deadline() const {
    return impl_->deadline();
}
bool Run::finished() const {
    return impl_->state_ == Impl::State::kFinished;
}
bool Run::closed() const {
    return impl_->record_->outcome != Outcome::kRunning;
}
bool Run::take_identity_news() {
    return impl_->take_identity_news();
}
const RunRecord &Run::record() const {
    return *impl_->record_;
}
std::shared_ptr<const RunRecord> Run::snapshot() const {
    return impl_->hand_out();
}
const std::string &Run::open_prompt() const {
    return impl_->prompt_id_;
}
bool Run::wants_scan() const {
    return impl_->state_ == Impl::State::kLabel;
}
bool Run::wants_label() const {
    return impl_->state_ == Impl::State::kLabel;
}
bool Run::waits_for_board() const {
    return impl_->spec_.keep_session && !impl_->record_open_ &&
           (impl_->state_ == Impl::State::kRetryWait || impl_->state_ == Impl::State::kConnecting);
}
Presence Run::presence() const {
    return impl_->presence_;
}
bool Run::same_board() const {
    return impl_->same_board_;
}
FrameDecoder Run::take_decoder() {
    return std::move(impl_->decoder_);
}
void Run::adopt_link(FrameDecoder decoder, int64_t last_frame_ms) {
    impl_->decoder_ = std::move(decoder);
    impl_->last_frame_ = last_frame_ms;
}

}  // namespace station
