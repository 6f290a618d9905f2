/*
 * Turns an outcome into its name and back by searching one shared table, so the two directions
 * cannot disagree.
 */
#include "station/record.h"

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
    // An outcome that has no row in the table reads as an error.
    return "error";
}

bool outcome_from_name(const std::string &name, Outcome *outcome) {
    for (const auto &entry : kOutcomeNames) {
        if (name == entry.name) {
            *outcome = entry.outcome;
            return true;
        }
    }
    // An unknown name leaves *outcome as it was.
    return false;
}

}  // namespace station
