// From a plan, a slot and the station's options to what each run of the slot does: the tests
// with their limits, the variants by device type (as data, chosen by the run once it knows the
// board), the waits scaled by --time-scale.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "station/line/line.h"
#include "station/line/run.h"
#include "station/model/plan.h"

namespace station {

// What the command line says of every run. A limit below 0 is the plan's own.
struct SetupOptions {
    int64_t wait_ms = -1;
    int64_t silence_ms = -1;
    int64_t limit_ms = -1;  // every test's limit for its report
    double time_scale = 1;  // every station limit divided by it (beside k5_sim --speed)
    bool no_prompt = false;
    bool quit = false;
};

// A station limit divided by the time scale; never below a millisecond unless it is zero.
int64_t scaled_ms(int64_t ms, double scale);

// The runs of a plan with the options.
RunSpec run_setup(const Plan &plan, const SetupOptions &options);
// The runs of a slot: its plan's, expecting the slot's production number.
SlotSpec slot_setup(const Slot &slot, const SetupOptions &options);

// What a plan asks of the operator, variants included: "" when nothing, else the first of a
// label scan, a confirmation, a key press (key tests unless `no_prompt`), as a phrase
// ("asks the operator to press a key").
std::string operator_step(const Plan &plan, bool no_prompt);

}  // namespace station
