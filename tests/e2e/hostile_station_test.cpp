// The real k5_server against test stations that misbehave: one that stops reading, resets the
// connection in the middle of a frame, trickles a frame's length byte by byte, sends a
// megabyte of garbage, connects a second time, or sends a command and leaves at once. None may
// crash the server or get a damaged frame; each ends with the status and the console line its
// case calls for.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <thread>

#include "tests/e2e/process.h"

using namespace std::chrono_literals;
using k5e2e::Process;
using k5e2e::StationLink;

namespace {

constexpr uint16_t kPort = 36001;

std::string le32(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i)
        s[i] = static_cast<char>(v >> (8 * i));
    return s;
}

// A station socket whose buffers are as small as the kernel allows, so that a station that
// stops reading fills the connection soon, and what it sends stays in its own buffer no
// longer than the server takes it. -1 if it cannot connect.
int connect_small_window(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int small = 1;  // the kernel raises it to its minimum
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(kPort);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0)
            return fd;
        close(fd);
        if (std::chrono::steady_clock::now() >= deadline)
            return -1;
        std::this_thread::sleep_for(20ms);
    }
}

// Sends without blocking for longer than the limit; the bytes that went out.
size_t send_for(int fd, const std::string &bytes, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    size_t done = 0;
    while (done < bytes.size() && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            break;
        if (n > 0)
            done += static_cast<size_t>(n);
    }
    return done;
}

// Reads whatever arrives until the peer closes or nothing comes for `quiet`, meanwhile taking
// in the server's console so that its pipe never fills up.
std::string read_all(int fd, std::chrono::milliseconds quiet, Process *server = nullptr) {
    std::string got;
    char buf[4096];
    for (;;) {
        if (server)
            server->output();
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(quiet.count())) <= 0)
            return got;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return got;
        got.append(buf, static_cast<size_t>(n));
    }
}

// The stream cut into frame texts; `rest` gets the bytes of an unfinished last frame. False if
// a length is not one the server sends.
bool split_frames(const std::string &stream, std::vector<std::string> &frames, size_t &rest) {
    size_t pos = 0;
    while (stream.size() - pos >= 4) {
        const auto *b = reinterpret_cast<const unsigned char *>(stream.data() + pos);
        const uint32_t len = b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
        if (len == 0 || len > 2048)
            return false;
        if (stream.size() - pos - 4 < len)
            break;
        frames.push_back(stream.substr(pos + 4, len));
        pos += 4 + len;
    }
    rest = stream.size() - pos;
    return true;
}

bool is_report(const std::string &text, int code) {
    return text.find("<TestCode>" + std::to_string(code) + "</TestCode>") != std::string::npos &&
           text.find("<Value>Fail</Value>") != std::string::npos;
}

}  // namespace

TEST(HostileStation, StopsReadingThenReadsAgainWithinTheBudget) {
    Process server({K5_SERVER_PATH});
    const int fd = connect_small_window(5s);
    ASSERT_GE(fd, 0) << server.output();
    // Many commands, no reading: the reports fill the connection and the server's writes wait.
    std::string commands;
    constexpr int kCommands = 5000;
    for (int i = 0; i < kCommands; ++i)
        commands += le32(static_cast<uint32_t>(k5e2e::command(6913).size())) + k5e2e::command(6913);
    const size_t sent = send_for(fd, commands, 3s);
    ASSERT_LT(sent, commands.size()) << "the connection never filled up";
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(server.wait(0ms), -1) << "the server ended: " << server.output();

    // Reading again, the rest of the commands and the quit go out; every report arrives whole
    // and in order, and the quit ends the server with 0.
    const std::string q = k5e2e::command(62208);
    std::thread rest_of_it([&] {
        send_for(fd, commands.substr(sent) + le32(static_cast<uint32_t>(q.size())) + q, 30s);
    });
    const std::string stream = read_all(fd, 4s, &server);
    rest_of_it.join();
    std::vector<std::string> frames;
    size_t rest = 0;
    ASSERT_TRUE(split_frames(stream, frames, rest));
    EXPECT_EQ(rest, 0u);
    int reports = 0;
    for (const auto &f : frames) {
        if (k5e2e::is_heartbeat(f))
            continue;
        EXPECT_TRUE(is_report(f, 6913)) << f;
        ++reports;
    }
    EXPECT_EQ(reports, kCommands);
    EXPECT_EQ(server.wait(10s), 0) << server.output();
    close(fd);
}

// Commands, then a frame the server refuses with more bytes behind it, sent before the station
// reads anything. The reports of the commands are written but wait in the connection for the
// station to read; a close with the station's bytes unread would reset the connection and
// discard them.
TEST(HostileStation, RefusedFrameLosesNoReportAlreadyWritten) {
    Process server({K5_SERVER_PATH});
    const int fd = connect_small_window(5s);
    ASSERT_GE(fd, 0) << server.output();
    constexpr int kCommands = 12;
    std::string burst;
    for (int i = 0; i < kCommands; ++i)
        burst += le32(static_cast<uint32_t>(k5e2e::command(6913).size())) + k5e2e::command(6913);
    burst += le32(600) + std::string(600, 'x');
    ASSERT_EQ(send_for(fd, burst, 5s), burst.size());
    shutdown(fd, SHUT_WR);  // the server's last read sees the end at once
    EXPECT_EQ(server.wait(10s), 255) << server.output();

    const std::string stream = read_all(fd, 2s);
    std::vector<std::string> frames;
    size_t rest = 0;
    ASSERT_TRUE(split_frames(stream, frames, rest));
    EXPECT_EQ(rest, 0u);
    int reports = 0;
    for (const auto &f : frames)
        reports += is_report(f, 6913);
    EXPECT_EQ(reports, kCommands) << stream.size() << " bytes arrived";
    close(fd);
}

TEST(HostileStation, ResetInTheMiddleOfAFrame) {
    Process server({K5_SERVER_PATH});
    StationLink station;
    ASSERT_TRUE(station.connect(kPort, 5s)) << server.output();
    std::string frame;
    ASSERT_TRUE(station.read_frame(frame, 5s));
    const std::string text = k5e2e::command(6913);
    station.send_raw(le32(static_cast<uint32_t>(text.size())) + text.substr(0, 20));
    std::this_thread::sleep_for(100ms);
    station.close(true);
    EXPECT_EQ(server.wait(10s), 255) << server.output();
    EXPECT_NE(server.output().find("recv_client_operation error,errno="), std::string::npos)
        << server.output();
    EXPECT_EQ(server.output().find("RECV COMMANDS"), std::string::npos);
}

TEST(HostileStation, LengthOneByteAtATime) {
    Process server({K5_SERVER_PATH});
    StationLink station;
    ASSERT_TRUE(station.connect(kPort, 5s)) << server.output();
    const std::string text = k5e2e::command(6913);
    const std::string length = le32(static_cast<uint32_t>(text.size()));
    for (char c : length) {
        station.send_raw(std::string(1, c));
        std::this_thread::sleep_for(200ms);
    }
    station.send_raw(text);
    std::string report;
    ASSERT_TRUE(station.read_report(report, 5s)) << server.output();
    EXPECT_TRUE(is_report(report, 6913)) << report;
    station.send_frame(k5e2e::command(62208));
    EXPECT_EQ(server.wait(10s), 0) << server.output();
}

TEST(HostileStation, MegabyteOfGarbage) {
    Process server({K5_SERVER_PATH});
    StationLink station;
    ASSERT_TRUE(station.connect(kPort, 5s)) << server.output();
    // A frame of 512 random bytes (code 0 for the dispatcher), then random bytes whose first
    // four make a length the server refuses.
    std::mt19937 rng(36001);
    std::string garbage = le32(512);
    while (garbage.size() < (1u << 20))
        garbage += static_cast<char>(rng() & 0xFF);
    garbage.replace(516, 4, "\xAB\xAB\xAB\xAB");
    send_for(station.fd(), garbage, 5s);
    shutdown(station.fd(), SHUT_WR);  // the server reads what is left up to the end
    EXPECT_EQ(server.wait(10s), 255) << server.output();
    EXPECT_NE(server.output().find("tcp_readn error,errno="), std::string::npos);

    std::vector<std::string> frames;
    size_t rest = 0;
    ASSERT_TRUE(split_frames(read_all(station.fd(), 1s), frames, rest));
    int reports = 0;
    for (const auto &f : frames)
        reports += is_report(f, 0);
    EXPECT_EQ(reports, 1);
}

TEST(HostileStation, SecondConnectionIsNeverServed) {
    Process server({K5_SERVER_PATH});
    StationLink first;
    ASSERT_TRUE(first.connect(kPort, 5s)) << server.output();
    std::string frame;
    ASSERT_TRUE(first.read_frame(frame, 5s));
    StationLink second;  // waits in the listen backlog
    ASSERT_TRUE(second.connect(kPort, 2s));
    second.send_frame(k5e2e::command(6913));

    first.send_frame(k5e2e::command(6913));
    ASSERT_TRUE(first.read_report(frame, 5s));
    EXPECT_TRUE(is_report(frame, 6913));
    EXPECT_EQ(read_all(second.fd(), 1s), "") << "something was sent on the second connection";
    first.send_frame(k5e2e::command(62208));
    EXPECT_EQ(server.wait(10s), 0) << server.output();
    // The two commands of the first station, nothing of the second.
    const std::string &out = server.output();
    size_t received = 0;
    for (size_t at = out.find("RECV COMMANDS"); at != std::string::npos;
         at = out.find("RECV COMMANDS", at + 1))
        ++received;
    EXPECT_EQ(received, 2u) << out;
}

TEST(HostileStation, ValidCommandThenCloseAtOnce) {
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "orderly close");
        Process server({K5_SERVER_PATH});
        StationLink station;
        ASSERT_TRUE(station.connect(kPort, 5s)) << server.output();
        station.send_frame(k5e2e::command(6913));
        station.close(reset);
        // 255, never a death by SIGPIPE (128 + 13).
        EXPECT_EQ(server.wait(10s), 255) << server.output();
        EXPECT_NE(server.output().find("recv_client_operation error,errno="), std::string::npos)
            << server.output();
    }
}

namespace {

size_t open_descriptors(pid_t pid) {
    size_t n = 0;
    if (DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (dirent *e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// k5_sim is built next to the server, in sim/.
std::string sim_path() {
    std::string server = K5_SERVER_PATH;
    return server.substr(0, server.rfind('/')) + "/sim/k5_sim";
}

}  // namespace

TEST(DescriptorLeaks, AThousandCommandsOnTheSimulatedBoardLeaveNoneOpen) {
    if (access(sim_path().c_str(), X_OK) != 0)
        GTEST_SKIP() << "no k5_sim next to the server";
    Process sim({sim_path(), "--speed", "1000", "--gbk"});
    StationLink station;
    ASSERT_TRUE(station.connect(kPort, 5s)) << sim.output();
    // Routines on every simulated device, and codes answered at once.
    const int codes[] = {1536, 513, 1024, 3840, 1792, 6913, 7425, 0, 2560};
    std::string report;
    size_t before = 0;
    for (int i = 0; i < 1000; ++i) {
        const int code = codes[i % (sizeof codes / sizeof codes[0])];
        station.send_frame(k5e2e::command(code));
        ASSERT_TRUE(station.read_report(report, 10s)) << "code " << code << "\n"
                                                      << sim.output().substr(0, 2000);
        sim.output();
        if (i == 0)
            before = open_descriptors(sim.pid());
    }
    EXPECT_EQ(open_descriptors(sim.pid()), before);
    station.send_frame(k5e2e::command(62208));
    EXPECT_EQ(sim.wait(10s), 0);
}
