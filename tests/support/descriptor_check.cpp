/*
 * Compares the process's descriptor table before and after a test, as listed under /proc/self/fd,
 * and adds a failure for a number that is new at the end.
 */
#include "tests/support/descriptor_check.h"

#include <dirent.h>
#include <limits.h>
#include <unistd.h>

#include <cstdlib>

namespace k5test {

std::map<int, std::string> open_descriptors() {
    std::map<int, std::string> fds;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return fds;
    // Listing the directory takes a descriptor itself; it is closed below and would otherwise be
    // reported as open.
    const int own = dirfd(dir);
    while (const dirent *e = readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        const int fd = std::atoi(e->d_name);
        if (fd == own)
            continue;
        char target[PATH_MAX] = {};
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        // readlink() adds no terminator, so the text's length comes from n.
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        fds[fd] = n > 0 ? std::string(target, static_cast<size_t>(n)) : "?";
    }
    closedir(dir);
    return fds;
}

void DescriptorCheck::OnTestStart(const ::testing::TestInfo &) {
    before_ = open_descriptors();
}

void DescriptorCheck::OnTestEnd(const ::testing::TestInfo &) {
    for (const auto &[fd, target] : open_descriptors()) {
        if (before_.count(fd) == 0)
            ADD_FAILURE() << "descriptor " << fd << " (" << target << ") left open by the test";
    }
}

void check_descriptors_of_every_test() {
    ::testing::UnitTest::GetInstance()->listeners().Append(new DescriptorCheck);
}

}  // namespace k5test
