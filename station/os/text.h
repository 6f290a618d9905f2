// Conversion of the board's GBK texts to UTF-8, by the system's own converter.
#pragma once

#include <string>

namespace station::os {

// GBK bytes as UTF-8. A byte that begins no GBK character, and a character cut short, each
// become one U+FFFD; decoding goes on with the next byte. Control characters are kept.
std::string gbk_to_utf8(const std::string &gbk);

}  // namespace station::os
