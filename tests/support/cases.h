// Case tables. Every row derives from NamedCase and its name says what the row checks. Rows
// that are tests of their own run as a parameterised suite, each named by its row:
//
//   INSTANTIATE_TEST_SUITE_P(Group, Suite, testing::ValuesIn(kRows), CaseName());
//
// rows that share one setup run in a loop that opens each with SCOPED_TRACE(row.name). A table
// of one row per test code, or a list of inputs that describe themselves, traces the code or
// the input instead.
#pragma once

#include <ostream>
#include <string>

namespace k5test {

struct NamedCase {
    std::string name;
    friend std::ostream &operator<<(std::ostream &os, const NamedCase &c) { return os << c.name; }
};

// Names a parameterised test after its row (letters, digits and underscores only).
struct CaseName {
    template <class Info>
    std::string operator()(const Info &info) const {
        return info.param.name;
    }
};

}  // namespace k5test
