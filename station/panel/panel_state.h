// The panel's model of the line: each slot's present state, built from the line's events, and
// the JSON documents of the API and the event stream. Not thread-safe: the panel's thread owns
// it.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "station/model/events.h"
#include "station/model/record_view.h"
#include "station/model/yield.h"

namespace station {

struct SlotState {
    std::string slot;
    bool waiting = true;  // between runs: the last run's result stays shown
    bool scan_wanted = false;
    bool scans = false;                // its plan scans labels: the page gives it a scan field
    bool records_unavailable = false;  // the next board waits for the record store
    RunRecord run;                     // the current or last run, without frames
    bool has_current = false;
    Attempt current;  // the test in flight
    struct Prompt {
        std::string id;
        LocalText text;
        bool yes_no = false;
        int64_t asked_ms = 0;
    };
    std::vector<Prompt> prompts;
    std::string mes_waiting;  // why the MES does not answer while the board waits for it
    // A continuous slot between boards: what it waits for, and the board waiting for its label.
    SlotWait wait = SlotWait::kNone;
    std::string waiting_board;
    std::string refused;      // the last scan refused for this slot: the label
    std::string refused_why;  // and why
    // The fixture guard: "suspect", "held" or ""; the last of its notes for the slot; when a
    // golden board last passed here (0: not since the panel started).
    std::string guard;
    GuardNote guard_note;
    int64_t proven_ms = 0;
};

// A banner over the whole line: a suspect slot, a line alarm, a slot not proven for long.
struct GuardBanner {
    std::string slot;  // empty for a line alarm
    GuardNote note;
};

class LineState {
public:
    // Applies one event; the slot it concerns, created on first sight.
    const SlotState &apply(const LineEvent &event);

    const SlotState *find(const std::string &slot) const;

    // /api/slots/N, /api/line (every slot and the summary), /api/yield.
    nlohmann::json slot_json(const SlotState &slot, int64_t now_ms) const;
    // One test of a slot's plan as it stands (the entry of slot_json's tests), with the slot's
    // state and its running test: what a test's start or its attempt changes.
    nlohmann::json test_json(const SlotState &slot, int position, int64_t now_ms) const;
    static bool in_plan(const SlotState &slot, int position);
    nlohmann::json line_json(const std::string &station, const YieldReport &summary,
                             int64_t now_ms) const;
    // The record store's fault for the panel's banner (kRecordsFault), and its document
    // {"fault": text or null}.
    void set_records_fault(const std::string &fault) { records_fault_ = fault; }
    nlohmann::json records_json() const;
    // The fixture guard's banners across the page (line_json's "guard_banners").
    nlohmann::json guard_banners_json() const;

private:
    nlohmann::json test_entry(const SlotState &slot, int position) const;
    static nlohmann::json row_json(const TestRow &row);
    nlohmann::json current_json(const SlotState &slot) const;
    static const char *state_name(const SlotState &slot);

    void apply_guard(SlotState *slot, const LineEvent &e);

    std::string records_fault_;
    std::vector<GuardBanner> banners_;  // in the order raised
    std::vector<SlotState> slots_;      // in the order the line first named them
    std::map<std::string, size_t> index_;
};

}  // namespace station
