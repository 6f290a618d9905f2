// The route check of a board before its first test: what the run asks of the factory's MES and
// what it is told. The run and the line know only these values and the gate that carries them;
// the MES's wire shapes live in station/mes/.
#pragma once

#include <functional>
#include <string>

namespace station {

// What a check-in tells the MES about the board in a slot.
struct CheckInRequest {
    std::string station;
    std::string slot;
    std::string operator_id;
    std::string run_id;
    std::string serial;  // the board's production number
    std::string label;   // the scanned label
    std::string macs[2];
    std::string model;
    std::string dev_type;
    std::string plan;
    std::string plan_sha256;
};

struct CheckInAnswer {
    enum Kind {
        kAllow,        // the MES lets the board be tested here now
        kDeny,         // the MES refuses it; text holds its reason
        kUnreachable,  // no valid answer in the time-out; text holds what went wrong
    };
    Kind kind = kUnreachable;
    std::string text;
};

// Carries check-ins to the MES without blocking the line: check_in returns at once, and
// `done` is called later, on any thread, exactly once per call.
class CheckInGate {
public:
    virtual ~CheckInGate() = default;
    virtual void check_in(const CheckInRequest &request,
                          std::function<void(const CheckInAnswer &)> done) = 0;
    // The run went on without the MES's answer (the policy `allow`): the check-in is recorded
    // as skipped, and the run's record still goes to the MES after its end.
    virtual void skipped(const CheckInRequest &request, const std::string &why) = 0;
};

}  // namespace station
