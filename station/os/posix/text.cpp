#include "station/os/text.h"

#include <iconv.h>

#include <cerrno>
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

}  // namespace station::os
