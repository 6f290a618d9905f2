// The board's GBK texts to UTF-8 and back, by the system's own converter.
#pragma once

#include <string>

namespace station::os {

// GBK bytes as UTF-8. A byte that begins no GBK character, and a character cut short, each
// become one U+FFFD; decoding goes on with the next byte. Control characters are kept.
std::string gbk_to_utf8(const std::string &gbk);

// UTF-8 text as GBK, for what the station sends in the board's encoding. False, with *gbk
// left empty, when the text is not UTF-8 or holds a character that GBK cannot spell.
bool utf8_to_gbk(const std::string &utf8, std::string *gbk);

}  // namespace station::os
