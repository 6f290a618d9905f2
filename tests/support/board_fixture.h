// A fixture for tests of the board's test routines: virtual time, the simulated board, a
// connected test station and the filled pin map.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/reports.h"
#include "tests/support/text.h"
#include "tests/support/virtual_os.h"

namespace k5test {

class BoardFixture : public ::testing::Test {
protected:
    BoardFixture();
    ~BoardFixture() override;

    // Every report sent so far.
    std::vector<Report> reports() const { return parse_reports(os.frames()); }
    // The one report a routine sent; fails the test unless there is exactly one.
    Report only_report() const;
    // Standard output without the echo of sent documents, as UTF-8 for readable failures.
    std::string out_utf8() const { return utf8(os.out()); }

    VirtualOs os;

private:
    VirtualOs::Installed installed_{os};
};

}  // namespace k5test
