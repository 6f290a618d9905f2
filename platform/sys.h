// The seam between the product and the operating system.
//
// Every call of the server and the board tests that touches a device, a file, the clock, a
// socket, a thread or the console goes through the functions of namespace sys. They have the
// names, arguments and results of the libc functions they stand for (errno included), so the
// product code reads like ordinary Linux code. By default they reach the real libc functions
// (linux_os.cpp); tests install an implementation with virtual time and a simulated board, and
// k5_sim one with real sockets and a simulated board.
#pragma once

#include <pthread.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/time.h>
#include <sys/types.h>

#include <cstdarg>
#include <cstddef>

namespace sys {

// Console streams.
constexpr int kStdout = 1;
constexpr int kStderr = 2;

class Os {
public:
    virtual ~Os() = default;

    // Files and devices.
    virtual int open(const char *path, int flags, mode_t mode) = 0;
    virtual int close(int fd) = 0;
    virtual int ioctl(int fd, unsigned long request, void *arg) = 0;
    virtual int ioctl_value(int fd, unsigned long request, unsigned long arg) = 0;
    virtual ssize_t read(int fd, void *buf, size_t count) = 0;
    virtual ssize_t write(int fd, const void *buf, size_t count) = 0;
    virtual off_t lseek(int fd, off_t offset, int whence) = 0;
    virtual int fsync(int fd) = 0;
    virtual int posix_fadvise(int fd, off_t offset, off_t len, int advice) = 0;
    virtual int unlink(const char *path) = 0;
    virtual int stat(const char *path, struct ::stat *st) = 0;
    virtual int mount(const char *source, const char *target, const char *fstype,
                      unsigned long flags, const void *data) = 0;
    virtual int umount(const char *target) = 0;
    virtual int statfs(const char *path, struct ::statfs *st) = 0;
    virtual int system(const char *command) = 0;
    virtual void *malloc(size_t size) = 0;
    virtual void free(void *ptr) = 0;

    // Waiting and time.
    virtual int select(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
                       struct timeval *timeout) = 0;
    virtual int usleep(useconds_t usec) = 0;
    virtual int gettimeofday(struct timeval *tv) = 0;

    // Sockets.
    virtual int socket(int domain, int type, int protocol) = 0;
    virtual int setsockopt(int fd, int level, int name, const void *value, socklen_t len) = 0;
    virtual int bind(int fd, const struct sockaddr *addr, socklen_t len) = 0;
    virtual int listen(int fd, int backlog) = 0;
    virtual int accept(int fd, struct sockaddr *addr, socklen_t *len) = 0;
    virtual ssize_t recv(int fd, void *buf, size_t len, int flags) = 0;
    virtual ssize_t send(int fd, const void *buf, size_t len, int flags) = 0;
    virtual int shutdown(int fd, int how) = 0;

    // Threads. The mutex calls are part of the seam so that a virtual clock knows which
    // threads are blocked.
    virtual int pthread_create(pthread_t *thread, const pthread_attr_t *attr,
                               void *(*start)(void *), void *arg) = 0;
    virtual int pthread_mutex_lock(pthread_mutex_t *mutex) = 0;
    virtual int pthread_mutex_unlock(pthread_mutex_t *mutex) = 0;

    // Console: the bytes of one print call, unchanged, on standard output or standard error.
    virtual void console(int stream, const char *data, size_t len) = 0;
    // Makes everything printed so far visible.
    virtual void flush_console() {}
};

// The implementation in use; the real one unless another was installed.
Os &os();
// Installs an implementation (nullptr puts the real one back) and returns the one installed
// before (nullptr for the real one). Not thread-safe: call it while no product thread runs.
Os *install(Os *implementation);
// The real implementation over libc.
Os &linux_os();

// Passes every call on to another implementation, the real one unless told otherwise: a fake
// derives from it and overrides only the calls it changes.
class ForwardingOs : public Os {
public:
    explicit ForwardingOs(Os &next = linux_os()) : next_(next) {}

    int open(const char *path, int flags, mode_t mode) override {
        return next_.open(path, flags, mode);
    }
    int close(int fd) override { return next_.close(fd); }
    int ioctl(int fd, unsigned long request, void *arg) override {
        return next_.ioctl(fd, request, arg);
    }
    int ioctl_value(int fd, unsigned long request, unsigned long arg) override {
        return next_.ioctl_value(fd, request, arg);
    }
    ssize_t read(int fd, void *buf, size_t count) override { return next_.read(fd, buf, count); }
    ssize_t write(int fd, const void *buf, size_t count) override {
        return next_.write(fd, buf, count);
    }
    off_t lseek(int fd, off_t offset, int whence) override {
        return next_.lseek(fd, offset, whence);
    }
    int fsync(int fd) override { return next_.fsync(fd); }
    int posix_fadvise(int fd, off_t offset, off_t len, int advice) override {
        return next_.posix_fadvise(fd, offset, len, advice);
    }
    int unlink(const char *path) override { return next_.unlink(path); }
    int stat(const char *path, struct ::stat *st) override { return next_.stat(path, st); }
    int mount(const char *source, const char *target, const char *fstype, unsigned long flags,
              const void *data) override {
        return next_.mount(source, target, fstype, flags, data);
    }
    int umount(const char *target) override { return next_.umount(target); }
    int statfs(const char *path, struct ::statfs *st) override { return next_.statfs(path, st); }
    int system(const char *command) override { return next_.system(command); }
    void *malloc(size_t size) override { return next_.malloc(size); }
    void free(void *ptr) override { next_.free(ptr); }

    int select(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
               struct timeval *timeout) override {
        return next_.select(nfds, readfds, writefds, exceptfds, timeout);
    }
    int usleep(useconds_t usec) override { return next_.usleep(usec); }
    int gettimeofday(struct timeval *tv) override { return next_.gettimeofday(tv); }

    int socket(int domain, int type, int protocol) override {
        return next_.socket(domain, type, protocol);
    }
    int setsockopt(int fd, int level, int name, const void *value, socklen_t len) override {
        return next_.setsockopt(fd, level, name, value, len);
    }
    int bind(int fd, const struct sockaddr *addr, socklen_t len) override {
        return next_.bind(fd, addr, len);
    }
    int listen(int fd, int backlog) override { return next_.listen(fd, backlog); }
    int accept(int fd, struct sockaddr *addr, socklen_t *len) override {
        return next_.accept(fd, addr, len);
    }
    ssize_t recv(int fd, void *buf, size_t len, int flags) override {
        return next_.recv(fd, buf, len, flags);
    }
    ssize_t send(int fd, const void *buf, size_t len, int flags) override {
        return next_.send(fd, buf, len, flags);
    }
    int shutdown(int fd, int how) override { return next_.shutdown(fd, how); }

    int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *),
                       void *arg) override {
        return next_.pthread_create(thread, attr, start, arg);
    }
    int pthread_mutex_lock(pthread_mutex_t *mutex) override {
        return next_.pthread_mutex_lock(mutex);
    }
    int pthread_mutex_unlock(pthread_mutex_t *mutex) override {
        return next_.pthread_mutex_unlock(mutex);
    }

    void console(int stream, const char *data, size_t len) override {
        next_.console(stream, data, len);
    }
    void flush_console() override { next_.flush_console(); }

protected:
    Os &next() const { return next_; }

private:
    Os &next_;
};

inline int open(const char *path, int flags, mode_t mode = 0) {
    return os().open(path, flags, mode);
}
inline int close(int fd) {
    return os().close(fd);
}
inline int ioctl(int fd, unsigned long request, void *arg) {
    return os().ioctl(fd, request, arg);
}
inline int ioctl(int fd, unsigned long request, unsigned long arg) {
    return os().ioctl_value(fd, request, arg);
}
inline ssize_t read(int fd, void *buf, size_t count) {
    return os().read(fd, buf, count);
}
inline ssize_t write(int fd, const void *buf, size_t count) {
    return os().write(fd, buf, count);
}
inline off_t lseek(int fd, off_t offset, int whence) {
    return os().lseek(fd, offset, whence);
}
inline int fsync(int fd) {
    return os().fsync(fd);
}
inline int posix_fadvise(int fd, off_t offset, off_t len, int advice) {
    return os().posix_fadvise(fd, offset, len, advice);
}
inline int unlink(const char *path) {
    return os().unlink(path);
}
inline int stat(const char *path, struct ::stat *st) {
    return os().stat(path, st);
}
inline int mount(const char *source, const char *target, const char *fstype, unsigned long flags,
                 const void *data) {
    return os().mount(source, target, fstype, flags, data);
}
inline int umount(const char *target) {
    return os().umount(target);
}
inline int statfs(const char *path, struct ::statfs *st) {
    return os().statfs(path, st);
}
inline int system(const char *command) {
    return os().system(command);
}
inline void *malloc(size_t size) {
    return os().malloc(size);
}
inline void free(void *ptr) {
    os().free(ptr);
}

inline int select(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
                  struct timeval *timeout) {
    return os().select(nfds, readfds, writefds, exceptfds, timeout);
}
inline int usleep(useconds_t usec) {
    return os().usleep(usec);
}
inline unsigned sleep(unsigned seconds) {
    os().usleep(static_cast<useconds_t>(seconds) * 1000000u);
    return 0;
}
inline int gettimeofday(struct timeval *tv) {
    return os().gettimeofday(tv);
}

inline int socket(int domain, int type, int protocol) {
    return os().socket(domain, type, protocol);
}
inline int setsockopt(int fd, int level, int name, const void *value, socklen_t len) {
    return os().setsockopt(fd, level, name, value, len);
}
inline int bind(int fd, const struct sockaddr *addr, socklen_t len) {
    return os().bind(fd, addr, len);
}
inline int listen(int fd, int backlog) {
    return os().listen(fd, backlog);
}
inline int accept(int fd, struct sockaddr *addr, socklen_t *len) {
    return os().accept(fd, addr, len);
}
inline ssize_t recv(int fd, void *buf, size_t len, int flags) {
    return os().recv(fd, buf, len, flags);
}
inline ssize_t send(int fd, const void *buf, size_t len, int flags) {
    return os().send(fd, buf, len, flags);
}
inline int shutdown(int fd, int how) {
    return os().shutdown(fd, how);
}

inline int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *),
                          void *arg) {
    return os().pthread_create(thread, attr, start, arg);
}
inline int pthread_mutex_lock(pthread_mutex_t *mutex) {
    return os().pthread_mutex_lock(mutex);
}
inline int pthread_mutex_unlock(pthread_mutex_t *mutex) {
    return os().pthread_mutex_unlock(mutex);
}

// A function that sees the bytes of every print call below made on the calling thread, both
// streams, before they go to the console. One per thread; null for none.
using ConsoleTap = void (*)(const char *data, size_t len);
// Sets the calling thread's tap and returns the one it had.
ConsoleTap set_console_tap(ConsoleTap tap);

// Console output, formatted as by the libc functions of the same names.
int printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
int vprintf(const char *format, va_list args) __attribute__((format(printf, 1, 0)));
// The text and one newline, on standard output.
int puts(const char *text);
// "prefix: <system error text>\n" on standard error, for the current errno.
void perror(const char *prefix);
// Makes everything printed so far visible at once (the console is also flushed whenever the
// process is about to wait).
inline void fflush_stdout() {
    os().flush_console();
}

}  // namespace sys
