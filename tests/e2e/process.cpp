/*
 * Runs a child program for a test and talks to a station over loopback TCP. The child's output
 * goes to a pipe, which drain() gathers into output_, or to a file that output() reads afresh;
 * waiting for text or for the exit goes through these and reap(), which keeps the exit status once
 * collected. StationLink sends and reads frames with a four-byte length in front, and
 * read_report() passes over heartbeats. The free functions at the end build or recognise the XML
 * messages, list test codes and open a listener.
 */
#include "tests/e2e/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "common/test_codes.h"

namespace k5e2e {

using Clock = std::chrono::steady_clock;

Process::Process(const std::vector<std::string> &argv, bool with_input)
    : Process(argv, ProcessOptions{with_input, {}, {}, {}}) {}

Process::Process(const std::vector<std::string> &argv, const ProcessOptions &options)
    : output_file_(options.output_file) {
    int pipefd[2] = {-1, -1};
    int infd[2] = {-1, -1};  // the terminal's sides: the child's, and ours
    // With an output file pipefd[0] stays -1, which later turns drain() into a no-op and makes the
    // waits sleep instead of polling.
    if (output_file_.empty()) {
        if (pipe2(pipefd, O_CLOEXEC) != 0)
            return;
    } else {
        pipefd[1] = ::open(output_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (pipefd[1] < 0)
            return;
    }
    if (options.with_input) {
        infd[1] = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (infd[1] >= 0 && grantpt(infd[1]) == 0 && unlockpt(infd[1]) == 0)
            infd[0] = ::open(ptsname(infd[1]), O_RDWR | O_NOCTTY | O_CLOEXEC);
        struct termios t;
        if (infd[0] >= 0 && tcgetattr(infd[0], &t) == 0) {
            t.c_lflag &= ~static_cast<tcflag_t>(ECHO);  // nobody reads what it would echo
            tcsetattr(infd[0], TCSANOW, &t);
        }
    } else {
        infd[0] = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    // Everything the child needs is made before fork: it only rewires and execs.
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env_text;
    // A variable given in the options replaces the inherited one: with "TZ" given, an inherited
    // "TZ=..." is left out. Comparing with the "=" included keeps "TZDIR=..." in place.
    for (char **e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        bool replaced = false;
        for (const auto &given : options.env)
            replaced |= entry.rfind(given.first + "=", 0) == 0;
        if (!replaced)
            env_text.push_back(entry);
    }
    for (const auto &[name, value] : options.env)
        env_text.push_back(name + "=" + value);
    std::vector<char *> env;
    for (auto &e : env_text)
        env.push_back(e.data());
    env.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        if (!options.working_dir.empty() && chdir(options.working_dir.c_str()) != 0)
            _exit(126);
        // The descriptors were opened close-on-exec, but dup2 makes copies without that flag, so
        // the standard streams survive execve while the originals close.
        if (infd[0] >= 0)
            dup2(infd[0], 0);
        dup2(pipefd[1], 1);
        dup2(pipefd[1], 2);
        execve(args[0], args.data(), env.data());
        _exit(127);
    }
    ::close(pipefd[1]);
    out_fd_ = pipefd[0];
    if (infd[0] >= 0)
        ::close(infd[0]);
    // We keep the terminal's master side; without input this is -1, and write_input() then returns
    // false.
    in_fd_ = infd[1];
}

void Process::close_input() {
    if (in_fd_ >= 0)
        ::close(in_fd_);
    in_fd_ = -1;
}

bool Process::write_input(const std::string &text) {
    if (in_fd_ < 0)
        return false;
    signal(SIGPIPE, SIG_IGN);  // a child that stopped reading is a false, not our death
    return ::write(in_fd_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

Process::~Process() {
    // Once reaped, the pid may belong to another process, so it must not be signalled. Otherwise
    // the waitpid after the kill leaves no zombie.
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0)
        ::close(out_fd_);
    if (in_fd_ >= 0)
        ::close(in_fd_);
}

// Waits up to timeout_ms for the first bytes, then takes whatever else is ready without waiting
// again.
void Process::drain(int timeout_ms) {
    if (out_fd_ < 0)
        return;
    pollfd p{out_fd_, POLLIN, 0};
    while (poll(&p, 1, timeout_ms) > 0) {
        char buf[4096];
        ssize_t n = read(out_fd_, buf, sizeof buf);
        // End of file or a read error closes the pipe; a negative out_fd_ is what
        // wait_for_output() takes as the end of the output.
        if (n <= 0) {
            ::close(out_fd_);
            out_fd_ = -1;
            return;
        }
        output_.append(buf, static_cast<size_t>(n));
        timeout_ms = 0;
    }
}

void Process::close_output() {
    if (out_fd_ >= 0)
        ::close(out_fd_);
    out_fd_ = -1;
}

const std::string &Process::output() {
    if (!output_file_.empty()) {
        std::ifstream in(output_file_, std::ios::binary);
        output_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } else {
        drain(0);
    }
    return output_;
}

bool Process::wait_for_output(const std::string &text, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (output().find(text) == std::string::npos) {
        // A pipe tells the end by closing, a file cannot, so there the child's exit counts. The
        // text is looked for once more afterwards, since the last output may have arrived after
        // the check above.
        const bool ended = output_file_.empty() ? out_fd_ < 0 : reap();
        if (Clock::now() >= deadline || ended)
            return output().find(text) != std::string::npos;
        if (output_file_.empty())
            drain(20);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Whether the child has ended (its status kept).
bool Process::reap() {
    if (!reaped_) {
        int st = 0;
        if (pid_ <= 0 || waitpid(pid_, &st, WNOHANG) != pid_)
            return false;
        reaped_ = true;
        // Death by a signal follows the shell's convention: SIGKILL, 9, gives 137.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    return true;
}

// Returns -1 if the child still runs at the limit; a limit of 0 ms is a single check.
int Process::wait(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!reap()) {
        if (Clock::now() >= deadline)
            return -1;
        // Reading while waiting keeps a talkative child from blocking on a full pipe and never
        // exiting.
        if (out_fd_ >= 0)
            drain(10);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Picks up what the child wrote just before it ended.
    drain(50);
    return status_;
}

bool StationLink::connect(uint16_t port, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0)
            return true;
        ::close(fd_);
        // Each attempt takes a new socket, as one whose connect failed is not portably reusable.
        fd_ = -1;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

StationLink::~StationLink() {
    close();
}

void StationLink::close(bool reset) {
    if (fd_ < 0)
        return;
    if (reset) {
        // Lingering for zero seconds makes close send a reset instead of an orderly end.
        linger l{1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    ::close(fd_);
    fd_ = -1;
}

void StationLink::send_raw(const std::string &bytes) {
    // send may take part of the bytes, so the rest is offered again; an error ends the loop
    // without telling the caller.
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

void StationLink::send_frame(const std::string &text) {
    const uint32_t len = static_cast<uint32_t>(text.size());
    std::string frame(4, '\0');
    // Lowest byte first: a length of 300 (0x12C) goes out as 2C 01 00 00.
    for (int i = 0; i < 4; ++i)
        frame[i] = static_cast<char>(len >> (8 * i));
    send_raw(frame + text);
}

// The deadline is absolute, so a peer trickling bytes cannot stretch the wait. Under one
// millisecond left rounds down to zero and counts as expired.
bool StationLink::read_exact(char *buf, size_t n, Clock::time_point deadline) {
    size_t got = 0;
    while (got < n) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return false;
        ssize_t r = recv(fd_, buf + got, n - got, 0);
        if (r <= 0)
            return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

bool StationLink::read_frame(std::string &text, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    unsigned char len_bytes[4];
    if (!read_exact(reinterpret_cast<char *>(len_bytes), 4, deadline))
        return false;
    const uint32_t len = len_bytes[0] | len_bytes[1] << 8 | len_bytes[2] << 16 |
                         static_cast<uint32_t>(len_bytes[3]) << 24;
    // Checked before the buffer is allocated: more than 1 MiB is refused, with the body left
    // unread in the stream.
    if (len > 1 << 20)
        return false;
    text.assign(len, '\0');
    return read_exact(text.data(), len, deadline);
}

bool StationLink::read_report(std::string &text, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    // Heartbeats use up the same limit, so a stream of nothing else still ends in false.
    do {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || !read_frame(text, left))
            return false;
    } while (is_heartbeat(text));
    return true;
}

// Port 0 lets the kernel choose a free one, which getsockname reads back. The caller owns the
// returned descriptor; on failure it is -1 and the port is left untouched.
int loopback_listener(uint16_t *port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0 || listen(fd, 1) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

std::string command(int code) {
    return "<?xml version=\"1.0\" encoding=\"GBK\"?>\r\n<TestItem>\r\n<TestCode>" +
           std::to_string(code) + "</TestCode>\r\n</TestItem>\r\n";
}

bool is_heartbeat(const std::string &text) {
    return text.find("<TestCode>255</TestCode>") != std::string::npos &&
           text.find("<ResultNum>1</ResultNum>") != std::string::npos;
}

// Codes marked in_all, in the table's order.
std::vector<int> all_tests() {
    std::vector<int> codes;
    for (size_t i = 0; i < k5_test_code_count; ++i) {
        if (k5_test_codes[i].in_all)
            codes.push_back(k5_test_codes[i].code);
    }
    return codes;
}

}  // namespace k5e2e
