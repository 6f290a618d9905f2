// Reading the server's frames and cleaning its texts for a terminal.
#include "station/line/report.h"

#include "station/line/link.h"

#include <gtest/gtest.h>

#include <string>

#include "station/model/text.h"

namespace station {
namespace {

// GBK bytes, written out independently of the product.
const std::string kGbkTestResult = "\xB2\xE2\xCA\xD4\xBD\xE1\xB9\xFB";  // 测试结果
const std::string kGbkRtcName = "\xB2\xE2\xCA\xD4RTC\xCA\xB1\xD6\xD3";  // 测试RTC时钟

std::string report(const std::string &code, const std::string &name, const std::string &items) {
    return "<?xml version=\"1.0\" encoding=\"GBK\"?>\r\n<TestItem>\r\n<TestCode>" + code +
           "</TestCode>\r\n<TestName>" + name + "</TestName>\r\n<Result>\r\n" + items +
           "</Result>\r\n</TestItem>\r\n";
}

std::string item(const std::string &name, const std::string &values) {
    return "<ResultItem>\r\n<Name>" + name + "</Name>\r\n" + values +
           "<Description/>\r\n</ResultItem>\r\n";
}

TEST(ParseMessage, HeartbeatAndReports) {
    Message m;
    std::string error;
    ASSERT_TRUE(
        parse_message("<?xml version=\"1.0\" encoding=\"GBK\"?>\r\n<TestItem>\r\n"
                      "<TestCode>255</TestCode>\r\n</TestItem>\r\n",
                      &m, &error))
        << error;
    EXPECT_EQ(m.kind, Message::kHeartbeat);
    EXPECT_EQ(m.code, 255);

    ASSERT_TRUE(parse_message(
        report("1536", kGbkRtcName, item(kGbkTestResult, "<Value>Pass</Value>\r\n")), &m, &error))
        << error;
    EXPECT_EQ(m.kind, Message::kReport);
    EXPECT_EQ(m.code, 1536);
    EXPECT_EQ(m.test_name, kGbkRtcName);
    EXPECT_EQ(m.values, std::vector<std::string>{"Pass"});
    ASSERT_EQ(m.items.size(), 1u);
    EXPECT_EQ(m.items[0].name, kGbkTestResult);

    // Several items keep their names and values; values are the first item's.
    ASSERT_TRUE(parse_message(
        report("32512", "x",
               item("macAddr", "<Value>aa:bb:cc:dd:ee:01</Value><Value>aa:bb:cc:dd:ee:02</Value>") +
                   item("prodNo", "<Value>K5&lt;1&amp;2&gt;</Value>")),
        &m, &error))
        << error;
    ASSERT_EQ(m.items.size(), 2u);
    EXPECT_EQ(m.items[0].name, "macAddr");
    EXPECT_EQ(m.items[0].values.size(), 2u);
    EXPECT_EQ(m.items[1].name, "prodNo");
    EXPECT_EQ(m.items[1].values, std::vector<std::string>{"K5<1&2>"});
    EXPECT_EQ(m.values, m.items[0].values);

    // A negative code, character references and CDATA.
    ASSERT_TRUE(parse_message(report("-7", "&#65;", item("n", "<Value><![CDATA[<x>]]></Value>")),
                              &m, &error))
        << error;
    EXPECT_EQ(m.code, -7);
    EXPECT_EQ(m.test_name, "A");
    EXPECT_EQ(m.values, std::vector<std::string>{"<x>"});
}

// The heartbeat as the server sends it (with the console's prompt), its variants and its
// near misses: each read the same way as by the full reader.
TEST(ParseMessage, TheServersHeartbeat) {
    const std::string head = "<?xml version=\"1.0\" encoding=\"GBK\"?>\r\n<TestItem>\r\n<TestCode>";
    const std::string tail =
        "</TestCode>\r\n<ResultNum>1</ResultNum>\r\n<TestContext>\n"
        "\xC7\xEB\xD1\xA1\xD4\xF1\xB2\xE2\xCA\xD4\xCF\xEE(\xC4\xAC\xC8\xCF\xD6\xB5=0): "
        "\n</TestContext>\r\n</TestItem>\r\n";
    const std::string beat = head + "255" + tail;
    struct Case {
        std::string text;
        bool ok;
    };
    const Case cases[] = {
        {beat, true},
        {head + " 255 " + tail, true},             // another form of the same document
        {beat.substr(0, beat.size() - 2), true},   // without the last line end
        {head + "256" + tail, false},              // not a heartbeat, and no report
        {beat.substr(0, beat.size() - 6), false},  // cut
        {beat + "<x/>", false},                    // more after the root
        {std::string(beat).replace(beat.find("=0"), 2, "&bad;"), false},  // unknown reference
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        Message m;
        m.kind = Message::kReport;
        std::string error;
        EXPECT_EQ(parse_message(c.text, &m, &error), c.ok) << error;
        if (c.ok) {
            EXPECT_EQ(m.kind, Message::kHeartbeat);
            EXPECT_EQ(m.code, 255);
        }
    }
}

TEST(ParseMessage, RefusesWhatIsNotAWellFormedMessage) {
    std::string deep;
    for (int i = 0; i < 20; ++i)
        deep += "<a>";
    for (int i = 0; i < 20; ++i)
        deep += "</a>";
    std::string many;
    for (int i = 0; i < 1100; ++i)  // more elements than the longest account holds
        many += "<Value>1</Value>";
    const std::string cases[] = {
        "",
        "not xml",
        "<Other><TestCode>1</TestCode></Other>",
        "<TestItem><TestCode>12x</TestCode></TestItem>",
        "<TestItem><TestCode>99999999999</TestCode></TestItem>",
        "<TestItem></TestItem>",
        "<TestItem><TestCode>513</TestCode></TestItem>",  // neither heartbeat nor report
        "<TestItem><TestCode>255</TestCode></TestItem><x/>",
        "<TestItem><TestCode>255</TestCode>",
        "<TestItem><TestCode>255</TestCode></TestItemX>",
        "<TestItem><TestCode>255&bogus;</TestCode></TestItem>",
        "<TestItem><TestCode>255</TestCode>" + deep + "</TestItem>",
        report("513", "n", item("n", many)),
    };
    for (const auto &text : cases) {
        SCOPED_TRACE(text.substr(0, 60));
        Message m;
        std::string error;
        EXPECT_FALSE(parse_message(text, &m, &error));
        EXPECT_FALSE(error.empty());
    }
}

TEST(Text, GbkBecomesUtf8WithNothingThatSteersTheTerminal) {
    EXPECT_EQ(gbk_to_utf8(kGbkRtcName), "测试RTC时钟");
    // An invalid byte and a cut double-byte character each become U+FFFD.
    EXPECT_EQ(gbk_to_utf8("a\xFF"
                          "b"),
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(gbk_to_utf8("a\xB2"), "a\xEF\xBF\xBD");
    // Escape sequences, carriage returns and other controls become blanks.
    EXPECT_EQ(gbk_to_utf8("\x1B[2Jok\r\n\x07"), " [2Jok   ");
}

TEST(Text, WidthClipPadAndEscape) {
    EXPECT_EQ(display_width("RTC"), 3u);
    EXPECT_EQ(display_width("测试RTC"), 7u);
    EXPECT_EQ(pad("测试", 6), "测试  ");
    EXPECT_EQ(pad("abcdef", 3), "abcdef");
    EXPECT_EQ(clip("测试RTC时钟", 4), "测试RT...");
    EXPECT_EQ(clip("abc", 3), "abc");
    EXPECT_EQ(xml_escape("a<b>&\"'\x01\tc"), "a&lt;b&gt;&amp;&quot;&apos;\tc");
    EXPECT_EQ(xml_escape("测试"), "测试");
}

// A length past the limit is told as the number it is, the top bit included.
TEST(Frame, ALengthPastTheLimitIsToldAsTheUnsignedNumberItIs) {
    const struct {
        std::string prefix, said;
    } cases[] = {
        {std::string("\x00\x00\x00\x80", 4), "2147483648"},
        {std::string("\xff\xff\xff\xff", 4), "4294967295"},
        {std::string("\x70\x11\x01\x00", 4), "70000"},
    };
    for (const auto &c : cases) {
        FrameDecoder decoder;
        decoder.feed(c.prefix.data(), c.prefix.size());
        std::string text, error;
        EXPECT_EQ(decoder.next(&text, &error), FrameDecoder::Next::kBad);
        EXPECT_NE(error.find("a frame of " + c.said + " bytes"), std::string::npos) << error;
    }
}

// Texts from outside: bad bytes replaced, cuts on a character, nothing that steers a terminal.
TEST(Text, ForeignTextBecomesValidUtf8CutAtACharacterAndSafeToShow) {
    const std::string bad = "\xEF\xBF\xBD";
    const struct {
        std::string in, valid;
    } cases[] = {
        {"plain", "plain"},
        {"张三", "张三"},
        {"\xd5\xc5\xc8\xfd", bad + bad + bad + bad},  // GBK: no UTF-8 at all
        {"a\xe8\xbf", "a" + bad + bad},               // a character cut short
        {"\xc0\xaf", bad + bad},                      // an overlong '/'
        {"\xed\xa0\x80", bad + bad + bad},            // a surrogate
        {"\xf4\x90\x80\x80", bad + bad + bad + bad},  // past U+10FFFF
    };
    for (const auto &c : cases) {
        EXPECT_EQ(valid_utf8(c.in), c.valid) << testing::PrintToString(c.in);
        EXPECT_EQ(is_utf8(c.in), c.in == c.valid);
    }
    // 返 is three bytes: a cut inside it leaves it out whole.
    EXPECT_EQ(cut_utf8("ab返返", 2), "ab");
    EXPECT_EQ(cut_utf8("ab返返", 4), "ab");
    EXPECT_EQ(cut_utf8("ab返返", 5), "ab返");
    EXPECT_EQ(cut_utf8("ab返返", 8), "ab返返");
    // C0, DEL, C1 (U+009B is a one-character CSI), bidi embeddings, overrides and isolates.
    EXPECT_EQ(terminal_text("a\x1b[2Jb\x7f\xc2\x9b"
                            "31m\xe2\x80\xae"
                            "c\xe2\x81\xa6"
                            "d\xe2\x80\xaa"),
              "a [2Jb  31m c d ");
    EXPECT_EQ(terminal_text("测试\xff"), "测试" + bad);
    EXPECT_EQ(terminal_text("\xe2\x80\x8e\xe2\x80\x94"),
              "\xe2\x80\x8e\xe2\x80\x94");  // LRM, dash kept
}

// A board's address in messages: an IPv6 address in brackets, so that its port stands apart.
TEST(Text, HostWithPort) {
    EXPECT_EQ(host_with_port("127.0.1.4", 36001), "127.0.1.4:36001");
    EXPECT_EQ(host_with_port("board-7", 36001), "board-7:36001");
    EXPECT_EQ(host_with_port("::1", 9), "[::1]:9");
    EXPECT_EQ(host_with_port("fe80::1%eth0", 36001), "[fe80::1%eth0]:36001");
}

}  // namespace
}  // namespace station
