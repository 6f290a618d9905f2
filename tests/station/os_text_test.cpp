// The board's GBK read as UTF-8 alike on every system: what a byte that begins no character,
// a cut character and an unassigned one become, byte by byte; and UTF-8 written as GBK.
#include "station/os/text.h"

#include "station/os/files.h"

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

TEST(OsText, Utf8BecomesGbkOrIsRefusedWhole) {
    const struct {
        std::string utf8;
        bool ok;
        std::string gbk;
    } cases[] = {
        {"测试RTC\r\n", true, "\xB2\xE2\xCA\xD4RTC\r\n"},
        {"\xC2\xB7\xE2\x82\xAC\xE4\xB8\x82", true, "\xA1\xA4\x80\x81\x40"},  // · € 丂
        {"", true, ""},
        {"a\xF0\x9F\x98\x80", false, ""},  // an emoji: no GBK form
        {"a\xEE\x80\x80", false, ""},      // a private-use character
        {"a\xFF", false, ""},              // not UTF-8
        {"a\xE6\xB5", false, ""},          // cut short
    };
    for (const auto &c : cases) {
        std::string gbk = "left over";
        EXPECT_EQ(utf8_to_gbk(c.utf8, &gbk), c.ok) << testing::PrintToString(c.utf8);
        EXPECT_EQ(gbk, c.gbk) << testing::PrintToString(c.utf8);
    }
}

// A value typed in the user's locale: read in its character set, refused when not valid there
// or when the locale is UTF-8 or ASCII. POSIX takes the locale from the environment, even one
// not installed; Windows has its ANSI code page.
TEST(OsText, TextOfTheLocalesCharacterSetBecomesUtf8) {
    const std::string gbk_name = "\xd5\xc5\xc8\xfd";  // 张三
    std::string utf8 = "left over";
    if (locale_charset().rfind("CP", 0) == 0) {  // Windows
        const bool ok = locale_to_utf8(gbk_name, &utf8);
        if (locale_charset() == "CP936") {
            EXPECT_EQ(utf8, "张三");
        } else if (!ok) {
            EXPECT_EQ(utf8, "");
        }
        return;
    }
    const char *const vars[] = {"LC_ALL", "LC_CTYPE", "LANG"};
    std::string saved[3];
    for (int i = 0; i < 3; ++i) {
        saved[i] = environment(vars[i]);
        set_environment(vars[i], "");
    }
    const struct {
        const char *lang, *text;
        bool ok;
        const char *utf8;
    } cases[] = {
        {"zh_CN.GBK", "\xd5\xc5\xc8\xfd", true, "张三"},
        {"zh_CN.GB18030@euro", "\xd5\xc5\xc8\xfd", true, "张三"},
        {"zh_CN.GBK", "\xd5\xc5\xc8", false, ""},  // cut short
        {"zh_CN.GBK", "\xff", false, ""},          // begins no character
        {"C.UTF-8", "\xd5\xc5\xc8\xfd", false, ""},
        {"C", "\xd5\xc5\xc8\xfd", false, ""},
        {"de_DE.no-such-set", "\xd5", false, ""},
    };
    for (const auto &c : cases) {
        set_environment("LANG", c.lang);
        utf8 = "left over";
        EXPECT_EQ(locale_to_utf8(c.text, &utf8), c.ok) << c.lang;
        EXPECT_EQ(utf8, c.utf8) << c.lang;
    }
    set_environment("LANG", "");
    set_environment("LC_CTYPE", "zh_CN.GBK");  // before LANG
    EXPECT_TRUE(locale_to_utf8(gbk_name, &utf8));
    EXPECT_EQ(utf8, "张三");
    for (int i = 0; i < 3; ++i)
        set_environment(vars[i], saved[i]);
}

}  // namespace
}  // namespace station::os
