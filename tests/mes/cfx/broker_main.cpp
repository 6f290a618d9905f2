// The tests of the MES over AMQP run in one process, in a network namespace of its own (so that
// the broker's port mapper and ports are private), sharing one broker started here.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "tests/mes/cfx/broker.h"

namespace k5mes {
namespace {

bool write_proc(const char *path, const std::string &text) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

// Root keeps its identity; anyone else maps their own user into a user namespace.
bool private_network() {
    if (geteuid() == 0) {
        if (unshare(CLONE_NEWNET) != 0)
            return false;
    } else {
        const uid_t uid = geteuid();
        const gid_t gid = getegid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
            return false;
        write_proc("/proc/self/setgroups", "deny");
        if (!write_proc("/proc/self/uid_map",
                        std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
            !write_proc("/proc/self/gid_map",
                        std::to_string(gid) + " " + std::to_string(gid) + " 1"))
            return false;
    }
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    struct ifreq ifr;
    std::memset(&ifr, 0, sizeof ifr);
    std::strcpy(ifr.ifr_name, "lo");
    const bool up = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 &&
                    (ifr.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
    close(fd);
    return up;
}

Broker *the_broker = nullptr;

}  // namespace

Broker::Broker(std::string dir) : dir_(std::move(dir)) {
    std::random_device random;
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < 32; ++i)
        password_ += hex[random() & 15];
}

Broker::~Broker() {
    stop();
}

bool Broker::start() {
    const std::string password_file = dir_ + "/password";
    std::filesystem::create_directories(dir_);
    { std::ofstream(password_file) << password_ << "\n"; }
    process_ = std::make_unique<k5e2e::Process>(
        std::vector<std::string>{K5_PYTHON, K5_AMQP_BROKER, "--dir", dir_, "--password-file",
                                 password_file, "--port", std::to_string(port_)});
    if (!process_->wait_for_output("listening on 127.0.0.1:", std::chrono::seconds(180))) {
        error_ = "no broker: " + process_->output();
        process_.reset();
        return false;
    }
    const std::string out = process_->output();
    const size_t at = out.find("listening on 127.0.0.1:");
    port_ = static_cast<uint16_t>(std::stoi(out.substr(at + 23)));
    std::fprintf(stderr, "%s", out.c_str());
    return true;
}

void Broker::stop() {
    if (!process_)
        return;
    kill(process_->pid(), SIGTERM);
    if (process_->wait(std::chrono::seconds(90)) < 0) {
        kill(process_->pid(), SIGKILL);
        process_->wait(std::chrono::seconds(10));
    }
    process_.reset();
}

std::string Broker::url() const {
    return "amqp://k5test:" + password_ + "@127.0.0.1:" + std::to_string(port_);
}

Broker &broker() {
    return *the_broker;
}

}  // namespace k5mes

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    bool listing = false;
    for (int i = 1; i < argc; ++i)
        listing |= std::strstr(argv[i], "gtest_list_tests") != nullptr;
    if (listing)
        return RUN_ALL_TESTS();
    if (!k5mes::private_network())
        std::fprintf(stderr, "note: no private network namespace; using the host's loopback\n");
    std::string base = (std::filesystem::temp_directory_path() / "k5-cfx-XXXXXX").string();
    if (!mkdtemp(base.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    // No station started here reads the user's files.
    setenv("XDG_CONFIG_HOME", (base + "/config").c_str(), 1);
    setenv("XDG_DATA_HOME", (base + "/data").c_str(), 1);
    int status = 1;
    {
        const auto started = std::chrono::steady_clock::now();
        k5mes::Broker broker(base + "/broker");
        k5mes::the_broker = &broker;
        if (!broker.start()) {
            std::fprintf(stderr, "%s\n", broker.error().c_str());
        } else {
            std::fprintf(
                stderr, "the broker took %.1f s to start\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
            status = RUN_ALL_TESTS();
        }
    }
    std::filesystem::remove_all(base);
    return status;
}
