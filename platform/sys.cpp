/*
 * Routes console output and the choice of Os. The print functions format their text, then hand the
 * bytes to the calling thread's tap, if set, and to the Os in use. The installed pointer is shared
 * by all threads, while the tap belongs to one, so another thread's output never reaches it.
 */
#include "platform/sys.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace sys {
namespace {
Os *g_installed = nullptr;
// Each thread's tap: the server's main thread sets one while a test runs.
thread_local ConsoleTap t_tap = nullptr;

// The one way out to the console for the print functions below: the tap first, then the Os.
void print(int stream, const char *data, size_t len) {
    if (t_tap != nullptr)
        t_tap(data, len);
    os().console(stream, data, len);
}
}  // namespace

Os &os() {
    return g_installed ? *g_installed : linux_os();
}

ConsoleTap set_console_tap(ConsoleTap tap) {
    ConsoleTap previous = t_tap;
    t_tap = tap;
    return previous;
}

Os *install(Os *implementation) {
    Os *previous = g_installed;
    g_installed = implementation;
    return previous;
}

// Formats into the stack buffer first; that pass consumes args, so the copy is kept for a second
// one.
int vprintf(const char *format, va_list args) {
    char small[512];
    va_list again;
    va_copy(again, args);
    int len = std::vsnprintf(small, sizeof small, format, args);
    if (len < 0) {
        va_end(again);
        return len;
    }
    // The length excludes the NUL: 511 bytes fit, 512 go to the heap.
    if (static_cast<size_t>(len) < sizeof small) {
        print(kStdout, small, static_cast<size_t>(len));
    } else {
        std::unique_ptr<char[]> big(new char[static_cast<size_t>(len) + 1]);
        std::vsnprintf(big.get(), static_cast<size_t>(len) + 1, format, again);
        print(kStdout, big.get(), static_cast<size_t>(len));
    }
    va_end(again);
    return len;
}

int printf(const char *format, ...) {
    va_list args;
    va_start(args, format);
    int len = sys::vprintf(format, args);
    va_end(args);
    return len;
}

int puts(const char *text) {
    return sys::printf("%s\n", text);
}

void perror(const char *prefix) {
    int saved = errno;
    char line[256];
    int len = std::snprintf(line, sizeof line, "%s: %s\n", prefix, std::strerror(saved));
    if (len > 0) {
        // snprintf returns the untruncated length, so it is capped at the 255 bytes the buffer
        // really holds.
        print(kStderr, line, std::min(static_cast<size_t>(len), sizeof line - 1));
    }
    errno = saved;
}

}  // namespace sys
