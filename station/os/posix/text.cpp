#include "station/os/text.h"

#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace station::os {
namespace {

constexpr const char *kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// One converter per thread and direction, opened once: opening one costs more than most
// conversions.
struct GbkConverter {
    explicit GbkConverter(const char *to, const char *from) : cd(iconv_open(to, from)) {}
    iconv_t cd;
    ~GbkConverter() {
        if (cd != reinterpret_cast<iconv_t>(-1))
            iconv_close(cd);
    }
};

}  // namespace

std::string gbk_to_utf8(const std::string &gbk) {
    thread_local GbkConverter converter("UTF-8", "GBK");
    iconv_t cd = converter.cd;
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        // Without a converter keep the ASCII and mark the rest.
        std::string ascii;
        for (char c : gbk)
            ascii += static_cast<unsigned char>(c) < 0x80 ? std::string(1, c) : kReplacement;
        return ascii;
    }
    iconv(cd, nullptr, nullptr, nullptr, nullptr);  // back to the initial state
    std::string out;
    std::vector<char> chunk(256);
    char *in = const_cast<char *>(gbk.data());
    size_t in_left = gbk.size();
    while (in_left > 0) {
        char *o = chunk.data();
        size_t o_left = chunk.size();
        size_t r = iconv(cd, &in, &in_left, &o, &o_left);
        out.append(chunk.data(), chunk.size() - o_left);
        if (r == static_cast<size_t>(-1)) {
            if (errno == E2BIG)
                continue;
            // An invalid or cut sequence: one byte stands for one replacement character.
            out += kReplacement;
            ++in;
            --in_left;
        }
    }
    return out;
}

bool utf8_to_gbk(const std::string &utf8, std::string *gbk) {
    gbk->clear();
    thread_local GbkConverter converter("GBK", "UTF-8");
    iconv_t cd = converter.cd;
    if (cd == reinterpret_cast<iconv_t>(-1))
        return false;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    std::string out;
    std::vector<char> chunk(256);
    char *in = const_cast<char *>(utf8.data());
    size_t in_left = utf8.size();
    while (in_left > 0) {
        char *o = chunk.data();
        size_t o_left = chunk.size();
        const size_t r = iconv(cd, &in, &in_left, &o, &o_left);
        out.append(chunk.data(), chunk.size() - o_left);
        if (r == static_cast<size_t>(-1) && errno != E2BIG)
            return false;  // not UTF-8, cut short, or no GBK form
    }
    *gbk = std::move(out);
    return true;
}

std::string locale_charset() {
    // The environment's locale as the C library reads it, without making it the process's:
    // the station's own texts and numbers stay in the C locale.
    if (locale_t l = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0))) {
        std::string set = nl_langinfo_l(CODESET, l);
        freelocale(l);
        if (!set.empty() && set != "ANSI_X3.4-1968")
            return set;
    }
    // A locale not installed on this machine still names its character set, as in
    // zh_CN.GBK or zh_CN.GB18030@euro.
    const char *name = nullptr;
    for (const char *var : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char *v = std::getenv(var);
        if (v && *v) {
            name = v;
            break;
        }
    }
    if (!name)
        return "ANSI_X3.4-1968";
    const char *dot = std::strchr(name, '.');
    if (!dot)
        return "ANSI_X3.4-1968";
    std::string set(dot + 1);
    return set.substr(0, set.find('@'));
}

bool locale_to_utf8(const std::string &text, std::string *utf8) {
    utf8->clear();
    std::string set = locale_charset();
    std::string upper;
    for (char c : set)
        if (c != '-' && c != '_')
            upper += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    if (upper == "UTF8" || upper == "ANSIX3.41968" || upper == "ASCII")
        return false;  // the text is already not valid in it
    iconv_t cd = iconv_open("UTF-8", set.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1))
        return false;
    std::string out;
    std::vector<char> chunk(256);
    char *in = const_cast<char *>(text.data());
    size_t in_left = text.size();
    bool ok = true;
    while (in_left > 0) {
        char *o = chunk.data();
        size_t o_left = chunk.size();
        const size_t r = iconv(cd, &in, &in_left, &o, &o_left);
        out.append(chunk.data(), chunk.size() - o_left);
        if (r == static_cast<size_t>(-1) && errno != E2BIG) {
            ok = false;  // not of that set, or cut short
            break;
        }
    }
    iconv_close(cd);
    if (!ok)
        return false;
    *utf8 = std::move(out);
    return true;
}

}  // namespace station::os
