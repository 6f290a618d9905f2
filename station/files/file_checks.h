// The files the station is given by name: what it reads (plan, line, configuration and token
// files) must be regular files of bounded size, so that a directory, a FIFO or a device can
// neither crash it, hang it nor fill its memory; what it writes (records, JUnit) must be
// regular files or absent, so that nothing but a file is ever appended to or replaced.
#pragma once

#include <cstddef>
#include <string>

namespace station {

// Plans, lines and configuration files are a few KiB; this leaves room for any real one.
constexpr size_t kMaxInputFileBytes = size_t{4} << 20;

// Reads the whole file at `path` into *text. False, with "PATH: problem" in *error, when it is
// not a regular file (nothing else is opened), holds more than `max_bytes` bytes, or cannot be
// read. Never blocks on what it reads.
bool read_input_file(const std::string &path, std::string *text, std::string *error,
                     size_t max_bytes = kMaxInputFileBytes);

// Empty when `path` could be read by read_input_file, else "PATH: problem". For files that a
// library reads by itself, checked before it does.
std::string input_file_problem(const std::string &path, size_t max_bytes = kMaxInputFileBytes);

// Empty when `path` may be written: a regular file the station may write, or absent in a
// folder it may write; with `replaced` (the file is written beside and renamed over) the
// folder must be writable in either case. Else "PATH: problem".
std::string output_file_problem(const std::string &path, bool replaced);

}  // namespace station
