// The seam's sockets over loopback: a refused connect in the station's words, connects and
// round trips, the end of a stream, the wake-up of a waiting poll.
#include "station/os/net.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace station::os {
namespace {

// Long enough never to be reached on loopback, where every wait below ends at once.
constexpr int kBound = 10000;

short wait_for(SocketHandle s, short events) {
    PollEntry e{s, events, 0};
    SocketError error;
    EXPECT_EQ(poll(&e, 1, kBound, &error), 1) << error_text(error);
    return e.revents;
}

std::string receive_all(SocketHandle s, size_t size) {
    std::string got;
    while (got.size() < size) {
        if ((wait_for(s, kPollIn) & (kPollIn | kPollHup | kPollErr)) == 0)
            break;
        char buf[4096];
        SocketError error;
        const std::ptrdiff_t n = receive_some(s, buf, sizeof buf, &error);
        if (n <= 0 && error.kind != NetError::kWouldBlock)
            break;
        if (n > 0)
            got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

TEST(OsNet, AClosedLoopbackPortIsRefusedInTheStationsWords) {
    std::string error;
    uint16_t port = 0;
    {
        UniqueSocket listener = listen_loopback(&port, &error);
        ASSERT_TRUE(listener) << error;
    }  // closed: nothing listens there now
    UniqueSocket s = connect_start("127.0.0.1", port, &error);
    if (!s) {
        EXPECT_EQ(error, "Connection refused");  // refused at once
        return;
    }
    EXPECT_NE(wait_for(s.get(), kPollOut) & (kPollOut | kPollErr | kPollHup), 0);
    const SocketError failed = connect_result(s.get());
    EXPECT_EQ(failed.kind, NetError::kRefused);
    EXPECT_EQ(error_text(failed), "Connection refused");
}

TEST(OsNet, AnUnknownHostIsANamedFailure) {
    std::string error;
    EXPECT_FALSE(connect_start("no-such-host.invalid", 36001, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(error.find("Unknown error"), std::string::npos) << error;
}

TEST(OsNet, ATcpConnectionCarriesBytesBothWaysAndEnds) {
    std::string error;
    uint16_t port = 0;
    UniqueSocket listener = listen_loopback(&port, &error);
    ASSERT_TRUE(listener) << error;
    UniqueSocket client = connect_start("127.0.0.1", port, &error);
    ASSERT_TRUE(client) << error;
    ASSERT_NE(wait_for(client.get(), kPollOut) & kPollOut, 0);
    EXPECT_FALSE(connect_result(client.get()));
    ASSERT_NE(wait_for(listener.get(), kPollIn) & kPollIn, 0);
    SocketError failed;
    UniqueSocket server = accept_connection(listener.get(), &failed);
    ASSERT_TRUE(server) << error_text(failed);

    // Nothing sent yet: a receive would block rather than wait.
    char buf[16];
    EXPECT_EQ(receive_some(server.get(), buf, sizeof buf, &failed), -1);
    EXPECT_EQ(failed.kind, NetError::kWouldBlock);

    // More than one segment, with every byte value, so that a short send or a text mode shows.
    std::string message;
    for (int i = 0; i < 200000; ++i)
        message.push_back(static_cast<char>(i * 7));
    size_t sent = 0;
    std::string got;
    while (sent < message.size()) {
        SocketError e;
        const std::ptrdiff_t n =
            send_some(client.get(), message.data() + sent, message.size() - sent, &e);
        if (n > 0) {
            sent += static_cast<size_t>(n);
        } else {
            ASSERT_EQ(e.kind, NetError::kWouldBlock) << error_text(e);
        }
        // Drain the other end as we go, so that the sender always finds room again.
        char chunk[65536];
        SocketError r;
        const std::ptrdiff_t m = receive_some(server.get(), chunk, sizeof chunk, &r);
        if (m > 0)
            got.append(chunk, static_cast<size_t>(m));
    }
    got += receive_all(server.get(), message.size() - got.size());
    EXPECT_TRUE(got == message) << got.size() << " of " << message.size();

    ASSERT_EQ(send_some(server.get(), "ok", 2, &failed), 2);
    EXPECT_EQ(receive_all(client.get(), 2), "ok");

    // The client's end of the stream: the server reads 0, and can still answer.
    shutdown_send(client.get());
    wait_for(server.get(), kPollIn);
    EXPECT_EQ(receive_some(server.get(), buf, sizeof buf, &failed), 0);
    ASSERT_EQ(send_some(server.get(), "bye", 3, &failed), 3);
    EXPECT_EQ(receive_all(client.get(), 3), "bye");
}

TEST(OsNet, ASocketPairRoundTripsAndSeesItsPeerGo) {
    UniqueSocket a, b;
    std::string error;
    ASSERT_TRUE(socket_pair(&a, &b, &error)) << error;
    SocketError failed;
    ASSERT_EQ(send_some(a.get(), "ping", 4, &failed), 4);
    EXPECT_EQ(receive_all(b.get(), 4), "ping");
    ASSERT_EQ(send_some(b.get(), "pong", 4, &failed), 4);
    EXPECT_EQ(receive_all(a.get(), 4), "pong");
    a.reset();
    EXPECT_NE(wait_for(b.get(), kPollIn) & (kPollIn | kPollHup), 0);
    char buf[8];
    const std::ptrdiff_t n = receive_some(b.get(), buf, sizeof buf, &failed);
    // The peer's close reads as the end, or as a reset where the system reports one.
    EXPECT_TRUE(n == 0 || (n < 0 && failed.kind == NetError::kReset)) << n;
}

TEST(OsNet, AWakeUpReachesAWaitingPollAndIsDrained) {
    Waker waker;
    ASSERT_TRUE(waker.ok());
    PollEntry e{waker.socket(), kPollIn, 0};
    EXPECT_EQ(poll(&e, 1, 0), 0);  // nothing yet

    std::thread other([&waker] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        waker.wake();
        waker.wake();  // twice: one drain takes both
    });
    const int ready = poll(&e, 1, kBound);
    other.join();
    ASSERT_EQ(ready, 1);
    EXPECT_NE(e.revents & kPollIn, 0);
    waker.drain();
    e.revents = 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    waker.drain();
    EXPECT_EQ(poll(&e, 1, 0), 0);
}

TEST(OsNet, EntriesWithoutASocketAreLeftOut) {
    Waker waker;
    ASSERT_TRUE(waker.ok());
    waker.wake();
    PollEntry entries[] = {{kNoSocket, kPollIn, 7}, {waker.socket(), kPollIn, 0}};
    ASSERT_EQ(poll(entries, 2, kBound), 1);
    EXPECT_EQ(entries[0].revents, 0);
    EXPECT_NE(entries[1].revents & kPollIn, 0);
}

TEST(OsNet, ErrorsReadInTheStationsOwnWords) {
    const struct {
        NetError kind;
        const char *text;
    } cases[] = {
        {NetError::kRefused, "Connection refused"},
        {NetError::kReset, "Connection reset by peer"},
        {NetError::kTimedOut, "Connection timed out"},
        {NetError::kHostUnreachable, "No route to host"},
        {NetError::kNetUnreachable, "Network is unreachable"},
        {NetError::kAborted, "Software caused connection abort"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(error_text(SocketError{c.kind, 0}), c.text);
    // A code the station has no word for still says something, never "Unknown error".
    const std::string other = error_text(socket_error(99999));
    EXPECT_FALSE(other.empty());
    EXPECT_EQ(socket_error(0).kind, NetError::kNone);
}

TEST(OsNet, Ipv4AddressesAreParsedInHostOrder) {
    const struct {
        const char *text;
        bool ok;
        uint32_t address;
    } cases[] = {
        {"127.0.0.1", true, 0x7f000001},
        {"10.1.2.3", true, 0x0a010203},
        {"255.255.255.255", true, 0xffffffff},
        {"127.1", false, 0},
        {"::1", false, 0},
        {"localhost", false, 0},
        {"", false, 0},
    };
    for (const auto &c : cases) {
        uint32_t a = 0;
        EXPECT_EQ(parse_ipv4(c.text, &a), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(a, c.address) << c.text;
        }
    }
}

}  // namespace
}  // namespace station::os
