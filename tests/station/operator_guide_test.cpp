// The operator's guide explains every reason the station gives: its table has a row for each
// code of the reasons table, with the same English and Chinese texts the panel shows.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "station/line/judge.h"

namespace {

TEST(OperatorGuide, ExplainsEveryReasonWithItsTexts) {
    const std::string path = std::string(K5_SOURCE_DIR) + "/docs/operator.md";
    std::ifstream in(path);
    ASSERT_TRUE(in) << path;
    std::stringstream guide;
    guide << in.rdbuf();
    for (size_t i = 0; i < station::kReasonCount; ++i) {
        const station::Reason &r = station::kReasons[i];
        const std::string row =
            std::string("| `") + r.code + "` | " + r.english + " | " + r.chinese + " | ";
        EXPECT_NE(guide.str().find(row), std::string::npos)
            << "docs/operator.md lacks the row of " << r.code << ": " << row << "...";
    }
}

}  // namespace
