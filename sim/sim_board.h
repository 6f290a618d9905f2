// The simulated board: device nodes, block devices and mounted file systems that stand in for
// the board's hardware behind the seam. The unit tests (with virtual time) and k5_sim (with
// real time) both route the device half of the seam here.
#pragma once

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sim {

// Microseconds since the epoch, as the simulated board's clock shows it.
using Clock = std::function<int64_t()>;

// One open file description of a simulated device or file. Every call sets errno and returns
// -1 on failure, like the system call it stands for.
class OpenFile {
public:
    virtual ~OpenFile() = default;
    virtual int ioctl(unsigned long request, void *arg);
    virtual int ioctl_value(unsigned long request, unsigned long arg);
    virtual ssize_t read(void *buf, size_t count);
    virtual ssize_t write(const void *buf, size_t count);
    // Whether a read would return at once (for select).
    virtual bool readable() const { return true; }
    virtual off_t lseek(off_t offset, int whence);
    virtual int fsync() { return 0; }
    virtual int fadvise(off_t, off_t, int) { return 0; }
};

// A device node such as /dev/weskio.
class Node {
public:
    virtual ~Node() = default;
    // A new open file, or null with errno set.
    virtual std::unique_ptr<OpenFile> open(int flags) = 0;
    // The file type bits that stat reports (a character device unless said otherwise).
    virtual mode_t type() const { return S_IFCHR; }
};

// A mounted file system; paths are relative to its root, without a leading slash.
class FileSystem {
public:
    virtual ~FileSystem() = default;
    virtual std::unique_ptr<OpenFile> open(const std::string &path, int flags, mode_t mode) = 0;
    virtual int unlink(const std::string &path) = 0;
    virtual int statfs(struct ::statfs *st) = 0;
};

// A block device that carries a file system.
class BlockNode : public Node {
public:
    std::unique_ptr<OpenFile> open(int) override;
    mode_t type() const override { return S_IFBLK; }
    // The mounted file system, or null with errno set.
    virtual std::unique_ptr<FileSystem> mount(const char *fstype, unsigned long flags,
                                              const void *data) = 0;
};

class SimBoard {
public:
    explicit SimBoard(Clock clock);
    ~SimBoard();
    SimBoard(const SimBoard &) = delete;
    SimBoard &operator=(const SimBoard &) = delete;

    int64_t now_us() const { return clock_(); }
    const Clock &clock() const { return clock_; }

    // Puts a node at an absolute path such as "/dev/weskio", replacing what was there.
    void attach(const std::string &path, std::shared_ptr<Node> node);
    void detach(const std::string &path);
    std::shared_ptr<Node> node(const std::string &path) const;

    // Runs a shell command on the board; the default records it and returns 0.
    void set_shell(std::function<int(const char *)> shell) { shell_ = std::move(shell); }
    std::vector<std::string> commands() const;
    void clear_commands();

    // The device half of the seam. open() takes device nodes and files below a mount point;
    // any other path fails with ENOENT. The descriptors are real descriptor numbers (each
    // reserves one on /dev/null), so they never collide with the process's own.
    bool owns(int fd) const;
    int open(const char *path, int flags, mode_t mode);
    int close(int fd);
    int ioctl(int fd, unsigned long request, void *arg);
    int ioctl_value(int fd, unsigned long request, unsigned long arg);
    ssize_t read(int fd, void *buf, size_t count);
    ssize_t write(int fd, const void *buf, size_t count);
    off_t lseek(int fd, off_t offset, int whence);
    int fsync(int fd);
    int posix_fadvise(int fd, off_t offset, off_t len, int advice);
    bool readable(int fd) const;
    int unlink(const char *path);
    int stat(const char *path, struct ::stat *st);
    int mount(const char *source, const char *target, const char *fstype, unsigned long flags,
              const void *data);
    int umount(const char *target);
    int statfs(const char *path, struct ::statfs *st);
    int system(const char *command);

    // Descriptors open now, and the paths they were opened with.
    size_t open_count() const;
    std::vector<std::string> open_paths() const;
    // Mount points in use now.
    std::vector<std::string> mounts() const;

private:
    struct Entry {
        std::string path;
        std::unique_ptr<OpenFile> file;
    };
    struct Mount {
        std::string source;
        std::unique_ptr<FileSystem> fs;
    };
    // The mount whose point is a prefix of path, with the rest of the path.
    Mount *find_mount(const std::string &path, std::string &rest);
    OpenFile *file(int fd) const;

    Clock clock_;
    mutable std::recursive_mutex mutex_;
    std::map<std::string, std::shared_ptr<Node>> nodes_;
    std::map<std::string, Mount> mounts_;
    std::map<int, Entry> files_;
    std::vector<std::string> commands_;
    std::function<int(const char *)> shell_;
};

}  // namespace sim
