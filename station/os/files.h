// Files, folders and paths as the station needs them, the same on every system it runs on:
// appends made durable, files replaced whole so that a reader sees the old one or the new one,
// reads at an offset, the station's lock, the identity of an open file against its path, and
// the user's folders. Paths are UTF-8; on Windows both '/' and '\' separate folders.
// Reasons are short texts for "PATH: what: reason" messages.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace station::os {

enum class FileKind {
    kMissing,
    kRegular,
    kDirectory,
    kFifo,
    kCharDevice,
    kBlockDevice,
    kSocket,
    kOther
};

// "a directory", "a FIFO", ...: what a path is when it is not a regular file.
const char *kind_name(FileKind kind);

// Which file a path or an open file is: a file replaced under the same name has another.
struct FileId {
    uint64_t volume = 0;
    uint64_t index = 0;
    bool operator==(const FileId &o) const { return volume == o.volume && index == o.index; }
    bool operator!=(const FileId &o) const { return !(*this == o); }
};

struct FileInfo {
    FileKind kind = FileKind::kMissing;
    uint64_t size = 0;
    FileId id;
    bool owner_writable = true;  // the owner's write permission (not read-only)
    // When its content was last written (ns on POSIX, 100 ns on Windows): only compared.
    uint64_t changed = 0;
};

// What `path` names (followed through links). True with kind kMissing when nothing is there;
// false with the reason when it cannot be told.
bool file_info(const std::string &path, FileInfo *info, std::string *reason);

// Whether this process may write the file at `path` (and read it, with `read_too`).
bool may_write(const std::string &path, bool read_too, std::string *reason);
// Whether this process may create and remove files in `folder`.
bool may_create_in(const std::string &folder, std::string *reason);

// An open file, closed when its holder goes.
class File {
public:
    enum Mode {
        kRead,    // reading, from the start
        kAppend,  // reading and appending, created when absent (rw-r--r--)
    };
    File() = default;
    ~File();
    File(File &&other) noexcept;
    File &operator=(File &&other) noexcept;
    File(const File &) = delete;
    File &operator=(const File &) = delete;

    // Opens `path`; never blocks (on a FIFO or device named by mistake either). A closed File
    // and the reason when it cannot.
    static File open(const std::string &path, Mode mode, std::string *reason);

    explicit operator bool() const;
    // The whole of `size` bytes, through short writes and interruptions; appended in kAppend.
    bool write_all(const void *data, size_t size, std::string *reason);
    // Up to `size` bytes from the current position: the count, 0 at the end, -1 on error.
    int64_t read(void *data, size_t size, std::string *reason);
    // Up to `size` bytes at `offset`, leaving the position for read() as it was.
    int64_t read_at(uint64_t offset, void *data, size_t size, std::string *reason);
    // What was written reaches the disk before this returns.
    bool sync(std::string *reason);
    bool info(FileInfo *info, std::string *reason) const;
    // Closes it now: false when the close reports data not written.
    bool close(std::string *reason);

private:
    friend bool replace_file_with(const std::string &, const std::string &, std::string *);
    intptr_t handle_ = -1;
};

// Replaces the file at `path` with `text` whole: written to a new file beside it, made durable
// and renamed over it, so that any reader finds the old file or the new one, never a part.
// The error names the path and the step that failed.
bool replace_file_with(const std::string &path, const std::string &text, std::string *error);

// Renames `from` to `to`, replacing `to` at once when it is there, durably.
bool rename_file(const std::string &from, const std::string &to, std::string *reason);
// Removes the file at `path` when no other process uses it: on POSIX when a write lock on the
// byte at `lock_byte` can be had (taken while it is removed; never on a file that this process
// holds open elsewhere, whose locks closing it would drop), on Windows when it is not open.
// True when it was removed.
bool remove_if_unlocked(const std::string &path, uint64_t lock_byte);

// Removes the file at `path`; true when it is gone (or was never there).
bool remove_file(const std::string &path);

// Every folder of `path` that is missing, made for this user only.
bool make_folders(const std::string &path, std::string *reason);

// Whether `path` (or, where it is not there yet, the nearest folder of it that is) lies on a
// network drive: a UNC path (\\server\share) or a mapped network drive on Windows, an NFS,
// SMB/CIFS, AFS, Coda, Ceph or NCP file system on Linux. True with the kind ("NFS", "a network
// drive") in *kind; false when it is local or cannot be told.
bool on_network_drive(const std::string &path, std::string *kind);
// The decisions beneath it, the same on every system: the name of the network file system of
// a Linux statfs f_type (null for any other), and whether a path is a UNC one
// (\\server\share\…, //server/share/…, \\?\UNC\…; not \\?\C:\… nor \\.\ devices).
const char *network_file_system(uint64_t statfs_type);
bool is_unc_path(const std::string &path);

// The folder part of `path` ("." when it has none; the root stays the root).
std::string folder_of(const std::string &path);
// The last part of `path`.
std::string file_name_of(const std::string &path);
// Whether `path` names a folder of its own (holds a separator), and whether it is absolute
// (from a root or, on Windows, a drive).
bool has_folder(const std::string &path);
bool is_absolute_path(const std::string &path);
// `folder` and `name` joined with this system's separator.
std::string join_path(const std::string &folder, const std::string &name);
// The absolute path of the file, links resolved; `path` itself when it cannot be found.
std::string real_path(const std::string &path);
// The working folder; empty when it cannot be told.
std::string current_folder();
// The folder for temporary files.
std::string temp_folder();
// A temporary file removed when it is closed (std::fclose); null with errno when none.
std::FILE *temp_file();
// The program's arguments in UTF-8, for main to read instead of its own: Windows hands main
// them in the installation's code page, which cannot spell every file name, so there they
// are read again from the wide command line. Valid while the program runs.
char **utf8_arguments(int argc, char **argv);

// The path of the running program.
std::string program_path();

// The station's folders of the user: for its data (the record database) and for its
// configuration. On POSIX $XDG_DATA_HOME/k5 (else ~/.local/share/k5) and $XDG_CONFIG_HOME/k5
// (else ~/.config/k5); on Windows both are %APPDATA%\k5. Empty without a home.
enum class UserFolder { kData, kConfig };
std::string user_folder(UserFolder which);

// An environment variable, UTF-8; empty when unset.
std::string environment(const char *name);
// Sets (or with an empty value, removes) an environment variable of this process.
void set_environment(const char *name, const std::string &value);

// Closes a C runtime descriptor (the station's pipes and files named by number).
int close_descriptor(int fd);

// The lock a station holds on its lock file while it runs. Every live process of a station
// holds it shared; a process that gets it exclusively knows that no other one runs. Going from
// exclusive to shared never needs an upgrade, which not every system offers.
class StationLock {
public:
    StationLock() = default;
    ~StationLock();
    StationLock(const StationLock &) = delete;
    StationLock &operator=(const StationLock &) = delete;

    // Opens (creating) the lock file; false with the reason.
    bool open(const std::string &path, std::string *reason);
    explicit operator bool() const;
    // Exclusive at once, or false when another process holds the lock in any way.
    bool try_alone();
    // Shared: an exclusive lock held becomes shared; else waits while another process holds
    // it exclusively (it is marking the station's open runs).
    bool share();
    // Lets go of the lock and the file.
    void release();

private:
    intptr_t handle_ = -1;
    bool exclusive_ = false;
};

}  // namespace station::os
