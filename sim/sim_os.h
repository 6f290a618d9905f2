// The simulated board behind the seam, and the seam of k5_sim.
//
// k5_sim: every sleep and every select time-out of the server is divided by the speed; the time of
// day and the board's clock run `speed` times faster from the moment the object is made, so a
// run at speed 10 shows the same durations on the board as a run at speed 1, in a tenth of the
// time. The server's bind goes to the configured address and port; the simulated board's
// "eth0" carries the configured address.
#pragma once

#include <netinet/in.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/sys.h"
#include "sim/sim_board.h"

namespace sim {

// The device half of the seam on a simulated board: every path and every descriptor the board
// owns goes to the board, everything else to the next implementation (the real one unless told
// otherwise).
class BoardOs : public sys::ForwardingOs {
public:
    explicit BoardOs(Clock clock, sys::Os &next = sys::linux_os());

    SimBoard &board() { return board_; }
    const SimBoard &board() const { return board_; }

    int open(const char *path, int flags, mode_t mode) override;
    int close(int fd) override;
    int ioctl(int fd, unsigned long request, void *arg) override;
    int ioctl_value(int fd, unsigned long request, unsigned long arg) override;
    ssize_t read(int fd, void *buf, size_t count) override;
    ssize_t write(int fd, const void *buf, size_t count) override;
    off_t lseek(int fd, off_t offset, int whence) override;
    int fsync(int fd) override;
    int posix_fadvise(int fd, off_t offset, off_t len, int advice) override;
    int unlink(const char *path) override;
    int stat(const char *path, struct ::stat *st) override;
    int mount(const char *source, const char *target, const char *fstype, unsigned long flags,
              const void *data) override;
    int umount(const char *target) override;
    int statfs(const char *path, struct ::statfs *st) override;
    // The board's shell commands are recorded, never run on this machine.
    int system(const char *command) override;

private:
    SimBoard board_;
};

// The seam for k5_sim: the simulated board, real sockets, threads and console, and time that
// runs `speed` times faster than the wall clock.
class SimOs final : public BoardOs {
public:
    struct Config {
        double speed = 1;
        in_addr_t address = htonl(INADDR_LOOPBACK);  // network byte order
        uint16_t port = 36001;                       // 0: a free port chosen by the system
        bool utf8 = false;                           // show the GBK console as UTF-8
        int listening_fd = -1;  // when set, one byte is written to it once the server listens
    };

    explicit SimOs(const Config &config);
    ~SimOs() override;
    SimOs(const SimOs &) = delete;
    SimOs &operator=(const SimOs &) = delete;

    // Microseconds since the epoch on the board's fast clock.
    int64_t now_us() const;

    // The board's network: "eth0" carries the configured address.
    int ioctl(int fd, unsigned long request, void *arg) override;
    // Fast time.
    int select(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
               struct timeval *timeout) override;
    int usleep(useconds_t usec) override;
    int gettimeofday(struct timeval *tv) override;
    // The configured address and port; descriptors are not inherited by the board's commands.
    int socket(int domain, int type, int protocol) override;
    int bind(int fd, const struct sockaddr *addr, socklen_t len) override;
    int listen(int fd, int backlog) override;
    int accept(int fd, struct sockaddr *addr, socklen_t *len) override;
    // Whether the server works on a command: from the station's bytes to the server's report.
    ssize_t recv(int fd, void *buf, size_t len, int flags) override;
    ssize_t send(int fd, const void *buf, size_t len, int flags) override;
    // Board time since which the server has waited for the station's next command after its
    // last report, once the station has asked for a test; 0 while it works on one, before the
    // session and while the station has read no more than the board's identity (a board
    // waiting for its label is not one whose verdict shows).
    int64_t idle_since_us() const { return tested_.load() ? idle_since_us_.load() : 0; }
    // The console, as UTF-8 if asked, shown at once.
    void console(int stream, const char *data, size_t len) override;

private:
    void note_command(const char *data, size_t len);
    // Sleeps `board_us` of board time, that is board_us / speed of real time.
    void sleep_board(int64_t board_us);
    int select_board(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
                     struct timeval *timeout);

    Config config_;
    std::atomic<int64_t> idle_since_us_{0};
    std::atomic<bool> tested_{false};  // a test's command received in this session
    std::string received_tail_;        // the end of what was received, for a code cut in two
    pthread_t main_thread_{};          // the server's own, which accepts and reports
    int64_t start_epoch_us_;
    int64_t start_mono_ns_;

    // GBK to UTF-8 for the console, one converter per stream; a multibyte character cut
    // between two print calls waits in `pending` for its other half.
    struct Converter {
        void *cd = nullptr;  // iconv_t
        std::string pending;
    };
    std::mutex console_mutex_;
    Converter converters_[2];
};

// The bytes of a GBK text as UTF-8, with `pending` holding an incomplete character at its end
// across calls; bytes that are not GBK become U+FFFD. `cd` is an iconv descriptor from GBK to
// UTF-8.
std::string convert_gbk(void *cd, std::string &pending, const char *data, size_t len);

}  // namespace sim
