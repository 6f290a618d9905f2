#include "station/line/run_setup.h"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace station {
namespace {

std::vector<PlanTest> limited(std::vector<PlanTest> tests, const SetupOptions &o) {
    for (PlanTest &t : tests)
        t.limit_ms = scaled_ms(o.limit_ms >= 0 ? o.limit_ms : t.limit_ms, o.time_scale);
    return tests;
}

}  // namespace

int64_t scaled_ms(int64_t ms, double scale) {
    if (ms <= 0)
        return 0;
    return std::max<int64_t>(1, std::llround(static_cast<double>(ms) / scale));
}

RunSpec run_setup(const Plan &plan, const SetupOptions &o) {
    RunSpec out;
    out.plan_name = plan.name;
    out.plan_sha256 = plan.sha256;
    out.tests = limited(plan.tests, o);
    for (const Variant &v : plan.variants) {
        out.variants.push_back(v);
        out.variants.back().tests = limited(v.tests, o);
    }
    const double scale = o.time_scale;
    out.wait_ms = scaled_ms(o.wait_ms >= 0 ? o.wait_ms : plan.wait_ms, scale);
    out.silence_ms = scaled_ms(o.silence_ms >= 0 ? o.silence_ms : plan.silence_ms, scale);
    out.retry_ms = std::max<int64_t>(5, scaled_ms(out.retry_ms, scale));
    out.identity_limit_ms = scaled_ms(out.identity_limit_ms, scale);
    out.quit_limit_ms = scaled_ms(out.quit_limit_ms, scale);
    out.scan_label = plan.scan;
    out.stop_on_fail = plan.stop_on_fail;
    out.no_prompt = o.no_prompt;
    out.quit = o.quit;
    return out;
}

std::string operator_step(const Plan &plan, bool no_prompt) {
    if (plan.scan)
        return "scans the board's label";
    std::vector<const PlanTest *> tests;
    for (const PlanTest &t : plan.tests)
        tests.push_back(&t);
    for (const Variant &v : plan.variants) {
        for (const PlanTest &t : v.tests)
            tests.push_back(&t);
    }
    std::string key;
    for (const PlanTest *t : tests) {
        if (t->confirm)
            return "asks the operator to confirm a result";
        if (!no_prompt && is_key_test(t->code))
            key = "asks the operator to press a key";
    }
    return key;
}

SlotSpec slot_setup(const Slot &slot, const SetupOptions &o) {
    SlotSpec s;
    s.id = slot.id;
    s.host = slot.host;
    s.port = slot.port;
    s.run = run_setup(slot.plan, o);
    s.run.expected_serial = slot.serial;
    return s;
}

}  // namespace station
