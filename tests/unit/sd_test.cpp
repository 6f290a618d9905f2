// The SD card test on a simulated card and I/O driver, on virtual time.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "board/board_test.h"
#include "board/sd_pattern.h"
#include "board/util.h"
#include "sim/sdcard_model.h"
#include "sim/weskio_model.h"
#include "tests/support/board_fixture.h"

using namespace k5test;
using Event = sim::SdCardModel::Event;

namespace {

// Runs sd_card_test() on a simulated card and I/O driver and compares the console text, the report
// and the calls that reached the card. The driver's device type picks the card node; the run then
// mounts it, checks the free space, writes ten 1 MiB blocks, syncs, drops the cached pages, reads
// the blocks back and counts the bytes that differ from a seeded ramp. The fixture starts with a
// working card and driver, and tests change them before the run. The interval and pattern
// functions are also tested directly, without a board.
constexpr uint64_t kMiB = 1024 * 1024;

class SdTest : public BoardFixture {
protected:
    // The device type set here leads to /dev/mmc01, the node where the card is attached, so a test
    // that changes nothing gets a passing run.
    SdTest() {
        weskio->set_dev_type(0x21000);
        os.board().attach("/dev/weskio", weskio);
        os.board().attach("/dev/mmc01", card);
    }

    // Gives "?" unless the report holds exactly one value, so a wrong count fails the comparison
    // instead of reading past the end of the list.
    std::string result() const {
        auto values = only_report().values;
        return values.size() == 1 ? values[0] : "?";
    }

    // The card's calls in a short form.
    static std::vector<std::string> calls(const sim::SdCardModel &model) {
        std::vector<std::string> out;
        // Order is kept, so comparing the whole list checks the sequence of calls as well as their
        // arguments.
        for (const Event &e : model.events()) {
            const std::string result = " -> " + std::to_string(e.result);
            switch (e.kind) {
                case Event::kMount:
                    out.push_back("mount " + e.fstype + " flags " + std::to_string(e.flags) +
                                  (e.has_data ? " data" : "") + result);
                    break;
                case Event::kUnmount:
                    out.push_back("unmount");
                    break;
                case Event::kStatfs:
                    out.push_back("statfs" + result);
                    break;
                // The result is added only when the open fails. Flags print in hex and the mode in
                // octal, and expected strings must use the same form.
                case Event::kOpen: {
                    char text[96];
                    std::snprintf(text, sizeof text, "open %s 0x%lx 0%o", e.path.c_str(), e.flags,
                                  static_cast<unsigned>(e.mode));
                    out.push_back(text + (e.result < 0 ? result : ""));
                    break;
                }
                case Event::kUnlink:
                    out.push_back("unlink " + e.path + result);
                    break;
                case Event::kWrite:
                    out.push_back("write " + std::to_string(e.length) + result);
                    break;
                case Event::kRead:
                    // The suffix tells whether the data came from the page cache or the card,
                    // which the length and result alone cannot show.
                    out.push_back("read " + std::to_string(e.length) + result +
                                  (e.from_cache ? " cache" : " card"));
                    break;
                case Event::kLseek:
                    // For a seek, the event carries the whence value in its advice field.
                    out.push_back("lseek " + std::to_string(e.offset) + " whence " +
                                  std::to_string(e.advice) + result);
                    break;
                case Event::kFsync:
                    out.push_back("fsync");
                    break;
                case Event::kFadvise:
                    out.push_back("fadvise " + std::to_string(e.offset) + " " +
                                  std::to_string(e.length) + " advice " + std::to_string(e.advice));
                    break;
                case Event::kClose:
                    out.push_back("close");
                    break;
            }
        }
        return out;
    }

    std::shared_ptr<sim::WeskioModel> weskio = sim::WeskioModel::factory_fixture();
    std::shared_ptr<sim::SdCardModel> card = std::make_shared<sim::SdCardModel>();
};

// These are the sizes of the simulated card as it starts; a test that calls set_space needs its
// own text.
const std::string kSizes = "磁盘分区大小:8.00(G)\n磁盘剩余空间:6.00(G)\n";
// The speeds can be compared as exact text because the run is timed on virtual time.
const std::string kPhases =
    "##########\n磁盘写入速度:10.00(M/S)\n##########\n磁盘读取速度:10.00(M/S)\n\n";

// The count is in bytes over all ten blocks. The line is printed after a clean comparison too,
// with 0.
std::string summary(int errors) {
    return "SD盘完成10(M)读写数据测试,错误数据" + std::to_string(errors) + "(8bit)\n\n";
}

std::vector<std::string> repeat(const std::string &call, int n) {
    return std::vector<std::string>(static_cast<size_t>(n), call);
}

// Joins the parts in order, so single calls and repeated ones form one expected sequence.
std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto &part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

TEST_F(SdTest, GoodCardPassesAndIsVerifiedFromTheCardNotTheCache) {
    {
        // With an old file present the unlink succeeds, which the expected "unlink usbtest.dat ->
        // 0" relies on. The inner scope closes the stream, so the file is written out before the
        // run.
        std::ofstream leftover(card->directory() + "/usbtest.dat");
        leftover << "the previous run's file";
    }
    // Only one buffer for the whole run: a second allocation would fail.
    os.fail("malloc", ENOMEM, 1, 1000);
    // The pattern is seeded with the microseconds of the time of day.
    os.set_epoch(1798761600LL * kSecond + 123456);
    // Seeding the same generator with the same microseconds gives the value the run will draw. It
    // has to be drawn before the run, and only its low byte matters because the ramp is made of
    // bytes.
    srandom(123456);
    const auto first_byte = static_cast<unsigned char>(random());

    sd_card_test();

    expect_commentary("SD[/dev/mmc01]测试开始.\n" + kSizes + kPhases + summary(0) +
                      "<report>\nSD[/dev/mmc01]测试完毕.\n\n");
    Report report = only_report();
    EXPECT_EQ(report.code, 4352);
    EXPECT_EQ(report.values, std::vector<std::string>{"Pass"});

    char open_call[64];
    std::snprintf(open_call, sizeof open_call, "open usbtest.dat 0x%x 0777",
                  O_RDWR | O_CREAT | O_TRUNC);
    // The data goes out to the card inside the write phase, and its cached pages are dropped
    // before the read phase, so every read reaches the card.
    EXPECT_EQ(
        calls(*card),
        concat({{"mount vfat flags 0 -> 0", "unlink usbtest.dat -> 0", "statfs -> 0", open_call},
                repeat("write 1048576 -> 1048576", 10),
                {"fsync", "lseek 0 whence 0 -> 0",
                 "fadvise 0 0 advice " + std::to_string(POSIX_FADV_DONTNEED)},
                repeat("read 1048576 -> 1048576 card", 10),
                {"close", "unmount"}}));
    // The I/O driver is asked only once, for the parameter block that holds the device type.
    ASSERT_EQ(weskio->requests().size(), 1u);
    EXPECT_EQ(sim::describe(weskio->requests()[0]), "parms");

    // The file stays on the card: 10 MiB of the ramp.
    std::ifstream file(card->directory() + "/usbtest.dat", std::ios::binary | std::ios::ate);
    // The stream was opened at its end, so tellg() gives the file size; the seek back to 0 is
    // needed before reading.
    std::string data(static_cast<size_t>(file.tellg()), '\0');
    file.seekg(0);
    file.read(&data[0], static_cast<std::streamsize>(data.size()));
    ASSERT_EQ(data.size(), 10 * kMiB);
    // All 10 MiB can be checked as one ramp: 1048576 is a multiple of 256, so each block starts
    // with the same byte value and carries on where the one before it ended.
    EXPECT_EQ(sd_verify_block(reinterpret_cast<const unsigned char *>(data.data()), data.size(),
                              first_byte),
              0u);

    std::vector<int64_t> waits;
    for (const auto &s : os.sleeps())
        waits.push_back(s.duration);
    // The whole run sleeps just once, for half a second.
    EXPECT_EQ(waits, std::vector<int64_t>{500 * kMs});
}

struct NodeCase : NamedCase {
    uint32_t dev_type;
    const char *node;
};

class SdNodeTest : public SdTest, public ::testing::WithParamInterface<NodeCase> {};

// The cases show that the choice is not by odd and even: 0x2100A, module 10, goes to /dev/mmc11
// just as modules 1 and 19 do, while module 0 and a type of 0 go to /dev/mmc01.
TEST_P(SdNodeTest, DeviceTypeChoosesTheNode) {
    // The card is moved rather than added, so a run that picks the wrong node finds no card there.
    os.board().detach("/dev/mmc01");
    os.board().attach(GetParam().node, card);
    weskio->set_dev_type(GetParam().dev_type);

    sd_card_test();

    const std::string node = GetParam().node;
    expect_commentary("SD[" + node + "]测试开始.\n" + kSizes + kPhases + summary(0) +
                      "<report>\nSD[" + node + "]测试完毕.\n\n");
    EXPECT_EQ(result(), "Pass");
}

INSTANTIATE_TEST_SUITE_P(Sd, SdNodeTest,
                         ::testing::Values(NodeCase{"CameraModule1OnMmc11", 0x21001, "/dev/mmc11"},
                                           NodeCase{"CameraModule0OnMmc01", 0x21000, "/dev/mmc01"},
                                           NodeCase{"CameraModule10OnMmc11", 0x2100A, "/dev/mmc11"},
                                           NodeCase{"CameraModule19OnMmc11", 0x21013, "/dev/mmc11"},
                                           NodeCase{"OtherBoardsOnMmc01", 0, "/dev/mmc01"}),
                         CaseName());

// When the first mount fails, the run appends "1" to the node name and tries again. The start line
// is already printed with the short name, so only the closing line shows the longer one.
TEST_F(SdTest, SecondMountOnTheNameWithOneGoesOnUnderThatName) {
    card->fail_mounts(EINVAL);
    auto partition = std::make_shared<sim::SdCardModel>();
    os.board().attach("/dev/mmc011", partition);

    sd_card_test();

    expect_commentary("SD[/dev/mmc01]测试开始.\n" + kSizes + kPhases + summary(0) +
                      "<report>\nSD[/dev/mmc011]测试完毕.\n\n");
    EXPECT_EQ(result(), "Pass");
    // The failed attempt is counted too, so 1 means the original node was not tried again.
    EXPECT_EQ(card->count(Event::kMount), 1u);
    EXPECT_EQ(partition->count(Event::kMount), 1u);
    EXPECT_EQ(partition->count(Event::kUnmount), 1u);
}

// The first mount fails with EIO, which is 5, but the text shows 2, ENOENT, from the missing
// second node. On failure the closing line comes before the report; on success it comes after.
TEST_F(SdTest, BothMountsFailingPrintsTheSecondErrnoAndTheExtendedName) {
    card->script_mounts({EIO});  // and there is no "/dev/mmc011"

    sd_card_test();

    expect_commentary(
        "SD[/dev/mmc01]测试开始.\n挂载SD盘失败, errno: 2\n"
        "SD[/dev/mmc011]测试失败.\n\n<report>\n");
    EXPECT_EQ(result(), "Fail");
}

struct SpaceCase : NamedCase {
    uint64_t free_bytes;
    bool pass;
};

class SdSpaceTest : public SdTest, public ::testing::WithParamInterface<SpaceCase> {};

// Both cases print 0.01(G), since 10 / 1024 is about 0.0098, so the printed size cannot tell them
// apart. The limit is checked on exact bytes: 10 MiB passes and 4096 bytes less fails.
TEST_P(SdSpaceTest, TenMiBFreeIsEnough) {
    card->set_space(8192 * kMiB, GetParam().free_bytes);

    sd_card_test();

    const std::string sizes = "磁盘分区大小:8.00(G)\n磁盘剩余空间:0.01(G)\n";
    if (GetParam().pass) {
        expect_commentary("SD[/dev/mmc01]测试开始.\n" + sizes + kPhases + summary(0) +
                          "<report>\nSD[/dev/mmc01]测试完毕.\n\n");
    } else {
        expect_commentary("SD[/dev/mmc01]测试开始.\n" + sizes +
                          "磁盘空间不足,请释放磁盘空间,测试需要10(M)磁盘空间\n"
                          "SD[/dev/mmc01]测试失败.\n\n<report>\n");
        // The space check comes before the test file is created, so a full card is left without
        // one.
        EXPECT_EQ(card->count(Event::kOpen), 0u);
    }
    EXPECT_EQ(result(), GetParam().pass ? "Pass" : "Fail");
}

INSTANTIATE_TEST_SUITE_P(Sd, SdSpaceTest,
                         ::testing::Values(SpaceCase{"Exactly10MiB", 10 * kMiB, true},
                                           SpaceCase{"OneBlockLess", 10 * kMiB - 4096, false}),
                         CaseName());

// The setup changes the simulated system or card before the run; errors is the total the summary
// line must show.
struct BadDataCase : NamedCase {
    std::function<void(VirtualOs &, sim::SdCardModel &)> setup;
    int errors;
};

class SdBadDataTest : public SdTest, public ::testing::WithParamInterface<BadDataCase> {};

// A run with wrong data still goes through both phases and prints speeds and summary; only the
// closing line and the report turn to failure.
TEST_P(SdBadDataTest, EveryDifferingByteIsCounted) {
    GetParam().setup(os, *card);

    sd_card_test();

    expect_commentary("SD[/dev/mmc01]测试开始.\n" + kSizes + kPhases + summary(GetParam().errors) +
                      "SD[/dev/mmc01]测试失败.\n\n<report>\n");
    EXPECT_EQ(result(), "Fail");
}

// A block compared against zeros differs in 1048576 - 4096 = 1044480 bytes, and ten such blocks
// give 10444800. A failed or empty read counts as one block of zeros. After a lost write the other
// nine blocks still match, because all blocks hold the same bytes, and only the last read comes up
// short.
INSTANTIATE_TEST_SUITE_P(
    Sd, SdBadDataTest,
    ::testing::Values(
        // The pattern is zero at 4096 of the 1048576 positions of each block.
        BadDataCase{"CardReadingBackZeros",
                    [](VirtualOs &, sim::SdCardModel &c) { c.read_zeros(); }, 10444800},
        BadDataCase{"OneFailedRead",
                    [](VirtualOs &os, sim::SdCardModel &) { os.fail("read", EIO, 3); }, 1044480},
        // The file is one block short, so the last read finds nothing.
        BadDataCase{"OneFailedWrite",
                    [](VirtualOs &os, sim::SdCardModel &) { os.fail("write", EIO, 2); }, 1044480}),
    CaseName());

// Here commentary is the complete expected console text, so an extra line after the failure also
// breaks the test.
struct EarlyFailureCase : NamedCase {
    std::function<void(VirtualOs &, sim::WeskioModel &, sim::SdCardModel &)> setup;
    std::string commentary;
};

class SdEarlyFailureTest : public SdTest, public ::testing::WithParamInterface<EarlyFailureCase> {};

TEST_P(SdEarlyFailureTest, FailsWithItsLineAndLeavesNothingMountedOrOpen) {
    GetParam().setup(os, *weskio, *card);

    sd_card_test();

    expect_commentary(GetParam().commentary);
    EXPECT_EQ(result(), "Fail");
    // Comparing the two counts covers both kinds of case: those that stop before mounting have 0
    // and 0, and later ones must unmount what they mounted.
    EXPECT_EQ(card->count(Event::kMount), card->count(Event::kUnmount));
    EXPECT_EQ(card->count(Event::kWrite), 0u);
}

// Ending shared by the failures that come after the start line. The first three cases stop before
// that line and print only their own error and the report.
const std::string kFailed = "SD[/dev/mmc01]测试失败.\n\n<report>\n";

INSTANTIATE_TEST_SUITE_P(
    Sd, SdEarlyFailureTest,
    ::testing::Values(
        EarlyFailureCase{"NoIoDriver",
                         [](VirtualOs &os, sim::WeskioModel &, sim::SdCardModel &) {
                             os.board().detach("/dev/weskio");
                         },
                         "<K5> ERR:打开设备/dev/weskio失败\n<report>\n"},
        EarlyFailureCase{"ParameterBlockUnreadable",
                         [](VirtualOs &, sim::WeskioModel &w, sim::SdCardModel &) {
                             // Only the request code is set; the error is the fault's default,
                             // which shows up as errno=5 in the expected text.
                             sim::WeskioModel::Fault fault;
                             fault.code = WESKIO_GET_BOOT_PARMS;
                             w.inject(fault);
                         },
                         "<K5> ERR:ioctl error errno=5 \n<report>\n"},
        EarlyFailureCase{"NoCardNode",
                         [](VirtualOs &os, sim::WeskioModel &, sim::SdCardModel &) {
                             os.board().detach("/dev/mmc01");
                         },
                         "没有发现SD卡[/dev/mmc01]\n<report>\n"},
        EarlyFailureCase{
            "StatfsFails",
            [](VirtualOs &, sim::WeskioModel &, sim::SdCardModel &c) { c.fail_statfs(EIO); },
            "SD[/dev/mmc01]测试开始.\n获取硬盘信息失败,Input/output error\n" + kFailed},
        EarlyFailureCase{
            "TestFileCannotBeCreated",
            [](VirtualOs &, sim::WeskioModel &, sim::SdCardModel &c) { c.fail_create(EROFS); },
            "SD[/dev/mmc01]测试开始.\n" + kSizes + "创建SD盘测试文件失败\n" + kFailed},
        // Without the buffer nothing is compared, so the card cannot pass.
        EarlyFailureCase{
            "NoBuffer",
            [](VirtualOs &os, sim::WeskioModel &, sim::SdCardModel &) {
                os.fail("malloc", ENOMEM);
            },
            "SD[/dev/mmc01]测试开始.\n" + kSizes + "<K5> ERR:申请测试缓冲区失败\n" + kFailed}),
    CaseName());

// Calls sd_test_rw directly, so there is no report: the null name gives -1 and one error line
// before any mount.
TEST_F(SdTest, NullNodeNameIsRefused) {
    EXPECT_EQ(sd_test_rw(nullptr), -1);
    EXPECT_EQ(os.out(), "<K5> ERR:sd_test_rw:NULL == dev_name\n");
    EXPECT_EQ(card->count(Event::kMount), 0u);
}

// The microseconds may be smaller at the end than at the start: 10.75 to 12.25 is 2 s less 0.5 s,
// so 1.5. Swapping the two instants gives the same positive value.
TEST(SdInterval, AbsoluteTimeBetweenTwoInstants) {
    struct Case {
        timeval start, end;
        double seconds;
    };
    const Case cases[] = {
        {{10, 0}, {10, 0}, 0.0},           {{10, 250000}, {12, 750000}, 2.5},
        {{10, 750000}, {12, 250000}, 1.5}, {{12, 250000}, {10, 750000}, 1.5},  // end before start
        {{10, 900000}, {10, 100000}, 0.8},  // same second, end before start
    };
    for (const Case &c : cases) {
        EXPECT_DOUBLE_EQ(get_interval(c.start, c.end), c.seconds)
            << c.start.tv_sec << "." << c.start.tv_usec << " to " << c.end.tv_sec << "."
            << c.end.tv_usec;
    }
}

TEST(SdPattern, VerifyCountsEveryDifferingByteAtAnyPhase) {
    std::vector<unsigned char> block(1048576);
    // The seeds cover both ends of a byte, a value above 255 (333 acts as 77) and the largest
    // value random() can return.
    for (long seed : {0L, 1L, 255L, 256L + 77L, 2147483647L}) {
        SCOPED_TRACE(seed);
        sd_fill_pattern(block.data(), block.size(), seed);
        EXPECT_EQ(block[0], static_cast<unsigned char>(seed));
        // 1048575 is 255 modulo 256, so the last byte is one below the first: seed 77 ends in 76.
        EXPECT_EQ(block[block.size() - 1], static_cast<unsigned char>(seed + 1048575));
        EXPECT_EQ(sd_verify_block(block.data(), block.size(), seed), 0u);
        // A ramp shifted by one differs at every position, so the count must equal the full
        // length.
        EXPECT_EQ(sd_verify_block(block.data(), block.size(), seed + 1), block.size());
        // The four changed bytes are the first, the last and the two on either side of offset
        // 4096, where a comparison working in pieces could miss or double count.
        block[0] ^= 1;
        block[4095] ^= 0x80;
        block[4096] ^= 0xFF;
        block[block.size() - 1] ^= 2;
        EXPECT_EQ(sd_verify_block(block.data(), block.size(), seed), 4u);
        // A length that is not a whole number of windows.
        EXPECT_EQ(sd_verify_block(block.data() + 1, 5000, seed + 1), 2u);
    }
}

}  // namespace
