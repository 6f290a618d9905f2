/*
 * Routes calls on paths and descriptors to simulated devices and file systems. Nodes are attached
 * under absolute paths; open() asks a mounted file system or a node for an OpenFile and stores it
 * under a descriptor number, and later calls on that number look the object up and forward to it.
 * mount() obtains a file system from an attached block node, and it then serves the paths below
 * its mount point until umount(). One recursive mutex guards the tables and stays held while a
 * model's file or file system runs, but not while a shell command does.
 */
#include "sim/sim_board.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sim {

// These defaults refuse what a model does not override, with the errno Linux uses in such cases:
// ENOTTY for a request the device does not know, EINVAL for a file that cannot be read or written,
// ESPIPE for one that cannot seek.
int OpenFile::ioctl(unsigned long, void *) {
    errno = ENOTTY;
    return -1;
}
int OpenFile::ioctl_value(unsigned long, unsigned long) {
    errno = ENOTTY;
    return -1;
}
ssize_t OpenFile::read(void *, size_t) {
    errno = EINVAL;
    return -1;
}
ssize_t OpenFile::write(const void *, size_t) {
    errno = EINVAL;
    return -1;
}
off_t OpenFile::lseek(off_t, int) {
    errno = ESPIPE;
    return -1;
}

// The raw device cannot be opened; a block node is reached through mount().
std::unique_ptr<OpenFile> BlockNode::open(int) {
    errno = EACCES;
    return nullptr;
}

SimBoard::SimBoard(Clock clock) : clock_(std::move(clock)) {}

// Only the placeholder descriptors need closing by hand. The members then go in reverse order of
// declaration: open files first, then the file systems they came from, then the nodes. Keep
// nodes_, mounts_ and files_ declared in that order.
SimBoard::~SimBoard() {
    for (auto &entry : files_)
        ::close(entry.first);
}

// Only later lookups see the change: files_ and mounts_ are not touched, so descriptors opened
// from the previous node stay in the table. The same holds for detach().
void SimBoard::attach(const std::string &path, std::shared_ptr<Node> node) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    nodes_[path] = std::move(node);
}

void SimBoard::detach(const std::string &path) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    nodes_.erase(path);
}

// The caller shares ownership, so the node outlives a detach() for as long as the pointer is held.
std::shared_ptr<Node> SimBoard::node(const std::string &path) const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = nodes_.find(path);
    return it == nodes_.end() ? nullptr : it->second;
}

std::vector<std::string> SimBoard::commands() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return commands_;
}

void SimBoard::clear_commands() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    commands_.clear();
    // clear() alone keeps the capacity; this asks for the memory back too.
    commands_.shrink_to_fit();
}

bool SimBoard::owns(int fd) const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return files_.count(fd) != 0;
}

// Needs mutex_ held, and the pointer is good only until that mount is erased. With a mount at
// "/mnt/sd", "/mnt/sd/a.txt" matches and leaves "a.txt" in rest. "/mnt/sdx/a" fails the slash
// test, and "/mnt/sd" or "/mnt/sd/" is too short to name a file below the point. Without a match,
// rest is unchanged.
SimBoard::Mount *SimBoard::find_mount(const std::string &path, std::string &rest) {
    for (auto &m : mounts_) {
        const std::string &point = m.first;
        if (path.size() > point.size() + 1 && path.compare(0, point.size(), point) == 0 &&
            path[point.size()] == '/') {
            rest = path.substr(point.size() + 1);
            return &m.second;
        }
    }
    return nullptr;
}

// Needs mutex_ held; the pointer dangles once close() erases the entry.
OpenFile *SimBoard::file(int fd) const {
    auto it = files_.find(fd);
    return it == files_.end() ? nullptr : it->second.file.get();
}

int SimBoard::open(const char *path, int flags, mode_t mode) {
    if (path == nullptr) {
        errno = EFAULT;
        return -1;
    }
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::unique_ptr<OpenFile> opened;
    std::string rest;
    // Mounts are tried before nodes, so a path below a mount point never reaches nodes_, even when
    // the file system refuses it.
    if (Mount *m = find_mount(path, rest)) {
        opened = m->fs->open(rest, flags, mode);
    } else {
        auto it = nodes_.find(path);
        if (it == nodes_.end()) {
            errno = ENOENT;
            return -1;
        }
        opened = it->second->open(flags);
    }
    if (!opened)
        return -1;
    // The placeholder makes the kernel reserve the number. It is taken only after the model has
    // agreed to open, so a refused open uses up no descriptor; if none can be had, the model's
    // file is destroyed on return.
    int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return -1;
    files_[fd] = Entry{path, std::move(opened)};
    return fd;
}

int SimBoard::close(int fd) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = files_.find(fd);
    if (it == files_.end()) {
        errno = EBADF;
        return -1;
    }
    // The entry goes before the number is released. The other way round, another thread could be
    // given the same number by the kernel while files_ still claimed it for the board.
    files_.erase(it);
    ::close(fd);
    return 0;
}

// Forms the whole body of a forwarding method and expects a parameter named fd. The lock lives
// until the forwarded call has returned, so close() on another thread cannot destroy the file in
// mid-call; a model that blocks also holds up the other calls that need the lock.
#define K5_SIM_FORWARD(call)                            \
    std::lock_guard<std::recursive_mutex> lock(mutex_); \
    OpenFile *f = file(fd);                             \
    if (f == nullptr) {                                 \
        errno = EBADF;                                  \
        return -1;                                      \
    }                                                   \
    return f->call

int SimBoard::ioctl(int fd, unsigned long request, void *arg) {
    K5_SIM_FORWARD(ioctl(request, arg));
}
int SimBoard::ioctl_value(int fd, unsigned long request, unsigned long arg) {
    K5_SIM_FORWARD(ioctl_value(request, arg));
}
ssize_t SimBoard::read(int fd, void *buf, size_t count) {
    K5_SIM_FORWARD(read(buf, count));
}
ssize_t SimBoard::write(int fd, const void *buf, size_t count) {
    K5_SIM_FORWARD(write(buf, count));
}
off_t SimBoard::lseek(int fd, off_t offset, int whence) {
    K5_SIM_FORWARD(lseek(offset, whence));
}
int SimBoard::fsync(int fd) {
    K5_SIM_FORWARD(fsync());
}
int SimBoard::posix_fadvise(int fd, off_t offset, off_t len, int advice) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    OpenFile *f = file(fd);
    if (f == nullptr)
        return EBADF;  // posix_fadvise returns the error number
    return f->fadvise(offset, len, advice);
}

#undef K5_SIM_FORWARD

bool SimBoard::readable(int fd) const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    OpenFile *f = file(fd);
    // An unknown descriptor counts as not readable rather than as an error.
    return f != nullptr && f->readable();
}

int SimBoard::unlink(const char *path) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::string rest;
    if (Mount *m = find_mount(path, rest))
        return m->fs->unlink(rest);
    // A device node exists but may not be removed this way; anything else outside the mounts is
    // unknown.
    errno = nodes_.count(path) ? EACCES : ENOENT;
    return -1;
}

int SimBoard::stat(const char *path, struct ::stat *st) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = nodes_.find(path);
    if (it == nodes_.end()) {
        errno = ENOENT;
        return -1;
    }
    // Only the mode is filled in, the other fields read as zero. A character device reports
    // S_IFCHR | 0660. Files below a mount point are not looked up here.
    std::memset(st, 0, sizeof *st);
    st->st_mode = it->second->type() | 0660;
    return 0;
}

int SimBoard::mount(const char *source, const char *target, const char *fstype, unsigned long flags,
                    const void *data) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (source == nullptr || target == nullptr) {
        errno = EFAULT;
        return -1;
    }
    // Targets are compared as exact strings, and this comes before the source is looked at, so a
    // busy target gives EBUSY even with an unknown source.
    if (mounts_.count(target)) {
        errno = EBUSY;
        return -1;
    }
    auto it = nodes_.find(source);
    if (it == nodes_.end()) {
        errno = ENOENT;
        return -1;
    }
    // Only a block node can carry a file system; a character device ends in ENOTBLK.
    auto *block = dynamic_cast<BlockNode *>(it->second.get());
    if (block == nullptr) {
        errno = ENOTBLK;
        return -1;
    }
    std::unique_ptr<FileSystem> fs = block->mount(fstype, flags, data);
    if (!fs)
        return -1;
    mounts_[target] = Mount{source, std::move(fs)};
    return 0;
}

int SimBoard::umount(const char *target) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = target ? mounts_.find(target) : mounts_.end();
    if (it == mounts_.end()) {
        errno = EINVAL;
        return -1;
    }
    // The trailing slash keeps a file open under "/mnt/sd2" from holding "/mnt/sd" busy. Refusing
    // while files are open means a file system is not destroyed here under its own OpenFile
    // objects.
    const std::string prefix = it->first + "/";
    for (auto &entry : files_) {
        if (entry.second.path.compare(0, prefix.size(), prefix) == 0) {
            errno = EBUSY;
            return -1;
        }
    }
    mounts_.erase(it);
    return 0;
}

int SimBoard::statfs(const char *path, struct ::statfs *st) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Takes the mount point itself, exactly as given to mount(); a path below it gives ENOENT.
    auto it = path ? mounts_.find(path) : mounts_.end();
    if (it == mounts_.end()) {
        errno = ENOENT;
        return -1;
    }
    return it->second.fs->statfs(st);
}

int SimBoard::system(const char *command) {
    std::function<int(const char *)> shell;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        commands_.emplace_back(command ? command : "");
        // The shell is copied so that it can run after the lock is released; a slow command then
        // does not stall device calls from other threads. A null command is recorded as an empty
        // string but handed on as null.
        shell = shell_;
    }
    return shell ? shell(command) : 0;
}

size_t SimBoard::open_count() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return files_.size();
}

std::vector<std::string> SimBoard::open_paths() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::vector<std::string> paths;
    // Paths come in ascending descriptor order, and one opened twice is listed twice.
    for (const auto &entry : files_)
        paths.push_back(entry.second.path);
    return paths;
}

std::vector<std::string> SimBoard::mounts() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::vector<std::string> points;
    for (const auto &m : mounts_)
        points.push_back(m.first);
    return points;
}

}  // namespace sim
