// Child processes and a test station's link for the end-to-end tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace k5e2e {

// How a child is started.
struct ProcessOptions {
    // The child's standard input is a terminal (a pseudo-terminal without echo) that
    // write_input() types on; else it is /dev/null.
    bool with_input = false;
    // Standard output and error go to this file (created or emptied) instead of a pipe, for
    // output that must outlive the child; output() reads it.
    std::string output_file;
    // Variables set in the child's environment.
    std::vector<std::pair<std::string, std::string>> env;
    // The child's working folder (empty: ours).
    std::string working_dir;
};

// A program started with its standard output and error in one pipe (or one file). Every test
// that runs a program starts it with this.
class Process {
public:
    explicit Process(const std::vector<std::string> &argv, bool with_input = false);
    Process(const std::vector<std::string> &argv, const ProcessOptions &options);
    ~Process();  // ends the child (by its id) if it still runs
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    pid_t pid() const { return pid_; }
    // Waits for the end; the exit status, 128 + signal for a signal, -1 on time-out.
    int wait(std::chrono::milliseconds limit);
    // Everything the child printed so far (reads what is available).
    const std::string &output();
    // Waits until the output holds text.
    bool wait_for_output(const std::string &text, std::chrono::milliseconds limit);
    // Stops reading the child's output for good: its later writes find a pipe without reader.
    void close_output();
    // Lines typed on the child's standard input; false when it no longer reads.
    bool write_input(const std::string &text);
    // The terminal goes away: the child's reads of standard input find its end.
    void close_input();

private:
    void drain(int timeout_ms);
    bool reap();
    std::string output_file_;
    pid_t pid_ = -1;
    int out_fd_ = -1;
    int in_fd_ = -1;
    int status_ = -1;
    bool reaped_ = false;
    std::string output_;
};

// The station's side of a TCP connection to 127.0.0.1.
class StationLink {
public:
    // Connects, retrying until the server listens or the limit passes.
    bool connect(uint16_t port, std::chrono::milliseconds limit);
    ~StationLink();
    int fd() const { return fd_; }
    void send_frame(const std::string &text);
    void send_raw(const std::string &bytes);
    // The next frame's text; false on time-out or end of stream.
    bool read_frame(std::string &text, std::chrono::milliseconds limit);
    // The next frame that is not a heartbeat.
    bool read_report(std::string &text, std::chrono::milliseconds limit);
    // Closes at once; with reset, the peer sees a reset instead of an orderly close.
    void close(bool reset = false);

private:
    bool read_exact(char *buf, size_t n, std::chrono::steady_clock::time_point deadline);
    int fd_ = -1;
};

// A socket listening on a free port of 127.0.0.1; the port is written to *port.
int loopback_listener(uint16_t *port);

std::string command(int code);
bool is_heartbeat(const std::string &text);
// The codes of the station's plan "all" (the test routines), in the catalogue's order.
std::vector<int> all_tests();

}  // namespace k5e2e
