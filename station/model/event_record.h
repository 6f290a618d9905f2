// Events of the line kept in the records on their own, never as a board's run: a scan that no
// waiting board took (the operator's mis-scan), and what the fixture guard found and did.
// Value types every record store takes, as it takes a run's record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace station {

// The kind of a LineEventRecord: a scan refused at once, naming no waiting board.
constexpr const char *kEventScanRefused = "scan.refused";

// An event of the line: who, where, what was scanned and why it was refused.
struct LineEventRecord {
    std::string event_id;  // UUID, lower case: written twice, stored once
    std::string kind;      // kEventScanRefused
    std::string station;
    std::string operator_id;
    std::string slot;    // the slot named with the scan, if any
    std::string label;   // what was scanned
    std::string detail;  // why it was refused
    int64_t time_ms = 0;
};

// A new event id: a random UUID (version 4), lower case.
std::string new_event_id();

// What the fixture guard found or did in a slot (a line alarm: of the line).
enum class GuardKind { kSuspect, kLineAlarm, kHold, kRelease, kGoldenPass, kGoldenFail };

// "suspect", "line_alarm", "hold", "release", "golden_pass", "golden_fail": the stored form.
const char *guard_kind_name(GuardKind kind);
// The inverse of guard_kind_name; false for any other text.
bool guard_kind_from_name(const std::string &name, GuardKind *kind);

// One of the fixture guard's events, with its evidence.
struct GuardRecord {
    std::string event_id;  // UUID, lower case: written twice, stored once
    GuardKind kind = GuardKind::kSuspect;
    std::string station;
    std::string slot;   // empty for a line alarm
    int test_code = 0;  // the test it is about; 0 for none
    // The evidence: the slot's failures of the test over its boards counted, the rest of the
    // line's over theirs; for a line alarm the slots its failures were on.
    int slot_failures = 0, slot_boards = 0;
    int line_failures = 0, line_boards = 0;
    int slots = 0;
    std::optional<double> score;  // the rule's p-value or score; none where it has none
    std::string rule;             // the rule and its settings, in one line
    std::string operator_id;      // who released the slot, held it or checked it
    std::string run_id;           // the golden board's run (golden_pass, golden_fail, release)
    std::string detail;           // the evidence in words
    int64_t time_ms = 0;
};

}  // namespace station
