#include "platform/sys.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace sys {
namespace {
Os *g_installed = nullptr;
}

Os &os() {
    return g_installed ? *g_installed : linux_os();
}

Os *install(Os *implementation) {
    Os *previous = g_installed;
    g_installed = implementation;
    return previous;
}

int vprintf(const char *format, va_list args) {
    char small[512];
    va_list again;
    va_copy(again, args);
    int len = std::vsnprintf(small, sizeof small, format, args);
    if (len < 0) {
        va_end(again);
        return len;
    }
    if (static_cast<size_t>(len) < sizeof small) {
        os().console(kStdout, small, static_cast<size_t>(len));
    } else {
        std::unique_ptr<char[]> big(new char[static_cast<size_t>(len) + 1]);
        std::vsnprintf(big.get(), static_cast<size_t>(len) + 1, format, again);
        os().console(kStdout, big.get(), static_cast<size_t>(len));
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
        os().console(kStderr, line, std::min(static_cast<size_t>(len), sizeof line - 1));
    }
    errno = saved;
}

}  // namespace sys
