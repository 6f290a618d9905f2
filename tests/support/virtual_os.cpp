/*
 * Runs code under test against a virtual clock, a scripted test station and a simulated board. A
 * call that waits goes through wait_until(), and the clock jumps to the earliest deadline once no
 * known thread is running, so tests wait without real sleeping. Station traffic is read from the
 * inbound_ script and recorded in sent_, while files and devices are passed on to board(). One
 * mutex_ and one cv_ serve the shared state. Tests plan faults and station events before the code
 * reaches them, then read sent(), frames() and the console texts.
 */
#include "tests/support/virtual_os.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace k5test {
namespace {

// Deadline of a wait that no time ends; advance_if_all_blocked() does not move the clock to it.
constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

// Carries the arguments of pthread_create() to the new thread, which deletes it.
struct ThreadStart {
    VirtualOs *os;
    void *(*start)(void *);
    void *arg;
};

}  // namespace

VirtualOs::VirtualOs()
    : BoardOs([this] { return epoch_us_ + now(); }),
      epoch_us_(1798761600LL * kSecond) {  // 2027-01-01 00:00:00 UTC
    // The creating thread takes part from the start, so the clock stands still while it is
    // running.
    participants_[::pthread_self()] = Participant{};
}

VirtualOs::~VirtualOs() {
    // Threads go first, since they may still use sockets_ and mutex_. Socket descriptors left open
    // are then closed directly.
    stop_threads();
    for (auto &s : sockets_)
        ::close(s.first);
}

void VirtualOs::stop_threads() {
    Lock lock(mutex_);
    shutting_down_ = true;
    // Waiters count as running until they have seen the flag, so the clock does not move
    // meanwhile.
    for (auto &p : participants_)
        p.second.blocked = false;
    cv_.notify_all();
    // Threads started through the seam end once their calls fail; wait for them, so that none
    // touches this object, or the server's globals, any more.
    cv_.wait(lock, [this] { return live_threads_ == 0; });
}

// --- virtual time ---

int64_t VirtualOs::now() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return now_;
}

// Moves the wall clock alone; now() and the deadlines count virtual time and stay as they are.
void VirtualOs::set_epoch(int64_t epoch_us) {
    std::lock_guard<std::mutex> lock(mutex_);
    epoch_us_ = epoch_us;
}

std::vector<VirtualOs::Sleep> VirtualOs::sleeps() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sleeps_;
}

VirtualOs::Participant &VirtualOs::self() {
    // A thread the fixture does not know (for example a test's own helper thread) takes part
    // from its first call on.
    return participants_[::pthread_self()];
}

// Waits in virtual time and returns whether ready() came true before the deadline or shutdown.
// next_event() names the next moment at which ready() could change, so that the clock stops there
// too. The caller holds lock, and cv_ releases it during the wait.
template <class Ready, class Next>
bool VirtualOs::wait_until(Lock &lock, int64_t deadline, Ready ready, Next next_event) {
    Participant &me = self();
    for (;;) {
        // Checked before the deadline, so something that arrives exactly at the deadline still
        // counts.
        if (ready())
            return true;
        if (now_ >= deadline || shutting_down_)
            return false;
        me.blocked = true;
        me.deadline = std::min(deadline, next_event());
        advance_if_all_blocked(lock);
        // If this thread was the last to block, the clock has just moved and the flag is cleared;
        // waiting now would miss that notification.
        if (me.blocked)
            cv_.wait(lock);
        me.blocked = false;
    }
}

// Moves the clock to the earliest deadline once no participant is running. At 1000 us, with one
// thread waiting until 1500 and another until 2000, it goes to 1500; the first returns and the
// second blocks again.
void VirtualOs::advance_if_all_blocked(Lock &) {
    int64_t earliest = kNever;
    for (const auto &p : participants_) {
        if (!p.second.blocked)
            return;
        earliest = std::min(earliest, p.second.deadline);
    }
    if (earliest == kNever) {
        std::fprintf(stderr, "VirtualOs: every thread waits for ever at %lld us\n",
                     static_cast<long long>(now_));
        std::abort();
    }
    // A deadline already past leaves the clock where it is, so time does not run backwards.
    if (earliest > now_)
        now_ = earliest;
    // Woken threads count as running until they block anew; left marked, they could let the clock
    // jump before they had looked.
    for (auto &p : participants_)
        p.second.blocked = false;
    cv_.notify_all();
}

int VirtualOs::usleep(useconds_t usec) {
    Lock lock(mutex_);
    sleeps_.push_back({now_, static_cast<int64_t>(usec)});
    const int64_t until = now_ + static_cast<int64_t>(usec);
    // Nothing makes this ready, so it ends at until or at shutdown, and the call returns 0 in both
    // cases.
    wait_until(
        lock, until, [] { return false; }, [] { return kNever; });
    return 0;
}

int VirtualOs::gettimeofday(struct timeval *tv) {
    Lock lock(mutex_);
    if (fault("gettimeofday"))
        return -1;
    // At 1.5 s of virtual time, an epoch of 1798761600 s gives tv_sec 1798761601 and tv_usec
    // 500000.
    const int64_t t = epoch_us_ + now_;
    tv->tv_sec = static_cast<time_t>(t / kSecond);
    tv->tv_usec = static_cast<suseconds_t>(t % kSecond);
    return 0;
}

// --- faults ---

void VirtualOs::fail(const std::string &call, int err, int after, int times) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Entries for one call are used in order: with after 2 and times 1, two calls pass and the
    // third fails with err; a later entry starts counting after that.
    faults_[call].push_back(Fault{after, times, err});
}

// Decides whether this call fails, and sets errno if so. The caller holds mutex_, and one call
// uses up one step of one entry.
int VirtualOs::fault(const char *call) {
    auto it = faults_.find(call);
    if (it == faults_.end())
        return 0;
    for (Fault &f : it->second) {
        // Spent entries stay in the list and are passed over.
        if (f.times <= 0)
            continue;
        if (f.after > 0) {
            --f.after;
            return 0;
        }
        --f.times;
        errno = f.err;
        return -1;
    }
    return 0;
}

void VirtualOs::set_interface(const std::string &name, const std::string &dotted) {
    std::lock_guard<std::mutex> lock(mutex_);
    interfaces_[name] = dotted;
}

// --- the station ---

void VirtualOs::station_send(int64_t at, const std::string &bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Entries must be queued in order of time, because readers stop at the first one still in the
    // future. Waiters are woken to work out their next event again.
    inbound_.push_back({at, bytes});
    cv_.notify_all();
}

void VirtualOs::station_send_frame(int64_t at, const std::string &text) {
    const uint32_t len = static_cast<uint32_t>(text.size());
    std::string frame(4, '\0');
    // The length goes out low byte first: 300 becomes 2C 01 00 00.
    for (int i = 0; i < 4; ++i)
        frame[i] = static_cast<char>((len >> (8 * i)) & 0xFF);
    station_send(at, frame + text);
}

void VirtualOs::station_close(int64_t at) {
    std::lock_guard<std::mutex> lock(mutex_);
    close_at_ = at;
}

void VirtualOs::station_reset(int64_t at) {
    std::lock_guard<std::mutex> lock(mutex_);
    reset_at_ = at;
}

void VirtualOs::station_pause(int64_t from, int64_t until, size_t capacity) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The pause runs from its start up to, but not including, until; capacity is the number of
    // bytes taken meanwhile before sends must wait.
    pause_from_ = from;
    pause_until_ = until;
    pause_capacity_ = capacity;
}

std::vector<VirtualOs::Sent> VirtualOs::sent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
}

// Joins the sent pieces into one stream and cuts it at the length prefixes, so a frame split over
// several sends is found whole. Its time is that of the piece that completed it; an unfinished
// frame at the end is left out.
std::vector<VirtualOs::Frame> VirtualOs::frames() const {
    std::vector<Frame> out;
    std::string stream;
    size_t pos = 0;
    for (const Sent &s : sent()) {
        stream += s.bytes;
        for (;;) {
            if (stream.size() - pos < 4)
                break;
            uint32_t len = 0;
            for (int i = 0; i < 4; ++i) {
                len |= static_cast<uint32_t>(static_cast<unsigned char>(stream[pos + i]))
                       << (8 * i);
            }
            if (stream.size() - pos - 4 < len)
                break;
            out.push_back({s.at, stream.substr(pos + 4, len)});
            pos += 4 + len;
        }
    }
    return out;
}

std::vector<VirtualOs::Frame> VirtualOs::reports() const {
    std::vector<Frame> out;
    for (const Frame &f : frames()) {
        // Goes by ResultNum alone, whatever the TestCode.
        if (f.text.find("<ResultNum>") == std::string::npos)
            out.push_back(f);
    }
    return out;
}

int VirtualOs::accept_calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return accept_calls_;
}

// A real descriptor on /dev/null keeps the number unique in the process while it is open, and
// makes a forgotten close visible in /proc/self/fd.
int VirtualOs::new_fd() {
    return ::open("/dev/null", O_RDWR | O_CLOEXEC);
}

// Gives a connected station without socket(), bind(), listen() and accept(). It fills station_fd_,
// so a later accept() aborts.
int VirtualOs::connect_station() {
    std::lock_guard<std::mutex> lock(mutex_);
    int fd = new_fd();
    Socket s;
    s.station = true;
    sockets_[fd] = s;
    station_fd_ = fd;
    station_connected_ = true;
    return fd;
}

// Sets errno to EBADF for an unknown descriptor and to ENOTCONN for a socket without a station.
// The caller holds mutex_.
bool VirtualOs::is_station(int fd) const {
    auto it = sockets_.find(fd);
    if (it == sockets_.end() || !it->second.station) {
        errno = it == sockets_.end() ? EBADF : ENOTCONN;
        return false;
    }
    return true;
}

// Readable means that recv() would not wait: there is data, a shutdown, a due reset or a due
// close. A negative time stands for an event that is not planned.
bool VirtualOs::station_readable() const {
    if (shut_ || (reset_at_ >= 0 && now_ >= reset_at_))
        return true;
    size_t arrived = 0;
    for (const Inbound &in : inbound_) {
        if (in.at > now_)
            break;
        arrived += in.bytes.size();
    }
    // inbound_pos_ counts the bytes read over the whole script: with 10 arrived and 10 read, no
    // data is waiting.
    if (arrived > inbound_pos_)
        return true;
    return close_at_ >= 0 && now_ >= close_at_;
}

// The next moment at which station_readable() may change by time alone, or kNever; wait_until()
// uses it to stop the clock there.
int64_t VirtualOs::station_next_arrival() const {
    int64_t next = kNever;
    size_t offset = 0;
    for (const Inbound &in : inbound_) {
        offset += in.bytes.size();
        if (in.at > now_ && offset > inbound_pos_) {
            next = in.at;
            break;
        }
    }
    if (close_at_ > now_)
        next = std::min(next, close_at_);
    if (reset_at_ > now_)
        next = std::min(next, reset_at_);
    return next;
}

// Outside the pause the room is unlimited. Within it, a capacity of 100 with 60 unread leaves 40.
size_t VirtualOs::station_room() const {
    const bool paused = pause_from_ >= 0 && now_ >= pause_from_ && now_ < pause_until_;
    if (!paused)
        return std::numeric_limits<size_t>::max();
    return unread_ >= pause_capacity_ ? 0 : pause_capacity_ - unread_;
}

int64_t VirtualOs::station_next_drain() const {
    if (reset_at_ > now_)
        return reset_at_;
    return pause_until_ > now_ ? pause_until_ : kNever;
}

// --- the console ---

void VirtualOs::console(int stream, const char *data, size_t len) {
    std::lock_guard<std::mutex> lock(mutex_);
    (stream == sys::kStderr ? err_ : out_).append(data, len);
    // The joined copy keeps the order in which the two streams were written.
    console_.append(data, len);
}

std::string VirtualOs::out() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return out_;
}
std::string VirtualOs::err() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return err_;
}
std::string VirtualOs::console() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return console_;
}
void VirtualOs::clear_console() {
    std::lock_guard<std::mutex> lock(mutex_);
    out_.clear();
    err_.clear();
    console_.clear();
}

// --- files and devices: the simulated board ---

int VirtualOs::open(const char *path, int flags, mode_t mode) {
    {
        // The lock covers the fault check and is released before the board is called: the clock
        // that the constructor hands to BoardOs calls now(), which locks the same non-recursive
        // mutex. The other calls passed to the board follow this pattern.
        std::lock_guard<std::mutex> lock(mutex_);
        if (fault("open"))
            return -1;
    }
    return board().open(path, flags, mode);
}

int VirtualOs::close(int fd) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = sockets_.find(fd);
        if (it != sockets_.end()) {
            // Records when the connection ended and how much had arrived without being read: 30
            // bytes arrived and 20 read leave 10.
            if (it->second.station) {
                station_connected_ = false;
                closed_at_ = now_;
                size_t arrived = 0;
                for (const Inbound &in : inbound_) {
                    if (in.at <= now_)
                        arrived += in.bytes.size();
                }
                unread_at_close_ = arrived - std::min(arrived, inbound_pos_);
            }
            sockets_.erase(it);
            ::close(fd);
            cv_.notify_all();
            return 0;
        }
    }
    return board().close(fd);
}

int VirtualOs::ioctl(int fd, unsigned long request, void *arg) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Shares its planned faults with ioctl_value(), which looks under the same name.
        if (fault("ioctl"))
            return -1;
        if (sockets_.count(fd)) {
            // Sockets answer the interface address query and nothing else; an interface that
            // set_interface() did not name gives ENODEV.
            if (request != SIOCGIFADDR) {
                errno = ENOTTY;
                return -1;
            }
            auto *req = static_cast<struct ifreq *>(arg);
            auto it = interfaces_.find(req->ifr_name);
            if (it == interfaces_.end()) {
                errno = ENODEV;
                return -1;
            }
            struct sockaddr_in sin {};
            sin.sin_family = AF_INET;
            inet_pton(AF_INET, it->second.c_str(), &sin.sin_addr);
            // Copied as bytes because ifr_addr is a plain sockaddr, while the address is built as
            // a sockaddr_in.
            std::memcpy(&req->ifr_addr, &sin, sizeof sin);
            return 0;
        }
    }
    return board().ioctl(fd, request, arg);
}

int VirtualOs::ioctl_value(int fd, unsigned long request, unsigned long arg) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (fault("ioctl"))
            return -1;
    }
    return board().ioctl_value(fd, request, arg);
}

ssize_t VirtualOs::read(int fd, void *buf, size_t count) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (fault("read"))
            return -1;
    }
    return board().read(fd, buf, count);
}

ssize_t VirtualOs::write(int fd, const void *buf, size_t count) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (fault("write"))
            return -1;
    }
    return board().write(fd, buf, count);
}

int VirtualOs::stat(const char *path, struct ::stat *st) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (fault("stat"))
            return -1;
    }
    return board().stat(path, st);
}

int VirtualOs::mount(const char *source, const char *target, const char *fstype,
                     unsigned long flags, const void *data) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (fault("mount"))
            return -1;
    }
    return board().mount(source, target, fstype, flags, data);
}

int VirtualOs::statfs(const char *path, struct ::statfs *st) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (fault("statfs"))
            return -1;
    }
    return board().statfs(path, st);
}

void *VirtualOs::malloc(size_t size) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A planned fault gives null with errno set; otherwise the memory comes from the C
        // runtime, to be released with free().
        if (fault("malloc"))
            return nullptr;
    }
    return std::malloc(size);
}

// --- waiting ---

int VirtualOs::select(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
                      struct timeval *timeout) {
    Lock lock(mutex_);
    if (fault("select"))
        return -1;
    if (exceptfds)
        FD_ZERO(exceptfds);
    // The request is copied first, since the caller's sets are overwritten with the answer.
    fd_set want_read, want_write;
    FD_ZERO(&want_read);
    FD_ZERO(&want_write);
    for (int fd = 0; fd < nfds; ++fd) {
        if (readfds && FD_ISSET(fd, readfds))
            FD_SET(fd, &want_read);
        if (writefds && FD_ISSET(fd, writefds))
            FD_SET(fd, &want_write);
    }
    // Readiness of one descriptor now; the caller holds the lock.
    auto count_ready = [&](fd_set *r, fd_set *w) {
        // With null sets it just counts, which lets the wait test readiness without touching the
        // caller's sets. A descriptor ready for both reading and writing counts twice, as in the
        // real select().
        int n = 0;
        for (int fd = 0; fd < nfds; ++fd) {
            bool rd = false, wr = false;
            auto s = sockets_.find(fd);
            if (FD_ISSET(fd, &want_read)) {
                if (s != sockets_.end()) {
                    rd = s->second.station && station_readable();
                } else {
                    // The board is asked without the lock, as in open(), because its clock can
                    // come back through now().
                    lock.unlock();
                    rd = board().readable(fd);
                    lock.lock();
                }
            }
            if (FD_ISSET(fd, &want_write)) {
                // Only a paused station with no room is not writable; a shutdown or due reset
                // counts as ready because send() then fails at once.
                wr = s == sockets_.end() || !s->second.station || station_room() > 0 || shut_ ||
                     (reset_at_ >= 0 && now_ >= reset_at_);
            }
            if (r) {
                if (rd)
                    FD_SET(fd, r);
                else
                    FD_CLR(fd, r);
            }
            if (w) {
                if (wr)
                    FD_SET(fd, w);
                else
                    FD_CLR(fd, w);
            }
            n += rd + wr;
        }
        return n;
    };
    // Without a time-out the wait has no deadline; a time-out of 1.5 s that starts at 2 s ends at
    // 3.5 s.
    int64_t deadline = kNever;
    if (timeout) {
        deadline = now_ + static_cast<int64_t>(timeout->tv_sec) * kSecond + timeout->tv_usec;
    }
    const int64_t started = now_;
    bool ready = wait_until(
        lock, deadline, [&] { return count_ready(nullptr, nullptr) > 0; },
        [&] { return std::min(station_next_arrival(), station_next_drain()); });
    if (timeout) {
        // Like Linux: the time-out argument is left with the time not slept.
        int64_t left = std::max<int64_t>(0, deadline - std::max(now_, started));
        timeout->tv_sec = static_cast<time_t>(left / kSecond);
        timeout->tv_usec = static_cast<suseconds_t>(left % kSecond);
    }
    if (!ready) {
        // A wait cut short by stop_threads() looks like an interrupted call, not like a time-out.
        if (shutting_down_) {
            errno = EINTR;
            return -1;
        }
        if (readfds)
            FD_ZERO(readfds);
        if (writefds)
            FD_ZERO(writefds);
        return 0;
    }
    // This count writes the answer into the caller's sets.
    return count_ready(readfds, writefds);
}

// --- sockets ---

int VirtualOs::socket(int domain, int type, int) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fault("socket"))
        return -1;
    // The mask drops flags such as SOCK_CLOEXEC, which Linux lets callers add to the type.
    if (domain != AF_INET || (type & 0xF) != SOCK_STREAM) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    int fd = new_fd();
    sockets_[fd] = Socket{};
    return fd;
}

int VirtualOs::setsockopt(int fd, int level, int name, const void *value, socklen_t len) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fault("setsockopt"))
        return -1;
    auto it = sockets_.find(fd);
    if (it == sockets_.end()) {
        errno = EBADF;
        return -1;
    }
    int v = 0;
    // Keeps at most the first int of the value; a shorter one leaves the remaining bytes zero.
    std::memcpy(&v, value, std::min<size_t>(len, sizeof v));
    it->second.options[{level, name}] = v;
    return 0;
}

std::map<std::pair<int, int>, int> VirtualOs::socket_options(int fd) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sockets_.find(fd);
    return it == sockets_.end() ? std::map<std::pair<int, int>, int>{} : it->second.options;
}

int VirtualOs::bind(int fd, const struct sockaddr *addr, socklen_t len) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fault("bind"))
        return -1;
    if (!sockets_.count(fd) || len < sizeof(sockaddr_in)) {
        errno = EINVAL;
        return -1;
    }
    sockaddr_in sin;
    std::memcpy(&sin, addr, sizeof sin);
    // Kept in the object and not in the socket, so tests can read it after the socket is closed.
    // The address stays in network byte order, while the port is turned to host order.
    bound_ = true;
    bound_address_ = sin.sin_addr.s_addr;
    bound_port_ = ntohs(sin.sin_port);
    return 0;
}

bool VirtualOs::bound() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bound_;
}
uint32_t VirtualOs::bound_address() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bound_address_;
}
uint16_t VirtualOs::bound_port() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bound_port_;
}
int VirtualOs::listen_backlog() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return backlog_;
}

int VirtualOs::listen(int fd, int backlog) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fault("listen"))
        return -1;
    auto it = sockets_.find(fd);
    if (it == sockets_.end()) {
        errno = EBADF;
        return -1;
    }
    it->second.listening = true;
    backlog_ = backlog;
    return 0;
}

int VirtualOs::accept(int fd, struct sockaddr *addr, socklen_t *len) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counted before the checks, so failed calls are included.
    ++accept_calls_;
    if (fault("accept"))
        return -1;
    auto it = sockets_.find(fd);
    if (it == sockets_.end() || !it->second.listening) {
        errno = EINVAL;
        return -1;
    }
    // close() does not clear station_fd_, so this also holds after the station's socket was
    // closed.
    if (station_fd_ >= 0) {
        // One station per fixture; a second accept would wait for ever.
        std::fprintf(stderr, "VirtualOs: accept called again\n");
        std::abort();
    }
    // The station connects at once, whatever the virtual time; accept() does not wait.
    int conn = new_fd();
    Socket s;
    s.station = true;
    sockets_[conn] = s;
    station_fd_ = conn;
    station_connected_ = true;
    // The peer is filled in when the buffer can hold a sockaddr_in, and reads as port 50000 on the
    // loopback address.
    if (addr && len && *len >= sizeof(sockaddr_in)) {
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(50000);
        peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::memcpy(addr, &peer, sizeof peer);
        *len = sizeof peer;
    }
    return conn;
}

ssize_t VirtualOs::recv(int fd, void *buf, size_t len, int flags) {
    Lock lock(mutex_);
    if (fault("recv"))
        return -1;
    if (!is_station(fd))
        return -1;
    if (shut_)
        return 0;  // shut down for reading: the end of the stream
    if ((flags & MSG_DONTWAIT) && !station_readable()) {
        errno = EAGAIN;
        return -1;
    }
    // A blocking receive: wait for data, the close or the reset.
    wait_until(
        lock, kNever, [&] { return station_readable(); }, [&] { return station_next_arrival(); });
    // A due reset wins over bytes that arrived earlier and were not read.
    if (reset_at_ >= 0 && now_ >= reset_at_) {
        errno = ECONNRESET;
        return -1;
    }
    // Copies from the first unread byte on, across entries. With "abc" and "defg" arrived, 2 bytes
    // read and len 4, the first entry gives "c", the second "def", and inbound_pos_ becomes 6.
    size_t offset = 0, copied = 0;
    auto *out = static_cast<char *>(buf);
    for (const Inbound &in : inbound_) {
        if (in.at > now_)
            break;
        const size_t begin = offset, end = offset + in.bytes.size();
        offset = end;
        if (end <= inbound_pos_)
            continue;
        const size_t from = std::max(begin, inbound_pos_) - begin;
        const size_t n = std::min(len - copied, in.bytes.size() - from);
        std::memcpy(out + copied, in.bytes.data() + from, n);
        copied += n;
        inbound_pos_ += n;
        if (copied == len)
            break;
    }
    // Zero bytes means the end of the stream, except when stop_threads() ended the wait.
    if (copied == 0 && shutting_down_) {
        errno = EINTR;
        return -1;
    }
    return static_cast<ssize_t>(copied);
}

ssize_t VirtualOs::send(int fd, const void *buf, size_t len, int flags) {
    Lock lock(mutex_);
    if (fault("send"))
        return -1;
    if (!is_station(fd))
        return -1;
    // A planned close or reset ends sending from its time on, even if the code has not noticed it
    // by receiving.
    if (shutting_down_ || shut_ || write_shut_at_ >= 0 || (reset_at_ >= 0 && now_ >= reset_at_) ||
        (close_at_ >= 0 && now_ >= close_at_)) {
        errno = EPIPE;
        return -1;
    }
    // Once the pause is over, the station has read what was held back. This is repeated after the
    // wait, which may have moved the clock past the pause.
    if (pause_until_ >= 0 && now_ >= pause_until_)
        unread_ = 0;
    if ((flags & MSG_DONTWAIT) && station_room() == 0) {
        errno = EAGAIN;
        return -1;
    }
    // A blocking send waits for room.
    wait_until(
        lock, kNever, [&] { return station_room() > 0 || shutting_down_ || shut_; },
        [&] { return station_next_drain(); });
    if (shutting_down_ || shut_) {
        errno = EPIPE;
        return -1;
    }
    if (pause_until_ >= 0 && now_ >= pause_until_)
        unread_ = 0;
    const size_t room = station_room();
    // A paused station may take part of the data: with room for 40, a send of 50 returns 40, and
    // the caller must send the remaining 10.
    const size_t n = std::min(len, room);
    // Unlimited room means there is no pause, so nothing is added to unread_.
    const bool paused = room != std::numeric_limits<size_t>::max();
    if (paused)
        unread_ += n;
    sent_.push_back({now_, std::string(static_cast<const char *>(buf), n)});
    return static_cast<ssize_t>(n);
}

int VirtualOs::shutdown(int fd, int how) {
    Lock lock(mutex_);
    if (!is_station(fd))
        return -1;
    // SHUT_RD is not told apart from SHUT_RDWR and takes the path below.
    if (how == SHUT_WR) {
        // Sends fail with EPIPE from now on; receiving goes on.
        write_shut_at_ = now_;
        return 0;
    }
    // Both directions: a receive returns the end of the stream, a send fails with EPIPE, and
    // a thread waiting in either wakes up.
    // The waiters count as running until they have looked again, so that the clock does not
    // jump past the moment they were woken.
    shut_ = true;
    for (auto &p : participants_)
        p.second.blocked = false;
    cv_.notify_all();
    return 0;
}

int64_t VirtualOs::station_write_shut_at() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return write_shut_at_;
}

int64_t VirtualOs::station_closed_at() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_at_;
}

size_t VirtualOs::station_unread_at_close() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return unread_at_close_;
}

// --- threads ---

int VirtualOs::pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *),
                              void *arg) {
    Lock lock(mutex_);
    // pthread_create() returns its error, so the errno that fault() set is handed back.
    if (fault("pthread_create"))
        return errno;
    // The new thread deletes this as it begins; if no thread was started, it is deleted here.
    auto *ts = new ThreadStart{this, start, arg};
    pthread_t id;
    int rc = ::pthread_create(
        &id, attr,
        [](void *p) -> void * {
            auto *t = static_cast<ThreadStart *>(p);
            VirtualOs *self = t->os;
            void *(*fn)(void *) = t->start;
            void *a = t->arg;
            delete t;
            void *result = fn(a);
            Lock l(self->mutex_);
            // The creator holds mutex_ until it has registered the thread, so the entry exists
            // even if the function returned at once.
            self->participants_.erase(::pthread_self());
            --self->live_threads_;
            // Its leaving may let the clock move for the others.
            bool all_blocked = !self->participants_.empty();
            // With no participant left the clock must not be advanced: advance_if_all_blocked()
            // would find no deadline and abort.
            for (const auto &pp : self->participants_)
                all_blocked &= pp.second.blocked;
            if (all_blocked)
                self->advance_if_all_blocked(l);
            self->cv_.notify_all();
            return result;
        },
        ts);
    if (rc != 0) {
        delete ts;
        return rc;
    }
    // Registered before the creator can wait, so the clock cannot run past the new thread
    // before it has begun.
    participants_[id] = Participant{};
    // The thread is detached, so stop_threads() waits for this count to reach zero instead of
    // joining.
    ++live_threads_;
    ::pthread_detach(id);
    if (thread)
        *thread = id;
    return 0;
}

// Simulates the mutex by an owner entry under its address; the real one is not touched. Waiting
// here counts as blocked, so the clock can go on for the others. The mutex is not recursive: a
// thread that locks it twice waits for itself.
int VirtualOs::pthread_mutex_lock(pthread_mutex_t *mutex) {
    Lock lock(mutex_);
    const pthread_t me = ::pthread_self();
    wait_until(
        lock, kNever,
        [&] {
            auto it = mutex_owner_.find(mutex);
            return it == mutex_owner_.end();
        },
        [] { return kNever; });
    // When stop_threads() ends the wait early, the caller still becomes the owner and gets 0, so
    // it can run on to its end.
    mutex_owner_[mutex] = me;
    return 0;
}

int VirtualOs::pthread_mutex_unlock(pthread_mutex_t *mutex) {
    Lock lock(mutex_);
    // The owner is not compared with the caller, and releasing a free mutex does nothing. Waiters
    // are woken to look again.
    mutex_owner_.erase(mutex);
    cv_.notify_all();
    return 0;
}

}  // namespace k5test
