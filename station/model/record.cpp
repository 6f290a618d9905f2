/*
 * Holds the stored words of outcomes and guard kinds, the copying and comparing of run headers,
 * and the making of event ids. One table per enum serves both directions, so a word written by the
 * name function reads back as the same value. The header functions list their fields by hand: a
 * new header field of RunRecord has to be added to both run_header and same_header, and a new
 * BoardIdentity field to same_board.
 */
#include "station/model/record.h"

#include <random>

#include "station/model/event_record.h"

namespace station {
namespace {

struct OutcomeName {
    Outcome outcome;
    const char *name;
};

constexpr OutcomeName kOutcomeNames[] = {
    {Outcome::kPass, "pass"},       {Outcome::kFail, "fail"},
    {Outcome::kError, "error"},     {Outcome::kSkipped, "skipped"},
    {Outcome::kRunning, "running"}, {Outcome::kInterrupted, "interrupted"},
};

}  // namespace

const char *outcome_name(Outcome outcome) {
    for (const auto &entry : kOutcomeNames) {
        if (entry.outcome == outcome)
            return entry.name;
    }
    // Reached only by a value with no row in the table; it would read back as kError, so a new
    // enumerator needs its row.
    return "error";
}

// The match is exact and case-sensitive; on false *outcome keeps what the caller had in it.
bool outcome_from_name(const std::string &name, Outcome *outcome) {
    for (const auto &entry : kOutcomeNames) {
        if (name == entry.name) {
            *outcome = entry.outcome;
            return true;
        }
    }
    return false;
}

RunRecord run_header(const RunRecord &run) {
    // Built field by field rather than by copying the run and clearing it, so the attempts and
    // frames are never duplicated.
    RunRecord h;
    h.run_id = run.run_id;
    h.station = run.station;
    h.line_name = run.line_name;
    h.operator_id = run.operator_id;
    h.slot = run.slot;
    h.board = run.board;
    h.plan_name = run.plan_name;
    h.plan_sha256 = run.plan_sha256;
    h.start_ms = run.start_ms;
    h.end_ms = run.end_ms;
    h.outcome = run.outcome;
    h.reason_code = run.reason_code;
    h.reason_text = run.reason_text;
    h.planned_codes = run.planned_codes;
    h.frames_not_kept = run.frames_not_kept;
    h.purpose = run.purpose;
    return h;
}

namespace {
// Texts compare as written: the same MAC in another letter case counts as a different board.
bool same_board(const BoardIdentity &a, const BoardIdentity &b) {
    return a.address == b.address && a.port == b.port && a.mac[0] == b.mac[0] &&
           a.mac[1] == b.mac[1] && a.prod_no == b.prod_no && a.prod_date == b.prod_date &&
           a.model == b.model && a.dev_type == b.dev_type && a.server_version == b.server_version &&
           a.label == b.label;
}
}  // namespace

bool same_header(const RunRecord &a, const RunRecord &b) {
    return a.run_id == b.run_id && a.station == b.station && a.line_name == b.line_name &&
           a.operator_id == b.operator_id &&
           a.slot == b.slot && same_board(a.board, b.board) && a.plan_name == b.plan_name &&
           a.plan_sha256 == b.plan_sha256 && a.start_ms == b.start_ms && a.end_ms == b.end_ms &&
           a.outcome == b.outcome && a.reason_code == b.reason_code &&
           a.reason_text == b.reason_text && a.planned_codes == b.planned_codes &&
           a.frames_not_kept == b.frames_not_kept && a.purpose == b.purpose;
}

std::string new_event_id() {
    // Each thread seeds its own generator at its first call, so no lock is needed.
    static thread_local std::mt19937_64 random{std::random_device{}()};
    const uint64_t half[2] = {random(), random()};
    unsigned char b[16];
    for (int i = 0; i < 16; ++i)
        b[i] = static_cast<unsigned char>(half[i / 8] >> (56 - 8 * (i % 8)));
    // Only the high four bits are replaced: 0xAB becomes 0x4B, so the third group starts with 4.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
    // The top two bits become 10: 0xFF turns into 0xBF, so the fourth group starts with 8, 9, a or
    // b.
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static const char hex[] = "0123456789abcdef";
    std::string id;
    for (int i = 0; i < 16; ++i) {
        // Dashes before these bytes give groups of 8-4-4-4-12 digits, 36 characters in all.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            id += '-';
        id += hex[b[i] >> 4];
        id += hex[b[i] & 0x0F];
    }
    return id;
}

namespace {

struct GuardKindName {
    GuardKind kind;
    const char *name;
};

constexpr GuardKindName kGuardKindNames[] = {
    {GuardKind::kSuspect, "suspect"},
    {GuardKind::kLineAlarm, "line_alarm"},
    {GuardKind::kHold, "hold"},
    {GuardKind::kRelease, "release"},
    {GuardKind::kGoldenPass, "golden_pass"},
    {GuardKind::kGoldenFail, "golden_fail"},
};

}  // namespace

const char *guard_kind_name(GuardKind kind) {
    for (const auto &entry : kGuardKindNames) {
        if (entry.kind == kind)
            return entry.name;
    }
    // As with outcomes, a kind without a row would be stored under another kind's word.
    return "suspect";
}

// *kind is written only when a name matches exactly.
bool guard_kind_from_name(const std::string &name, GuardKind *kind) {
    for (const auto &entry : kGuardKindNames) {
        if (name == entry.name) {
            *kind = entry.kind;
            return true;
        }
    }
    return false;
}

}  // namespace station
