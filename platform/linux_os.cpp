// The real operating system: each call goes to the libc function of the same name.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/sys.h"

namespace sys {
namespace {

// Standard output is buffered and flushed whenever the process is about to wait (select,
// sleep, accept, a shell command) and on request: what was printed is visible before anything
// blocks, and one command's console lines cost one write instead of one each.
class LinuxOs final : public Os {
public:
    LinuxOs() { std::setvbuf(stdout, nullptr, _IOFBF, 8192); }

    int open(const char *path, int flags, mode_t mode) override {
        return ::open(path, flags, mode);
    }
    int close(int fd) override { return ::close(fd); }
    int ioctl(int fd, unsigned long request, void *arg) override {
        return ::ioctl(fd, request, arg);
    }
    int ioctl_value(int fd, unsigned long request, unsigned long arg) override {
        return ::ioctl(fd, request, arg);
    }
    ssize_t read(int fd, void *buf, size_t count) override { return ::read(fd, buf, count); }
    ssize_t write(int fd, const void *buf, size_t count) override {
        return ::write(fd, buf, count);
    }
    off_t lseek(int fd, off_t offset, int whence) override { return ::lseek(fd, offset, whence); }
    int fsync(int fd) override { return ::fsync(fd); }
    int posix_fadvise(int fd, off_t offset, off_t len, int advice) override {
        return ::posix_fadvise(fd, offset, len, advice);
    }
    int unlink(const char *path) override { return ::unlink(path); }
    int stat(const char *path, struct ::stat *st) override { return ::stat(path, st); }
    int mount(const char *source, const char *target, const char *fstype, unsigned long flags,
              const void *data) override {
        return ::mount(source, target, fstype, flags, data);
    }
    int umount(const char *target) override { return ::umount(target); }
    int statfs(const char *path, struct ::statfs *st) override { return ::statfs(path, st); }
    int system(const char *command) override {
        std::fflush(stdout);
        return std::system(command);
    }
    void *malloc(size_t size) override { return std::malloc(size); }
    void free(void *ptr) override { std::free(ptr); }

    int select(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
               struct timeval *timeout) override {
        std::fflush(stdout);
        return ::select(nfds, readfds, writefds, exceptfds, timeout);
    }
    int usleep(useconds_t usec) override {
        std::fflush(stdout);
        return ::usleep(usec);
    }
    int gettimeofday(struct timeval *tv) override { return ::gettimeofday(tv, nullptr); }

    int socket(int domain, int type, int protocol) override {
        return ::socket(domain, type, protocol);
    }
    int setsockopt(int fd, int level, int name, const void *value, socklen_t len) override {
        return ::setsockopt(fd, level, name, value, len);
    }
    int bind(int fd, const struct sockaddr *addr, socklen_t len) override {
        return ::bind(fd, addr, len);
    }
    int listen(int fd, int backlog) override { return ::listen(fd, backlog); }
    int accept(int fd, struct sockaddr *addr, socklen_t *len) override {
        std::fflush(stdout);
        return ::accept(fd, addr, len);
    }
    ssize_t recv(int fd, void *buf, size_t len, int flags) override {
        return ::recv(fd, buf, len, flags);
    }
    ssize_t send(int fd, const void *buf, size_t len, int flags) override {
        return ::send(fd, buf, len, flags);
    }
    int shutdown(int fd, int how) override { return ::shutdown(fd, how); }

    int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *),
                       void *arg) override {
        return ::pthread_create(thread, attr, start, arg);
    }
    int pthread_mutex_lock(pthread_mutex_t *mutex) override { return ::pthread_mutex_lock(mutex); }
    int pthread_mutex_unlock(pthread_mutex_t *mutex) override {
        return ::pthread_mutex_unlock(mutex);
    }

    void console(int stream, const char *data, size_t len) override {
        if (stream == kStderr) {
            std::fflush(stdout);  // keeps the order of the two streams
            std::fwrite(data, 1, len, stderr);
            std::fflush(stderr);
        } else {
            std::fwrite(data, 1, len, stdout);
        }
    }
    void flush_console() override { std::fflush(stdout); }
};

}  // namespace

Os &linux_os() {
    // Never destroyed: the heartbeat thread is not joined and may still call through the seam
    // while the process runs its exit handlers.
    static LinuxOs *instance = new LinuxOs;
    return *instance;
}

}  // namespace sys
