#include "station/os/console.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace station::os {

namespace {

HANDLE handle_of(int fd) {
    return reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
}

// A console, not merely a character device (the NUL device is one too).
bool is_console(HANDLE h) {
    DWORD mode = 0;
    return h != INVALID_HANDLE_VALUE && h != nullptr && ::GetConsoleMode(h, &mode) != 0;
}

// UTF-16 from the console to the UTF-8 the station reads.
std::string utf8_of(const wchar_t *text, int count) {
    if (count <= 0)
        return {};
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, count, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(size > 0 ? size : 0), '\0');
    if (size > 0)
        ::WideCharToMultiByte(CP_UTF8, 0, text, count, out.data(), size, nullptr, nullptr);
    return out;
}

}  // namespace

bool is_terminal(int fd) {
    return is_console(handle_of(fd));
}

bool stdout_is_terminal() {
    return is_console(::GetStdHandle(STD_OUTPUT_HANDLE));
}

bool input_is_foreground_terminal() {
    return is_console(::GetStdHandle(STD_INPUT_HANDLE));
}

namespace {

// The console's settings before the station changed them: the console outlives the station
// (the operator's command window), so they are put back at exit.
struct ConsoleSettings {
    UINT output_cp = 0;
    UINT input_cp = 0;
    DWORD modes[2] = {0, 0};
    bool changed[2] = {false, false};
};
ConsoleSettings g_console;
const DWORD kOutputs[2] = {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};

void restore_console() {
    if (g_console.output_cp)
        ::SetConsoleOutputCP(g_console.output_cp);
    if (g_console.input_cp)
        ::SetConsoleCP(g_console.input_cp);
    for (int i = 0; i < 2; ++i) {
        if (g_console.changed[i])
            ::SetConsoleMode(::GetStdHandle(kOutputs[i]), g_console.modes[i]);
    }
}

}  // namespace

void prepare_console() {
    static std::once_flag once;
    std::call_once(once, [] {
        g_console.output_cp = ::GetConsoleOutputCP();
        g_console.input_cp = ::GetConsoleCP();
        ::SetConsoleOutputCP(CP_UTF8);
        ::SetConsoleCP(CP_UTF8);
        for (int i = 0; i < 2; ++i) {
            HANDLE h = ::GetStdHandle(kOutputs[i]);
            DWORD mode = 0;
            if (is_console(h) && ::GetConsoleMode(h, &mode) &&
                ::SetConsoleMode(
                    h, mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) {
                g_console.modes[i] = mode;
                g_console.changed[i] = true;
            }
        }
        std::atexit(restore_console);
    });
}

// Windows cannot wait on a pipe and an event at once, so a thread of its own reads the input
// into a bounded buffer, and a read waits on that buffer or the stop. Stopped, the thread is
// asked to cancel its read; where the system cannot, it stays blocked until the process ends,
// holding only this shared state.
struct StoppableInput::State {
    int fd = -1;
    std::mutex mutex;
    std::condition_variable changed;
    std::string buffer;
    bool started = false;
    bool ended = false;
    bool stopped = false;
    std::atomic<HANDLE> reader{nullptr};  // the reading thread, for its read to be cancelled
};

namespace {

constexpr size_t kMostBuffered = 64 * 1024;

void read_input(const std::shared_ptr<StoppableInput::State> &state) {
    HANDLE in = handle_of(state->fd);
    const bool console = is_console(in);
    for (;;) {
        std::string got;
        bool end = false;
        if (console) {
            wchar_t wide[512];
            DWORD n = 0;
            if (!::ReadConsoleW(in, wide, 512, &n, nullptr)) {
                end = ::GetLastError() != ERROR_OPERATION_ABORTED;
            } else {
                got = utf8_of(wide, static_cast<int>(n));
                // Ctrl-Z at the start of a line ends a console's input.
                end = !got.empty() && got[0] == '\x1a';
                if (end)
                    got.clear();
            }
        } else {
            char buf[4096];
            DWORD n = 0;
            const BOOL ok = ::ReadFile(in, buf, sizeof buf, &n, nullptr);
            end = !ok || n == 0;
            got.assign(buf, n);
        }
        std::unique_lock<std::mutex> lock(state->mutex);
        if (state->stopped)
            return;
        state->buffer += got;
        if (end)
            state->ended = true;
        state->changed.notify_all();
        if (end)
            return;
        state->changed.wait(lock,
                            [&] { return state->stopped || state->buffer.size() < kMostBuffered; });
        if (state->stopped)
            return;
    }
}

}  // namespace

StoppableInput::StoppableInput(int fd) : state_(std::make_shared<State>()) {
    state_->fd = fd;
}

StoppableInput::~StoppableInput() {
    stop();
}

bool StoppableInput::ok() const {
    HANDLE h = handle_of(state_->fd);
    return h != INVALID_HANDLE_VALUE && h != nullptr;
}

std::ptrdiff_t StoppableInput::read(char *data, size_t size) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    if (!state_->started && !state_->stopped) {
        state_->started = true;
        std::shared_ptr<State> state = state_;
        std::thread reader([state] {
            HANDLE self = nullptr;
            ::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(),
                              &self, 0, FALSE, DUPLICATE_SAME_ACCESS);
            state->reader.store(self);
            read_input(state);
            if (HANDLE h = state->reader.exchange(nullptr))
                ::CloseHandle(h);
        });
        reader.detach();
    }
    state_->changed.wait(
        lock, [&] { return state_->stopped || !state_->buffer.empty() || state_->ended; });
    if (state_->stopped)
        return -1;
    if (state_->buffer.empty())
        return 0;
    const size_t n = std::min(size, state_->buffer.size());
    state_->buffer.copy(data, n);
    state_->buffer.erase(0, n);
    state_->changed.notify_all();  // room again for the reader
    return static_cast<std::ptrdiff_t>(n);
}

void StoppableInput::stop() {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->stopped)
            return;
        state_->stopped = true;
    }
    state_->changed.notify_all();
    if (HANDLE h = state_->reader.exchange(nullptr)) {
        ::CancelSynchronousIo(h);
        ::CloseHandle(h);
    }
}

bool input_pipe(int *read_fd, int *write_fd) {
    int p[2];
    if (::_pipe(p, 4096, _O_BINARY | _O_NOINHERIT) != 0)
        return false;
    *read_fd = p[0];
    *write_fd = p[1];
    return true;
}

bool write_all(int fd, const char *data, size_t size) {
    while (size > 0) {
        const unsigned chunk = size > 1u << 30 ? 1u << 30 : static_cast<unsigned>(size);
        const int n = ::_write(fd, data, chunk);
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

namespace {

void (*g_stop_handler)(int) = nullptr;

BOOL WINAPI on_console_event(DWORD event) {
    void (*handler)(int) = g_stop_handler;
    if (handler == nullptr)
        return FALSE;
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            handler(2);
            return TRUE;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            // The process ends when this returns: give the line the system's few seconds to
            // record its runs; the station's own exit ends the wait sooner.
            handler(15);
            ::Sleep(10000);
            return TRUE;
        default:
            return FALSE;
    }
}

}  // namespace

void on_stop_request(void (*handler)(int)) {
    g_stop_handler = handler;
    ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

}  // namespace station::os
