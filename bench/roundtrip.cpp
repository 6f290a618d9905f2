// Round trip of a report-only command over loopback (command frame sent -> report frame
// received), beside a trivial echo of the same bytes over the same loopback, and the same for
// a command sent right after a heartbeat went out (where Nagle's algorithm meeting the
// station's delayed acknowledgement would add tens of milliseconds).
//
//   k5_roundtrip_bench [COMMANDS [HEARTBEAT_SAMPLES]]    (defaults 500 and 8)
//
// The figures swing with where the scheduler puts the processes; pinning the whole run to one
// core (taskset -c 1 k5_roundtrip_bench) gives steady ones.
//
// It runs k5_server in a private network namespace when the system allows it, so the fixed
// port is free.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/e2e/process.h"

using namespace std::chrono;
using k5e2e::StationLink;

namespace {

void private_loopback() {
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0 && unshare(CLONE_NEWNET) != 0)
        return;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct ifreq ifr;
    std::memset(&ifr, 0, sizeof ifr);
    std::strcpy(ifr.ifr_name, "lo");
    if (ioctl(fd, SIOCGIFFLAGS, &ifr) == 0) {
        ifr.ifr_flags |= IFF_UP;
        ioctl(fd, SIOCSIFFLAGS, &ifr);
    }
    close(fd);
}

// An echo server on its own port: writes back every byte it reads.
void echo_server(int listener) {
    int c = accept(listener, nullptr, nullptr);
    const int one = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<char> buf(4096);
    for (;;) {
        ssize_t n = recv(c, buf.data(), buf.size(), 0);
        if (n <= 0)
            break;
        send(c, buf.data(), static_cast<size_t>(n), MSG_NOSIGNAL);
    }
    close(c);
}

// A line of progress, shown at once.
void progress(const char *format, ...) __attribute__((format(printf, 1, 2)));
void progress(const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format, args);
    va_end(args);
    std::fflush(stdout);
}

const char *verdict(bool met) {
    return met ? "met" : "not met";
}

double median_us(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
    const int commands = argc > 1 ? std::atoi(argv[1]) : 500;
    const int after_heartbeat = argc > 2 ? std::atoi(argv[2]) : 8;
    private_loopback();

    k5e2e::Process server({K5_SERVER_PATH});
    StationLink station;
    if (!station.connect(36001, seconds(5))) {
        std::fprintf(stderr, "cannot connect to k5_server\n");
        return 1;
    }
    std::string frame;
    station.read_frame(frame, seconds(5));  // the first heartbeat

    uint16_t echo_port = 0;
    int listener = k5e2e::loopback_listener(&echo_port);
    // The echo runs in a process of its own, like the server, so both pay the same wake-ups.
    const pid_t echo = fork();
    if (echo == 0) {
        echo_server(listener);
        _exit(0);
    }
    StationLink echo_link;
    echo_link.connect(echo_port, seconds(5));

    const std::string cmd = k5e2e::command(6913);
    std::string cmd_frame(4, '\0');
    for (int i = 0; i < 4; ++i)
        cmd_frame[i] = static_cast<char>(cmd.size() >> (8 * i));
    cmd_frame += cmd;

    auto report_rtt = [&] {
        server.output();  // keep the server's console pipe from filling up
        auto t0 = steady_clock::now();
        station.send_frame(cmd);
        station.read_report(frame, seconds(10));
        return duration<double, std::micro>(steady_clock::now() - t0).count();
    };
    auto echo_rtt = [&] {
        auto t0 = steady_clock::now();
        echo_link.send_raw(cmd_frame);
        echo_link.read_frame(frame, seconds(10));
        return duration<double, std::micro>(steady_clock::now() - t0).count();
    };

    progress("measuring %d report-only commands beside an echo of the same bytes ...\n", commands);
    std::vector<double> report, echoed;
    for (int i = 0; i < commands; ++i) {
        report.push_back(report_rtt());
        echoed.push_back(echo_rtt());
    }
    // Right after a heartbeat: wait for one, then send at once. The echo is measured the same
    // way, after the same idle time, on alternate heartbeats.
    std::vector<double> report_hb, echo_hb;
    if (after_heartbeat > 0) {
        progress(
            "measuring right after a heartbeat: %d samples each, one every 5 s of "
            "heartbeats (about %d s)\n",
            after_heartbeat, 2 * after_heartbeat * 5);
    }
    for (int i = 0; i < 2 * after_heartbeat; ++i) {
        progress("  heartbeat %d of %d\n", i + 1, 2 * after_heartbeat);
        do {
            station.read_frame(frame, seconds(10));
        } while (!k5e2e::is_heartbeat(frame));
        if (i % 2 == 0) {
            report_hb.push_back(report_rtt());
        } else {
            echo_hb.push_back(echo_rtt());
        }
    }
    station.send_frame(k5e2e::command(62208));
    server.wait(seconds(10));
    echo_link.close();
    waitpid(echo, nullptr, 0);
    close(listener);

    const double r = median_us(report), e = median_us(echoed);
    std::printf("report-only command round trip: median %.1f us over %d commands\n", r, commands);
    std::printf("echo of the same bytes:          median %.1f us\n", e);
    const double ratio = e > 0 ? r / e : 0;
    std::printf("ratio: %.2f (goal at most 1.3): %s\n", ratio, verdict(e > 0 && ratio <= 1.3));
    if (after_heartbeat > 0) {
        const double rh = median_us(report_hb), eh = median_us(echo_hb);
        std::printf(
            "right after a heartbeat: report %.1f us, echo %.1f us, ratio %.2f over %d "
            "samples\n",
            rh, eh, eh > 0 ? rh / eh : 0, after_heartbeat);
    }
    return 0;
}
