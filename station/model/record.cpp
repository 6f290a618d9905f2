#include "station/model/record.h"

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
    return "error";
}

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
    RunRecord h;
    h.run_id = run.run_id;
    h.station = run.station;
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
    return h;
}

namespace {
bool same_board(const BoardIdentity &a, const BoardIdentity &b) {
    return a.address == b.address && a.port == b.port && a.mac[0] == b.mac[0] &&
           a.mac[1] == b.mac[1] && a.prod_no == b.prod_no && a.prod_date == b.prod_date &&
           a.model == b.model && a.dev_type == b.dev_type && a.server_version == b.server_version &&
           a.label == b.label;
}
}  // namespace

bool same_header(const RunRecord &a, const RunRecord &b) {
    return a.run_id == b.run_id && a.station == b.station && a.operator_id == b.operator_id &&
           a.slot == b.slot && same_board(a.board, b.board) && a.plan_name == b.plan_name &&
           a.plan_sha256 == b.plan_sha256 && a.start_ms == b.start_ms && a.end_ms == b.end_ms &&
           a.outcome == b.outcome && a.reason_code == b.reason_code &&
           a.reason_text == b.reason_text && a.planned_codes == b.planned_codes &&
           a.frames_not_kept == b.frames_not_kept;
}

}  // namespace station
