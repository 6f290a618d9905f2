// From a plan, a slot and the station's options to what each run of the slot does: the tests
// with their limits, the variants by device type (as data, chosen by the run once it knows the
// board), the MES's check-in, and every wait scaled by --time-scale. Also the slots of a line
// given on the command line, and the one rule of what asks the operator.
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
    bool continuous = false;  // the slots keep going (--continuous, --web)
    // The MES's check-in before every run's tests. Without an answer: wait (block), asking
    // again every check_in_retry_ms (the MES's time, never scaled), or test the board.
    bool check_in = false;
    bool check_in_block = true;
    int64_t check_in_retry_ms = 1000;
};

// A station limit divided by the time scale; never below a millisecond unless it is zero.
int64_t scaled_ms(int64_t ms, double scale);
// The record store's retry and check times divided by the time scale, never below 20 ms.
int64_t scaled_store_ms(int64_t ms, double scale);

// The runs of a plan with the options.
RunSpec run_setup(const Plan &plan, const SetupOptions &options);
// The runs of a slot: its plan's, expecting the slot's production number.
SlotSpec slot_setup(const Slot &slot, const SetupOptions &options);
std::vector<SlotSpec> line_setup(const std::vector<Slot> &slots, const SetupOptions &options);

// The line's fixture guard from its file's [guard] table, its settings checked by the rule.
// False with "SOURCE:LINE: [guard] problem", the line the setting is written on.
bool guard_setup(const GuardSpec &table, const std::string &source, GuardSettings *guard,
                 std::string *error);

// The line the station belongs to: `option` (--line-name, or line-name in the configuration
// file), else the line file's `line = "…"` (`file` null without a line file); empty when
// neither says. Both given must name the same line, so that no run is filed under a line by
// chance. False with the error, naming the file's line.
bool line_name_setup(const std::string &option, const Line *file, std::string *name,
                     std::string *error);

// The slots of a line given on the command line: one per board's address (HOST, HOST:PORT or
// [IPv6]:PORT), or the one board at `host` and `port` when none is given, numbered from 1,
// each with `plan`. False with the usage error for an address that cannot be read or that is
// given twice.
bool command_line_slots(const Plan &plan, const std::vector<std::string> &boards,
                        const std::string &host, uint16_t port, std::vector<Slot> *slots,
                        std::string *error);

// The operator rule: a test asks the operator when it needs a confirmation, or when it is a
// key test and the keys are prompted (not `no_prompt`).
bool asks_operator(const PlanTest &test, bool no_prompt);
// Whether a slot's runs ask the operator anything: the board's label scanned, or a test of
// the rule above, variants included.
bool asks_operator(const RunSpec &run);

// What a plan asks of the operator, variants included: "" when nothing, else the first of a
// label scan, a confirmation, a key press (key tests unless `no_prompt`), as a phrase
// ("asks the operator to press a key").
std::string operator_step(const Plan &plan, bool no_prompt);

// Why a plan that needs the operator is refused where nobody can answer (neither a terminal
// on standard input nor the panel), naming what would make it work; "" when it needs no one.
// `where` leads the message (a slot of a line file).
std::string unattended_refusal(const Plan &plan, const std::string &where, bool no_prompt);

}  // namespace station
