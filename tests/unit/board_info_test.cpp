// The identity code 32512: the parameter block's fields as one report, on the simulated driver.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>

#include "board/board_test.h"
#include "sim/fixture.h"
#include "tests/support/documents.h"
#include "tests/unit/weskio_fixture.h"

using namespace k5test;

namespace {

using Strings = std::vector<std::string>;
using Bytes = std::vector<uint8_t>;

// N is deduced from the array, so the size check uses the field's real length. The clearing
// matters: bytes after a shorter text become NULs in place of the 0xA5 noise, so the text ends
// there. A text that is too long fails the assertion, which returns from this helper alone; the
// calling test goes on.
template <size_t N>
void put(uint8_t (&field)[N], const Bytes &bytes) {
    ASSERT_LE(bytes.size(), N);
    std::memset(field, 0, N);
    std::copy(bytes.begin(), bytes.end(), field);
}

Bytes text(const std::string &s) {
    return Bytes(s.begin(), s.end());
}

// A block as a factory programs it; the other fields hold noise the report must not show.
boot_parms programmed_block() {
    boot_parms p;
    std::memset(&p, 0xA5, sizeof p);
    const uint8_t mac0[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
    const uint8_t mac1[6] = {0xf0, 0x0d, 0xca, 0xfe, 0x00, 0xff};
    std::memcpy(p.macAddr[0], mac0, 6);
    std::memcpy(p.macAddr[1], mac1, 6);
    put(p.prodNo, text("A12345678"));  // all nine bytes, no NUL
    put(p.prodDate, text("20261221"));
    put(p.devModel, text("K5-IPC \"box\""));
    // The type is reported as one number with the high half shifted up by 16 bits: 2 and 0x100A
    // give 0x2100A.
    p.devType_high = 2;
    p.devType = 0x100A;
    return p;
}

class BoardInfoTest : public WeskioFixture {
protected:
    void dispatch(int code) {
        std::string cmd = command(code);
        process_client_operation(reinterpret_cast<unsigned char *>(&cmd[0]),
                                 static_cast<int>(cmd.size()));
    }
};

// The report of programmed_block(), written out by hand.
std::string programmed_report() {
    // The layout is spelled out rather than built with the XML kit, so a change in the kit's line
    // breaks or escapes shows up here. The two MAC addresses are two Values of one item, and the
    // quotes in the model stay unescaped.
    return kDecl + "<TestItem>\r\n<TestCode>32512</TestCode>\r\n<TestName>" + gbk("读取板卡信息") +
           "</TestName>\r\n<Result>\r\n"
           "<ResultItem>\r\n<Name>macAddr</Name>\r\n<Value>00:1a:2b:3c:4d:5e</Value>\r\n"
           "<Value>f0:0d:ca:fe:00:ff</Value>\r\n<Description/>\r\n</ResultItem>\r\n"
           "<ResultItem>\r\n<Name>prodNo</Name>\r\n<Value>A12345678</Value>\r\n"
           "<Description/>\r\n</ResultItem>\r\n"
           "<ResultItem>\r\n<Name>prodDate</Name>\r\n<Value>20261221</Value>\r\n"
           "<Description/>\r\n</ResultItem>\r\n"
           "<ResultItem>\r\n<Name>devModel</Name>\r\n<Value>K5-IPC \"box\"</Value>\r\n"
           "<Description/>\r\n</ResultItem>\r\n"
           "<ResultItem>\r\n<Name>devType</Name>\r\n<Value>0x2100A</Value>\r\n"
           "<Description/>\r\n</ResultItem>\r\n"
           "<ResultItem>\r\n<Name>version</Name>\r\n<Value>" K5_VERSION
           "</Value>\r\n<Description/>\r\n</ResultItem>\r\n"
           "</Result>\r\n</TestItem>\r\n";
}

TEST_F(BoardInfoTest, ReportsEveryFieldInTheResultLayout) {
    weskio->set_boot_parms(programmed_block());
    board_info_report();

    const std::string expected = programmed_report();
    auto frames = os.frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].text, expected) << utf8(frames[0].text);
    // The frame's length prefix, in the order the station reads it.
    std::string sent;
    for (const auto &s : os.sent())
        sent += s.bytes;
    ASSERT_GE(sent.size(), 4u);
    // Low byte first: a size of 0x0312 would give 12 03 00 00. The two upper bytes are written as
    // 0, so this holds for reports shorter than 65536 bytes.
    const char length[4] = {static_cast<char>(expected.size() & 0xFF),
                            static_cast<char>(expected.size() >> 8), 0, 0};
    EXPECT_EQ(hex(sent.substr(0, 4)), hex(std::string(length, 4)));
    EXPECT_EQ(trace(), Strings{"0 parms"});
    EXPECT_EQ(weskio->open_flags(), std::vector<int>{O_RDWR});
    EXPECT_OUT("[report]\n");
    EXPECT_EQ(os.err(), "");
}

// The text fields: bytes up to the first NUL; what is not printable ASCII escaped.
struct TextCase : NamedCase {
    Bytes model;
    std::string shown;  // as it appears between <Value> and </Value>
};

// Escaping has two layers. Bytes outside 0x20 to 0x7e become \x and two upper-case hex digits, and
// a backslash is doubled so that a real one cannot be taken for such an escape; then the kit
// replaces the markup characters. The last case has no NUL among its 64 bytes, so reading has to
// stop at the field's end; it gives 256 characters.
const TextCase kTextCases[] = {
    {{"Empty"}, {}, ""},
    {{"EndsAtTheFirstNul"}, {'A', 'B', 0, 'C', 'D'}, "AB"},
    {{"BackslashDoubled"}, text("a\\b"), "a\\\\b"},
    {{"MarkupEscapedByTheKit"}, text("<a&b>"), "&lt;a&amp;b&gt;"},
    {{"ControlAndHighBytesAsHex"},
     {0x01, 0x1f, 'x', 0x7f, 0x80, 0xff},
     "\\x01\\x1Fx\\x7F\\x80\\xFF"},
    {{"PrintableEdges"}, {0x20, 0x7e}, " ~"},
    {{"GbkTextEscaped"}, text(gbk("测")), "\\xB2\\xE2"},
    {{"AllSixtyFourBytes"}, Bytes(64, 0x07), repeat("\\x07", 64)},
};

class BoardInfoText : public WeskioFixture, public testing::WithParamInterface<TextCase> {};

TEST_P(BoardInfoText, ShowsTheModelSafely) {
    boot_parms p = programmed_block();
    put(p.devModel, GetParam().model);
    weskio->set_boot_parms(p);
    board_info_report();

    const std::string &shown = GetParam().shown;
    // An empty text is written as a self-closed Value. Searching from the name to the Description
    // also shows that the item holds this one value.
    const std::string item = "<Name>devModel</Name>\r\n" +
                             (shown.empty() ? "<Value/>" : "<Value>" + shown + "</Value>") +
                             "\r\n<Description/>\r\n";
    const Report r = only_report();
    EXPECT_NE(r.text.find(item), std::string::npos) << utf8(r.text);
}

INSTANTIATE_TEST_SUITE_P(Cases, BoardInfoText, testing::ValuesIn(kTextCases), CaseName());

TEST_F(BoardInfoTest, UnprogrammedBlockGivesZeroMacsAndEmptyTexts) {
    board_info_report();
    const Report r = only_report();
    // A self-closed Value adds nothing to the parsed values: with three empty texts, four entries
    // are left, two addresses, the type and the version. The empty items are therefore looked up
    // in the raw text.
    EXPECT_EQ(r.values, (Strings{"00:00:00:00:00:00", "00:00:00:00:00:00", "0x0", K5_VERSION}));
    for (const char *name : {"prodNo", "prodDate", "devModel"}) {
        EXPECT_NE(r.text.find("<Name>" + std::string(name) + "</Name>\r\n<Value/>\r\n"),
                  std::string::npos)
            << name;
    }
}

TEST_F(BoardInfoTest, MissingDriverFailsWithTheSystemError) {
    os.board().detach(WESKIO_DEVICE);
    board_info_report();

    EXPECT_EQ(os.err(), "Open /dev/weskio: No such file or directory\n");
    EXPECT_OUT("[report]\n");
    EXPECT_EQ(only_report().text, report_text(32512, "读取板卡信息", {"Fail"}));
}

TEST_F(BoardInfoTest, FailedReadFailsAndClosesTheDriver) {
    // By default fails() rejects one matching request with -1 and errno 5. The count of open files
    // at the end shows that the error path closes the descriptor too.
    weskio->inject(fails(WESKIO_GET_BOOT_PARMS));
    board_info_report();

    EXPECT_EQ(trace(), Strings{"0 parms fails -1 errno 5"});
    EXPECT_OUT("<K5> ERR:ioctl error errno=5 \n[report]\n");
    EXPECT_EQ(only_report().text, report_text(32512, "读取板卡信息", {"Fail"}));
    EXPECT_EQ(weskio->open_files(), 0);
}

TEST_F(BoardInfoTest, DispatcherNamesTheCodeAndRunsTheRoutine) {
    weskio->set_boot_parms(programmed_block());
    dispatch(32512);

    // 32512 is 0x7f00. rfind() with position 0 matches at the start alone, so this checks the
    // banner and leaves the output after it open.
    EXPECT_EQ(os.out().rfind("\033[1;31;40m testcode:0x7f00 K5_TESTCODE_BOARD_INFO \033[0m \n", 0),
              0u)
        << out_utf8();
    EXPECT_EQ(only_report().text, programmed_report());
}

TEST_F(BoardInfoTest, TurnedOffItIsAnsweredAsAnUnknownCode) {
    // The switch is a global that outlives the test, so it is set back before the checks and later
    // tests find it on.
    g_board_info_enabled = false;
    dispatch(32512);
    g_board_info_enabled = true;

    EXPECT_EQ(os.out(), "\033[1;31;40m testcode:0x7f00 default \033[0m \n" +
                            report_text(32512, "不支持的测试项", {"Fail"}) + "\n");
    EXPECT_EQ(only_report().text, report_text(32512, "不支持的测试项", {"Fail"}));
    EXPECT_TRUE(weskio->open_flags().empty());
}

// The simulator's default identity: a function of the endpoint, different for the boards of a
// line, the same for one board started again; given fields win.
TEST(SimulatedIdentity, DefaultsFollowTheEndpoint) {
    auto identity = [](const char *address, uint16_t port, const sim::IdentitySetup &setup = {}) {
        sim::Endpoint e;
        inet_pton(AF_INET, address, &e.address);
        e.port = port;
        boot_parms p{};
        sim::fill_identity(p, setup, e);
        std::string mac, mac2;
        for (int i = 0; i < 6; ++i) {
            mac += (i ? ":" : "") + hex(std::string(1, static_cast<char>(p.macAddr[0][i])));
            mac2 += (i ? ":" : "") + hex(std::string(1, static_cast<char>(p.macAddr[1][i])));
        }
        // The parameter is a reference to the array, so sizeof gives the field's full length, not
        // a pointer's. With no NUL in the field, find() returns npos and the whole field is kept.
        auto field = [](const auto &bytes) {
            std::string t(reinterpret_cast<const char *>(bytes), sizeof bytes);
            return t.substr(0, t.find('\0'));
        };
        return mac + " " + mac2 + " " + field(p.prodNo) + " " + field(p.prodDate) + " " +
               field(p.devModel);
    };
    // Port 36001 is 0x8CA1, which gives the last two bytes 8C:A1; the last three octets of the
    // address, 0, 1 and 3, give 00:01:03. The second MAC differs in its first byte, 06 for 02. The
    // product number is K, the last two octets and the port: 01, 03, 8CA1.
    EXPECT_EQ(identity("127.0.1.3", 36001),
              "02:00:01:03:8C:A1 06:00:01:03:8C:A1 K01038CA1 20260101 K5-SIM 127.0.1.3:36001");
    EXPECT_EQ(identity("127.0.1.3", 36001), identity("127.0.1.3", 36001));
    EXPECT_NE(identity("127.0.1.4", 36001), identity("127.0.1.3", 36001));
    EXPECT_NE(identity("127.0.0.1", 36002), identity("127.0.0.1", 36001));

    sim::IdentitySetup given;
    // Fields are replaced one at a time: the first MAC and the date keep their defaults.
    given.mac[1] = sim::IdentitySetup::Mac{1, 2, 3, 4, 5, 6};
    given.prod_no = "X1";
    given.model = "M";
    EXPECT_EQ(identity("127.0.1.3", 36001, given),
              "02:00:01:03:8C:A1 01:02:03:04:05:06 X1 20260101 M");
}

}  // namespace
