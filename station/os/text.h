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

// Text in the character set of the user's locale (a name typed in a GBK shell) as UTF-8: on
// POSIX the codeset of LC_ALL, LC_CTYPE or LANG (nl_langinfo, else the name's own ".CODESET"),
// on Windows the system's ANSI code page. False, with *utf8 left empty, when the locale is
// UTF-8 or plain ASCII, or the text is not valid in its character set.
bool locale_to_utf8(const std::string &text, std::string *utf8);

// The name of the locale's character set, for messages ("GBK", "UTF-8", "CP936").
std::string locale_charset();

}  // namespace station::os
