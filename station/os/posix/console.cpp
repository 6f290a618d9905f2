/*
 * Terminal checks, a read that can be called off, whole-buffer writes and stop signals, all on raw
 * POSIX descriptors. StoppableInput ties an input it does not own to a private pipe: read() sleeps
 * in poll on both, and stop() writes a byte to the pipe to end the wait. Nothing here drains that
 * pipe, so a stop is final for the object.
 */
#include "station/os/console.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>

#include "station/os/unique_fd.h"

namespace station::os {

bool is_terminal(int fd) {
    return ::isatty(fd) == 1;
}

bool stdout_is_terminal() {
    return ::isatty(STDOUT_FILENO) == 1;
}

// A background job fails the second test: its process group is not the terminal's foreground one,
// and reading there would raise SIGTTIN.
bool input_is_foreground_terminal() {
    return ::isatty(STDIN_FILENO) == 1 && ::tcgetpgrp(STDIN_FILENO) == ::getpgrp();
}

void prepare_console() {}

// A pipe wakes the reader's poll to stop it.
struct StoppableInput::State {
    int fd = -1;  // not ours
    UniqueFd stop_read;
    UniqueFd stop_write;
};

StoppableInput::StoppableInput(int fd) : state_(std::make_shared<State>()) {
    state_->fd = fd;
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) {
        state_->stop_read.reset(p[0]);
        state_->stop_write.reset(p[1]);
    }
}

StoppableInput::~StoppableInput() = default;

bool StoppableInput::ok() const {
    return static_cast<bool>(state_->stop_read);
}

std::ptrdiff_t StoppableInput::read(char *data, size_t size) {
    for (;;) {
        struct pollfd fds[2] = {{state_->fd, POLLIN, 0}, {state_->stop_read.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return 0;  // the input cannot be waited for: as good as ended
        }
        // The stop is tested before the input, so it wins when both are ready. The result is -1
        // for stopped, 0 for an ended or failed input, else the byte count.
        if (fds[1].revents != 0)
            return -1;
        const ssize_t n = ::read(state_->fd, data, size);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        return n < 0 ? 0 : n;
    }
}

void StoppableInput::stop() {
    if (state_->stop_write) {
        const char c = 1;
        const ssize_t n = ::write(state_->stop_write.get(), &c, 1);
        (void)n;  // a full pipe stops the reader as well
    }
}

bool input_pipe(int *read_fd, int *write_fd) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0)
        return false;
    *read_fd = p[0];
    *write_fd = p[1];
    return true;
}

bool write_all(int fd, const char *data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

void on_stop_request(void (*handler)(int)) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaction(sig, &sa, nullptr);
    // A write to a pipe with no reader then fails with EPIPE, which write_all returns as false,
    // instead of killing the process.
    signal(SIGPIPE, SIG_IGN);
}

}  // namespace station::os
