// Text helpers of the test station: the server's GBK turned into UTF-8 that is safe to show.
#pragma once

#include <cstddef>
#include <string>

namespace station {

// GBK bytes as UTF-8. Bytes that are not GBK become U+FFFD; control characters (escape
// sequences included) become blanks, so nothing the server sends can steer the terminal.
std::string gbk_to_utf8(const std::string &gbk);

// At most `max_chars` characters of UTF-8 text, with "..." when cut.
std::string clip(const std::string &utf8, size_t max_chars);

// Columns a UTF-8 text takes on a terminal (wide East Asian characters count two).
size_t display_width(const std::string &utf8);

// The text padded with blanks to `width` columns.
std::string pad(const std::string &utf8, size_t width);

// Text for an XML attribute or element: markup characters escaped, and characters that XML
// does not allow dropped.
std::string xml_escape(const std::string &utf8);

// An address with its port as people and URLs write it: host:port, [v6 address]:port.
std::string host_with_port(const std::string &host, int port);

// The text with ASCII letters in lower case; other bytes (UTF-8 too) as they are.
std::string lower(std::string text);

// The text without leading and trailing blanks (spaces and tabs).
std::string trim_blanks(const std::string &text);

// The code point of the UTF-8 sequence at text[*pos], moving *pos past it; -1 when malformed
// (an overlong form, a surrogate, past U+10FFFF or cut short).
long next_code_point(const std::string &text, size_t *pos);

// The text as valid UTF-8: each byte that begins no well-formed character (an overlong form, a
// surrogate, a sequence cut short) becomes U+FFFD. For every text that comes from outside.
std::string valid_utf8(const std::string &text);

// Whether the text is well-formed UTF-8 throughout.
bool is_utf8(const std::string &text);

// At most `max_bytes` bytes of the text, cut at a character boundary (valid UTF-8 in, valid
// UTF-8 out: a character is never split).
std::string cut_utf8(const std::string &utf8, size_t max_bytes);

// Whether a character may steer a terminal or the reading order of its line: C0 and C1
// controls, DEL, and the bidirectional embeddings, overrides and isolates.
bool is_terminal_control(long cp);

// The text safe to write to a terminal: valid UTF-8 with every such character made a blank.
std::string terminal_text(const std::string &text);

// The value of a hexadecimal digit (either case); -1 for any other character.
int hex_digit(char c);

}  // namespace station
