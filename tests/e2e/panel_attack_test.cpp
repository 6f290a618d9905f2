// The station's panel under hostile clients, over real sockets against the k5_station process
// of a running line: a thousand connections at once that flood it with header lines, trickle
// a head a byte at a time, sit idle, open event streams and never read, or send heads too large.
// Beside each crowd a fresh client must get /api/line promptly, sixteen pages' event streams
// must keep flowing, the station must stay within its memory bound, and it must live on.
#if defined(K5_SIM_PATH) && defined(K5_STATION_PATH)
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/process.h"
#include "tests/support/temp_dir.h"

using namespace std::chrono_literals;
using k5e2e::Process;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kCrowd = 1000;
constexpr int kPages = 16;
// The station's request deadline in these tests; the product's own is 5 s.
constexpr int kHeadTimeoutMs = 300;
// How long a fresh client may wait for its answer while a crowd presses on. A sanitized build
// runs several times slower, and on a loaded machine slower still: there the bound only proves
// that the panel answers at all (the goal's figure is the benchmark's, on an optimised build).
#ifdef K5_SANITIZED
constexpr auto kProbeBound = 5000ms;
#else
constexpr auto kProbeBound = 1000ms;
#endif

// A connection to the panel, non-blocking; -1 when it cannot connect.
int connect_panel(int port, int receive_buffer = 0) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (receive_buffer > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

void send_some(int fd, const std::string &bytes) {
    (void)!send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Whether the peer has closed the connection (or answered and closed): reads what is there.
bool closed_by_peer(int fd, std::string *seen = nullptr) {
    char buf[4096];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0)
            return true;
        if (n < 0)
            return errno != EAGAIN && errno != EINTR;
        if (seen != nullptr && seen->size() < 65536)
            seen->append(buf, static_cast<size_t>(n));
    }
}

std::string head(int port, const std::string &path) {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
}

// One GET on a fresh connection; its status line and body, empty on failure or time-out.
std::string fetch(int port, const std::string &path, std::chrono::milliseconds limit) {
    int fd = connect_panel(port);
    if (fd < 0)
        return "";
    const std::string request = "GET " + path +
                                " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nConnection: close\r\n\r\n";
    send_some(fd, request);
    std::string reply;
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, 20);
        if (closed_by_peer(fd, &reply))
            break;
    }
    close(fd);
    return reply;
}

// The resident memory of a process, from /proc, in KiB.
long rss_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

enum class Attack {
    kHeaderFlood,
    kSlowloris,
    kIdle,
    kSilentStream,
    kOversizedHead,
    kTooManyFields
};

// A crowd of hostile clients, driven on a thread of its own until stopped.
class Crowd {
public:
    Crowd(int port, std::vector<Attack> kinds) : port_(port) {
        for (int i = 0; i < kCrowd; ++i) {
            Attack kind = kinds[static_cast<size_t>(i) % kinds.size()];
            int fd = connect_panel(port, kind == Attack::kSilentStream ? 1 : 0);
            if (fd < 0) {
                ++failed_connects;
                continue;
            }
            clients_.push_back(Client{fd, kind, false, {}});
            start(clients_.back());
        }
        thread_ = std::thread([this] { drive(); });
    }
    ~Crowd() {
        stop_ = true;
        thread_.join();
        for (const Client &c : clients_)
            close(c.fd);
    }
    // Connections the station has closed (with or without an answer), and the answers' first
    // lines seen.
    int closed() const { return closed_; }
    std::vector<std::string> answers() {
        std::lock_guard<std::mutex> lock(mutex_);
        return answers_;
    }
    int failed_connects = 0;

private:
    struct Client {
        int fd;
        Attack kind;
        bool closed = false;
        std::string seen;
    };

    void start(Client &c) {
        const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
        switch (c.kind) {
            case Attack::kHeaderFlood:
            case Attack::kSlowloris:
                send_some(c.fd, "GET /api/line HTTP/1.1\r\n" + host);
                break;
            case Attack::kIdle:
                break;
            case Attack::kSilentStream:
                send_some(c.fd, head(port_, "/events"));
                break;
            case Attack::kOversizedHead:
                send_some(c.fd, "GET /api/line HTTP/1.1\r\n" + host +
                                    "X-Big: " + std::string(17 * 1024, 'x') + "\r\n\r\n");
                break;
            case Attack::kTooManyFields: {
                std::string h = "GET /api/line HTTP/1.1\r\n" + host;
                for (int i = 0; i < 101; ++i)
                    h += "X-" + std::to_string(i) + ": y\r\n";
                send_some(c.fd, h + "\r\n");
                break;
            }
        }
    }

    void drive() {
        const std::string flood = std::string(4096 / 8, 'x');
        auto next_trickle = Clock::now();
        while (!stop_) {
            const bool trickle = Clock::now() >= next_trickle;
            if (trickle)
                next_trickle = Clock::now() + 50ms;
            for (Client &c : clients_) {
                if (c.closed)
                    continue;
                // A silent stream never reads: only a reset tells it has gone.
                if (c.kind != Attack::kSilentStream && closed_by_peer(c.fd, &c.seen)) {
                    c.closed = true;
                    ++closed_;
                    std::lock_guard<std::mutex> lock(mutex_);
                    answers_.push_back(c.seen.substr(0, c.seen.find('\r')));
                    continue;
                }
                if (c.kind == Attack::kHeaderFlood) {
                    for (int i = 0; i < 4; ++i)
                        send_some(c.fd, "X-Flood: " + flood + "\r\n");
                } else if (c.kind == Attack::kSlowloris && trickle) {
                    send_some(c.fd, "X");
                }
            }
            std::this_thread::sleep_for(5ms);
        }
    }

    int port_;
    std::vector<Client> clients_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> closed_{0};
    std::mutex mutex_;
    std::vector<std::string> answers_;
};

// Real pages' event streams: each reads everything and counts the events after its opening.
class Pages {
public:
    explicit Pages(int port) {
        for (int i = 0; i < kPages; ++i) {
            int fd = connect_panel(port);
            if (fd >= 0)
                send_some(fd, head(port, "/events"));
            fds_.push_back(fd);
            texts_.emplace_back();
        }
    }
    ~Pages() {
        for (int fd : fds_)
            if (fd >= 0)
                close(fd);
    }
    // Reads until every page has its opening and `events` more events, or the limit passes;
    // the pages that got there.
    int wait_flowing(int events, std::chrono::milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        for (;;) {
            int flowing = 0;
            for (size_t i = 0; i < fds_.size(); ++i) {
                if (fds_[i] >= 0)
                    closed_by_peer(fds_[i], &texts_[i]);
                size_t at = texts_[i].find("event: line");
                int seen = 0;
                while (at != std::string::npos &&
                       (at = texts_[i].find("\nevent: ", at + 1)) != std::string::npos)
                    ++seen;
                flowing += texts_[i].find("event: line") != std::string::npos && seen >= events;
            }
            if (flowing == kPages || Clock::now() >= deadline)
                return flowing;
            std::this_thread::sleep_for(20ms);
        }
    }

private:
    std::vector<int> fds_;
    std::vector<std::string> texts_;
};

using k5test::TempDir;

// A line of one simulated board that quits after each run and comes back at once, so that
// the panel has a steady flow of events; its station serves the panel on a free port.
class Line {
public:
    Line() {
        std::filesystem::create_directory(dir_ / "sd");
        board();
        station_ = std::make_unique<Process>(std::vector<std::string>{
            K5_STATION_PATH, "--no-prompt", "--board", kBoard, "--time-scale", "50", "--quit",
            "--web", "0", "--web-head-timeout", std::to_string(kHeadTimeoutMs) + "ms", "--db",
            dir_ / "records.db"});
    }
    ~Line() {
        if (station_ && station_->wait(0ms) == -1)
            kill(station_->pid(), SIGTERM);
    }
    // The panel's port, once the station prints it; 0 if it does not.
    int start() {
        if (!station_->wait_for_output("panel on http://127.0.0.1:", 20s))
            return 0;
        const std::string &out = station_->output();
        const size_t at = out.find("panel on http://127.0.0.1:") + 26;
        return std::atoi(out.c_str() + at);
    }
    // Keeps the board coming back and both consoles read; the runs the station has finished.
    int tend() {
        station_->output();
        board_->output();
        if (board_->wait(0ms) != -1)
            board();
        int runs = 0;
        for (size_t at = station_->output().find("slot 1: PASS"); at != std::string::npos;
             at = station_->output().find("slot 1: PASS", at + 1))
            ++runs;
        return runs;
    }
    Process &station() { return *station_; }

private:
    static constexpr const char *kBoard = "127.0.1.77";
    void board() {
        board_ = std::make_unique<Process>(std::vector<std::string>{
            K5_SIM_PATH, "--bind", kBoard, "--port", "36001", "--speed", "50", "--utf8", "--sd-dir",
            dir_ / "sd", "--key-samples", "1,0,0,1,1", "--take-off", "5s"});
    }
    TempDir dir_;
    std::unique_ptr<Process> board_;
    std::unique_ptr<Process> station_;
};

TEST(PanelUnderAttack, ACrowdOfHostileClientsLeavesThePanelAnsweringAndTheLineGoing) {
    // The crowd's descriptors and the station's: both ends of every connection on this machine.
    struct rlimit r;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &r), 0);
    const rlim_t need = 3 * kCrowd;
    if (r.rlim_max != RLIM_INFINITY && r.rlim_max < need)
        GTEST_SKIP() << "needs " << need << " descriptors, the hard limit is " << r.rlim_max;
    r.rlim_cur = std::max(r.rlim_cur, need);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &r), 0);
    Line line;
    const int port = line.start();
    ASSERT_GT(port, 0) << line.station().output();
    // Settled: the page served once, the line running.
    ASSERT_NE(fetch(port, "/", 5s).find("200 OK"), std::string::npos);
    const auto settle = Clock::now() + 20s;
    while (line.tend() < 1 && Clock::now() < settle)
        std::this_thread::sleep_for(20ms);
    ASSERT_GE(line.tend(), 1) << line.station().output();
    const long base_kib = rss_kib(line.station().pid());
    ASSERT_GT(base_kib, 0);

    struct Case {
        const char *what;
        std::vector<Attack> kinds;
        bool closed_by_station;  // the station drops every one of them within the bound
        const char *answer;      // what those it answers are told, if anything
    } cases[] = {
        {"header flood", {Attack::kHeaderFlood}, true, "HTTP/1.1 431"},
        {"slowloris", {Attack::kSlowloris}, true, nullptr},
        {"idle", {Attack::kIdle}, true, nullptr},
        {"silent event streams", {Attack::kSilentStream}, false, nullptr},
        {"oversized head", {Attack::kOversizedHead}, true, "HTTP/1.1 431"},
        {"too many fields", {Attack::kTooManyFields}, true, "HTTP/1.1 431"},
        {"all at once",
         {Attack::kHeaderFlood, Attack::kSlowloris, Attack::kIdle, Attack::kSilentStream},
         false,
         nullptr},
    };
    long peak_kib = base_kib;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto crowd = std::make_unique<Crowd>(port, c.kinds);
        EXPECT_EQ(crowd->failed_connects, 0);
        Pages pages(port);
        // A fresh client is answered promptly, again and again, while the crowd presses on.
        std::chrono::milliseconds slowest{0};
        for (int probe = 0; probe < 10; ++probe) {
            const auto t0 = Clock::now();
            const std::string reply = fetch(port, "/api/line", 5s);
            const auto took =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
            EXPECT_NE(reply.find("HTTP/1.1 200 OK"), std::string::npos) << reply.substr(0, 200);
            EXPECT_NE(reply.find("\"slots\""), std::string::npos);
            slowest = std::max(slowest, took);
            line.tend();
            peak_kib = std::max(peak_kib, rss_kib(line.station().pid()));
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_LT(slowest, kProbeBound);
        // Every page's stream brings its opening and the line's news.
        int flowing = 0;
        const auto until = Clock::now() + 30s;
        while ((flowing = pages.wait_flowing(2, 100ms)) < kPages && Clock::now() < until)
            line.tend();
        EXPECT_EQ(flowing, kPages);
        if (c.closed_by_station) {
            // Dropped within a generous multiple of the request deadline, whatever their pace.
            const auto limit = Clock::now() + 10s;
            while (crowd->closed() < kCrowd && Clock::now() < limit) {
                line.tend();
                peak_kib = std::max(peak_kib, rss_kib(line.station().pid()));
                std::this_thread::sleep_for(20ms);
            }
            EXPECT_EQ(crowd->closed(), kCrowd);
            if (c.answer != nullptr) {
                for (const std::string &a : crowd->answers())
                    EXPECT_TRUE(a.empty() || a.rfind(c.answer, 0) == 0) << a;
            }
        }
        peak_kib = std::max(peak_kib, rss_kib(line.station().pid()));
        crowd.reset();
        ASSERT_EQ(line.station().wait(0ms), -1) << "the station ended\n" << line.station().output();
    }
    // At most 64 MiB more than the station held before, whichever crowd came. (A sanitizer's
    // allocator keeps freed memory in quarantine: there the figure says nothing.)
#ifndef K5_SANITIZED
    EXPECT_LT(peak_kib - base_kib, 64 * 1024) << "base " << base_kib << " KiB, peak " << peak_kib;
#endif
    std::printf("station memory: %ld KiB before, %ld KiB at the peak\n", base_kib, peak_kib);
    // The line went on throughout, and a page is still served. (On a loaded machine the second
    // run may still be closing as the last crowd leaves: it gets a few seconds more.)
    int runs = line.tend();
    for (const auto until = Clock::now() + 10s; runs < 2 && Clock::now() < until;
         runs = line.tend())
        std::this_thread::sleep_for(50ms);
    EXPECT_GE(runs, 2);
    EXPECT_NE(fetch(port, "/api/line", 5s).find("200 OK"), std::string::npos);
}

}  // namespace
#endif
