/*
 * Gives a test process a network where fixed ports cannot clash, using Linux namespaces, with a
 * file lock on the host's loopback as the other way. A new network namespace starts with its
 * loopback down, so both functions that enter one finish by raising it.
 */
#include "tests/support/private_network.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

namespace k5test {
namespace {

bool write_proc(const char *path, const std::string &text) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

bool loopback_up() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    struct ifreq ifr;
    std::memset(&ifr, 0, sizeof ifr);
    std::strcpy(ifr.ifr_name, "lo");
    // The current flags are read first, so that IFF_UP is added without dropping the others.
    const bool up = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 &&
                    (ifr.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
    close(fd);
    return up;
}

}  // namespace

bool enter_private_network() {
    if (geteuid() == 0) {
        if (unshare(CLONE_NEWNET) != 0)
            return false;
    } else {
        // Read before unshare: inside the new user namespace the ids show as the overflow id until
        // they are mapped.
        const uid_t uid = geteuid();
        const gid_t gid = getegid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
            return false;
        // The kernel refuses an unprivileged gid_map until setgroups is denied, so this comes
        // first.
        write_proc("/proc/self/setgroups", "deny");
        if (!write_proc("/proc/self/uid_map",
                        std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
            !write_proc("/proc/self/gid_map",
                        std::to_string(gid) + " " + std::to_string(gid) + " 1"))
            return false;
    }
    return loopback_up();
}

void take_host_loopback() {
    const std::string path =
        (std::filesystem::temp_directory_path() / "k5-host-loopback.lock").string();
    // Held open, and locked, until the process ends.
    int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::fprintf(stderr, "note: %s: %s; sharing the host's loopback unguarded\n", path.c_str(),
                     std::strerror(errno));
        return;
    }
    // A signal can interrupt the wait, which is then resumed.
    while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
}

bool enter_fresh_network() {
    return unshare(CLONE_NEWNET) == 0 && loopback_up();
}

std::string board_address(int n) {
    const int net = n >> 8 ? n >> 8 : 1;
    return "127.0." + std::to_string(net) + "." + std::to_string(n & 0xFF);
}

}  // namespace k5test
