// The quality engineer's figures (quality.h) from the server's aggregates (aggregates.h): the
// same reports, read from the hours of the window alone, for the fleet's page and `records`
// against a server. They equal those of the rows over a window of whole hours that holds every
// run of its boards; a board counts where its first run is (aggregates.h), and a bound inside an
// hour moves to that hour's start.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "station/records/db.h"
#include "station/records/quality.h"
#include "station/records/records_query.h"

namespace station {
namespace aggregates {

bool quality_tests(Db &db, const RecordFilter &filter, TestsReport *report, std::string *error);
bool quality_yield(Db &db, const RecordFilter &filter, QualityBy by, YieldBreakdown *report,
                   std::string *error);
bool quality_failures(Db &db, const RecordFilter &filter, FailuresReport *report,
                      std::string *error);

// Their statements with their parameters, for showing their plans.
std::vector<std::pair<std::string, std::vector<DbValue>>> quality_statements(
    const RecordFilter &filter, QualityBy by);

// Whether a report on this database is read from its aggregates: a PostgreSQL server and a
// window of whole UTC hours (or none); a window with minutes reads the rows.
bool from_aggregates(const Db &db, const RecordFilter &filter);

}  // namespace aggregates
}  // namespace station
