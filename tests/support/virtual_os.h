// The seam for the tests: virtual time, a simulated board, a scripted test station and a
// captured console.
//
// Virtual time: the threads that run product code (the thread that created the VirtualOs and
// every thread started through sys::pthread_create) are participants. A participant that
// sleeps or waits is blocked until its wake-up time; when every participant is blocked, the
// clock jumps to the earliest wake-up. So sleeps and time-outs cost no real time, and the
// timing of two threads is deterministic.
//
// The network: a listening socket whose one accept returns the station's connection at once.
// What the station sends is scripted in advance (bytes that arrive at given virtual times, an
// orderly close or a reset); what the server sends is recorded with the virtual time of each
// send.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/sys.h"
#include "sim/sim_os.h"

namespace k5test {

constexpr int64_t kSecond = 1000000;
constexpr int64_t kMs = 1000;

class VirtualOs final : public sim::BoardOs {
public:
    VirtualOs();
    ~VirtualOs() override;

    // Installs this implementation behind the seam for the object's lifetime.
    class Installed;

    // Makes every later call fail and waits until the threads started through the seam have
    // ended (the server's heartbeat thread is never joined); the destructor does it too.
    void stop_threads();

    // --- virtual time ---
    int64_t now() const;  // microseconds since the start
    // Microseconds since the epoch at virtual time 0 (gettimeofday shows start + now).
    void set_epoch(int64_t epoch_us);
    // Every sleep of a participant, in order: (virtual time when it started, duration).
    struct Sleep {
        int64_t at;
        int64_t duration;
    };
    std::vector<Sleep> sleeps() const;

    // --- faults: the next `times` calls of `call` (after `after` successful ones) fail with
    // -1 and errno `err`. Calls: "open", "socket", "bind", "listen", "accept", "select",
    // "recv", "send", "setsockopt", "pthread_create", "malloc", "ioctl", "read", "write",
    // "mount", "statfs", "stat", "gettimeofday".
    void fail(const std::string &call, int err, int after = 0, int times = 1);

    // --- interfaces: the address that SIOCGIFADDR reports; unknown names fail (ENODEV).
    void set_interface(const std::string &name, const std::string &dotted);

    // --- the test station ---
    // Bytes that become readable at virtual time `at` (in order of the calls).
    void station_send(int64_t at, const std::string &bytes);
    // A command frame: 4-byte little-endian length and the text.
    void station_send_frame(int64_t at, const std::string &text);
    // An orderly close (recv returns 0 once the data before it is read) or a reset.
    void station_close(int64_t at);
    void station_reset(int64_t at);
    // The station stops reading at `from` and drains at `until`; meanwhile the connection
    // holds `capacity` more bytes before a send blocks.
    void station_pause(int64_t from, int64_t until, size_t capacity);

    struct Sent {
        int64_t at;
        std::string bytes;
    };
    // When the server shut its sending side (SHUT_WR) and closed the station's connection (-1:
    // not yet), and how many bytes that had arrived were still unread at the close.
    int64_t station_write_shut_at() const;
    int64_t station_closed_at() const;
    size_t station_unread_at_close() const;
    // Each successful send on the station's connection.
    std::vector<Sent> sent() const;
    // The sent stream cut into frames: the time the last byte was sent, and the text.
    struct Frame {
        int64_t at;
        std::string text;
    };
    std::vector<Frame> frames() const;
    // Frames whose text does not hold the heartbeat's code.
    std::vector<Frame> reports() const;
    int accept_calls() const;
    int station_fd() const { return station_fd_; }
    // Makes a station connection without the server's listen and accept, for tests that call
    // the framing or report functions directly; returns the descriptor.
    int connect_station();

    // --- the console ---
    std::string out() const;      // standard output
    std::string err() const;      // standard error
    std::string console() const;  // both, in order
    void clear_console();

    // --- the seam: what differs from the simulated board's and the real system's ---
    // Devices, with faults; the virtual sockets' descriptors and the board's are the only ones.
    int open(const char *path, int flags, mode_t mode) override;
    int close(int fd) override;
    int ioctl(int fd, unsigned long request, void *arg) override;
    int ioctl_value(int fd, unsigned long request, unsigned long arg) override;
    ssize_t read(int fd, void *buf, size_t count) override;
    ssize_t write(int fd, const void *buf, size_t count) override;
    int stat(const char *path, struct ::stat *st) override;
    int mount(const char *source, const char *target, const char *fstype, unsigned long flags,
              const void *data) override;
    int statfs(const char *path, struct ::statfs *st) override;
    void *malloc(size_t size) override;
    // Virtual time.
    int select(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
               struct timeval *timeout) override;
    int usleep(useconds_t usec) override;
    int gettimeofday(struct timeval *tv) override;
    // The scripted station.
    int socket(int domain, int type, int protocol) override;
    int setsockopt(int fd, int level, int name, const void *value, socklen_t len) override;
    int bind(int fd, const struct sockaddr *addr, socklen_t len) override;
    int listen(int fd, int backlog) override;
    int accept(int fd, struct sockaddr *addr, socklen_t *len) override;
    ssize_t recv(int fd, void *buf, size_t len, int flags) override;
    ssize_t send(int fd, const void *buf, size_t len, int flags) override;
    int shutdown(int fd, int how) override;
    // Participants of virtual time.
    int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *),
                       void *arg) override;
    int pthread_mutex_lock(pthread_mutex_t *mutex) override;
    int pthread_mutex_unlock(pthread_mutex_t *mutex) override;
    // The captured console.
    void console(int stream, const char *data, size_t len) override;

    // Socket options set on a descriptor: (level, name) -> int value.
    std::map<std::pair<int, int>, int> socket_options(int fd) const;
    // Whether the server's socket was bound, and to which address (network byte order).
    bool bound() const;
    uint32_t bound_address() const;
    uint16_t bound_port() const;
    int listen_backlog() const;

private:
    struct Participant {
        bool blocked = false;
        int64_t deadline = 0;
    };
    struct Fault {
        int after;
        int times;
        int err;
    };
    struct Socket {
        bool listening = false;
        bool station = false;  // the station's connection
        std::map<std::pair<int, int>, int> options;
    };
    struct Inbound {
        int64_t at;
        std::string bytes;
    };

    using Lock = std::unique_lock<std::mutex>;
    // Blocks the calling participant until ready() holds or the clock reaches deadline.
    // next_event() gives the earliest time at which ready() may become true by time alone.
    template <class Ready, class Next>
    bool wait_until(Lock &lock, int64_t deadline, Ready ready, Next next_event);
    void advance_if_all_blocked(Lock &lock);
    Participant &self();
    // -1 with errno set if an injected fault hits this call, else 0.
    int fault(const char *call);
    // Whether fd is the station's connection; else errno is set for the failing call.
    bool is_station(int fd) const;
    bool station_readable() const;
    int64_t station_next_arrival() const;
    size_t station_room() const;
    int64_t station_next_drain() const;
    int new_fd();

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    int64_t now_ = 0;
    int64_t epoch_us_;
    bool shutting_down_ = false;
    std::map<pthread_t, Participant> participants_;
    int live_threads_ = 0;
    std::vector<Sleep> sleeps_;
    std::map<std::string, std::vector<Fault>> faults_;
    std::map<std::string, std::string> interfaces_;
    std::map<pthread_mutex_t *, pthread_t> mutex_owner_;

    std::map<int, Socket> sockets_;
    int station_fd_ = -1;
    bool station_connected_ = false;
    bool bound_ = false;
    uint32_t bound_address_ = 0;
    uint16_t bound_port_ = 0;
    int backlog_ = -1;
    int accept_calls_ = 0;
    std::vector<Inbound> inbound_;
    size_t inbound_pos_ = 0;  // bytes of inbound_ already read, across chunks
    int64_t close_at_ = -1;
    bool shut_ = false;  // the server shut the station's connection down
    int64_t write_shut_at_ = -1;
    int64_t closed_at_ = -1;
    size_t unread_at_close_ = 0;
    int64_t reset_at_ = -1;
    int64_t pause_from_ = -1, pause_until_ = -1;
    size_t pause_capacity_ = 0;
    size_t unread_ = 0;  // bytes sent while the station was not reading
    std::vector<Sent> sent_;

    std::string out_, err_, console_;
};

class VirtualOs::Installed {
public:
    explicit Installed(VirtualOs &os) : os_(os), previous_(sys::install(&os)) {}
    // The product's threads end before the real system is put back under them.
    ~Installed() {
        os_.stop_threads();
        sys::install(previous_);
    }
    Installed(const Installed &) = delete;
    Installed &operator=(const Installed &) = delete;

private:
    VirtualOs &os_;
    sys::Os *previous_;
};

}  // namespace k5test
