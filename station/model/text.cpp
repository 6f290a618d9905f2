/*
 * Converts, measures, cuts and escapes text one UTF-8 character at a time. There are two decoders:
 * decode() trusts its input and serves the layout and XML helpers, while next_code_point() checks
 * every byte and serves valid_utf8(), is_utf8() and terminal_text(). Text from outside therefore
 * has to go through gbk_to_utf8() or valid_utf8() before it reaches clip(), pad() or xml_escape().
 * The functions keep no state between calls.
 */
#include "station/model/text.h"

#include <cstdint>

#include "station/os/text.h"

namespace station {
namespace {

// The code point of the UTF-8 sequence at text[i], and its length. The input is the
// converter's output or our own, so it is well formed.
uint32_t decode(const std::string &text, size_t i, size_t *len) {
    // The lead byte gives the length, and each further byte adds six bits. For E4 B8 AD the length
    // is 3 and the value grows from 0x4 to 0x138 to 0x4E2D.
    const auto b = static_cast<unsigned char>(text[i]);
    size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    // A sequence cut off by the end of the text is shortened to the bytes there are, so the loop
    // below does not read past the end.
    if (i + n > text.size())
        n = text.size() - i;
    uint32_t cp = n == 1 ? b : n == 2 ? b & 0x1F : n == 3 ? b & 0x0F : b & 0x07;
    for (size_t k = 1; k < n; ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    *len = n == 0 ? 1 : n;
    return cp;
}

constexpr const char *kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool is_wide(uint32_t cp) {
    // Blocks of East Asian characters that fill two columns. The fullwidth forms stop at FF60
    // because the halfwidth ones that follow take a single column.
    return (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) ||
           (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
           (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
           (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x20000 && cp <= 0x3FFFD);
}

// Control characters replaced by blanks.
std::string without_controls(const std::string &utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size();) {
        size_t len;
        // Controls are looked for among code points, not bytes: a byte from 0x80 to 0x9F is a
        // normal part of a longer UTF-8 character.
        uint32_t cp = decode(utf8, i, &len);
        if (is_terminal_control(static_cast<long>(cp))) {
            out += ' ';
        } else {
            out.append(utf8, i, len);
        }
        i += len;
    }
    return out;
}

}  // namespace

std::string gbk_to_utf8(const std::string &gbk) {
    bool plain = true;
    // Pure ASCII text, the empty one included, skips the system's converter.
    for (char c : gbk)
        plain = plain && static_cast<unsigned char>(c) < 0x80;
    if (plain)
        return without_controls(gbk);  // GBK leaves ASCII as it is
    return without_controls(os::gbk_to_utf8(gbk));
}

std::string clip(const std::string &utf8, size_t max_chars) {
    size_t chars = 0;
    for (size_t i = 0; i < utf8.size(); ++chars) {
        // Tested only when another character follows, so a text of exactly max_chars comes back
        // whole. The dots are added on top: clip("abcd", 3) gives "abc...".
        if (chars == max_chars)
            return utf8.substr(0, i) + "...";
        size_t len;
        decode(utf8, i, &len);
        i += len;
    }
    return utf8;
}

size_t display_width(const std::string &utf8) {
    size_t width = 0;
    for (size_t i = 0; i < utf8.size();) {
        size_t len;
        width += is_wide(decode(utf8, i, &len)) ? 2 : 1;
        i += len;
    }
    return width;
}

// Pads by columns rather than bytes, so that tables with Chinese text line up: one wide character
// padded to 4 gets two blanks. A text already too wide is returned uncut.
std::string pad(const std::string &utf8, size_t width) {
    size_t have = display_width(utf8);
    return have >= width ? utf8 : utf8 + std::string(width - have, ' ');
}

std::string xml_escape(const std::string &utf8) {
    std::string out;
    for (size_t i = 0; i < utf8.size();) {
        size_t len;
        uint32_t cp = decode(utf8, i, &len);
        switch (cp) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                // XML 1.0 has no way to write the other characters below 0x20, not even escaped.
                // Carriage returns are dropped with them.
                if (cp >= 0x20 || cp == '\t' || cp == '\n')
                    out.append(utf8, i, len);
        }
        i += len;
    }
    return out;
}

std::string host_with_port(const std::string &host, int port) {
    // A colon can only occur in a bare IPv6 address here, so ::1 with port 80 becomes [::1]:80.
    // The host must come without brackets or a port of its own.
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string valid_utf8(const std::string &text) {
    if (is_utf8(text))
        return text;
    std::string out;
    out.reserve(text.size() + 8);
    for (size_t i = 0; i < text.size();) {
        const size_t start = i;
        if (next_code_point(text, &i) < 0) {
            out += kReplacement;
            // Only one byte is given up, so a good character right after a broken sequence
            // survives: E4 B8 41 becomes two replacement characters and then A.
            i = start + 1;
        } else {
            out.append(text, start, i - start);
        }
    }
    return out;
}

bool is_utf8(const std::string &text) {
    for (size_t i = 0; i < text.size();) {
        // ASCII is stepped over without a decoder call; next_code_point() moves `i` itself on
        // success.
        if (static_cast<unsigned char>(text[i]) < 0x80)
            ++i;
        else if (next_code_point(text, &i) < 0)
            return false;
    }
    return true;
}

std::string cut_utf8(const std::string &utf8, size_t max_bytes) {
    if (utf8.size() <= max_bytes)
        return utf8;
    // Here max_bytes is below the size, so utf8[end] exists: it is the first byte left out. If it
    // continues a character, that whole character goes. For 61 E4 B8 AD cut at 3, end steps back
    // from 3 to 1 and leaves "a".
    size_t end = max_bytes;
    // Back over continuation bytes to the start of the character that does not fit.
    while (end > 0 && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80)
        --end;
    return utf8.substr(0, end);
}

bool is_terminal_control(long cp) {
    // Tabs and line ends count as controls too. So does the -1 of next_code_point(), which is why
    // callers must test for a malformed sequence first.
    return cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || (cp >= 0x202A && cp <= 0x202E) ||
           (cp >= 0x2066 && cp <= 0x2069);
}

std::string terminal_text(const std::string &text) {
    // One pass: printable ASCII is copied as it stands, a run at a time (most of what the station
    // prints), a control becomes a blank, and every other sequence is decoded once.
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x20 && byte < 0x7F) {
            size_t end = i + 1;
            while (end < text.size() && static_cast<unsigned char>(text[end]) >= 0x20 &&
                   static_cast<unsigned char>(text[end]) < 0x7F)
                ++end;
            out.append(text, i, end - i);
            i = end;
            continue;
        }
        if (byte < 0x80) {
            out += ' ';
            ++i;
            continue;
        }
        const size_t start = i;
        const long cp = next_code_point(text, &i);
        // This test has to precede the one for controls, where -1 would pass as a control and turn
        // into a blank instead of a replacement character.
        if (cp < 0) {
            out += kReplacement;
            i = start + 1;
        } else if (is_terminal_control(cp)) {
            out += ' ';
        } else {
            out.append(text, start, i - start);
        }
    }
    return out;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Compares ranges rather than calling tolower, so the result does not depend on the locale and
// bytes of UTF-8 characters stay untouched.
std::string lower(std::string text) {
    for (char &c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

std::string trim_blanks(const std::string &text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return std::string();
    const size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// *pos moves only on success; after -1 the caller has to step on itself or it would loop forever.
long next_code_point(const std::string &text, size_t *pos) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(*pos);
    int extra = lead < 0x80             ? 0
                : (lead & 0xE0) == 0xC0 ? 1
                : (lead & 0xF0) == 0xE0 ? 2
                : (lead & 0xF8) == 0xF0 ? 3
                                        : -1;
    // Refuses a stray continuation byte and a sequence whose last byte would lie beyond the end.
    // It also catches *pos equal to the size, where text[size] reads as a zero byte.
    if (extra < 0 || *pos + static_cast<size_t>(extra) >= text.size())
        return -1;
    // The shift leaves the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for one, two or three
    // further bytes.
    long cp = extra == 0 ? lead : lead & (0x3F >> extra);
    for (int i = 1; i <= extra; ++i) {
        if ((byte(*pos + i) & 0xC0) != 0x80)
            return -1;
        cp = (cp << 6) | (byte(*pos + i) & 0x3F);
    }
    // The least value that needs each length; anything smaller is an overlong form. C0 AF decodes
    // to 0x2F, below 0x80, and is refused.
    static const long kLeast[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kLeast[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return -1;
    *pos += static_cast<size_t>(extra) + 1;
    return cp;
}

}  // namespace station
