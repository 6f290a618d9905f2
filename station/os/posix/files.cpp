/*
 * File, folder, path and lock operations over POSIX calls, with failures told as text made from
 * errno right after the call that failed. File and StationLock each own one descriptor, with -1
 * for none, and close it when destroyed. A whole-file replacement passes through several of the
 * pieces: a temporary file is written, synced and closed through File, then rename_file puts it
 * over the target and syncs the folder. The path helpers split at '/' only, and on_network_drive
 * relies on folder_of to climb towards the root.
 */
#include "station/os/files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "station/os/unique_fd.h"

namespace station::os {

namespace {

std::string errno_reason() {
    return std::strerror(errno);
}

FileKind kind_of(mode_t mode) {
    if (S_ISREG(mode))
        return FileKind::kRegular;
    if (S_ISDIR(mode))
        return FileKind::kDirectory;
    if (S_ISFIFO(mode))
        return FileKind::kFifo;
    if (S_ISCHR(mode))
        return FileKind::kCharDevice;
    if (S_ISBLK(mode))
        return FileKind::kBlockDevice;
    if (S_ISSOCK(mode))
        return FileKind::kSocket;
    return FileKind::kOther;
}

// Shared by file_info and File::info, so a path and an open file can be compared: device and inode
// together identify a file, whatever name it was reached by.
void fill(const struct stat &st, FileInfo *info) {
    info->kind = kind_of(st.st_mode);
    info->size = static_cast<uint64_t>(st.st_size);
    info->id.volume = static_cast<uint64_t>(st.st_dev);
    info->id.index = static_cast<uint64_t>(st.st_ino);
    info->owner_writable = (st.st_mode & S_IWUSR) != 0;
    // Nanoseconds since the epoch, from the time the contents were last modified: 2 s and 5 ns
    // give 2000000005.
    info->changed = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000u +
                    static_cast<uint64_t>(st.st_mtim.tv_nsec);
}

int fd_of(intptr_t handle) {
    return static_cast<int>(handle);
}

}  // namespace

const char *kind_name(FileKind kind) {
    switch (kind) {
        case FileKind::kDirectory:
            return "a directory";
        case FileKind::kFifo:
            return "a FIFO";
        case FileKind::kCharDevice:
            return "a character device";
        case FileKind::kBlockDevice:
            return "a block device";
        case FileKind::kSocket:
            return "a socket";
        case FileKind::kMissing:
            return "missing";
        default:
            return "not a plain file";
    }
}

// A missing path is no failure: the result is true and *info keeps its defaults, so callers must
// look at the info as well. stat follows symbolic links, so a link to nothing counts as missing
// too.
bool file_info(const std::string &path, FileInfo *info, std::string *reason) {
    *info = FileInfo{};
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return true;
        *reason = errno_reason();
        return false;
    }
    fill(st, info);
    return true;
}

bool may_write(const std::string &path, bool read_too, std::string *reason) {
    // access judges by the real user id, not the effective one, and only foretells: a later open
    // can still fail.
    if (::access(path.c_str(), read_too ? R_OK | W_OK : W_OK) == 0)
        return true;
    *reason = errno_reason();
    return false;
}

bool may_create_in(const std::string &folder, std::string *reason) {
    // Making an entry in a folder takes search permission as well as write permission.
    if (::access(folder.c_str(), W_OK | X_OK) == 0)
        return true;
    *reason = errno_reason();
    return false;
}

// ---------------------------------------------------------------------------------------------

File::~File() {
    if (handle_ >= 0)
        ::close(fd_of(handle_));
}

// The source is left at -1, so its destructor does not close the descriptor that has moved here.
File::File(File &&other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

File &File::operator=(File &&other) noexcept {
    if (this != &other) {
        if (handle_ >= 0)
            ::close(fd_of(handle_));
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

File File::open(const std::string &path, Mode mode, std::string *reason) {
    // With O_APPEND each write lands at the current end of the file, wherever reads have moved the
    // position.
    const int flags = mode == kRead ? O_RDONLY : O_RDWR | O_APPEND | O_CREAT;
    // O_NONBLOCK keeps the open of a FIFO for reading from waiting for a writer, and O_NOCTTY
    // keeps a terminal from becoming the controlling one. The 0644 counts only when the file is
    // created, and the umask still cuts it.
    const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
    File file;
    if (fd < 0)
        *reason = errno_reason();
    else
        file.handle_ = fd;
    return file;
}

File::operator bool() const {
    return handle_ >= 0;
}

// write may take less than it is given: if 4 of 10 bytes go, the next turn writes 6 from p + 4.
// After a failure the bytes already taken stay in the file.
bool File::write_all(const void *data, size_t size, std::string *reason) {
    const char *p = static_cast<const char *>(data);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd_of(handle_), p + done, size - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            *reason = errno_reason();
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Returns 0 at the end of the file and -1 with a reason on failure. A count below size is not an
// error, so a caller that needs it all must loop.
int64_t File::read(void *data, size_t size, std::string *reason) {
    for (;;) {
        const ssize_t n = ::read(fd_of(handle_), data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            *reason = errno_reason();
        return n;
    }
}

// pread neither uses nor moves the file position, so these reads do not disturb those of read().
int64_t File::read_at(uint64_t offset, void *data, size_t size, std::string *reason) {
    for (;;) {
        const ssize_t n = ::pread(fd_of(handle_), data, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            *reason = errno_reason();
        return n;
    }
}

bool File::sync(std::string *reason) {
    if (::fsync(fd_of(handle_)) == 0)
        return true;
    *reason = errno_reason();
    return false;
}

bool File::info(FileInfo *info, std::string *reason) const {
    struct stat st {};
    if (::fstat(fd_of(handle_), &st) != 0) {
        *reason = errno_reason();
        return false;
    }
    fill(st, info);
    return true;
}

bool File::close(std::string *reason) {
    // The handle is given up before the close, so even a failed close is not tried again by the
    // destructor, when the number might already belong to another file. Closing an empty File
    // succeeds.
    const int fd = fd_of(std::exchange(handle_, -1));
    if (fd < 0 || ::close(fd) == 0)
        return true;
    *reason = errno_reason();
    return false;
}

// ---------------------------------------------------------------------------------------------

bool replace_file_with(const std::string &path, const std::string &text, std::string *error) {
    // The temporary file sits in the target's own folder because rename cannot cross file systems.
    // mkstemp overwrites the six X's in place, so temp holds the real name afterwards.
    std::string temp = path + ".XXXXXX";
    File file;
    file.handle_ = ::mkstemp(&temp[0]);
    if (!file) {
        *error = "cannot create a file beside '" + path + "': " + errno_reason();
        return false;
    }
    // mkstemp makes it 0600; the report is for everyone who may read the folder.
    ::fchmod(fd_of(file.handle_), 0644);
    std::string reason;
    // The sync comes before the rename, so that the new name does not reach the disk ahead of the
    // contents it stands for.
    bool ok = file.write_all(text.data(), text.size(), &reason) && file.sync(&reason);
    // close stands first in the condition so that it runs even after a failed write. A failed
    // close also stops the rename.
    ok = file.close(&reason) && ok;
    if (!ok)
        *error = "cannot write '" + temp + "': " + reason;
    if (ok && !rename_file(temp, path, &reason)) {
        *error = "cannot replace '" + path + "': " + reason;
        ok = false;
    }
    // Until the rename succeeds the old file at path is untouched, so a failure only has the
    // temporary file to clear away.
    if (!ok)
        ::unlink(temp.c_str());
    return ok;
}

bool rename_file(const std::string &from, const std::string &to, std::string *reason) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        *reason = errno_reason();
        return false;
    }
    // The new name is durable once the folder is.
    const UniqueFd dir(::open(folder_of(to).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Syncing the folder is best effort: the rename has already happened, so a failure here does
    // not change the result.
    if (dir)
        ::fsync(dir.get());
    return true;
}

bool remove_file(const std::string &path) {
    // A file that is already gone counts as removed.
    return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

bool remove_if_unlocked(const std::string &path, uint64_t lock_byte) {
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link. Write
    // access is needed because fcntl grants a write lock only on a descriptor open for writing.
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = static_cast<off_t>(lock_byte);
    lock.l_len = 1;
    // F_SETLK does not wait: if another process has locked this byte, the file stays. The unlink
    // is done while the lock is held, as closing releases it. Locks of the calling process do not
    // conflict with this one, so the test only sees other processes.
    const bool removed = ::fcntl(fd, F_SETLK, &lock) == 0 && ::unlink(path.c_str()) == 0;
    ::close(fd);
    return removed;
}

bool make_folders(const std::string &path, std::string *reason) {
    for (size_t at = 1; at != std::string::npos; at = path.find('/', at + 1)) {
        const std::string part = path.substr(0, at);
        // An existing folder passes and keeps its own mode; 0700 is for those created here.
        if (!part.empty() && ::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            *reason = errno_reason();
            return false;
        }
    }
    if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST)
        return true;
    *reason = errno_reason();
    return false;
}

// A path that does not exist yet is judged by its nearest existing ancestor. If only /mnt exists,
// /mnt/x/new fails, then /mnt/x, and /mnt gives the answer. *kind is set only when the result is
// true.
bool on_network_drive(const std::string &path, std::string *kind) {
    std::string at = path.empty() ? "." : path;
    for (;;) {
        struct statfs fs = {};
        if (::statfs(at.c_str(), &fs) == 0) {
            // Every magic number fits 32 bits; f_type is signed on some CPUs.
            const char *name =
                network_file_system(static_cast<uint32_t>(static_cast<uint64_t>(fs.f_type)));
            if (name)
                *kind = name;
            return name != nullptr;
        }
        // Other errors, such as a refused permission, end the search as not a network drive.
        // Stopping at "/" and "." matters because folder_of returns those two unchanged.
        if ((errno != ENOENT && errno != ENOTDIR) || at == "/" || at == ".")
            return false;
        at = folder_of(at);
    }
}

// "/a/b" gives "/a", "/a" gives "/", and "a" gives ".", so the result can always be opened as a
// folder name.
std::string folder_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string file_name_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool has_folder(const std::string &path) {
    return path.find('/') != std::string::npos;
}

bool is_absolute_path(const std::string &path) {
    return !path.empty() && path[0] == '/';
}

std::string join_path(const std::string &folder, const std::string &name) {
    if (folder.empty())
        return name;
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

std::string real_path(const std::string &path) {
    char real[PATH_MAX];
    // A path that cannot be resolved, for instance because it does not exist, comes back as it was
    // given.
    return ::realpath(path.c_str(), real) ? std::string(real) : path;
}

std::string current_folder() {
    char cwd[PATH_MAX];
    return ::getcwd(cwd, sizeof cwd) ? std::string(cwd) : std::string();
}

std::string temp_folder() {
    return "/tmp";
}

std::FILE *temp_file() {
    return std::tmpfile();
}

char **utf8_arguments(int, char **argv) {
    return argv;  // as they were given: POSIX names are bytes
}

std::string program_path() {
    char buf[PATH_MAX];
    // readlink adds no terminating zero, so the string is built from the returned length.
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// A variable that is unset or not absolute is passed over in favour of the home folder:
// HOME=/home/u gives /home/u/.local/share/k5 for data. HOME itself falls back to the password
// database, and the result is empty when that has no folder either.
std::string user_folder(UserFolder which) {
    const bool data = which == UserFolder::kData;
    const char *xdg = std::getenv(data ? "XDG_DATA_HOME" : "XDG_CONFIG_HOME");
    if (xdg && xdg[0] == '/')
        return std::string(xdg) + "/k5";
    const char *home = std::getenv("HOME");
    if (!home || !*home) {
        const passwd *pw = getpwuid(getuid());
        if (!pw || !pw->pw_dir || !*pw->pw_dir)
            return {};
        home = pw->pw_dir;
    }
    return std::string(home) + (data ? "/.local/share/k5" : "/.config/k5");
}

std::string environment(const char *name) {
    const char *value = std::getenv(name);
    return value ? value : "";
}

// An empty value removes the variable; environment() returns "" for unset and empty alike.
void set_environment(const char *name, const std::string &value) {
    if (value.empty())
        ::unsetenv(name);
    else
        ::setenv(name, value.c_str(), 1);
}

int close_descriptor(int fd) {
    return ::close(fd);
}

// ---------------------------------------------------------------------------------------------
// flock: the lock belongs to the open file, so two opens of one process exclude each other as
// two processes do.

StationLock::~StationLock() {
    release();
}

// Only opens the file, creating it if needed; no lock is held until try_alone or share. Any
// earlier lock is released first, even if the new open then fails.
bool StationLock::open(const std::string &path, std::string *reason) {
    release();
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        *reason = errno_reason();
        return false;
    }
    handle_ = fd;
    return true;
}

StationLock::operator bool() const {
    return handle_ >= 0;
}

// Never waits: false means that another open file holds a lock, or that no file is open. Going
// from shared to exclusive is not atomic, so after a refusal do not count on still having the
// shared lock.
bool StationLock::try_alone() {
    exclusive_ = handle_ >= 0 && ::flock(fd_of(handle_), LOCK_EX | LOCK_NB) == 0;
    return exclusive_;
}

// Waits until no other open file holds the exclusive lock. Called by the exclusive holder it steps
// down to shared, letting other sharers in.
bool StationLock::share() {
    if (handle_ < 0)
        return false;
    int rc;
    do {
        rc = ::flock(fd_of(handle_), LOCK_SH);
    } while (rc != 0 && errno == EINTR);
    exclusive_ = false;
    return rc == 0;
}

void StationLock::release() {
    // Closing the descriptor is what gives up the flock; there is no separate unlock.
    if (handle_ >= 0)
        ::close(fd_of(std::exchange(handle_, -1)));
    exclusive_ = false;
}

}  // namespace station::os
