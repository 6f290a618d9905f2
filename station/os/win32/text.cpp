#include "station/os/text.h"

#include <windows.h>

#include <string>

namespace station::os {
namespace {

constexpr const char *kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr UINT kGbkCodePage = 936;

void append_utf8(std::string *out, uint32_t cp) {
    if (cp < 0x80) {
        *out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        *out += static_cast<char>(0xC0 | (cp >> 6));
        *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *out += static_cast<char>(0xE0 | (cp >> 12));
        *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        *out += static_cast<char>(0xF0 | (cp >> 18));
        *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool is_lead(unsigned char b) {
    return b >= 0x81 && b <= 0xFE;
}

bool is_trail(unsigned char b) {
    return (b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFE);
}

// The code point of the double-byte character lead, trail; 0 when it has none. The code page
// also maps the user-defined areas to private-use characters, which GBK leaves unassigned:
// those count as invalid, so that both systems read a board's text alike.
uint32_t decode_pair(unsigned char lead, unsigned char trail) {
    const char pair[2] = {static_cast<char>(lead), static_cast<char>(trail)};
    wchar_t wide[2];
    const int n = MultiByteToWideChar(kGbkCodePage, MB_ERR_INVALID_CHARS, pair, 2, wide, 2);
    if (n != 1)
        return 0;
    const uint32_t cp = static_cast<uint16_t>(wide[0]);
    if ((cp >= 0xE000 && cp <= 0xF8FF) || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return cp;
}

}  // namespace

std::string gbk_to_utf8(const std::string &gbk) {
    std::string out;
    out.reserve(gbk.size() * 3 / 2);
    for (size_t i = 0; i < gbk.size();) {
        const auto b = static_cast<unsigned char>(gbk[i]);
        if (b < 0x80) {
            out += static_cast<char>(b);
            ++i;
            continue;
        }
        if (b == 0x80) {  // GBK's one single-byte character beyond ASCII: the euro sign
            out += "\xE2\x82\xAC";
            ++i;
            continue;
        }
        // A byte that begins no character, or a character cut short or unassigned: one
        // replacement for the byte, and the next byte read afresh.
        uint32_t cp = 0;
        if (is_lead(b) && i + 1 < gbk.size() && is_trail(static_cast<unsigned char>(gbk[i + 1])))
            cp = decode_pair(b, static_cast<unsigned char>(gbk[i + 1]));
        if (cp == 0) {
            out += kReplacement;
            ++i;
        } else {
            append_utf8(&out, cp);
            i += 2;
        }
    }
    return out;
}

bool utf8_to_gbk(const std::string &utf8, std::string *gbk) {
    gbk->clear();
    if (utf8.empty())
        return true;
    const int size = static_cast<int>(utf8.size());
    const int wide_size =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, nullptr, 0);
    if (wide_size <= 0)
        return false;
    std::wstring wide(static_cast<size_t>(wide_size), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, &wide[0], wide_size);
    // No best fit: a character without a GBK form fails instead of becoming a look-alike.
    BOOL defaulted = FALSE;
    const int n = WideCharToMultiByte(kGbkCodePage, WC_NO_BEST_FIT_CHARS, wide.data(), wide_size,
                                      nullptr, 0, nullptr, &defaulted);
    if (n <= 0 || defaulted)
        return false;
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(kGbkCodePage, WC_NO_BEST_FIT_CHARS, wide.data(), wide_size, &out[0], n,
                        nullptr, &defaulted);
    if (defaulted)
        return false;
    // Only what reads back as the same text: the code page's private-use and single-byte
    // extras are no GBK.
    if (gbk_to_utf8(out) != utf8)
        return false;
    *gbk = std::move(out);
    return true;
}

std::string locale_charset() {
    return "CP" + std::to_string(GetACP());
}

bool locale_to_utf8(const std::string &text, std::string *utf8) {
    utf8->clear();
    const UINT page = GetACP();
    if (page == CP_UTF8)
        return false;  // the text is already not valid in it
    if (text.empty())
        return true;
    const int size = static_cast<int>(text.size());
    const int wide_size =
        MultiByteToWideChar(page, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
    if (wide_size <= 0)
        return false;
    std::wstring wide(static_cast<size_t>(wide_size), L'\0');
    MultiByteToWideChar(page, MB_ERR_INVALID_CHARS, text.data(), size, &wide[0], wide_size);
    const int n =
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), wide_size, nullptr, 0, nullptr, nullptr);
    if (n <= 0)
        return false;
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), wide_size, &out[0], n, nullptr, nullptr);
    *utf8 = std::move(out);
    return true;
}

}  // namespace station::os
