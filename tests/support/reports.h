// Result reports as the test station sees them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/virtual_os.h"

namespace k5test {

struct Report {
    int64_t at = 0;                   // virtual time the frame was sent
    int code = 0;                     // TestCode
    std::string name;                 // TestName, GBK
    std::vector<std::string> values;  // the Value elements, GBK
    std::string text;                 // the whole document
};

// The report documents among the frames the server sent (heartbeats left out).
std::vector<Report> parse_reports(const std::vector<VirtualOs::Frame> &frames);

}  // namespace k5test
