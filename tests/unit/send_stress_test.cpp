// Sends on the one client socket from both threads. On real threads and a real socket pair:
// the main thread sends thousands of reports while the heartbeat thread sends without pause;
// the station's side must read every frame whole and in order (run it under the thread
// sanitizer too). On virtual time: a frame cut short by a failed write ends the session.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "common/k5_server.h"
#include "common/test_codes.h"
#include "platform/sys.h"
#include "tests/support/cases.h"
#include "tests/support/documents.h"
#include "tests/support/text.h"
#include "tests/support/virtual_os.h"

using namespace k5test;

namespace {

// The report of an unknown code: TestName "unsupported", the value by the result.
std::string unknown_code_report(int code, bool pass) {
    return report_text(code, "不支持的测试项", {pass ? "Pass" : "Fail"});
}

// The real operating system, except that sleeps return at once (the heartbeat thread then
// sends as fast as it can) and the console only counts what it is given.
class FastRealOs final : public sys::ForwardingOs {
public:
    int usleep(useconds_t) override {
        sleeps_.fetch_add(1);
        return 0;
    }
    void console(int, const char *, size_t len) override { console_bytes_.fetch_add(len); }

    long sleeps() const { return sleeps_.load(); }
    size_t console_bytes() const { return console_bytes_.load(); }

private:
    std::atomic<long> sleeps_{0};
    std::atomic<size_t> console_bytes_{0};
};

bool read_exact(int fd, char *buf, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::recv(fd, buf + got, n - got, 0);
        if (r <= 0)
            return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

// What the station's side read: frames in order until the last report.
struct Received {
    int reports = 0;
    int heartbeats = 0;
    int heartbeats_between_reports = 0;
    std::string first_fault;  // empty when every frame was whole and expected
};

Received read_frames(int fd, int report_count, int first_code) {
    Received got;
    const std::string heartbeat = heartbeat_text();
    while (got.reports < report_count && got.first_fault.empty()) {
        unsigned char len_bytes[4];
        if (!read_exact(fd, reinterpret_cast<char *>(len_bytes), 4)) {
            got.first_fault = "stream ended after " + std::to_string(got.reports) + " reports";
            break;
        }
        const uint32_t len = len_bytes[0] | len_bytes[1] << 8 | len_bytes[2] << 16 |
                             static_cast<uint32_t>(len_bytes[3]) << 24;
        if (len == 0 || len > 2048) {
            got.first_fault = "frame length " + std::to_string(len);
            break;
        }
        std::string text(len, '\0');
        if (!read_exact(fd, &text[0], len)) {
            got.first_fault = "frame text cut short";
            break;
        }
        if (text == heartbeat) {
            ++got.heartbeats;
            if (got.reports > 0)
                ++got.heartbeats_between_reports;
            continue;
        }
        const int n = got.reports;
        if (text != unknown_code_report(first_code + n, n % 2 == 1)) {
            got.first_fault = "frame " + std::to_string(n) + " damaged or out of order: " + text;
            break;
        }
        ++got.reports;
    }
    return got;
}

}  // namespace

TEST(SendStressTest, ReportsAndHeartbeatsNeverInterleave) {
    constexpr int kReports = 5000;
    constexpr int kFirstCode = 100000;  // unknown codes: every report text differs
    FastRealOs fast;
    sys::install(&fast);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    g_iSockClient = pair[0];

    Received got;
    std::thread station([&] { got = read_frames(pair[1], kReports, kFirstCode); });
    pthread_t heartbeat;
    ASSERT_EQ(sys::pthread_create(&heartbeat, nullptr, HeartBeatThread, nullptr), 0);
    for (int i = 0; i < kReports; ++i)
        generate_and_send_xml_result(kFirstCode + i, i % 2);
    station.join();

    // The station leaves; the heartbeat thread's next send fails and it ends.
    ::close(pair[1]);
    ::pthread_join(heartbeat, nullptr);
    ::close(pair[0]);
    g_iSockClient = -1;
    sys::install(nullptr);

    EXPECT_EQ(got.first_fault, "");
    EXPECT_EQ(got.reports, kReports);
    EXPECT_GT(got.heartbeats_between_reports, 0) << "the two threads never competed";
    EXPECT_GT(fast.sleeps(), 0);
    EXPECT_GT(fast.console_bytes(), 0u);
}

namespace {

size_t bytes_sent_after(const VirtualOs &os, int64_t at) {
    size_t n = 0;
    for (const auto &s : os.sent()) {
        if (s.at > at)
            n += s.bytes.size();
    }
    return n;
}

// A whole server run on virtual time.
class CutFrameTest : public ::testing::Test {
protected:
    int run() {
        int rc = k5_server_main();
        g_iSockClient = -1;
        return rc;
    }
    VirtualOs os;
    VirtualOs::Installed installed{os};
};

}  // namespace

TEST_F(CutFrameTest, HeartbeatCutShortEndsTheSessionAtOnce) {
    struct Case : NamedCase {
        bool send_error;  // the rest fails with an error instead of waiting out the budget
        int64_t end;
    };
    for (const Case &c :
         {Case{"budget used up", false, 105 * kSecond}, Case{"send error", true, 5 * kSecond}}) {
        SCOPED_TRACE(c.name);
        VirtualOs vos;
        VirtualOs::Installed use(vos);
        // From 1 s on the station reads nothing; 100 more bytes fit. The heartbeat at 5 s goes
        // out in part. The command waiting in the connection is never read.
        vos.station_pause(kSecond, 1000 * kSecond, 100);
        if (c.send_error)
            vos.fail("send", ECONNRESET, 2);
        vos.station_send_frame(200 * kSecond, command(6913));
        EXPECT_EQ(k5_server_main(), -1);
        g_iSockClient = -1;
        EXPECT_EQ(vos.now(), c.end) << "the main thread waited instead of ending";

        const auto frames = vos.frames();
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].text, heartbeat_text());
        EXPECT_EQ(bytes_sent_after(vos, 0), 100u) << "nothing after the cut frame";
        const std::string out = vos.out();
        const std::string line =
            "tcp_writen error,frame cut short (100 of 174 bytes sent), the session ends\n";
        ASSERT_NE(out.find(line), std::string::npos) << out;
        EXPECT_EQ(out.find(line), out.rfind(line));
        EXPECT_EQ(out.substr(out.find(line) + line.size(), 33),
                  "recv_client_operation error,errno");
        EXPECT_EQ(out.find("RECV COMMANDS"), std::string::npos);
    }
}

TEST_F(CutFrameTest, ReportCutShortStopsTheHeartbeatToo) {
    // The report goes out in part at 2 s and its write times out at 102 s; the heartbeat of
    // 5 s waits for the send lock meanwhile and then sends nothing.
    os.station_pause(kSecond, 1000 * kSecond, 100);
    os.station_send_frame(2 * kSecond, command(6913));
    os.station_send_frame(3 * kSecond, command(62208));
    EXPECT_EQ(run(), -1);
    EXPECT_EQ(os.now(), 102 * kSecond);
    EXPECT_EQ(os.frames().size(), 1u) << "only the first heartbeat is whole";
    EXPECT_EQ(bytes_sent_after(os, 0), 100u);
    const std::string out = os.out();
    EXPECT_NE(out.find("tcp_writen error,frame cut short (100 of "), std::string::npos) << out;
    EXPECT_EQ(out.find("recv quit command"), std::string::npos);
}

TEST_F(CutFrameTest, NextSessionFramesAgain) {
    os.station_pause(kSecond, 1000 * kSecond, 100);
    ASSERT_EQ(run(), -1);
    // A report sent outside a session after the cut one is not held back.
    VirtualOs fresh;
    VirtualOs::Installed use(fresh);
    g_iSockClient = fresh.connect_station();
    generate_and_send_xml_result(6913, 0);
    EXPECT_EQ(fresh.frames().size(), 1u);
    g_iSockClient = -1;
}
