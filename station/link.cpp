#include "station/link.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace station {

Link::~Link() {
    if (fd_ >= 0)
        ::close(fd_);
}

namespace {

// A non-blocking connect to one address, finished within the time limit.
int connect_one(const struct addrinfo *ai, int timeout_ms, int *err) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
        *err = errno;
        return -1;
    }
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
        if (errno != EINPROGRESS) {
            *err = errno;
            ::close(fd);
            return -1;
        }
        struct pollfd p = {fd, POLLOUT, 0};
        int ready = ::poll(&p, 1, timeout_ms);
        int so_error = 0;
        socklen_t len = sizeof so_error;
        if (ready <= 0) {
            *err = ready == 0 ? ETIMEDOUT : errno;
            ::close(fd);
            return -1;
        }
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len);
        if (so_error != 0) {
            *err = so_error;
            ::close(fd);
            return -1;
        }
    }
    ::fcntl(fd, F_SETFL, flags);
    return fd;
}

}  // namespace

bool Link::connect(const std::string &host, uint16_t port, int timeout_ms, std::string *error) {
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *found = nullptr;
    const std::string service = std::to_string(port);
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) {
        *error = gai_strerror(rc);
        return false;
    }
    int err = 0;
    for (const struct addrinfo *ai = found; ai != nullptr && fd_ < 0; ai = ai->ai_next) {
        fd_ = connect_one(ai, timeout_ms, &err);
    }
    ::freeaddrinfo(found);
    if (fd_ < 0) {
        *error = std::strerror(err);
        return false;
    }
    return true;
}

bool Link::send_frame(const std::string &text, std::string *error) {
    const uint32_t len = static_cast<uint32_t>(text.size());
    std::string frame;
    frame.push_back(static_cast<char>(len & 0xFF));
    frame.push_back(static_cast<char>((len >> 8) & 0xFF));
    frame.push_back(static_cast<char>((len >> 16) & 0xFF));
    frame.push_back(static_cast<char>((len >> 24) & 0xFF));
    frame += text;
    size_t done = 0;
    while (done < frame.size()) {
        ssize_t n = ::send(fd_, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            *error = std::strerror(errno);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool Link::take_frame(std::string *text, std::string *error, bool *bad) {
    *bad = false;
    if (buffer_.size() < 4)
        return false;
    const auto *b = reinterpret_cast<const unsigned char *>(buffer_.data());
    const int32_t len = static_cast<int32_t>(
        static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
        (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24));
    if (len < 0 || static_cast<size_t>(len) > kMaxFrame) {
        *error = "the server announced a frame of " + std::to_string(len) + " bytes (at most " +
                 std::to_string(kMaxFrame) + " accepted)";
        *bad = true;
        return false;
    }
    if (buffer_.size() < 4 + static_cast<size_t>(len))
        return false;
    text->assign(buffer_, 4, static_cast<size_t>(len));
    buffer_.erase(0, 4 + static_cast<size_t>(len));
    return true;
}

Link::Read Link::read_frame(int timeout_ms, std::string *text, std::string *error) {
    bool bad = false;
    if (take_frame(text, error, &bad))
        return Read::kFrame;
    if (bad)
        return Read::kError;
    struct pollfd p = {fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, timeout_ms);
    if (ready < 0 && errno == EINTR)
        return Read::kTimeout;
    if (ready < 0) {
        *error = std::strerror(errno);
        return Read::kError;
    }
    if (ready == 0)
        return Read::kTimeout;
    char chunk[4096];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR)
        return Read::kTimeout;
    if (n < 0) {
        *error = std::strerror(errno);
        return errno == ECONNRESET ? Read::kClosed : Read::kError;
    }
    if (n == 0)
        return Read::kClosed;
    buffer_.append(chunk, static_cast<size_t>(n));
    if (take_frame(text, error, &bad))
        return Read::kFrame;
    return bad ? Read::kError : Read::kTimeout;
}

void Link::shutdown_write() {
    if (fd_ >= 0)
        ::shutdown(fd_, SHUT_WR);
}

}  // namespace station
