// What the panel's state shows on a slot's tile and across the page: the banner while the record
// store cannot write (a slot whose next board waits for the records still shows its last
// verdict), and what a tile says of the MES (a board waiting for an MES that does not answer, the
// MES's reason for a refused board in both languages).
#include <gtest/gtest.h>

#include "station/panel/panel_state.h"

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

TEST(RecordsBanner, TheCauseShowsAcrossThePageAndTheWaitingSlotKeepsItsVerdict) {
    RunRecord run;
    run.run_id = "run-1";
    run.slot = "2";
    run.planned_codes = {513};
    LineState state;
    state.apply(event_of(LineEvent::kRunStarted, run));
    run.outcome = Outcome::kPass;
    run.end_ms = 1700000000100;
    state.apply(event_of(LineEvent::kRunDone, run));
    EXPECT_TRUE(state.line_json("st", YieldReport(), 0)["records_fault"].is_null());

    state.set_records_fault("storing the records: database or disk is full");
    EXPECT_EQ(state.records_json()["fault"], "storing the records: database or disk is full");
    EXPECT_EQ(state.line_json("st", YieldReport(), 0)["records_fault"],
              "storing the records: database or disk is full");
    LineEvent held = event_of(LineEvent::kRecordsUnavailable, run);
    held.detail = "storing the records: database or disk is full";
    {
        const nlohmann::json tile = state.slot_json(state.apply(held), 0);
        EXPECT_EQ(tile["records_unavailable"], true);
        EXPECT_EQ(tile["outcome"], "pass");  // the last verdict stays in view
    }
    // Written again: the banner goes, and the next board's run shows as any other.
    state.set_records_fault("");
    EXPECT_TRUE(state.records_json()["fault"].is_null());
    RunRecord next = run;
    next.run_id = "run-2";
    next.outcome = Outcome::kRunning;
    next.end_ms = 0;
    const nlohmann::json tile =
        state.slot_json(state.apply(event_of(LineEvent::kRunStarted, next)), 0);
    EXPECT_EQ(tile["records_unavailable"], false);
    EXPECT_EQ(tile["state"], "running");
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
