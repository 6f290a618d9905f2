// Byte dumps for failure messages; the GBK conversions are text_iconv.cpp (Linux) and
// text_win32.cpp (Windows).
#include "tests/support/text.h"

#include <cstdio>

namespace k5test {

std::string hex(std::string_view bytes) {
    std::string out;
    char two[4];
    for (unsigned char c : bytes) {
        std::snprintf(two, sizeof two, "%02X ", c);
        out += two;
    }
    if (!out.empty())
        out.pop_back();
    return out;
}

}  // namespace k5test
