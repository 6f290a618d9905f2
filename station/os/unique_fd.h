// An owned file descriptor: closed exactly once, when its holder goes or is given another.
#pragma once

#include <utility>

#include "station/os/files.h"

namespace station {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // The descriptor, no longer owned.
    int release() { return std::exchange(fd_, -1); }
    // Closes the one held (if any) and holds `fd`.
    void reset(int fd = -1) {
        if (fd_ >= 0)
            os::close_descriptor(fd_);
        fd_ = fd;
    }
    // Closes it now, with close's result: where a failed close means data not written.
    int close() {
        const int fd = release();
        return fd >= 0 ? os::close_descriptor(fd) : 0;
    }

private:
    int fd_ = -1;
};

}  // namespace station
