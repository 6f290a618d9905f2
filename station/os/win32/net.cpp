/*
 * Provides the station's TCP sockets, waiting for them and waking a waiting thread, on top of
 * Winsock. Winsock is started on first need by net_start, which the functions that create sockets
 * or wait call first. Windows error codes pass through socket_error into the station's own kinds,
 * and from there into text. Connections start without blocking: connect_start returns while the
 * attempt may still run, and connect_result tells how it ended. Both poll and Poller wait through
 * wsa_poll, and Waker uses a connected loopback pair, so that a wake-up looks like arriving data.
 */
#include "station/os/net.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>
#include <vector>

#include "station/os/net_texts.h"

namespace station::os {

namespace {

// Winsock started once for the whole process, and left started until it exits.
int g_start_error = 0;

// Threads that come in at the same time wait for the first to finish, so the error is set before
// it is read. A failed start is remembered and not tried again.
bool started() {
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data;
        // WSAStartup returns its error itself; WSAGetLastError cannot be asked before a start has
        // succeeded.
        g_start_error = WSAStartup(MAKEWORD(2, 2), &data);
    });
    return g_start_error == 0;
}

// Call it before any other socket call, including the freeing of an address list, as that may
// replace the thread's last error.
std::string last_error_text() {
    return error_text(socket_error(WSAGetLastError()));
}

// Name resolution's own errors, in the words of the Linux C library.
std::string resolve_error_text(int code) {
    switch (code) {
        case WSAHOST_NOT_FOUND:
        case WSANO_DATA:
            return "Name or service not known";
        case WSATRY_AGAIN:
            return "Temporary failure in name resolution";
        case WSANO_RECOVERY:
            return "Non-recoverable failure in name resolution";
        case WSA_NOT_ENOUGH_MEMORY:
            return "Memory allocation failure";
        default:
            return error_text(socket_error(code));
    }
}

int clamp_size(size_t size) {
    // send and recv take an int, so larger sizes are cut to 1 GiB: 3 GiB becomes 1073741824.
    // Callers see a short count and go on from there.
    return size > 1u << 30 ? 1 << 30 : static_cast<int>(size);
}

}  // namespace

bool net_start(std::string *error) {
    if (started())
        return true;
    if (error)
        *error = "the network could not be started (Windows socket error " +
                 std::to_string(g_start_error) + ")";
    return false;
}

void close_socket(SocketHandle socket) {
    ::closesocket(static_cast<SOCKET>(socket));
}

// The number is kept beside the kind, so that error_text can still name an error that has no text
// of its own. Code 0 is no error, which lets connect_result pass its answer straight through.
SocketError socket_error(int code) {
    switch (code) {
        case 0:
            return {NetError::kNone, 0};
        // For a non-blocking socket both codes say that the call is not finished yet, not that it
        // failed.
        case WSAEWOULDBLOCK:
        case WSAEINPROGRESS:
            return {NetError::kWouldBlock, code};
        case WSAEINTR:
            return {NetError::kInterrupted, code};
        case WSAECONNREFUSED:
            return {NetError::kRefused, code};
        case WSAECONNRESET:
        case WSAENETRESET:
            return {NetError::kReset, code};
        case WSAECONNABORTED:
            return {NetError::kAborted, code};
        case WSAETIMEDOUT:
            return {NetError::kTimedOut, code};
        case WSAEHOSTUNREACH:
            return {NetError::kHostUnreachable, code};
        case WSAENETUNREACH:
            return {NetError::kNetUnreachable, code};
        case WSAEHOSTDOWN:
            return {NetError::kHostDown, code};
        case WSAENETDOWN:
            return {NetError::kNetDown, code};
        case WSAESHUTDOWN:
            return {NetError::kBrokenPipe, code};
        case WSAENOTCONN:
            return {NetError::kNotConnected, code};
        case WSAEADDRNOTAVAIL:
            return {NetError::kAddressNotAvailable, code};
        case WSAEMFILE:
            return {NetError::kTooManyOpen, code};
        case WSAENOBUFS:
        case WSA_NOT_ENOUGH_MEMORY:
            return {NetError::kNoBuffers, code};
        default:
            return {NetError::kOther, code};
    }
}

std::string error_text(const SocketError &error) {
    if (const char *text = net_error_text(error.kind))
        return text;
    // The C runtime knows no socket errors and the system's texts follow its language.
    return "socket error " + std::to_string(error.code);
}

// The name lookup blocks; only the connect does not. A socket returned here may still be
// connecting: wait until it is ready to write, then ask connect_result before sending.
UniqueSocket connect_start(const std::string &host, uint16_t port, std::string *error) {
    if (!net_start(error))
        return {};
    ADDRINFOA hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    ADDRINFOA *found = nullptr;
    const std::string service = std::to_string(port);
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) {
        *error = resolve_error_text(rc);
        return {};
    }
    // The first address only: a board has one. Not inherited by programs the station starts.
    UniqueSocket s(::WSASocketW(found->ai_family, found->ai_socktype, found->ai_protocol, nullptr,
                                0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
    if (!s) {
        *error = last_error_text();
        ::freeaddrinfo(found);
        return {};
    }
    // This must come before connect, which would otherwise wait for the whole attempt.
    u_long nonblocking = 1;
    const BOOL one = TRUE;
    if (::ioctlsocket(s.get(), FIONBIO, &nonblocking) != 0) {
        *error = last_error_text();
        ::freeaddrinfo(found);
        return {};
    }
    ::setsockopt(s.get(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&one),
                 sizeof one);
    if (::connect(s.get(), found->ai_addr, static_cast<int>(found->ai_addrlen)) != 0) {
        // Read before the address list is freed. Would-block is the usual answer here and means
        // that the attempt has begun.
        const int code = WSAGetLastError();
        if (code != WSAEWOULDBLOCK && code != WSAEINPROGRESS) {
            *error = error_text(socket_error(code));
            ::freeaddrinfo(found);
            return {};
        }
    }
    ::freeaddrinfo(found);
    return s;
}

SocketError connect_result(SocketHandle socket) {
    // The socket keeps the outcome of its connect in SO_ERROR, and reading it clears it. It is 0
    // while the attempt still runs too, so ask only after a wait has reported the socket.
    int so_error = 0;
    int len = sizeof so_error;
    if (::getsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_ERROR,
                     reinterpret_cast<char *>(&so_error), &len) != 0)
        return socket_error(WSAGetLastError());
    return socket_error(so_error);
}

namespace {

SOCKET new_tcp_socket() {
    // Not inherited by programs the station starts.
    return ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

bool set_nonblocking(SOCKET s) {
    u_long nonblocking = 1;
    return ::ioctlsocket(s, FIONBIO, &nonblocking) == 0;
}

}  // namespace

UniqueSocket listen_loopback(uint16_t *port, std::string *error) {
    if (!net_start(error))
        return {};
    UniqueSocket s(new_tcp_socket());
    // The port stays 0, so the system picks a free one; getsockname then writes it into the same
    // structure, from where it goes to the caller in host byte order.
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof addr;
    // Exclusive: no other program may bind the same port beside it.
    const BOOL one = TRUE;
    // The chain stops at the first call that fails, so the last error belongs to that call.
    // Binding comes after the exclusive option, which has no effect on a socket already bound.
    if (!s ||
        ::setsockopt(s.get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char *>(&one),
                     sizeof one) != 0 ||
        ::bind(s.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        ::listen(s.get(), 16) != 0 ||
        ::getsockname(s.get(), reinterpret_cast<sockaddr *>(&addr), &len) != 0 ||
        !set_nonblocking(s.get())) {
        *error = last_error_text();
        return {};
    }
    *port = ntohs(addr.sin_port);
    return s;
}

// With nobody waiting on a non-blocking listener, the result is empty and the error is
// kWouldBlock, which callers should take as "not yet".
UniqueSocket accept_connection(SocketHandle listener, SocketError *error) {
    UniqueSocket s(::accept(static_cast<SOCKET>(listener), nullptr, nullptr));
    if (!s) {
        *error = socket_error(WSAGetLastError());
        return {};
    }
    // An accepted socket takes its listener's mode; set it all the same.
    if (!set_nonblocking(s.get())) {
        *error = socket_error(WSAGetLastError());
        return {};
    }
    return s;
}

namespace {

// One try at a pair: a loopback listener of its own, one connection to it, the listener closed.
// False with the error; *taken when another program's connection came in first.
bool try_socket_pair(UniqueSocket *a, UniqueSocket *b, bool *taken, std::string *error) {
    *taken = false;
    uint16_t port = 0;
    UniqueSocket listener = listen_loopback(&port, error);
    if (!listener)
        return false;
    UniqueSocket client(new_tcp_socket());
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    // A loopback connect completes in the listener's backlog, before the accept.
    if (!client || ::connect(client.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        *error = last_error_text();
        return false;
    }
    PollEntry ready{listener.get(), kPollIn, 0};
    SocketError failed;
    // The listener does not block, so the accept would fail if the connection had not arrived;
    // five seconds are allowed for it. A result of 0 sets no error, hence the separate text.
    if (poll(&ready, 1, 5000, &failed) != 1) {
        *error = failed ? error_text(failed) : "a socket pair's connection did not arrive";
        return false;
    }
    sockaddr_in peer = {};
    int peer_len = sizeof peer;
    UniqueSocket server(::accept(listener.get(), reinterpret_cast<sockaddr *>(&peer), &peer_len));
    if (!server) {
        *error = last_error_text();
        return false;
    }
    // Another local program may have connected first: the accepted end must be ours.
    sockaddr_in mine = {};
    int mine_len = sizeof mine;
    if (::getsockname(client.get(), reinterpret_cast<sockaddr *>(&mine), &mine_len) != 0) {
        *error = last_error_text();
        return false;
    }
    // The far end of the accepted connection must be the near end of our client. Both addresses
    // are in network byte order, so they compare without conversion.
    if (peer.sin_port != mine.sin_port || peer.sin_addr.s_addr != mine.sin_addr.s_addr) {
        *taken = true;
        *error = "a socket pair was taken over by another connection";
        return false;
    }
    const BOOL one = TRUE;
    // The client connected in blocking mode so that the connect was complete on return; from here
    // on neither end may block.
    for (SOCKET s : {client.get(), server.get()}) {
        if (!set_nonblocking(s)) {
            *error = last_error_text();
            return false;
        }
        ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&one), sizeof one);
    }
    *a = std::move(client);
    *b = std::move(server);
    return true;
}

}  // namespace

bool socket_pair(UniqueSocket *a, UniqueSocket *b, std::string *error) {
    if (!net_start(error))
        return false;
    // A stranger's connection is dropped with its listener; the next port is tried.
    bool taken = false;
    // Only a connection taken by a stranger is worth another try, up to three in all; any other
    // failure would likely repeat. The error left is that of the last try.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (try_socket_pair(a, b, &taken, error))
            return true;
        if (!taken)
            return false;
    }
    return false;
}

std::ptrdiff_t send_some(SocketHandle socket, const char *data, size_t size, SocketError *error) {
    // May take fewer bytes than given; the caller sends the rest later. A full send buffer gives
    // -1 with kWouldBlock.
    const int n = ::send(static_cast<SOCKET>(socket), data, clamp_size(size), 0);
    if (n == SOCKET_ERROR) {
        *error = socket_error(WSAGetLastError());
        return -1;
    }
    return n;
}

std::ptrdiff_t receive_some(SocketHandle socket, char *data, size_t size, SocketError *error) {
    // For a size above 0, a result of 0 means that the other side has finished sending. No data
    // yet is -1 with kWouldBlock.
    const int n = ::recv(static_cast<SOCKET>(socket), data, clamp_size(size), 0);
    if (n == SOCKET_ERROR) {
        *error = socket_error(WSAGetLastError());
        return -1;
    }
    return n;
}

void shutdown_send(SocketHandle socket) {
    ::shutdown(static_cast<SOCKET>(socket), SD_SEND);
}

namespace {

// WSAPoll refuses the flags it does not know (POLLPRI among them): ask for the normal ones only.
short to_native(short events) {
    // Errors and hang-ups need no request: WSAPoll reports them in any case.
    return static_cast<short>(((events & kPollIn) ? POLLRDNORM : 0) |
                              ((events & kPollOut) ? POLLWRNORM : 0));
}

short from_native(short revents) {
    return static_cast<short>(
        ((revents & (POLLRDNORM | POLLRDBAND)) ? kPollIn : 0) |
        ((revents & POLLWRNORM) ? kPollOut : 0) | ((revents & POLLERR) ? kPollErr : 0) |
        ((revents & POLLHUP) ? kPollHup : 0) | ((revents & POLLNVAL) ? kPollNval : 0));
}

// WSAPoll over `fds`: how many are ready, 0 when a signal cut the wait short, -1 with the
// reason when it failed. An empty set (which WSAPoll refuses) waits for the time alone.
int wsa_poll(std::vector<WSAPOLLFD> &fds, int timeout_ms, SocketError *error) {
    if (fds.empty()) {
        if (timeout_ms > 0)
            ::Sleep(static_cast<DWORD>(timeout_ms));
        return 0;
    }
    const int ready = ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeout_ms);
    if (ready != SOCKET_ERROR)
        return ready;
    const SocketError e = socket_error(WSAGetLastError());
    if (e.kind == NetError::kInterrupted)
        return 0;
    if (error)
        *error = e;
    return -1;
}

}  // namespace

int poll(PollEntry *entries, size_t count, int timeout_ms, SocketError *error) {
    std::string reason;
    if (!net_start(&reason)) {
        if (error)
            *error = socket_error(WSANOTINITIALISED);
        return -1;
    }
    // Kept per thread so that repeated waits reuse the memory and threads do not share it.
    thread_local std::vector<WSAPOLLFD> fds;
    thread_local std::vector<size_t> index;
    fds.clear();
    index.clear();
    for (size_t i = 0; i < count; ++i) {
        entries[i].revents = 0;
        // Entries without a socket are left out and `index` remembers where the others came from:
        // for {A, none, B} it holds 0 and 2, so the second result goes to entries[2]. Their
        // revents have been cleared already.
        if (entries[i].socket == kNoSocket)
            continue;
        WSAPOLLFD fd = {};
        fd.fd = static_cast<SOCKET>(entries[i].socket);
        fd.events = to_native(entries[i].events);
        fds.push_back(fd);
        index.push_back(i);
    }
    const int ready = wsa_poll(fds, timeout_ms, error);
    // After a timeout, an interruption or an error all revents stay 0, so old results cannot be
    // taken for new ones.
    if (ready <= 0)
        return ready;
    for (size_t k = 0; k < fds.size(); ++k)
        entries[index[k]].revents = from_native(fds[k].revents);
    return ready;
}

// fds[i] and keys[i] belong to the same socket, so every change must be made to both vectors
// alike.
struct Poller::System {
    std::vector<WSAPOLLFD> fds;
    std::vector<uint64_t> keys;
    size_t first = 0;  // where the next wait's results start, so that none is always last

    // Returns the number of sockets when the socket is not there; callers compare with that before
    // they use the index.
    size_t find(SocketHandle socket) const {
        for (size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd == static_cast<SOCKET>(socket))
                return i;
        }
        return fds.size();
    }
};

Poller::Poller() : system_(std::make_unique<System>()) {
    // A failed start leaves its text in error_, and that text is what ok() goes by.
    net_start(&error_);
}

// Defined here because destroying the pointer needs the complete System, which callers do not see.
Poller::~Poller() = default;

bool Poller::ok() const {
    return error_.empty();
}

bool Poller::add(SocketHandle socket, short events, uint64_t key, SocketError *error) {
    if (!ok() || socket == kNoSocket) {
        if (error)
            *error = socket_error(ok() ? WSAENOTSOCK : WSANOTINITIALISED);
        return false;
    }
    // A socket already in the set is not entered twice: its events and key are replaced, as modify
    // does.
    const size_t i = system_->find(socket);
    if (i == system_->fds.size()) {
        WSAPOLLFD fd = {};
        fd.fd = static_cast<SOCKET>(socket);
        system_->fds.push_back(fd);
        system_->keys.push_back(0);
    }
    system_->fds[i].events = to_native(events);
    system_->keys[i] = key;
    return true;
}

bool Poller::modify(SocketHandle socket, short events, uint64_t key, SocketError *error) {
    const size_t i = system_->find(socket);
    if (i == system_->fds.size()) {
        if (error)
            *error = socket_error(WSAENOTSOCK);
        return false;
    }
    system_->fds[i].events = to_native(events);
    system_->keys[i] = key;
    return true;
}

void Poller::remove(SocketHandle socket) {
    const size_t i = system_->find(socket);
    if (i == system_->fds.size())
        return;
    // The last entry fills the gap, so removal moves nothing else but changes the order: taking A
    // out of {A, B, C} leaves {C, B}.
    system_->fds[i] = system_->fds.back();
    system_->keys[i] = system_->keys.back();
    system_->fds.pop_back();
    system_->keys.pop_back();
}

int Poller::wait(PollReady *ready, size_t capacity, int timeout_ms, SocketError *error) {
    if (!ok() || capacity == 0) {
        if (error)
            *error = socket_error(ok() ? WSAEINVAL : WSANOTINITIALISED);
        return -1;
    }
    std::vector<WSAPOLLFD> &fds = system_->fds;
    const int n = wsa_poll(fds, timeout_ms, error);
    if (n <= 0)
        return n;
    size_t count = 0;
    const size_t size = fds.size();
    // The set is not empty here, since wsa_poll answers 0 for an empty one; the division is
    // therefore defined. The remainder also brings the start back into range after removals.
    const size_t first = system_->first % size;
    for (size_t k = 0; k < size && count < capacity && n > 0; ++k) {
        const size_t i = (first + k) % size;
        const short events = from_native(fds[i].revents);
        if (events != 0)
            ready[count++] = {system_->keys[i], events};
    }
    // The next wait starts one place further on. With three sockets ready and room for one result,
    // waits starting at 0, 1 and 2 report each of them in turn.
    system_->first = first + 1;
    return static_cast<int>(count);
}

Waker::Waker() {
    std::string error;
    // When no pair can be made both ends are emptied, and wake and drain then do nothing.
    if (!socket_pair(&write_end_, &read_end_, &error)) {
        read_end_.reset();
        write_end_.reset();
    }
}

void Waker::wake() const {
    if (write_end_) {
        const char c = 1;
        ::send(static_cast<SOCKET>(write_end_.get()), &c, 1, 0);  // full: it wakes as well
    }
}

void Waker::drain() const {
    char buf[64];
    // Reads until nothing is left, so many wake-ups count as one. The read end does not block,
    // which is what ends the loop once it is empty.
    while (read_end_ && ::recv(static_cast<SOCKET>(read_end_.get()), buf, sizeof buf, 0) > 0) {
    }
}

bool parse_ipv4(const std::string &text, uint32_t *address) {
    IN_ADDR v4;
    std::string reason;
    if (!net_start(&reason) || ::inet_pton(AF_INET, text.c_str(), &v4) != 1)
        return false;
    *address = ntohl(v4.s_addr);
    return true;
}

int connection_room(int wanted, int) {
    // Windows holds sockets in no descriptor table of a fixed size.
    return wanted;
}

}  // namespace station::os
