/*
 * Puts a simulated board between a program and the real operating system, in two layers. BoardOs
 * sends the path calls shown here to its SimBoard, and the descriptor calls to the board or to the
 * next Os, depending on who owns the descriptor. SimOs adds a board clock that runs at a
 * configurable speed: it scales sleeps, time-outs and the time of day by the same factor, so they
 * stay consistent with each other. It also puts the server socket on a configured address and
 * port, and can convert console output from GBK to UTF-8. accept, recv and send share the marks
 * for idle time and for whether a test was asked for.
 */
#include "sim/sim_os.h"

#include <arpa/inet.h>
#include <iconv.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sim {
namespace {

constexpr int64_t kUsPerSec = 1000000;
constexpr int64_t kPollUs = 10000;  // a wait on a board descriptor checks it this often

// Monotonic time does not jump when the host's date is set, so now_us() can measure elapsed time
// with it.
int64_t mono_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t epoch_us() {
    struct timeval tv;
    ::gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * kUsPerSec + tv.tv_usec;
}

void real_sleep_us(int64_t us) {
    if (us <= 0)
        return;
    struct timespec ts = {static_cast<time_t>(us / kUsPerSec),
                          static_cast<long>((us % kUsPerSec) * 1000)};
    // An interrupted nanosleep writes the unslept rest back into ts, so each retry sleeps only
    // what is left.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

int64_t to_us(const struct timeval &tv) {
    return static_cast<int64_t>(tv.tv_sec) * kUsPerSec + tv.tv_usec;
}

struct timeval to_timeval(int64_t us) {
    struct timeval tv;
    tv.tv_sec = static_cast<time_t>(us / kUsPerSec);
    tv.tv_usec = static_cast<suseconds_t>(us % kUsPerSec);
    return tv;
}

std::string endpoint(const struct sockaddr_in &sin) {
    char dotted[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &sin.sin_addr, dotted, sizeof dotted);
    return std::string(dotted) + ":" + std::to_string(ntohs(sin.sin_port));
}

// Goes straight to the real console, past SimOs::console, so the line is not converted and
// console_mutex_ is not taken.
void note(const std::string &line) {
    const std::string text = "k5_sim: " + line + "\n";
    sys::linux_os().console(sys::kStderr, text.data(), text.size());
}

}  // namespace

// Converts one piece of a GBK stream and keeps an incomplete last character in pending for the
// next call. If a piece ends in C4 and the next begins with E3, the first call holds C4 back and
// the second converts C4 E3 as one character. Each stream therefore needs its own pending.
std::string convert_gbk(void *cd, std::string &pending, const char *data, size_t len) {
    std::string input = pending + std::string(data, len);
    pending.clear();
    std::string out;
    char *in = &input[0];
    size_t in_left = input.size();
    char chunk[1024];
    while (in_left > 0) {
        char *o = chunk;
        size_t o_left = sizeof chunk;
        size_t r = iconv(static_cast<iconv_t>(cd), &in, &in_left, &o, &o_left);
        // Appended before the result is looked at, because iconv may have converted a good stretch
        // before it stopped with an error.
        out.append(chunk, sizeof chunk - o_left);
        if (r != static_cast<size_t>(-1))
            continue;
        // The chunk is full but input remains. 2000 ASCII bytes take two turns, 1024 and then 976.
        if (errno == E2BIG)
            continue;
        if (errno == EINVAL) {
            pending.assign(in, in_left);  // the first half of a character; the rest comes later
            break;
        }
        out += "\xEF\xBF\xBD";  // not GBK: one replacement character per byte
        // Stepping over the byte keeps the loop moving; otherwise iconv would stop at the same
        // place each time.
        ++in;
        --in_left;
    }
    return out;
}

// --- the board: device paths and the board's descriptors ---

BoardOs::BoardOs(Clock clock, sys::Os &next) : ForwardingOs(next), board_(std::move(clock)) {}

// Paths are not passed on to next(), so a path unknown to the board fails instead of opening a
// file of the host.
int BoardOs::open(const char *path, int flags, mode_t mode) {
    return board_.open(path, flags, mode);
}
int BoardOs::close(int fd) {
    return board_.owns(fd) ? board_.close(fd) : next().close(fd);
}
int BoardOs::ioctl(int fd, unsigned long request, void *arg) {
    return board().owns(fd) ? board_.ioctl(fd, request, arg) : next().ioctl(fd, request, arg);
}
int BoardOs::ioctl_value(int fd, unsigned long request, unsigned long arg) {
    return board().owns(fd) ? board_.ioctl_value(fd, request, arg)
                            : next().ioctl_value(fd, request, arg);
}
ssize_t BoardOs::read(int fd, void *buf, size_t count) {
    return board().owns(fd) ? board_.read(fd, buf, count) : next().read(fd, buf, count);
}
ssize_t BoardOs::write(int fd, const void *buf, size_t count) {
    return board().owns(fd) ? board_.write(fd, buf, count) : next().write(fd, buf, count);
}
off_t BoardOs::lseek(int fd, off_t offset, int whence) {
    return board().owns(fd) ? board_.lseek(fd, offset, whence) : next().lseek(fd, offset, whence);
}
int BoardOs::fsync(int fd) {
    return board().owns(fd) ? board_.fsync(fd) : next().fsync(fd);
}
int BoardOs::posix_fadvise(int fd, off_t offset, off_t len, int advice) {
    return board().owns(fd) ? board_.posix_fadvise(fd, offset, len, advice)
                            : next().posix_fadvise(fd, offset, len, advice);
}
int BoardOs::unlink(const char *path) {
    return board_.unlink(path);
}
int BoardOs::stat(const char *path, struct ::stat *st) {
    return board_.stat(path, st);
}
int BoardOs::mount(const char *source, const char *target, const char *fstype, unsigned long flags,
                   const void *data) {
    return board_.mount(source, target, fstype, flags, data);
}
int BoardOs::umount(const char *target) {
    return board_.umount(target);
}
int BoardOs::statfs(const char *path, struct ::statfs *st) {
    return board_.statfs(path, st);
}
int BoardOs::system(const char *command) {
    return board_.system(command);
}

// --- k5_sim ---

SimOs::SimOs(const Config &config)
    : BoardOs([this] { return now_us(); }),
      config_(config),
      start_epoch_us_(epoch_us()),
      start_mono_ns_(mono_ns()) {
    // sleep_board() and select() divide by the speed, so it must be above zero. The clock given to
    // BoardOs also reads config_ and the start times, which are set after that base class, so it
    // must not be called while the base is being constructed.
    if (config_.speed <= 0)
        config_.speed = 1;
    if (config_.utf8) {
        for (auto &c : converters_) {
            iconv_t cd = iconv_open("UTF-8", "GBK");
            // iconv_open reports failure as -1. Stored as null, it makes console() print the bytes
            // unconverted and the destructor skip the close.
            c.cd = cd == reinterpret_cast<iconv_t>(-1) ? nullptr : cd;
        }
    }
}

SimOs::~SimOs() {
    for (auto &c : converters_) {
        if (c.cd != nullptr)
            iconv_close(static_cast<iconv_t>(c.cd));
    }
}

// Board time starts at the host's time of day and then advances speed times as fast: at speed 10,
// 2 real seconds move it by 20.
int64_t SimOs::now_us() const {
    const double elapsed_us = static_cast<double>(mono_ns() - start_mono_ns_) / 1000.0;
    return start_epoch_us_ + static_cast<int64_t>(elapsed_us * config_.speed);
}

void SimOs::sleep_board(int64_t board_us) {
    real_sleep_us(static_cast<int64_t>(static_cast<double>(board_us) / config_.speed));
}

// Answers only the interface address query on descriptors the board does not own. eth0 gets the
// configured address, so the program sees the one that bind() uses; another name, or no specific
// address configured, gives ENODEV.
int SimOs::ioctl(int fd, unsigned long request, void *arg) {
    if (request != SIOCGIFADDR || arg == nullptr || board().owns(fd))
        return BoardOs::ioctl(fd, request, arg);
    auto *ifr = static_cast<struct ifreq *>(arg);
    if (std::strncmp(ifr->ifr_name, "eth0", IFNAMSIZ) == 0 &&
        config_.address != htonl(INADDR_ANY)) {
        struct sockaddr_in sin;
        std::memset(&sin, 0, sizeof sin);
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = config_.address;
        std::memcpy(&ifr->ifr_addr, &sin, sizeof sin);
        return 0;
    }
    errno = ENODEV;
    return -1;
}

// --- time ---

int SimOs::select_board(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
                        struct timeval *timeout) {
    // Board descriptors are readable at once or not at all until the time-out; a model's
    // data arrives only in answer to a call of this thread, so polling is enough.
    const int64_t limit = timeout ? to_us(*timeout) : -1;
    // Counted in board time from the steps asked for, not measured. A time-out of 25 ms takes
    // steps of 10, 10 and 5 ms and then returns 0; a zero time-out checks once without sleeping,
    // and a limit of -1 waits until something is readable.
    int64_t waited = 0;
    for (;;) {
        int ready = 0;
        fd_set result;
        FD_ZERO(&result);
        for (int fd = 0; fd < nfds; ++fd) {
            if (FD_ISSET(fd, readfds) && board().readable(fd)) {
                FD_SET(fd, &result);
                ++ready;
            }
        }
        if (ready > 0 || (limit >= 0 && waited >= limit)) {
            *readfds = result;
            if (writefds)
                FD_ZERO(writefds);
            if (exceptfds)
                FD_ZERO(exceptfds);
            if (timeout)
                *timeout = to_timeval(std::max<int64_t>(limit - waited, 0));
            return ready;
        }
        const int64_t step = limit < 0 ? kPollUs : std::min(kPollUs, limit - waited);
        sleep_board(step);
        waited += step;
    }
}

int SimOs::select(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
                  struct timeval *timeout) {
    // One board descriptor in readfds is enough to send the whole call to select_board(), as the
    // kernel's select knows nothing of the models' data.
    bool board_fd = false;
    for (int fd = 0; fd < nfds && readfds && !board_fd; ++fd) {
        board_fd = FD_ISSET(fd, readfds) && board().owns(fd);
    }
    if (board_fd)
        return select_board(nfds, readfds, writefds, exceptfds, timeout);

    if (timeout == nullptr)
        return ::select(nfds, readfds, writefds, exceptfds, nullptr);
    const int64_t board_us = to_us(*timeout);
    // The caller's time-out is board time. At speed 10, 5 s becomes 0.5 s of real waiting; if data
    // comes after 0.2 s, the 0.3 s left are reported as 3 s.
    struct timeval real =
        to_timeval(static_cast<int64_t>(static_cast<double>(board_us) / config_.speed));
    int ready = ::select(nfds, readfds, writefds, exceptfds, &real);
    const int saved = errno;
    // What is left of the time-out, in board time, as Linux reports it.
    const auto left = static_cast<int64_t>(static_cast<double>(to_us(real)) * config_.speed);
    *timeout = to_timeval(std::min(left, board_us));
    errno = saved;
    return ready;
}

int SimOs::usleep(useconds_t usec) {
    sleep_board(usec);
    return 0;
}

int SimOs::gettimeofday(struct timeval *tv) {
    if (tv == nullptr) {
        errno = EFAULT;
        return -1;
    }
    *tv = to_timeval(now_us());
    return 0;
}

// --- sockets ---

int SimOs::socket(int domain, int type, int protocol) {
    // Close-on-exec keeps the socket from being inherited by programs that the process starts;
    // accept() does the same for connections.
    return ::socket(domain, type | SOCK_CLOEXEC, protocol);
}
int SimOs::bind(int fd, const struct sockaddr *addr, socklen_t len) {
    // Anything but a full IPv4 address is bound as given. For IPv4, the caller's address and port
    // are both replaced by the configured ones; config_.address is already in network byte order,
    // while the port is converted.
    if (addr == nullptr || addr->sa_family != AF_INET || len < sizeof(struct sockaddr_in)) {
        return ::bind(fd, addr, len);
    }
    struct sockaddr_in sin;
    std::memcpy(&sin, addr, sizeof sin);
    sin.sin_addr.s_addr = config_.address;
    sin.sin_port = htons(config_.port);
    // A simulator is started again and again on the same port: do not wait for the last
    // run's connection to leave TIME_WAIT.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int rc = ::bind(fd, reinterpret_cast<const struct sockaddr *>(&sin), sizeof sin);
    if (rc != 0) {
        // Printing the note may change errno, and the caller needs the one from bind.
        const int saved = errno;
        note("cannot listen on " + endpoint(sin) + ": " + std::strerror(saved));
        errno = saved;
    }
    return rc;
}

int SimOs::listen(int fd, int backlog) {
    int rc = ::listen(fd, backlog);
    if (rc == 0) {
        struct sockaddr_in sin;
        socklen_t len = sizeof sin;
        // Asking the socket gives the port really in use, which matters when port 0 was configured
        // and the kernel chose one.
        std::memset(&sin, 0, sizeof sin);
        ::getsockname(fd, reinterpret_cast<struct sockaddr *>(&sin), &len);
        note("listening on " + endpoint(sin));
        // The byte is written only after listen has succeeded, so whoever reads the other end can
        // connect once it arrives.
        if (config_.listening_fd >= 0) {
            const char byte = 1;
            while (::write(config_.listening_fd, &byte, 1) < 0 && errno == EINTR) {
            }
        }
    }
    return rc;
}

int SimOs::accept(int fd, struct sockaddr *addr, socklen_t *len) {
    int rc;
    do {
        rc = ::accept4(fd, addr, len, SOCK_CLOEXEC);
    } while (rc < 0 && errno == EINTR);
    if (rc >= 0) {
        // Remembers the thread that serves the connection, so that send() can tell its reports
        // from other threads' traffic. The idle time starts here, as no command has come yet.
        main_thread_ = ::pthread_self();
        idle_since_us_ = now_us();
    }
    return rc;
}

// Whether the station has asked for a test: a command's code other than the identity's
// (32512) and the account's (32513).
void SimOs::note_command(const char *data, size_t len) {
    static const std::string kTag = "<TestCode>";
    // The end of the earlier data is put in front, so a tag or code split between two receives is
    // still found. After "<TestCode>325" the scan stops undecided; when "12<" follows, the code
    // reads 32512 and is ignored.
    std::string text = received_tail_ + std::string(data, len);
    for (size_t at = text.find(kTag); at != std::string::npos; at = text.find(kTag, at + 1)) {
        size_t end = at + kTag.size();
        while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end])))
            ++end;
        if (end == text.size())
            break;  // the code may go on in the next piece
        const std::string code = text.substr(at + kTag.size(), end - at - kTag.size());
        if (!code.empty() && code != "32512" && code != "32513") {
            tested_ = true;
            return;
        }
    }
    // 32 characters hold the 10 of the tag and a five-digit code with room to spare. An ignored
    // code may be scanned again from here, with the same outcome.
    received_tail_ = text.size() > 32 ? text.substr(text.size() - 32) : text;
}

ssize_t SimOs::recv(int fd, void *buf, size_t len, int flags) {
    const ssize_t n = BoardOs::recv(fd, buf, len, flags);
    if (n > 0) {
        // Zero means that a command is being worked on; send() sets the time again. A closed
        // connection or an error leaves the mark as it was.
        idle_since_us_ = 0;
        // Once a test has been seen, tested_ stays set, and later data need not be searched.
        if (!tested_.load())
            note_command(static_cast<const char *>(buf), static_cast<size_t>(n));
    }
    return n;
}

ssize_t SimOs::send(int fd, const void *buf, size_t len, int flags) {
    const ssize_t n = BoardOs::send(fd, buf, len, flags);
    // A report, not the heartbeat thread's beat: the server waits for the next command.
    if (n > 0 && ::pthread_equal(::pthread_self(), main_thread_))
        idle_since_us_ = now_us();
    return n;
}
// --- console ---

void SimOs::console(int stream, const char *data, size_t len) {
    // Held through conversion and output, so that threads printing at once cannot mix up the
    // pending bytes or the order of the text.
    std::lock_guard<std::mutex> lock(console_mutex_);
    Converter &c = converters_[stream == sys::kStderr ? 1 : 0];
    if (c.cd == nullptr) {
        sys::linux_os().console(stream, data, len);
    } else {
        const std::string text = convert_gbk(c.cd, c.pending, data, len);
        // The text is empty when the piece held only the first half of a character.
        if (!text.empty())
            sys::linux_os().console(stream, text.data(), text.size());
    }
    // The simulator's own waits do not go through the real system's, which flush before they
    // block: show every print at once.
    sys::linux_os().flush_console();
}

}  // namespace sim
