// What the panel shows while the record store cannot write: the banner's cause across the page,
// and a slot whose next board waits for the records, still showing its last verdict.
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

}  // namespace
}  // namespace station
