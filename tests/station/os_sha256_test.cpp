// SHA-256 through the system's cryptography, against the standard's test vectors.
#include "station/os/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace station::os {
namespace {

// Takes the digest by reference to its array, so the loop covers exactly kSha256Size bytes and a
// bare pointer won't compile. Each byte gives two lowercase digits, high half first: 0xba becomes
// 'b', then 'a'.
std::string hex(const unsigned char (&digest)[kSha256Size]) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : digest) {
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
    }
    return out;
}

TEST(OsSha256, KnownDigests) {
    struct Case {
        std::string bytes;
        const char *digest;
    };
    // The 56-byte text leaves no room in its 64-byte block for the padding, which spills into a
    // second one. The last row passes its length of 3, since its leading NUL would otherwise end
    // the string at once.
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {std::string("\0\xff\x80", 3),
         "f742b965f156c10374bc23aea96e3a8aff8facd6fc079defeaa30219ad86f211"},
    };
    for (const Case &c : cases) {
        unsigned char digest[kSha256Size] = {};
        ASSERT_TRUE(sha256(c.bytes.data(), c.bytes.size(), digest)) << c.bytes.size();
        EXPECT_EQ(hex(digest), c.digest) << c.bytes.size();
    }
}

}  // namespace
}  // namespace station::os
