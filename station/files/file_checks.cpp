/*
 * Applies the kind and size rules to files through the os layer, and reads whole files within a
 * byte limit. A name is looked up first, a refused one is never opened, and the open file is then
 * examined again before its bytes are counted in. Failures from the os layer arrive as a reason
 * text, which is put behind the path and the action that failed. The caller's text is set only
 * when the whole read succeeds.
 */
#include "station/files/file_checks.h"

#include "station/os/files.h"

namespace station {

namespace {

std::string not_regular(const std::string &path, os::FileKind kind) {
    return path + ": not a regular file (" + os::kind_name(kind) + ")";
}

std::string too_large(const std::string &path, size_t max_bytes) {
    // The shift drops to whole MiB: the default limit of 4 << 20 gives "4 MiB", and a limit of
    // 1000 gives 0 and is written "1000 bytes".
    const size_t mib = max_bytes >> 20;
    return path + ": larger than " +
           (mib > 0 ? std::to_string(mib) + " MiB" : std::to_string(max_bytes) + " bytes");
}

std::string problem(const std::string &path, const char *what, const std::string &reason) {
    return path + ": " + what + ": " + reason;
}

// The problem with a file's kind and size, or empty.
std::string info_problem(const std::string &path, const os::FileInfo &info, size_t max_bytes) {
    // The kind is tested before the size, since a size says nothing useful about a directory or a
    // device.
    if (info.kind != os::FileKind::kRegular)
        return not_regular(path, info.kind);
    if (info.size > max_bytes)
        return too_large(path, max_bytes);
    return {};
}

}  // namespace

std::string input_file_problem(const std::string &path, size_t max_bytes) {
    os::FileInfo info;
    std::string reason;
    if (!os::file_info(path, &info, &reason))
        return problem(path, "cannot read", reason);
    // A missing file is a successful lookup with the kind kMissing, without a reason text, so the
    // message is given here. Left to info_problem, it would be called not a regular file.
    if (info.kind == os::FileKind::kMissing)
        return problem(path, "cannot read", "No such file or directory");
    return info_problem(path, info, max_bytes);
}

bool read_input_file(const std::string &path, std::string *text, std::string *error,
                     size_t max_bytes) {
    // Checked before the open, so that no FIFO or device is ever opened; checked again on
    // what was opened (non-blocking, should it have changed meanwhile).
    *error = input_file_problem(path, max_bytes);
    if (!error->empty())
        return false;
    std::string reason;
    os::File file = os::File::open(path, os::File::kRead, &reason);
    if (!file) {
        *error = problem(path, "cannot read", reason);
        return false;
    }
    os::FileInfo info;
    if (!file.info(&info, &reason)) {
        *error = problem(path, "cannot read", reason);
    } else {
        *error = info_problem(path, info, max_bytes);
    }
    // A file may grow while it is read, and some report no size at all: the read is bounded.
    std::string out;
    char buf[65536];
    // Ends at the end of the file or at the first problem. The sum is tested before the append, so
    // out never holds more than max_bytes; a file of exactly max_bytes passes.
    while (error->empty()) {
        const int64_t n = file.read(buf, sizeof buf, &reason);
        if (n < 0) {
            *error = problem(path, "cannot read", reason);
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
    // Reached only without a problem; on failure *text keeps what it held.
    return true;
}

std::string output_file_problem(const std::string &path, bool replaced) {
    if (path.empty())
        return "an empty file name";
    os::FileInfo info;
    std::string reason;
    if (!os::file_info(path, &info, &reason))
        return problem(path, "cannot write", reason);
    const bool exists = info.kind != os::FileKind::kMissing;
    if (exists) {
        if (info.kind != os::FileKind::kRegular)
            return not_regular(path, info.kind);
        // Asked of the file itself even when it is to be replaced, so a write-protected file is
        // refused in both modes.
        if (!os::may_write(path, false, &reason))
            return problem(path, "cannot write", reason);
    }
    // An existing file that is written in place needs nothing from its folder, so the folder is
    // then not looked at.
    if (!exists || replaced) {
        const std::string folder = os::folder_of(path);
        os::FileInfo dir;
        if (!os::file_info(folder, &dir, &reason))
            return problem(path, "cannot create it", reason);
        // Tested before the directory test, so that an absent folder is not described as something
        // other than a directory.
        if (dir.kind == os::FileKind::kMissing)
            return problem(path, "cannot create it", "No such file or directory");
        if (dir.kind != os::FileKind::kDirectory)
            return path + ": cannot create it: " + folder + " is not a directory";
        if (!os::may_create_in(folder, &reason))
            return problem(path, "cannot create it", reason);
    }
    return {};
}

}  // namespace station
