#include "station/os/text.h"

#include <iconv.h>

#include <cerrno>
#include <vector>

namespace station::os {
namespace {

constexpr const char *kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// One converter per thread, opened once: opening one costs more than most conversions.
struct GbkConverter {
    iconv_t cd = iconv_open("UTF-8", "GBK");
    ~GbkConverter() {
        if (cd != reinterpret_cast<iconv_t>(-1))
            iconv_close(cd);
    }
};

}  // namespace

std::string gbk_to_utf8(const std::string &gbk) {
    thread_local GbkConverter converter;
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

}  // namespace station::os
