// The console: whether the standard streams are a terminal, output that shows UTF-8 and the
// terminal's control sequences, input that another thread can stop, and the operator's requests
// to stop the station (Ctrl-C, a closed window, SIGTERM).
#pragma once

#include <cstddef>
#include <memory>

namespace station::os {

// The C runtime's descriptor of standard input.
inline constexpr int kStandardInput = 0;

// Whether the descriptor is an interactive terminal (a console window on Windows).
bool is_terminal(int fd);
bool stdout_is_terminal();
// Standard input is a terminal and this process is in its foreground, so that reading it does
// not stop the process (POSIX job control; on Windows: standard input is a console).
bool input_is_foreground_terminal();

// Makes the console show what the station writes: UTF-8 text and the control sequences that
// redraw the status block (Windows); nothing to do on POSIX terminals.
void prepare_console();

// Input read on a thread of its own that another thread can stop at any time.
class StoppableInput {
public:
    explicit StoppableInput(int fd);
    ~StoppableInput();
    StoppableInput(const StoppableInput &) = delete;
    StoppableInput &operator=(const StoppableInput &) = delete;

    // False when it cannot be stopped (the system gave no means): then it must not be read.
    bool ok() const;
    // Waits for input: the count of bytes read, 0 at the end of the input, -1 once stopped.
    std::ptrdiff_t read(char *data, size_t size);
    // From any thread: a read waiting returns -1, and so does every later one.
    void stop();

    struct State;

private:
    std::shared_ptr<State> state_;
};

// A pipe of the C runtime's descriptors, not inherited by child programs: what is written to
// *write_fd comes out of *read_fd, as input fed to the station. Close both with
// close_descriptor (files.h).
bool input_pipe(int *read_fd, int *write_fd);
// Writes all of `data` to a descriptor, waiting as needed; false when it could not.
bool write_all(int fd, const char *data, size_t size);

// Calls `handler` with a signal number (2 for an interrupt, 15 for termination, 1 for a hang-up)
// when the operator or the system asks the station to stop: SIGINT, SIGTERM and SIGHUP on POSIX;
// Ctrl-C, Ctrl-Break, the console window closed, log-off and shut-down on Windows, where the
// process is then held for a few seconds so that the line can record its runs. The handler
// must be safe in a signal handler. Also makes a write to a closed pipe or socket an error
// rather than the end of the process.
void on_stop_request(void (*handler)(int));

}  // namespace station::os
