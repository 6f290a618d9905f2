/*
 * Folds the line's events into one state per slot plus a list of guard banners, and renders that
 * state as JSON documents. Every change from an event goes through LineState::apply, which finds
 * or creates the slot, deals with guard notes, refused scans and waiting kinds first, and only
 * then updates the run. The JSON methods only read, and they build on each other: the whole-line
 * document is made of slot documents, and a slot document of test rows. A single test can also be
 * rendered alone, through the same row code, so both forms agree.
 */
#include "station/panel/panel_state.h"

#include <algorithm>
#include <ctime>
#include <set>

#include "station/model/guard_text.h"
#include "station/model/reasons.h"
#include "station/model/record_view.h"
#include "station/model/text.h"
#include "station/model/yield_json.h"
#include "station/os/time.h"

namespace station {

using nlohmann::json;

namespace {

// A reason in both languages, as the terminal and JUnit word it; null for none.
json reason_json(const std::string &code, const std::string &text) {
    // The code alone decides: a text that comes without a code still gives null.
    if (code.empty())
        return nullptr;
    return json{{"zh", reason_in(code, text, Lang::kZh)}, {"en", reason_in(code, text, Lang::kEn)}};
}

// Built member by member: an initializer list would copy every value once more, and a slot's
// document is made for every event of its run.
json attempt_json(const Attempt &a) {
    json j = json::object();
    j["position"] = a.position;
    j["code"] = a.code;
    // An attempt may carry its own name; without one the name is looked up from the code. The
    // English short name comes from the code in either case.
    j["name"] = a.name.empty() ? test_name(a.code) : a.name;
    j["name_en"] = test_short_name(a.code);
    j["attempt"] = a.attempt;
    j["outcome"] = outcome_name(a.outcome);
    // Created as an array up front, so an attempt without values yields [] and not null.
    json &values = j["values"] = json::array();
    for (const std::string &v : a.values)
        values.push_back(v);
    j["reason_code"] = a.reason_code;
    j["reason"] = reason_json(a.reason_code, a.reason_text);
    j["start_ms"] = a.start_ms;
    j["duration_ms"] = a.duration_ms;
    j["detail"] = a.detail;  // the board's own line about a failure; "" for none
    return j;
}

// The guard's word on a slot or a banner: its state, the note's kind, test and evidence, and
// the text in both languages.
json guard_json(const std::string &slot, const std::string &state, const GuardNote &n,
                int64_t proven_ms) {
    // A slot that is no longer suspect or held still has its last note stored, so an empty state
    // blanks the text and the kind here. The evidence fields of that note are still sent.
    const LocalText text =
        state.empty() && n.kind != GuardNote::kLineAlarm ? LocalText() : guard_text(slot, n);
    return json{{"slot", slot},
                {"state", state},
                {"kind", state.empty() ? "" : guard_kind_name(n.kind)},
                {"test", n.test},
                {"test_name", n.test_name},
                {"slot_failures", n.slot_failures},
                {"slot_boards", n.slot_boards},
                {"line_failures", n.line_failures},
                {"line_boards", n.line_boards},
                {"p_value", n.p_value},
                {"slots", n.slots},
                {"operator", n.operator_id},
                {"proven_ms", proven_ms},
                {"text", json{{"zh", text.zh}, {"en", text.en}}}};
}

// The attempts are put back on top of the header because the test rows are built from them.
RunRecord without_frames(const RunRecord &run) {
    RunRecord copy = run_header(run);
    copy.attempts = run.attempts;
    return copy;
}

}  // namespace

// The guard's note on the slot's tile and the line's banners: a suspect or an unproven slot
// is a banner until the slot is proven or released; a line alarm until it ends.
void LineState::apply_guard(SlotState *s, const LineEvent &e) {
    const GuardNote &n = e.guard;
    // The predicate names the banners to keep; the others are erased and the order of the rest is
    // unchanged.
    auto drop = [&](auto keep) {
        banners_.erase(std::remove_if(banners_.begin(), banners_.end(),
                                      [&](const GuardBanner &b) { return !keep(b); }),
                       banners_.end());
    };
    // The two line alarm kinds return from inside the switch, so they never reach the slot's own
    // note and state below.
    switch (n.kind) {
        case GuardNote::kLineAlarm:
            banners_.push_back({"", n});
            return;
        case GuardNote::kAlarmEnded:
            // Ends the alarm of this one test: with alarms up for tests A and B, an end for A
            // leaves B's banner and every slot's banner in place.
            drop([&](const GuardBanner &b) {
                return !(b.slot.empty() && b.note.kind == GuardNote::kLineAlarm &&
                         b.note.test == n.test);
            });
            return;
        case GuardNote::kSuspect:
        case GuardNote::kUnproven:
            banners_.push_back({e.slot, n});
            break;
        case GuardNote::kRelease:
        case GuardNote::kGoldenPass:
            // Removes all banners of the slot at once, whether suspect or unproven and however
            // many were raised.
            drop([&](const GuardBanner &b) { return b.slot != e.slot; });
            break;
        case GuardNote::kHold:
        case GuardNote::kGoldenFail:
            break;
    }
    // Null when the event named no slot; only the banners change then.
    if (s == nullptr)
        return;
    s->guard_note = n;
    // A held slot stays "held" when another suspicion arrives; only its note is replaced. Unproven
    // and golden-fail notes likewise leave the state as it was.
    if (n.kind == GuardNote::kSuspect && s->guard.empty())
        s->guard = "suspect";
    if (n.kind == GuardNote::kHold)
        s->guard = "held";
    if (n.kind == GuardNote::kRelease || n.kind == GuardNote::kGoldenPass)
        s->guard.clear();
    // A release clears the state without proving anything, so only a golden pass moves this time.
    if (n.kind == GuardNote::kGoldenPass)
        s->proven_ms = e.time_ms;
}

// The order of the steps matters: guard notes and refused scans return before the refusal, wait
// and run fields are touched. A wanted scan and the run's own kinds read e.run unchecked, so it
// must be set for them. The reference returned points into slots_, and a later event that adds a
// slot may invalidate it.
const SlotState &LineState::apply(const LineEvent &e) {
    if (e.kind == LineEvent::kGuard && e.slot.empty()) {
        apply_guard(nullptr, e);
        // A guard event for the whole line creates no slot. The caller gets this shared empty
        // state, recognisable by its empty slot name; it is static so that the reference outlives
        // the call.
        static const SlotState none;
        return none;
    }
    auto it = index_.find(e.slot);
    if (it == index_.end()) {
        // The index holds a position, not a pointer, because the vector moves its elements as it
        // grows. The size is read before the element is added: the first slot gets 0, the second
        // 1.
        it = index_.emplace(e.slot, slots_.size()).first;
        slots_.emplace_back();
        slots_.back().slot = e.slot;
    }
    SlotState &s = slots_[it->second];
    if (e.kind == LineEvent::kGuard) {
        apply_guard(&s, e);
        return s;
    }
    if (e.kind == LineEvent::kScanRefused) {
        // Only the refusal is recorded; what the slot waits for, its prompts and its run go on as
        // they were.
        s.refused = e.label;
        s.refused_why = e.detail;
        return s;
    }
    // Reaching this point means the slot has moved on, so an earlier refusal is taken off the
    // page.
    s.scans = e.scan_label;
    s.refused.clear();
    s.refused_why.clear();
    // Worked out afresh from each event, so any event of a run resets it to kNone.
    s.wait = e.kind == LineEvent::kSlotWaiting  ? e.wait
             : e.kind == LineEvent::kScanWanted ? SlotWait::kScan
                                                : SlotWait::kNone;
    if (e.kind == LineEvent::kScanWanted) {
        const BoardIdentity &b = e.run->board;
        // The product number is preferred, with the first MAC for a board that has none. A
        // following kSlotWaiting keeps the value; other kinds clear it.
        s.waiting_board = !b.prod_no.empty() ? b.prod_no : b.mac[0];
    } else if (e.kind != LineEvent::kSlotWaiting) {
        s.waiting_board.clear();
    }

    // Between runs the slot waits for its board (and maybe its label) and keeps showing its
    // last run's result until the next run starts.
    if (e.kind == LineEvent::kRecordsUnavailable) {
        s.waiting = true;
        s.records_unavailable = true;
        s.has_current = false;
        s.prompts.clear();
        s.scan_wanted = false;
        return s;
    }
    // Any event that gets this far ends the store's outage for this slot; guard notes and refused
    // scans returned earlier and leave the flag alone.
    s.records_unavailable = false;
    if (e.kind == LineEvent::kSlotWaiting || e.kind == LineEvent::kScanWanted) {
        // The run itself is not touched, which is what keeps its result on show; only what was in
        // progress is dropped.
        s.waiting = true;
        s.has_current = false;
        s.prompts.clear();
        s.scan_wanted = e.kind == LineEvent::kScanWanted;
        return s;
    }
    // Every other kind belongs to a run and carries its header. A run the panel has not seen
    // start (it was opened mid-run) is taken up as if it had just started.
    if (e.kind == LineEvent::kRunStarted || e.run->run_id != s.run.run_id) {
        // Takes over whatever attempts the event's run already carries, so a run joined midway
        // shows its earlier tests too.
        s.run = without_frames(*e.run);
        s.has_current = false;
        s.prompts.clear();
        s.scan_wanted = false;
    }
    s.waiting = false;
    // Holds only while check-in is waiting: the next event of the run empties it.
    s.mes_waiting = e.kind == LineEvent::kCheckInWaiting ? e.detail : std::string();
    // These header fields can fill in during the run, so they are refreshed each time. The
    // attempts are not copied here; they grow through kAttemptDone, and the outcome and end time
    // arrive with kRunDone.
    s.run.board = e.run->board;
    s.run.plan_name = e.run->plan_name;
    s.run.planned_codes = e.run->planned_codes;
    s.run.operator_id = e.run->operator_id;

    switch (e.kind) {
        case LineEvent::kSlotWaiting:
        case LineEvent::kRunStarted:
        case LineEvent::kRecordsFault:
        case LineEvent::kRecordsUnavailable:
        case LineEvent::kCheckInWaiting:
        case LineEvent::kScanRefused:
        case LineEvent::kGuard:
            break;
        case LineEvent::kIdentity:
            // An identity without a label leaves the request for a scan standing.
            if (!e.run->board.label.empty())
                s.scan_wanted = false;
            break;
        case LineEvent::kScanWanted:
            s.scan_wanted = true;
            break;
        case LineEvent::kTestStarted:
            s.has_current = true;
            s.current = e.attempt;
            break;
        case LineEvent::kAttemptDone: {
            // Position and attempt number together identify an attempt. Position 3, attempt 2 is
            // appended after attempt 1, while a second report of attempt 1 overwrites the first,
            // as can happen when the run taken over already listed it.
            auto same =
                std::find_if(s.run.attempts.begin(), s.run.attempts.end(), [&](const Attempt &a) {
                    return a.position == e.attempt.position && a.attempt == e.attempt.attempt;
                });
            if (same != s.run.attempts.end())
                *same = e.attempt;
            else
                s.run.attempts.push_back(e.attempt);
            // Only the position is compared, so the end of one test does not clear a different one
            // that is already running.
            if (s.has_current && s.current.position == e.attempt.position)
                s.has_current = false;
            break;
        }
        case LineEvent::kPromptAsked:
            // A prompt asked again under the same id replaces the old one and moves to the end
            // with its new time, so an id is never listed twice.
            s.prompts.erase(
                std::remove_if(s.prompts.begin(), s.prompts.end(),
                               [&](const SlotState::Prompt &p) { return p.id == e.prompt_id; }),
                s.prompts.end());
            s.prompts.push_back({e.prompt_id, e.prompt_text, e.prompt_yes_no, e.time_ms});
            break;
        case LineEvent::kPromptAnswered:
            s.prompts.erase(
                std::remove_if(s.prompts.begin(), s.prompts.end(),
                               [&](const SlotState::Prompt &p) { return p.id == e.prompt_id; }),
                s.prompts.end());
            break;
        case LineEvent::kRunDone: {
            // The final record replaces what was gathered from the events and brings the end time
            // that turns the state to "done".
            s.run = without_frames(*e.run);
            s.has_current = false;
            s.prompts.clear();
            s.scan_wanted = false;
            break;
        }
    }
    return s;
}

// Null for a slot no event has named yet. The pointer is only good until an event adds another
// slot.
const SlotState *LineState::find(const std::string &slot) const {
    auto it = index_.find(slot);
    return it == index_.end() ? nullptr : &slots_[it->second];
}

json LineState::test_entry(const SlotState &s, int position) const {
    // The flag must be checked because s.current keeps the last started test's values after it has
    // ended.
    return row_json(test_row(s.run, position, s.has_current ? &s.current : nullptr));
}

json LineState::row_json(const TestRow &row) {
    // A running attempt takes precedence over a finished one: while attempt 2 runs, the row shows
    // attempt 2 as running and not the result of attempt 1.
    if (row.last != nullptr && row.running == nullptr) {
        json t = attempt_json(*row.last);
        t["name"] = row.name;
        return t;
    }
    // No finished attempt to show, so one is made up from the row. An empty name makes
    // attempt_json look it up from the code, and a row neither running nor pending stays skipped.
    Attempt shown;
    shown.position = row.position;
    shown.code = row.code;
    shown.name = row.running ? row.running->name : "";
    shown.attempt = row.running ? row.running->attempt : 1;
    shown.outcome = row.running ? Outcome::kRunning : Outcome::kSkipped;
    json t = attempt_json(shown);
    if (row.pending)
        t["outcome"] = "pending";
    return t;
}

json LineState::current_json(const SlotState &s) const {
    if (!s.has_current)
        return nullptr;
    json current = attempt_json(s.current);
    // Set outright, whatever outcome the started attempt carried.
    current["outcome"] = "running";
    return current;
}

json LineState::test_json(const SlotState &s, int position, int64_t now_ms) const {
    json doc = json::object();
    doc["slot"] = s.slot;
    doc["state"] = state_name(s);
    doc["test"] = test_entry(s, position);
    doc["current"] = current_json(s);
    doc["now_ms"] = now_ms;
    return doc;
}

bool LineState::in_plan(const SlotState &s, int position) {
    // The qualifier is needed: a bare in_plan would find this member and not the function of the
    // namespace.
    return station::in_plan(s.run, position);
}

const char *LineState::state_name(const SlotState &s) {
    // Waiting is tested first because the last run, with its end time set, is still held between
    // boards; otherwise such a slot would read "done".
    return s.waiting ? "waiting" : (s.run.end_ms != 0 ? "done" : "running");
}

json LineState::slot_json(const SlotState &s, int64_t now_ms) const {
    const RunRecord &r = s.run;
    // One entry per test of the plan: its latest attempt, the attempt running, or pending.
    // Attempts at positions the plan does not name (no plan given) follow in their order.
    json tests = json::array();
    for (const TestRow &row : test_rows(r, s.has_current ? &s.current : nullptr))
        tests.push_back(row_json(row));

    json current = current_json(s);
    json prompts = json::array();
    for (const SlotState::Prompt &p : s.prompts)
        prompts.push_back(
            json{{"id", p.id},
                 {"text", json{{"zh", p.text.in(Lang::kZh)}, {"en", p.text.in(Lang::kEn)}}},
                 {"yes_no", p.yes_no},
                 {"asked_ms", p.asked_ms}});
    const BoardIdentity &b = r.board;
    // Before the slot's first run the outcome is null, so a default value is not taken for a
    // result.
    bool has_run = !r.run_id.empty();
    return json{
        {"slot", s.slot},
        {"state", state_name(s)},
        {"scan_wanted", s.scan_wanted},
        {"wait", s.wait == SlotWait::kTakeOff   ? "take_off"
                 : s.wait == SlotWait::kPlace   ? "place"
                 : s.wait == SlotWait::kScan    ? "scan"
                 : s.wait == SlotWait::kRelease ? "release"
                                                : ""},
        {"waiting_board", s.waiting_board},
        {"refused", s.refused.empty() && s.refused_why.empty()
                        ? json(nullptr)
                        : json{{"label", s.refused}, {"why", s.refused_why}}},
        {"guard", guard_json(s.slot, s.guard, s.guard_note, s.proven_ms)},
        {"scan", s.scans},
        {"records_unavailable", s.records_unavailable},
        {"mes_waiting", s.mes_waiting},
        {"address", b.address},
        {"port", b.port},
        {"mac", json::array({b.mac[0], b.mac[1]})},
        {"prod_no", b.prod_no},
        {"prod_date", b.prod_date},
        {"model", b.model},
        {"dev_type", b.dev_type},
        {"server_version", b.server_version},
        {"label", b.label},
        {"plan", r.plan_name},
        {"run_id", r.run_id},
        {"start_ms", r.start_ms},
        {"end_ms", r.end_ms},
        {"outcome", has_run ? json(outcome_name(r.outcome)) : json(nullptr)},
        {"reason_code", r.reason_code},
        {"reason", reason_json(r.reason_code, r.reason_text)},
        {"current", current},
        {"tests", tests},
        {"prompts", prompts},
        {"now_ms", now_ms},
    };
}

json LineState::line_json(const std::string &station, const YieldReport &summary,
                          int64_t now_ms) const {
    json slots = json::array();
    // Slots come in the order the line first named them, and all share one now_ms.
    for (const SlotState &s : slots_)
        slots.push_back(slot_json(s, now_ms));
    const json banners = guard_banners_json();
    return json{{"station", station},
                {"now_ms", now_ms},
                {"slots", slots},
                {"guard_banners", banners},
                {"records_fault", records_json()["fault"]},
                {"summary", yield_summary_json(summary)}};
}

json LineState::guard_banners_json() const {
    json banners = json::array();
    // The note's kind is passed as the state, since a banner has no slot state of its own. The
    // proven time is kept per slot, so it is 0 here.
    for (const GuardBanner &b : banners_)
        banners.push_back(guard_json(b.slot, guard_kind_name(b.note.kind), b.note, 0));
    return banners;
}

json LineState::records_json() const {
    // An empty fault text means no fault and becomes null.
    return json{{"fault", records_fault_.empty() ? json(nullptr) : json(records_fault_)}};
}

}  // namespace station
