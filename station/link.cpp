/*
 * Turns texts into length-prefixed frames and back, and opens the TCP connections that carry them
 * without waiting for the connect to finish. Received bytes go in with feed(), then next() is
 * called until it stops returning kFrame, since one read can hold several frames or part of one.
 * connect_result settles what connect_start began.
 */
#include "station/link.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "station/unique_fd.h"

namespace station {

// Shifting out the low byte first fixes the order whatever the machine's own: a 300-byte text
// starts with 2C 01 00 00.
std::string encode_frame(const std::string &text) {
    const auto len = static_cast<uint32_t>(text.size());
    std::string frame;
    frame.reserve(4 + text.size());
    for (int shift = 0; shift < 32; shift += 8)
        frame.push_back(static_cast<char>((len >> shift) & 0xFF));
    frame += text;
    return frame;
}

FrameDecoder::Next FrameDecoder::next(std::string *text, std::string *error) {
    const size_t have = buffer_.size() - start_;
    if (have < 4)
        return Next::kNeedMore;
    // Unsigned bytes, because a plain char of 0x80 or more may be negative and would set the
    // higher bits of the length.
    const auto *b = reinterpret_cast<const unsigned char *>(buffer_.data() + start_);
    const uint32_t len = static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
                         (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
    // Checked before waiting for the text, so that the buffer does not grow towards a bad length.
    // start_ stays put, so a further call gives kBad again.
    if (len > kMaxFrame) {
        *error = "the server announced a frame of " + std::to_string(static_cast<int32_t>(len)) +
                 " bytes (at most " + std::to_string(kMaxFrame) + " accepted)";
        return Next::kBad;
    }
    if (have < 4 + len)
        return Next::kNeedMore;
    text->assign(buffer_, start_ + 4, len);
    start_ += 4 + len;
    // Drop what was read once it is most of the buffer, so that the buffer stays small.
    if (start_ > 4096 && start_ * 2 > buffer_.size()) {
        buffer_.erase(0, start_);
        start_ = 0;
    }
    return Next::kFrame;
}

int connect_start(const std::string &host, uint16_t port, std::string *error) {
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *found = nullptr;
    const std::string service = std::to_string(port);
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) {
        *error = gai_strerror(rc);
        return -1;
    }
    // The first address only: a board has one.
    UniqueFd fd(::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                         found->ai_protocol));
    if (!fd) {
        *error = std::strerror(errno);
        ::freeaddrinfo(found);
        return -1;
    }
    // Commands are small and each waits for its answer: send them at once.
    const int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd.get(), found->ai_addr, found->ai_addrlen) != 0 && errno != EINPROGRESS) {
        *error = std::strerror(errno);
        ::freeaddrinfo(found);
        return -1;
    }
    ::freeaddrinfo(found);
    // Ownership passes to the caller; on the earlier returns UniqueFd closes the socket.
    return fd.release();
}

// Reading SO_ERROR also clears it, so ask once per connect and keep the answer.
int connect_result(int fd) {
    int so_error = 0;
    socklen_t len = sizeof so_error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0)
        return errno;
    return so_error;
}

}  // namespace station
