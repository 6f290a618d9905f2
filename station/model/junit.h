// Runs as a JUnit XML document (one testsuite per run, one testcase per test of its plan), as
// the JUnit file and the records' export write it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "station/model/record.h"

namespace station {

// The JUnit document of these runs: one testsuite per run, one testcase per test of its plan
// (not run: skipped); an unreachable board is one testcase "connect" with an error.
std::string junit_xml(const std::vector<RunRecord> &runs, const std::string &name);

// The same document in parts, for runs that come one at a time: the head (it carries the
// totals of every suite), each run's suite, the tail.
struct JUnitTotals {
    int tests = 0, failures = 0, errors = 0, skipped = 0;
    int64_t ms = 0;
};
// One run's testsuite, the index-th of its document; adds its figures to `total`.
std::string junit_suite(const RunRecord &run, size_t index, JUnitTotals *total);
std::string junit_head(const std::string &name, const JUnitTotals &total);
const char *junit_tail();

// The suites of a document this station wrote, read back to be written again with new ones:
// their text as it is, their totals, and how many there are (the next suite's index).
struct JUnitKept {
    std::string suites;
    JUnitTotals totals;
    size_t count = 0;
};
// Reads back a document in the shape junit_head, junit_suite and junit_tail write; false, and
// why (naming the line), for anything else: another program's JUnit, a file cut short or
// edited, text that is not UTF-8. An empty text is a document of no suites.
bool junit_read_back(const std::string &text, JUnitKept *kept, std::string *why);

}  // namespace station
