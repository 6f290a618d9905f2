// GBK <-> UTF-8 for the tests with iconv.
#include "tests/support/text.h"

#include <iconv.h>

#include <stdexcept>

namespace k5test {
namespace {

std::string convert(const char *to, const char *from, std::string_view in) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1))
        throw std::runtime_error("iconv_open failed");
    // Ample room: a two-byte GBK character becomes three bytes of UTF-8, and 10 input bytes get
    // 48.
    std::string out(in.size() * 4 + 8, '\0');
    char *src = const_cast<char *>(in.data());
    size_t src_left = in.size();
    char *dst = out.data();
    size_t dst_left = out.size();
    size_t rc = iconv(cd, &src, &src_left, &dst, &dst_left);
    // Closed before the check, so that the handle is freed when the conversion fails too.
    iconv_close(cd);
    if (rc == static_cast<size_t>(-1))
        throw std::runtime_error("text does not convert");
    // dst_left is the unused tail: 48 bytes with 33 left over shrink to 15.
    out.resize(out.size() - dst_left);
    return out;
}

}  // namespace

std::string gbk(std::string_view utf8_text) {
    return convert("GBK", "UTF-8", utf8_text);
}

std::string utf8(std::string_view gbk_text) {
    // Bytes that are not valid GBK come back unchanged, so a failure message can still be printed.
    try {
        return convert("UTF-8", "GBK", gbk_text);
    } catch (const std::exception &) {
        return std::string(gbk_text);
    }
}

}  // namespace k5test
