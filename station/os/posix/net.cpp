/*
 * Non-blocking sockets, error translation and readiness waits for an event loop on Linux. Socket
 * errors go through socket_error, which pairs a portable kind with the system's number so that
 * error_text can word either. Connecting takes two steps: connect_start returns while the
 * handshake may still be running, and connect_result gives the outcome once the socket is
 * writable. Readiness comes from poll() over a caller's array or from Poller over epoll, both in
 * the same kPoll bits, and Waker supplies a pipe to interrupt such a wait.
 */
#include "station/os/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "station/os/net_texts.h"
#include "station/os/unique_fd.h"

namespace station::os {

bool net_start(std::string *) {
    return true;
}

void close_socket(SocketHandle socket) {
    ::close(socket);
}

SocketError socket_error(int code) {
    switch (code) {
        case 0:
            return {NetError::kNone, 0};
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        // Where the two constants are equal, as on Linux, a second case label of the same value
        // would not compile.
        case EWOULDBLOCK:
#endif
        // A connect still under way counts as would-block: not a failure, but something to wait
        // for.
        case EINPROGRESS:
            return {NetError::kWouldBlock, code};
        case EINTR:
            return {NetError::kInterrupted, code};
        case ECONNREFUSED:
            return {NetError::kRefused, code};
        case ECONNRESET:
        case ENETRESET:
            return {NetError::kReset, code};
        case ECONNABORTED:
            return {NetError::kAborted, code};
        case ETIMEDOUT:
            return {NetError::kTimedOut, code};
        case EHOSTUNREACH:
            return {NetError::kHostUnreachable, code};
        case ENETUNREACH:
            return {NetError::kNetUnreachable, code};
        case EHOSTDOWN:
            return {NetError::kHostDown, code};
        case ENETDOWN:
            return {NetError::kNetDown, code};
        case EPIPE:
            return {NetError::kBrokenPipe, code};
        case ENOTCONN:
            return {NetError::kNotConnected, code};
        case EADDRNOTAVAIL:
            return {NetError::kAddressNotAvailable, code};
        case EMFILE:
        case ENFILE:
            return {NetError::kTooManyOpen, code};
        case ENOBUFS:
        case ENOMEM:
            return {NetError::kNoBuffers, code};
        default:
            return {NetError::kOther, code};
    }
}

std::string error_text(const SocketError &error) {
    if (const char *text = net_error_text(error.kind))
        return text;
    return std::strerror(error.code);
}

// Only the connect is non-blocking: getaddrinfo may hold the caller while it looks up a name; a
// numeric address needs no lookup.
UniqueSocket connect_start(const std::string &host, uint16_t port, std::string *error) {
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *found = nullptr;
    const std::string service = std::to_string(port);
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    // EAI_SYSTEM means the cause is in errno; the other codes have their own texts from
    // gai_strerror.
    if (rc != 0) {
        *error = rc == EAI_SYSTEM ? error_text(socket_error(errno)) : gai_strerror(rc);
        return {};
    }
    // The first address only: a board has one.
    UniqueSocket s(::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                            found->ai_protocol));
    // From here on each way out must free `found`, and the error text is made first because errno
    // may not outlast another call.
    if (!s) {
        *error = error_text(socket_error(errno));
        ::freeaddrinfo(found);
        return {};
    }
    // Small writes go out at once instead of waiting for earlier data to be acknowledged. A
    // refusal is ignored, as the connection works without it.
    const int one = 1;
    ::setsockopt(s.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // EINPROGRESS is the usual answer of a non-blocking connect, and the socket is then returned
    // still connecting.
    if (::connect(s.get(), found->ai_addr, found->ai_addrlen) != 0 && errno != EINPROGRESS) {
        *error = error_text(socket_error(errno));
        ::freeaddrinfo(found);
        return {};
    }
    ::freeaddrinfo(found);
    return s;
}

// Call this after the socket has turned writable: a pending connect has no error yet and would
// look like kNone. Reading SO_ERROR also clears it, so a second call does not repeat the failure.
SocketError connect_result(SocketHandle socket) {
    int so_error = 0;
    socklen_t len = sizeof so_error;
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0)
        return socket_error(errno);
    return socket_error(so_error);
}

// The port is left 0 in the bind, so the system picks a free one, and getsockname reads back
// which. *port is output only and is written on success alone.
UniqueSocket listen_loopback(uint16_t *port, std::string *error) {
    UniqueSocket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    struct sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The chain stops at the first call that fails, so errno still belongs to that call.
    if (!s || ::bind(s.get(), reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0 ||
        ::listen(s.get(), 16) != 0 ||
        ::getsockname(s.get(), reinterpret_cast<struct sockaddr *>(&addr), &len) != 0) {
        *error = error_text(socket_error(errno));
        return {};
    }
    *port = ntohs(addr.sin_port);
    return s;
}

// With no connection waiting the result is empty and the error is kWouldBlock. The flags are given
// again because on Linux an accepted socket does not inherit O_NONBLOCK from its listener.
UniqueSocket accept_connection(SocketHandle listener, SocketError *error) {
    UniqueSocket s(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!s)
        *error = socket_error(errno);
    return s;
}

bool socket_pair(UniqueSocket *a, UniqueSocket *b, std::string *error) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) {
        *error = error_text(socket_error(errno));
        return false;
    }
    a->reset(sv[0]);
    b->reset(sv[1]);
    return true;
}

// May take fewer bytes than offered; the caller keeps the rest for later. MSG_NOSIGNAL turns a
// closed peer into kBrokenPipe instead of a SIGPIPE.
std::ptrdiff_t send_some(SocketHandle socket, const char *data, size_t size, SocketError *error) {
    const ssize_t n = ::send(socket, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0)
        *error = socket_error(errno);
    return n;
}

// For a non-empty buffer on a stream, 0 means the peer has finished sending. *error is written
// only when the result is -1.
std::ptrdiff_t receive_some(SocketHandle socket, char *data, size_t size, SocketError *error) {
    const ssize_t n = ::recv(socket, data, size, MSG_DONTWAIT);
    if (n < 0)
        *error = socket_error(errno);
    return n;
}

void shutdown_send(SocketHandle socket) {
    ::shutdown(socket, SHUT_WR);
}

namespace {

// Only in and out can be asked for; error, hang-up and invalid descriptor are reported unasked, so
// they appear only in from_native.
short to_native(short events) {
    return static_cast<short>(((events & kPollIn) ? POLLIN : 0) |
                              ((events & kPollOut) ? POLLOUT : 0));
}

short from_native(short revents) {
    return static_cast<short>(
        ((revents & POLLIN) ? kPollIn : 0) | ((revents & POLLOUT) ? kPollOut : 0) |
        ((revents & POLLERR) ? kPollErr : 0) | ((revents & POLLHUP) ? kPollHup : 0) |
        ((revents & POLLNVAL) ? kPollNval : 0));
}

// A wait the system refused (errno `code`): none ready when a signal cut it short, else -1
// with the reason.
int wait_failed(int code, SocketError *error) {
    const SocketError e = socket_error(code);
    if (e.kind == NetError::kInterrupted)
        return 0;
    if (error)
        *error = e;
    return -1;
}

}  // namespace

int poll(PollEntry *entries, size_t count, int timeout_ms, SocketError *error) {
    // The loop's vector, kept between waits.
    thread_local std::vector<struct pollfd> fds;
    // Resizing keeps the capacity, so repeated waits of similar size do not allocate. Each thread
    // has its own vector.
    fds.resize(count);
    for (size_t i = 0; i < count; ++i)
        fds[i] = {entries[i].socket, to_native(entries[i].events), 0};
    const int ready = ::poll(fds.data(), static_cast<nfds_t>(count), timeout_ms);
    // The entries' revents are not updated on this path, even when a signal makes the result 0, so
    // callers must go by the count before reading them.
    if (ready < 0)
        return wait_failed(errno, error);
    for (size_t i = 0; i < count; ++i)
        entries[i].revents = from_native(fds[i].revents);
    return ready;
}

struct Poller::System {
    UniqueFd epoll;
    // Buffer for epoll_wait, kept between waits; wait() converts its entries into the caller's
    // array.
    std::vector<struct epoll_event> ready;
};

namespace {

// EPOLLET is not set, so readiness is level-triggered: a socket with unread data is reported again
// by the next wait.
uint32_t to_epoll(short events) {
    return ((events & kPollIn) ? EPOLLIN : 0u) | ((events & kPollOut) ? EPOLLOUT : 0u);
}

short from_epoll(uint32_t events) {
    return static_cast<short>(
        ((events & EPOLLIN) ? kPollIn : 0) | ((events & EPOLLOUT) ? kPollOut : 0) |
        ((events & EPOLLERR) ? kPollErr : 0) | ((events & EPOLLHUP) ? kPollHup : 0));
}

bool control(int epoll, int op, SocketHandle socket, short events, uint64_t key,
             SocketError *error) {
    struct epoll_event e;
    std::memset(&e, 0, sizeof e);
    e.events = to_epoll(events);
    // epoll stores the key and wait() hands it back with the event, so it must still mean
    // something to the caller for as long as the socket is registered.
    e.data.u64 = key;
    if (::epoll_ctl(epoll, op, socket, &e) == 0)
        return true;
    if (error)
        *error = socket_error(errno);
    return false;
}

}  // namespace

// Construction does not throw when epoll is refused: error_ keeps the reason and ok() turns false.
Poller::Poller() : system_(std::make_unique<System>()) {
    system_->epoll.reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!system_->epoll)
        error_ = error_text(socket_error(errno));
}

Poller::~Poller() = default;

bool Poller::ok() const {
    return static_cast<bool>(system_->epoll);
}

bool Poller::add(SocketHandle socket, short events, uint64_t key, SocketError *error) {
    SocketError failed;
    if (control(system_->epoll.get(), EPOLL_CTL_ADD, socket, events, key, &failed))
        return true;
    // The socket is already registered, so its events and key are replaced instead; adding twice
    // therefore acts as a modify.
    if (failed.code == EEXIST)
        return control(system_->epoll.get(), EPOLL_CTL_MOD, socket, events, key, error);
    if (error)
        *error = failed;
    return false;
}

bool Poller::modify(SocketHandle socket, short events, uint64_t key, SocketError *error) {
    return control(system_->epoll.get(), EPOLL_CTL_MOD, socket, events, key, error);
}

// The result is dropped, so removing a socket that was not registered passes silently.
void Poller::remove(SocketHandle socket) {
    struct epoll_event unused;  // kernels before 2.6.9 want one
    std::memset(&unused, 0, sizeof unused);
    ::epoll_ctl(system_->epoll.get(), EPOLL_CTL_DEL, socket, &unused);
}

// Returns how many entries of `ready` were filled, 0 after a timeout or a signal, and -1 on
// failure. Sockets beyond the capacity are left for later waits.
int Poller::wait(PollReady *ready, size_t capacity, int timeout_ms, SocketError *error) {
    capacity = std::min<size_t>(capacity, INT_MAX);  // none: the system refuses the wait
    system_->ready.resize(capacity);
    const int n = ::epoll_wait(system_->epoll.get(), system_->ready.data(),
                               static_cast<int>(capacity), timeout_ms);
    if (n < 0)
        return wait_failed(errno, error);
    for (int i = 0; i < n; ++i)
        ready[i] = {system_->ready[i].data.u64, from_epoll(system_->ready[i].events)};
    return n;
}

Waker::Waker() {
    int p[2];
    // Both ends are non-blocking: wake() must not hang on a full pipe, and drain() needs the empty
    // pipe to answer with EAGAIN.
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) {
        read_end_.reset(p[0]);
        write_end_.reset(p[1]);
    }
}

void Waker::wake() const {
    if (write_end_) {
        const char c = 1;
        const ssize_t n = ::write(write_end_.get(), &c, 1);
        (void)n;  // a full pipe wakes the loop as well
    }
}

// Takes out everything waiting, so several wakes before a drain count as one. Without it the read
// end would stay readable and each wait would return at once.
void Waker::drain() const {
    char buf[64];
    while (read_end_ && ::read(read_end_.get(), buf, sizeof buf) > 0) {
    }
}

bool parse_ipv4(const std::string &text, uint32_t *address) {
    struct in_addr v4;
    if (inet_pton(AF_INET, text.c_str(), &v4) != 1)
        return false;
    *address = ntohl(v4.s_addr);
    return true;
}

// Raises the soft descriptor limit if it can, then tells how many connections fit. With 1000
// wanted and 50 reserved the need is 1050: a soft limit of 1024 under a hard one of 4096 is raised
// and 1000 returned, while a hard limit of 1024 leaves 1024 - 50 = 974. Neither argument may be
// negative, as both are cast to an unsigned type.
int connection_room(int wanted, int reserved) {
    struct rlimit r;
    if (getrlimit(RLIMIT_NOFILE, &r) != 0)
        return wanted;
    const rlim_t need = static_cast<rlim_t>(wanted) + static_cast<rlim_t>(reserved);
    if (r.rlim_cur != RLIM_INFINITY && r.rlim_cur < need) {
        r.rlim_cur = r.rlim_max == RLIM_INFINITY ? need : std::min(need, r.rlim_max);
        // If the raise is refused, r holds a limit that was not granted, so the real one is read
        // back.
        if (setrlimit(RLIMIT_NOFILE, &r) != 0)
            getrlimit(RLIMIT_NOFILE, &r);
    }
    if (r.rlim_cur == RLIM_INFINITY || r.rlim_cur >= need)
        return wanted;
    // Below the hard limit: what is left beside the reserve, or half for a tiny limit.
    const rlim_t reserve = static_cast<rlim_t>(reserved);
    // At exactly twice the reserve both rules give the same number, so the result does not jump
    // between them.
    if (r.rlim_cur >= 2 * reserve)
        return static_cast<int>(r.rlim_cur - reserve);
    // With 50 reserved, a limit of 80 gives 40; a limit of 60 would give 30 and is lifted to the
    // floor of 32.
    return static_cast<int>(std::max<rlim_t>(r.rlim_cur / 2, 32));
}

}  // namespace station::os
