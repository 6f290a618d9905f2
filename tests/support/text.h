// Text helpers for the tests: an encoding of expected texts made independently of the product.
#pragma once

#include <string>
#include <string_view>

namespace k5test {

// The GBK bytes of a UTF-8 text (iconv); the product's texts are compared against these.
std::string gbk(std::string_view utf8);
// The UTF-8 form of GBK bytes, for readable failure messages.
std::string utf8(std::string_view gbk_text);
// Bytes as "EA 00 00 00 ...".
std::string hex(std::string_view bytes);

}  // namespace k5test
