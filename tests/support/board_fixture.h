// A fixture for tests of the board's test routines: virtual time, the simulated board, a
// connected test station and the filled pin map.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/cases.h"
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
    // Standard output, as UTF-8 for readable failures.
    std::string out_utf8() const { return utf8(os.out()); }
    // Standard output with the echo of each sent document replaced by marker, so that a test
    // sees where a report went out among the console lines.
    std::string commentary(const std::string &marker = "<report>\n") const;
    // The commentary against the GBK form of the expected UTF-8 text.
    void expect_commentary(const std::string &expected_utf8) const {
        EXPECT_EQ(commentary(), gbk(expected_utf8)) << utf8(commentary());
    }

    VirtualOs os;

private:
    VirtualOs::Installed installed_{os};
};

}  // namespace k5test
