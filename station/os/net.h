// The station's network calls: sockets owned by a holder, a non-blocking TCP connect, sends
// and receives with portable error codes and the station's own texts for them, the event
// loop's wait over many sockets and a wake-up that reaches it from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace station::os {

// A socket as the system names it.
#ifdef _WIN32
using SocketHandle = std::uintptr_t;
inline constexpr SocketHandle kNoSocket = ~SocketHandle{0};
#else
using SocketHandle = int;
inline constexpr SocketHandle kNoSocket = -1;
#endif

// Starts the system's network layer, once per process (every call below does it too); false
// with the reason when there is none.
bool net_start(std::string *error);

// Closes a socket; the holder below is the usual way.
void close_socket(SocketHandle socket);

// An owned socket: closed exactly once, when its holder goes or is given another.
class UniqueSocket {
public:
    UniqueSocket() = default;
    explicit UniqueSocket(SocketHandle s) : s_(s) {}
    ~UniqueSocket() { reset(); }
    UniqueSocket(UniqueSocket &&other) noexcept : s_(other.release()) {}
    UniqueSocket &operator=(UniqueSocket &&other) noexcept {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    UniqueSocket(const UniqueSocket &) = delete;
    UniqueSocket &operator=(const UniqueSocket &) = delete;

    SocketHandle get() const { return s_; }
    explicit operator bool() const { return s_ != kNoSocket; }
    SocketHandle release() { return std::exchange(s_, kNoSocket); }
    void reset(SocketHandle s = kNoSocket) {
        if (s_ != kNoSocket)
            close_socket(s_);
        s_ = s;
    }

private:
    SocketHandle s_ = kNoSocket;
};

// What went wrong with a socket call, the same on every system.
enum class NetError {
    kNone,
    kWouldBlock,   // nothing to do now: wait for the socket
    kInterrupted,  // a signal came: call again
    kRefused,
    kReset,
    kAborted,
    kTimedOut,
    kHostUnreachable,
    kNetUnreachable,
    kHostDown,
    kNetDown,
    kBrokenPipe,
    kNotConnected,
    kAddressNotAvailable,
    kTooManyOpen,
    kNoBuffers,
    kOther,  // see the system's code
};

struct SocketError {
    NetError kind = NetError::kNone;
    int code = 0;  // the system's own number (errno, or the Windows socket error)
    explicit operator bool() const { return kind != NetError::kNone; }
};

// The system's code as a portable error.
SocketError socket_error(int code);
// The station's English text for it ("Connection refused"), never the system's localised one.
std::string error_text(const SocketError &error);

// Starts a non-blocking TCP connection to host:port (the first address the name resolves
// to), commands sent at once (no Nagle delay). Its connect has finished when the socket polls
// writable or with an error: see connect_result. An empty holder and the reason when it failed
// at once (no such host, refused).
UniqueSocket connect_start(const std::string &host, uint16_t port, std::string *error);
// After the connecting socket polled: no error when it is connected, else why it failed.
SocketError connect_result(SocketHandle socket);

// A non-blocking TCP listener on 127.0.0.1, on a port the system chooses (told in *port).
UniqueSocket listen_loopback(uint16_t *port, std::string *error);
// The next connection waiting on a listener, non-blocking; none, with the error, when there
// is none yet (kWouldBlock) or the call failed.
UniqueSocket accept_connection(SocketHandle listener, SocketError *error);

// A connected pair of non-blocking sockets of this process, for wake-ups and tests.
bool socket_pair(UniqueSocket *a, UniqueSocket *b, std::string *error);

// Sends or receives what it can without waiting: the count of bytes (receive: 0 when the
// peer has closed its side), or -1 with the error. A send never raises a signal.
std::ptrdiff_t send_some(SocketHandle socket, const char *data, size_t size, SocketError *error);
std::ptrdiff_t receive_some(SocketHandle socket, char *data, size_t size, SocketError *error);
// No more sends on this socket: the peer reads the end of the stream.
void shutdown_send(SocketHandle socket);

// The wait over many sockets. Entries holding kNoSocket are left out.
enum : short {
    kPollIn = 0x01,    // something to read (or the peer's end)
    kPollOut = 0x02,   // room to send; a connect has finished
    kPollErr = 0x04,   // an error (results only)
    kPollHup = 0x08,   // the peer hung up (results only)
    kPollNval = 0x10,  // not an open socket (results only)
};
struct PollEntry {
    SocketHandle socket = kNoSocket;
    short events = 0;
    short revents = 0;
};
// Waits up to timeout_ms (-1: no limit) for one of the entries' events; the number of
// entries with results, 0 at the time-out or when a signal came, -1 with the error.
int poll(PollEntry *entries, size_t count, int timeout_ms, SocketError *error = nullptr);

// The loop's wait by registration: each socket is registered once with the events it wants
// and a key of the caller's, changed only when those change, and a wait returns the ready
// ones alone, by key, with the flags above (kPollErr and kPollHup whether asked for or not).
// Level-triggered: a socket stays ready until what made it so is taken. epoll on Linux,
// WSAPoll over the registered set on Windows.
//
// A socket must be removed before it is closed: the system may give its number to the next
// socket, which is then registered anew with a key of its own. Adding a number that is still
// registered replaces its registration.
struct PollReady {
    uint64_t key = 0;
    short events = 0;
};
class Poller {
public:
    Poller();
    ~Poller();
    Poller(const Poller &) = delete;
    Poller &operator=(const Poller &) = delete;

    // False when the system gave no poller (the reason in error()): every call then fails.
    bool ok() const;
    const std::string &error() const { return error_; }

    bool add(SocketHandle socket, short events, uint64_t key, SocketError *error = nullptr);
    bool modify(SocketHandle socket, short events, uint64_t key, SocketError *error = nullptr);
    void remove(SocketHandle socket);
    // Waits up to timeout_ms (-1: no limit) for a registered socket to be ready; fills up to
    // `capacity` entries and returns their count, 0 at the time-out or when a signal came, -1
    // with the error.
    int wait(PollReady *ready, size_t capacity, int timeout_ms, SocketError *error = nullptr);

private:
    struct System;
    std::unique_ptr<System> system_;
    std::string error_;
};

// Wakes a poll from any thread, a signal handler or the console's control handler included:
// poll its socket for kPollIn, and drain it once woken.
class Waker {
public:
    Waker();
    Waker(const Waker &) = delete;
    Waker &operator=(const Waker &) = delete;

    // False when the system gave no pair: wake() then does nothing.
    bool ok() const { return static_cast<bool>(read_end_); }
    SocketHandle socket() const { return read_end_.get(); }
    void wake() const;
    void drain() const;

private:
    // A pipe on POSIX (its descriptors held like sockets), a loopback socket pair on Windows.
    UniqueSocket read_end_, write_end_;
};

// The IPv4 address written as four decimals, in host order; false when it is none.
bool parse_ipv4(const std::string &text, uint32_t *address);

// How many of `wanted` connections this process may hold and keep `reserved` descriptors for
// everything else: the soft limit is raised towards the hard one where the system limits
// descriptors, and the answer lowered when even the hard one is too low (the limit less the
// reserve, or half of a limit below twice the reserve).
int connection_room(int wanted, int reserved);

}  // namespace station::os
