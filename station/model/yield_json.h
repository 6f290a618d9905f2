// Yield as JSON: the one writer of a report's figures and failures, for `records yield --json`
// and the panel's summary.
#pragma once

#include <nlohmann/json.hpp>

#include "station/model/yield.h"

namespace station {

// A report as `records yield --json` gives it: the window and filters asked, the breakdown,
// the first and last run counted, the figures with their tests and failures, and each group's
// figures in full.
nlohmann::json yield_report_json(const YieldReport &report);

// The panel's summary of a report: the local date it counts from, the figures, and the five
// largest failures named in both languages.
nlohmann::json yield_summary_json(const YieldReport &report);

}  // namespace station
