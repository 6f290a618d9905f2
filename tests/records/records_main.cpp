// The record tests run in a network namespace of their own, so that the simulated boards of
// the line tests (port 36001 on loopback addresses) never meet those of other tests. The
// PostgreSQL clusters are reached through Unix sockets, which the namespace does not hide. The
// user's data folder is a temporary one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "records_support.h"
#include "tests/support/descriptor_check.h"

namespace {

bool write_proc(const char *path, const std::string &text) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

// Root keeps its identity (the files and the cluster's socket stay its own); anyone else maps
// their own user into a user namespace to be allowed one.
bool private_network() {
    if (geteuid() == 0) {
        if (unshare(CLONE_NEWNET) != 0)
            return false;
    } else {
        uid_t uid = geteuid();
        gid_t gid = getegid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
            return false;
        write_proc("/proc/self/setgroups", "deny");
        if (!write_proc("/proc/self/uid_map",
                        std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
            !write_proc("/proc/self/gid_map",
                        std::to_string(gid) + " " + std::to_string(gid) + " 1"))
            return false;
    }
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
    k5test::check_descriptors_of_every_test();
    bool listing = false;
    for (int i = 1; i < argc; ++i)
        listing |= std::strstr(argv[i], "gtest_list_tests") != nullptr;
    if (!listing && !private_network())
        std::fprintf(stderr, "note: no private network namespace; using the host's loopback\n");
    // The default record file (the spool of a server) of everything these tests start.
    k5rec::TempDir data;
    setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    // Nor the user's own station configuration: a folder that is not there.
    setenv("XDG_CONFIG_HOME", (data.path() + "/config").c_str(), 1);
    return RUN_ALL_TESTS();
}
