// The station's live state as the line's events make it: each slot testing, waiting for the
// operator, held or idle, and the fixture guard's standing suspicions.
#include <gtest/gtest.h>

#include "station/app/live_status.h"

namespace station {
namespace {

LineEvent event(LineEvent::Kind kind, const std::string &slot) {
    LineEvent e;
    e.kind = kind;
    e.slot = slot;
    return e;
}

LineEvent waiting(const std::string &slot, SlotWait wait) {
    LineEvent e = event(LineEvent::kSlotWaiting, slot);
    e.wait = wait;
    return e;
}

LineEvent guard(GuardNote::Kind kind, const std::string &slot, int test = 2048) {
    LineEvent e = event(LineEvent::kGuard, slot);
    e.guard.kind = kind;
    e.guard.test = test;
    e.guard.test_name = "rtc";
    e.guard.slot_failures = 4;
    e.guard.slot_boards = 10;
    e.guard.line_failures = 9;
    e.guard.line_boards = 30;
    return e;
}

// testing, waiting, held, idle as one text.
std::string counts(const LiveStatus &s) {
    const StationLive l = s.live();
    return std::to_string(l.testing) + std::to_string(l.waiting) + std::to_string(l.held) +
           std::to_string(l.idle);
}

TEST(LiveStatus, EachSlotIsTestingWaitingHeldOrIdleAsItsEventsSay) {
    StationLive fixed;
    fixed.version = "1.0";
    fixed.plans = {"all"};
    LiveStatus s({"1", "2", "3", "4"}, fixed);
    EXPECT_EQ(counts(s), "0004");
    EXPECT_EQ(s.live().version, "1.0");
    s.on_event(event(LineEvent::kRunStarted, "1"));
    s.on_event(event(LineEvent::kScanWanted, "2"));
    s.on_event(waiting("3", SlotWait::kRelease));
    s.on_event(waiting("4", SlotWait::kPlace));
    EXPECT_EQ(counts(s), "1111");
    // A prompt is the operator's to answer; once answered the test goes on.
    s.on_event(event(LineEvent::kPromptAsked, "1"));
    EXPECT_EQ(counts(s), "0211");
    s.on_event(event(LineEvent::kPromptAnswered, "1"));
    EXPECT_EQ(counts(s), "1111");
    // The verdict stays until the board is taken off; then the slot waits for a board.
    s.on_event(event(LineEvent::kRunDone, "1"));
    s.on_event(waiting("1", SlotWait::kTakeOff));
    s.on_event(event(LineEvent::kRunStarted, "2"));
    EXPECT_EQ(counts(s), "1111");
    s.on_event(waiting("1", SlotWait::kPlace));
    EXPECT_EQ(counts(s), "1012");
    // A slot of no line's and the whole line's faults change no slot.
    s.on_event(event(LineEvent::kRunStarted, "9"));
    s.on_event(event(LineEvent::kRecordsFault, ""));
    EXPECT_EQ(counts(s), "1012");
}

TEST(LiveStatus, TheGuardsSuspicionsStandUntilTheSlotIsReleasedOrTheAlarmEnds) {
    LiveStatus s({"1", "2"}, StationLive{});
    s.on_event(guard(GuardNote::kSuspect, "1"));
    s.on_event(guard(GuardNote::kSuspect, "1"));  // told again: one suspicion
    s.on_event(guard(GuardNote::kLineAlarm, "", 2304));
    s.on_event(guard(GuardNote::kHold, "1"));
    StationLive l = s.live();
    ASSERT_EQ(l.suspicions.size(), 2u);
    EXPECT_EQ(l.held, 1);
    EXPECT_EQ(l.suspicions[0].slot, "");  // the line's alarm: the line's counts
    EXPECT_EQ(l.suspicions[0].failures, 9);
    EXPECT_EQ(l.suspicions[1].slot, "1");
    EXPECT_EQ(l.suspicions[1].failures, 4);
    EXPECT_EQ(l.suspicions[1].boards, 10);
    s.on_event(guard(GuardNote::kRelease, "1"));
    l = s.live();
    EXPECT_EQ(l.held, 0);
    ASSERT_EQ(l.suspicions.size(), 1u);
    s.on_event(guard(GuardNote::kAlarmEnded, "", 2304));
    EXPECT_TRUE(s.live().suspicions.empty());
}

}  // namespace
}  // namespace station
