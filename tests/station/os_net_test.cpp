// The seam's sockets over loopback: a refused connect in the station's words, connects and
// round trips, the end of a stream, the wake-up of a waiting poll, the poller's registrations.
#include "station/os/net.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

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

// What a poller reports within the bound, by key; empty when nothing is ready.
std::map<uint64_t, short> ready_now(Poller &poller, int timeout_ms = 0) {
    PollReady ready[8];
    SocketError error;
    const int n = poller.wait(ready, 8, timeout_ms, &error);
    EXPECT_GE(n, 0) << error_text(error);
    std::map<uint64_t, short> out;
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(out.count(ready[i].key), 0u) << "reported twice: " << ready[i].key;
        out[ready[i].key] = ready[i].events;
    }
    return out;
}

struct Pair {
    UniqueSocket a, b;
    Pair() {
        std::string error;
        EXPECT_TRUE(socket_pair(&a, &b, &error)) << error;
    }
};

// Readiness comes and goes with the data (level-triggered), a modify changes what is waited
// for and the key, a remove stops the reports, and only the ready sockets are reported.
TEST(OsNetPoller, ReportsTheReadyOnesByKeyAsTheirEventsChange) {
    Poller poller;
    ASSERT_TRUE(poller.ok()) << poller.error();
    Pair one, two;
    SocketError error;
    ASSERT_TRUE(poller.add(one.a.get(), kPollIn, 11, &error)) << error_text(error);
    ASSERT_TRUE(poller.add(two.a.get(), kPollIn, 22, &error)) << error_text(error);
    EXPECT_TRUE(ready_now(poller).empty());

    ASSERT_EQ(send_some(two.b.get(), "x", 1, &error), 1);
    std::map<uint64_t, short> got = ready_now(poller, kBound);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[22], kPollIn);
    EXPECT_EQ(ready_now(poller)[22], kPollIn);  // still there: not taken yet

    char buf[8];
    ASSERT_EQ(receive_some(two.a.get(), buf, sizeof buf, &error), 1);
    EXPECT_TRUE(ready_now(poller).empty());

    // Room to send: ready for writing at once, under its new key.
    ASSERT_TRUE(poller.modify(one.a.get(), kPollIn | kPollOut, 33, &error)) << error_text(error);
    got = ready_now(poller, kBound);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[33], kPollOut);
    ASSERT_TRUE(poller.modify(one.a.get(), kPollIn, 33, &error));
    EXPECT_TRUE(ready_now(poller).empty());

    poller.remove(two.a.get());
    ASSERT_EQ(send_some(two.b.get(), "y", 1, &error), 1);
    EXPECT_TRUE(ready_now(poller).empty());
    EXPECT_FALSE(poller.modify(two.a.get(), kPollIn, 22));  // no longer registered

    // A small buffer for results: the rest wait for the next call.
    ASSERT_TRUE(poller.add(two.a.get(), kPollIn, 22, &error));
    ASSERT_EQ(send_some(one.b.get(), "z", 1, &error), 1);
    PollReady first;
    ASSERT_EQ(poller.wait(&first, 1, kBound), 1);
    EXPECT_TRUE(first.key == 11 || first.key == 22) << first.key;
    EXPECT_EQ(ready_now(poller).size(), 2u);
}

TEST(OsNetPoller, AWakeUpReachesAWaitingPoller) {
    Poller poller;
    ASSERT_TRUE(poller.ok()) << poller.error();
    Waker waker;
    ASSERT_TRUE(waker.ok());
    ASSERT_TRUE(poller.add(waker.socket(), kPollIn, 7));
    EXPECT_TRUE(ready_now(poller).empty());
    std::thread other([&waker] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        waker.wake();
    });
    const std::map<uint64_t, short> got = ready_now(poller, kBound);
    other.join();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got.at(7) & kPollIn, 0);
    waker.drain();
    EXPECT_TRUE(ready_now(poller).empty());
}

// A socket removed and closed gives its number to the next socket, which is registered anew
// under a key of its own: its events come under that key, and the closed one is never reported.
// A number still registered is taken over by adding it again.
TEST(OsNetPoller, ANumberReusedAfterACloseIsRegisteredAnew) {
    Poller poller;
    ASSERT_TRUE(poller.ok()) << poller.error();
    Pair old_pair;
    SocketError error;
    ASSERT_TRUE(poller.add(old_pair.a.get(), kPollIn, 1, &error));
    ASSERT_EQ(send_some(old_pair.b.get(), "old", 3, &error), 3);
    const SocketHandle number = old_pair.a.get();
    poller.remove(number);
    old_pair.a.reset();
    old_pair.b.reset();
    EXPECT_TRUE(ready_now(poller).empty());

    // The lowest free numbers go first on POSIX, and Windows reuses handles too: look for one
    // that took the old number (never more than a few tries).
    std::vector<Pair> opened(1);
    for (int i = 0; i < 16 && opened.back().a.get() != number && opened.back().b.get() != number;
         ++i)
        opened.emplace_back();
    Pair &reused = opened.back();
    UniqueSocket &same = reused.a.get() == number ? reused.a : reused.b;
    UniqueSocket &peer = reused.a.get() == number ? reused.b : reused.a;
    if (same.get() != number)
        GTEST_SKIP() << "the system gave the old number to none of 16 new sockets";
    ASSERT_TRUE(poller.add(same.get(), kPollIn, 2, &error)) << error_text(error);
    EXPECT_TRUE(ready_now(poller).empty());  // the old socket's bytes are not the new one's
    ASSERT_EQ(send_some(peer.get(), "new", 3, &error), 3);
    std::map<uint64_t, short> got = ready_now(poller, kBound);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[2], kPollIn);

    ASSERT_TRUE(poller.add(same.get(), kPollIn, 3, &error)) << error_text(error);
    got = ready_now(poller, kBound);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[3], kPollIn);
}

// The peer's close and a refused connect are reported, asked for or not.
TEST(OsNetPoller, AHangUpAndAnErrorAreReported) {
    Poller poller;
    ASSERT_TRUE(poller.ok()) << poller.error();
    Pair pair;
    ASSERT_TRUE(poller.add(pair.a.get(), kPollIn, 1));
    pair.b.reset();
    std::map<uint64_t, short> got = ready_now(poller, kBound);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[1] & (kPollIn | kPollHup), 0) << got[1];
    poller.remove(pair.a.get());

    std::string error;
    uint16_t port = 0;
    {
        UniqueSocket listener = listen_loopback(&port, &error);
        ASSERT_TRUE(listener) << error;
    }
    UniqueSocket s = connect_start("127.0.0.1", port, &error);
    if (!s)
        GTEST_SKIP() << "refused at once: " << error;
    ASSERT_TRUE(poller.add(s.get(), kPollOut, 2));
    got = ready_now(poller, kBound);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[2] & (kPollErr | kPollHup), 0) << got[2];
    EXPECT_EQ(connect_result(s.get()).kind, NetError::kRefused);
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

#ifndef _WIN32
// The panel's connections within the descriptor limit, in a child process of its own (the limit
// is the process's): the soft limit raised to the hard one as far as the connections and the
// reserve need; under a hard limit too low, the limit less the reserve.
TEST(OsNet, TheConnectionRoomRaisesTheSoftLimitAsFarAsTheHardOne) {
    const struct {
        rlim_t soft, hard;
        int room;
        rlim_t soft_after;
    } cases[] = {
        {1024, 4096, 2048, 2560},  // the usual desktop limits: raised, the whole room
        {1024, 2048, 1536, 2048},  // a hard limit below the need: all it allows
        {256, 512, 256, 512},      // a tiny one: half
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.hard);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            struct rlimit r = {c.soft, c.hard};
            int out[2] = {-1, -1};
            if (setrlimit(RLIMIT_NOFILE, &r) == 0) {
                out[0] = station::os::connection_room(2048, 512);
                getrlimit(RLIMIT_NOFILE, &r);
                out[1] = static_cast<int>(r.rlim_cur);
            }
            (void)!write(fds[1], out, sizeof out);
            _exit(0);
        }
        close(fds[1]);
        int got[2] = {0, 0};
        EXPECT_EQ(read(fds[0], got, sizeof got), static_cast<ssize_t>(sizeof got));
        close(fds[0]);
        waitpid(child, nullptr, 0);
        EXPECT_EQ(got[0], c.room);
        EXPECT_EQ(got[1], static_cast<int>(c.soft_after));
    }
}
#endif
