/*
 * Folds the line's events into a small state per slot and a map of guard suspicions, and counts
 * them up on request. Guard notes change holds and suspicions; other events move a slot between
 * idle, waiting and testing. A hold and an open prompt are kept apart from that state, so either
 * can end without losing it. One mutex covers both maps, as events and readers may come from
 * different threads.
 */
#include "station/app/live_status.h"

namespace station {

namespace {

// Suspicions kept at once: what a page can show of one station, whatever the guard says.
constexpr size_t kMostSuspicions = 64;

}  // namespace

LiveStatus::LiveStatus(const std::vector<std::string> &slots, StationLive fixed)
    : fixed_(std::move(fixed)) {
    for (const std::string &id : slots)
        slots_[id];
}

void LiveStatus::on_event(const LineEvent &event) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Guard notes are taken before the empty-slot test below, which would otherwise drop an
    // alarm's end that names no slot.
    if (event.kind == LineEvent::kGuard) {
        const GuardNote &g = event.guard;
        switch (g.kind) {
            case GuardNote::kSuspect:
            case GuardNote::kLineAlarm: {
                const auto key = std::make_pair(event.slot, g.test);
                // With 64 entries standing, a new (slot, test) pair is dropped, while a pair
                // already there still gets its new counts.
                if (suspicions_.size() >= kMostSuspicions && suspicions_.count(key) == 0)
                    break;
                StationLive::Suspicion &s = suspicions_[key];
                s.slot = event.slot;
                s.test = g.test;
                s.test_name = g.test_name;
                const bool slot_note = g.kind == GuardNote::kSuspect;
                s.failures = slot_note ? g.slot_failures : g.line_failures;
                s.boards = slot_note ? g.slot_boards : g.line_boards;
                break;
            }
            case GuardNote::kAlarmEnded:
                suspicions_.erase(std::make_pair(std::string(), g.test));
                break;
            case GuardNote::kHold:
                slots_[event.slot].hold = true;
                break;
            case GuardNote::kRelease:
            case GuardNote::kGoldenPass:
                slots_[event.slot].hold = false;
                // `erase` returns the next iterator, so the loop header has no increment. An empty
                // slot matches nothing here, which leaves line-wide entries to kAlarmEnded.
                for (auto it = suspicions_.begin(); it != suspicions_.end();)
                    it = it->first.first == event.slot && !event.slot.empty()
                             ? suspicions_.erase(it)
                             : std::next(it);
                break;
            default:
                break;
        }
        return;
    }
    if (event.slot.empty())
        return;  // the whole line's (a records fault): no slot's state
    auto found = slots_.find(event.slot);
    if (found == slots_.end())
        return;  // a mis-scan naming no slot of the line
    Slot &slot = found->second;
    switch (event.kind) {
        case LineEvent::kSlotWaiting:
            slot.prompt = false;
            // Waiting for a release marks the hold even if no kHold note came; a later wait of
            // another kind does not clear it.
            if (event.wait == SlotWait::kRelease)
                slot.hold = true;
            slot.state = event.wait == SlotWait::kScan || event.wait == SlotWait::kTakeOff
                             ? State::kWaiting
                             : State::kIdle;
            break;
        case LineEvent::kPromptAsked:
            slot.prompt = true;
            slot.state = State::kTesting;
            break;
        case LineEvent::kPromptAnswered:
            slot.prompt = false;
            break;
        case LineEvent::kScanWanted:
            slot.state = State::kWaiting;
            break;
        case LineEvent::kRunDone:
            slot.prompt = false;
            slot.state = State::kIdle;
            break;
        case LineEvent::kScanRefused:
        case LineEvent::kRecordsUnavailable:
            break;  // the slot waits as it did
        default:
            // A run under way: started, identified, a test, the MES's wait.
            slot.state = State::kTesting;
            break;
    }
}

StationLive LiveStatus::live() const {
    std::lock_guard<std::mutex> lock(mutex_);
    StationLive out = fixed_;
    for (const auto &[id, slot] : slots_) {
        // The order ranks the states so that each slot is counted once: a held slot with an open
        // prompt adds 1 to held and 0 to waiting. An open prompt outranks kTesting, and its answer
        // makes the slot count as testing again.
        if (slot.hold)
            ++out.held;
        else if (slot.prompt || slot.state == State::kWaiting)
            ++out.waiting;
        else if (slot.state == State::kTesting)
            ++out.testing;
        else
            ++out.idle;
    }
    for (const auto &[key, s] : suspicions_)
        out.suspicions.push_back(s);
    return out;
}

}  // namespace station
