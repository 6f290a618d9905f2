// The board's GBK read as UTF-8 alike on every system: what a byte that begins no character,
// a cut character and an unassigned one become, byte by byte.
#include "station/os/text.h"

#include <gtest/gtest.h>

#include <string>

namespace station::os {
namespace {

const std::string kBad = "\xEF\xBF\xBD";  // U+FFFD

TEST(OsText, GbkBecomesUtf8AndEachBadByteOneReplacement) {
    const struct {
        std::string gbk, utf8;
    } cases[] = {
        {"RTC\r\n", "RTC\r\n"},                        // ASCII and controls as they are
        {"\xB2\xE2\xCA\xD4", "测试"},                  // two double-byte characters
        {"\xA1\xA4\x81\x40", "\xC2\xB7\xE4\xB8\x82"},  // a symbol, an extension character
        {"\x80", "\xE2\x82\xAC"},                      // the one single-byte character: €
        {"\xB2"
         "A",
         "\xE7\x9D\x9E"},  // a letter may be the second byte
        {"a\xFF"
         "b",
         "a" + kBad + "b"},         // no character begins so
        {"a\xB2", "a" + kBad},      // cut short at the end
        {"\xB2 ", kBad + " "},      // a blank is no second byte
        {"\xA2\xE3", kBad + kBad},  // unassigned: the next byte read afresh
        {"\xAA\xA1\xB2\xE2", kBad + "\xE3\x80\x94" + kBad},  // user-defined area
        {"\xA1\x80", kBad + "\xE2\x82\xAC"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(gbk_to_utf8(c.gbk), c.utf8) << testing::PrintToString(c.gbk);
}

}  // namespace
}  // namespace station::os
