// What a slot's tile says of the MES: the board waiting for an MES that does not answer, and
// the MES's reason for a refused board in both languages.
#include <gtest/gtest.h>

#include "station/web_state.h"

namespace station {
namespace {

LineEvent event_of(LineEvent::Kind kind, const RunRecord &run) {
    LineEvent e;
    e.kind = kind;
    e.slot = run.slot;
    e.time_ms = 1700000000000;
    e.run = run;
    return e;
}

TEST(MesTile, AWaitForTheMesShowsUntilTheRunGoesOnAndARefusalSaysWhy) {
    RunRecord run;
    run.run_id = "run-1";
    run.slot = "3";
    run.planned_codes = {513};
    LineState state;
    state.apply(event_of(LineEvent::kRunStarted, run));
    LineEvent waiting = event_of(LineEvent::kCheckInWaiting, run);
    waiting.detail = "Connection refused";
    {
        const nlohmann::json tile = state.slot_json(state.apply(waiting), 0);
        EXPECT_EQ(tile["state"], "running");
        EXPECT_EQ(tile["mes_waiting"], "Connection refused");
    }
    // Asked again and still waiting, then refused: the wait is over, the reason shows.
    state.apply(waiting);
    run.outcome = Outcome::kError;
    run.reason_code = "mes.refused";
    run.reason_text = "the MES refused the board: on hold";
    run.end_ms = 1700000000100;
    const nlohmann::json tile = state.slot_json(state.apply(event_of(LineEvent::kRunDone, run)), 0);
    EXPECT_EQ(tile["mes_waiting"], "");
    EXPECT_EQ(tile["reason_code"], "mes.refused");
    EXPECT_EQ(tile["reason"]["en"], "the MES refused the board: on hold");
    EXPECT_EQ(tile["reason"]["zh"], "MES拒绝了该板卡：on hold");
}

}  // namespace
}  // namespace station
