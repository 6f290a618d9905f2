// Each end-to-end test process runs in a network namespace of its own when the system allows
// it, so that servers on the fixed port 36001 never collide when tests run in parallel.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

bool private_loopback() {
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0 && unshare(CLONE_NEWNET) != 0)
        return false;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return false;
    struct ifreq ifr;
    std::memset(&ifr, 0, sizeof ifr);
    std::strcpy(ifr.ifr_name, "lo");
    bool up = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 &&
              (ifr.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
    close(fd);
    return up;
}

}  // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    bool listing = false;
    for (int i = 1; i < argc; ++i)
        listing |= std::strstr(argv[i], "gtest_list_tests") != nullptr;
    if (!listing && !private_loopback()) {
        std::fprintf(stderr, "note: no private network namespace; using the host's loopback\n");
    }
    // No station started here reads the user's own configuration file.
    const std::string config =
        (std::filesystem::temp_directory_path() / ("k5-e2e-config-" + std::to_string(getpid())))
            .string();
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    return RUN_ALL_TESTS();
}
