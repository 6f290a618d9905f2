/*
 * Checks files by name before they are read or written, and reads whole files within a byte limit.
 * Each check gives its result as a text, empty for no problem and "PATH: problem" otherwise, so
 * callers test for emptiness. Reading runs the same kind and size test twice, by name and then on
 * the open descriptor, and counts the bytes again as they arrive. The output check only asks about
 * the target and its folder; it creates and opens nothing.
 */
#include "station/file_checks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "station/unique_fd.h"

namespace station {

namespace {

// Symbolic links need no case here, since stat and fstat report on what a link leads to.
std::string kind_of(mode_t mode) {
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    if (S_ISSOCK(mode))
        return "a socket";
    return "not a plain file";
}

std::string not_regular(const std::string &path, mode_t mode) {
    return path + ": not a regular file (" + kind_of(mode) + ")";
}

std::string too_large(const std::string &path, size_t max_bytes) {
    // Whole MiB only: 4194304 >> 20 is 4, giving "4 MiB", while 65536 >> 20 is 0 and so is written
    // as "65536 bytes".
    const size_t mib = max_bytes >> 20;
    return path + ": larger than " +
           (mib > 0 ? std::to_string(mib) + " MiB" : std::to_string(max_bytes) + " bytes");
}

// Reads errno, so it must be called straight after the system call that failed, with no other call
// between.
std::string errno_problem(const std::string &path, const char *what) {
    return path + ": " + what + ": " + std::strerror(errno);
}

// The problem with a regular file's stat, or empty.
std::string stat_problem(const std::string &path, const struct stat &st, size_t max_bytes) {
    if (!S_ISREG(st.st_mode))
        return not_regular(path, st.st_mode);
    if (static_cast<unsigned long long>(st.st_size) > max_bytes)
        return too_large(path, max_bytes);
    return {};
}

std::string folder_of(const std::string &path) {
    // "a/b" gives "a", "/b" gives "/" and a bare "b" gives ".", the folder it would be created in.
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::string input_file_problem(const std::string &path, size_t max_bytes) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return errno_problem(path, "cannot read");
    return stat_problem(path, st, max_bytes);
}

bool read_input_file(const std::string &path, std::string *text, std::string *error,
                     size_t max_bytes) {
    // Checked before the open, so that no FIFO or device is ever opened; checked again on
    // what was opened (non-blocking, should it have changed meanwhile).
    *error = input_file_problem(path, max_bytes);
    if (!error->empty())
        return false;
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        *error = errno_problem(path, "cannot read");
        return false;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        *error = errno_problem(path, "cannot read");
    } else {
        *error = stat_problem(path, st, max_bytes);
    }
    // A file may grow while it is read, and some report no size at all: the read is bounded.
    std::string out;
    char buf[65536];
    while (error->empty()) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        // A signal may interrupt the read before a byte arrives; that is no failure, so it is
        // tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *error = errno_problem(path, "cannot read");
        } else if (n == 0) {
            break;
        } else if (out.size() + static_cast<size_t>(n) > max_bytes) {
            *error = too_large(path, max_bytes);
        } else {
            out.append(buf, static_cast<size_t>(n));
        }
    }
    if (!error->empty())
        return false;
    *text = std::move(out);
    return true;
}

std::string output_file_problem(const std::string &path, bool replaced) {
    if (path.empty())
        return "an empty file name";
    struct stat st {};
    const bool exists = ::stat(path.c_str(), &st) == 0;
    if (exists) {
        if (!S_ISREG(st.st_mode))
            return not_regular(path, st.st_mode);
        if (::access(path.c_str(), W_OK) != 0)
            return errno_problem(path, "cannot write");
    } else if (errno != ENOENT) {
        // Only ENOENT counts as absent; another stat failure, such as a folder that may not be
        // searched, is reported.
        return errno_problem(path, "cannot write");
    }
    // Replacing a file by a rename changes its folder, so the folder is checked even when the file
    // exists.
    if (!exists || replaced) {
        const std::string folder = folder_of(path);
        struct stat dir {};
        if (::stat(folder.c_str(), &dir) != 0)
            return errno_problem(path, "cannot create it");
        if (!S_ISDIR(dir.st_mode))
            return path + ": cannot create it: " + folder + " is not a directory";
        if (::access(folder.c_str(), W_OK | X_OK) != 0)
            return errno_problem(path, "cannot create it");
    }
    return {};
}

}  // namespace station
