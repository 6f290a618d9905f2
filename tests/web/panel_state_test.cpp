// What the panel's state shows on a slot's tile and across the page: the banner while the record
// store cannot write (a slot whose next board waits for the records still shows its last
// verdict), and what a tile says of the MES (a board waiting for an MES that does not answer, the
// MES's reason for a refused board in both languages), and a reason in the words the terminal
// gives it.
#include <gtest/gtest.h>

#include "station/model/reasons.h"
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
    EXPECT_EQ(tile["reason"]["zh"], "MES拒绝了该板卡: on hold");
}

// A reason reads on the tile as on the terminal: the code's words translated, the detail before
// or after them kept (the test a run failed at, the board's address), for the run and each test.
TEST(ReasonOnTile, TheDetailStaysBesideTheTranslatedWords) {
    struct Case {
        const char *code, *text, *zh;
    } cases[] = {
        {"test.failed", "1536 RTC: the board reported Fail", "1536 RTC: 板卡报告测试失败"},
        {"board.unreachable", "the board could not be reached: 127.0.1.4:36001: Connection refused",
         "无法连接板卡: 127.0.1.4:36001: 连接被拒绝"},
        {"key.all_high", "never pressed: all 1", "从未按下：全为1"},
        {"key.all_high", "", "从未按下：全为1"},
        {"mes.refused", "the MES said no", "the MES said no"},  // not the table's words
        {"no.such", "", "no.such"},
    };
    for (const Case &c : cases) {
        RunRecord run;
        run.run_id = "run-1";
        run.slot = "1";
        run.planned_codes = {1536};
        Attempt a;
        a.position = 1;
        a.code = 1536;
        a.outcome = Outcome::kFail;
        a.reason_code = c.code;
        a.reason_text = c.text;
        run.attempts = {a};
        run.outcome = Outcome::kFail;
        run.reason_code = c.code;
        run.reason_text = c.text;
        run.end_ms = 1700000000100;
        LineState state;
        const nlohmann::json tile =
            state.slot_json(state.apply(event_of(LineEvent::kRunDone, run)), 0);
        EXPECT_EQ(tile["reason"]["zh"], c.zh) << c.code << " " << c.text;
        EXPECT_EQ(tile["tests"][0]["reason"]["zh"], c.zh) << c.code << " " << c.text;
        EXPECT_EQ(tile["reason"]["zh"], reason_in(c.code, c.text, Lang::kZh));
        EXPECT_EQ(tile["reason"]["en"], reason_in(c.code, c.text, Lang::kEn));
    }
}

}  // namespace
}  // namespace station

namespace station {
namespace {

// The fixture guard on the panel: a suspect slot is a banner naming it and a note on its tile,
// with the evidence in both languages; a hold shows on the tile; a golden board's pass takes
// both away and says when the slot was proven. A line alarm is a banner of its own.
TEST(GuardBanner, ASuspectSlotIsABannerAndItsTileSaysWhatToDoUntilItIsProven) {
    RunRecord run;
    run.run_id = "run-1";
    run.slot = "3";
    LineState state;
    state.apply(event_of(LineEvent::kRunDone, run));
    LineEvent e = event_of(LineEvent::kGuard, run);
    e.guard.kind = GuardNote::kSuspect;
    e.guard.test = 1024;
    e.guard.test_name = "rs485";
    e.guard.slot_failures = 4;
    e.guard.slot_boards = 5;
    e.guard.line_failures = 0;
    e.guard.line_boards = 60;
    state.apply(e);
    e.guard = GuardNote();
    e.guard.kind = GuardNote::kHold;
    nlohmann::json tile = state.slot_json(state.apply(e), 0);
    EXPECT_EQ(tile["guard"]["state"], "held");
    nlohmann::json line = state.line_json("st", YieldReport(), 0);
    ASSERT_EQ(line["guard_banners"].size(), 1u);
    const nlohmann::json &banner = line["guard_banners"][0];
    EXPECT_EQ(banner["kind"], "suspect");
    EXPECT_EQ(banner["test"], 1024);
    EXPECT_EQ(banner["text"]["en"],
              "slot 3: fixture suspect for rs485: failed 4 of the last 5 boards here, 0 of the "
              "last 60 elsewhere; check the fixture's pins for that test");
    EXPECT_EQ(banner["text"]["zh"],
              "工位 3：夹具可疑（rs485）：本工位最近 5 块板失败 4 块，其他工位最近 60 块失败 0 "
              "块；请检查该测试的夹具针脚");

    LineEvent alarm;
    alarm.kind = LineEvent::kGuard;
    alarm.guard.kind = GuardNote::kLineAlarm;
    alarm.guard.test = 513;
    alarm.guard.test_name = "alarm1";
    alarm.guard.line_failures = 10;
    alarm.guard.line_boards = 12;
    alarm.guard.slots = 6;
    state.apply(alarm);
    EXPECT_EQ(state.find(""), nullptr);  // the line's, no tile's
    line = state.line_json("st", YieldReport(), 0);
    ASSERT_EQ(line["slots"].size(), 1u);
    ASSERT_EQ(line["guard_banners"].size(), 2u);
    EXPECT_EQ(line["guard_banners"][1]["text"]["en"],
              "line alarm: alarm1 failed 10 of the last 12 boards on 6 slots; check the batch or "
              "the station");

    e.guard = GuardNote();
    e.guard.kind = GuardNote::kGoldenPass;
    e.time_ms = 1700000005000;
    tile = state.slot_json(state.apply(e), 0);
    EXPECT_EQ(tile["guard"]["state"], "");
    EXPECT_EQ(tile["guard"]["proven_ms"], 1700000005000);
    line = state.line_json("st", YieldReport(), 0);
    ASSERT_EQ(line["guard_banners"].size(), 1u);
    EXPECT_EQ(line["guard_banners"][0]["kind"], "line_alarm");
    alarm.guard.kind = GuardNote::kAlarmEnded;
    state.apply(alarm);
    EXPECT_TRUE(state.line_json("st", YieldReport(), 0)["guard_banners"].empty());
}

}  // namespace
}  // namespace station
