/*
 * Does the station's file, path, environment and lock work through the Windows API. Paths and
 * texts come in as UTF-8, are widened for the system's wide calls and narrowed again on the way
 * out. Where a caller gets a reason for a failure, the Windows error code is first turned into one
 * of a fixed set of English texts. File and StationLock each own one handle, kept as an integer
 * with -1 for none, and close it when they go. Replacing a file joins these pieces: a new file
 * beside the old one is written, synced and closed, and only then renamed over it.
 */
#include "station/os/files.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <shellapi.h>  // after windows.h, which it needs

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

namespace station::os {

namespace {

// Lets others read, write, rename or delete a file while it is open here; without the delete
// share, a rename over a file held open here would be refused.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE handle_of(intptr_t h) {
    return reinterpret_cast<HANDLE>(h);
}

// INVALID_HANDLE_VALUE is -1 as an integer, so the -1 that marks an empty File or StationLock can
// never be a usable file handle.
intptr_t value_of(HANDLE h) {
    return reinterpret_cast<intptr_t>(h);
}

// The first call only measures, the second fills. The length is passed explicitly, so no
// terminator is counted in the result. With flags 0 a malformed byte is replaced and does not make
// the conversion fail.
std::wstring widen(const std::string &utf8) {
    // The API treats a length of 0 as an error, so empty text is answered here.
    if (utf8.empty())
        return {};
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), &out[0], n);
    return out;
}

// The way back from widen, again measuring first: one UTF-16 unit may need up to three bytes, so
// the size cannot be taken from the input.
std::string narrow(const wchar_t *wide, size_t size) {
    if (size == 0)
        return {};
    const int n =
        WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(size), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(size), &out[0], n, nullptr, nullptr);
    return out;
}

std::string narrow(const std::wstring &wide) {
    return narrow(wide.data(), wide.size());
}

// The station's own texts for what goes wrong with files: the system's are in the language of
// the installation.
std::string reason_of(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return "No such file or directory";
        case ERROR_ACCESS_DENIED:
            return "Permission denied";
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return "In use by another program";
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return "No space left on device";
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return "File exists";
        case ERROR_WRITE_PROTECT:
            return "Read-only file system";
        case ERROR_INVALID_NAME:
        case ERROR_BAD_PATHNAME:
        case ERROR_FILENAME_EXCED_RANGE:
            return "Invalid file name";
        case ERROR_DIRECTORY:
            return "Not a directory";
        case ERROR_BAD_DEV_TYPE:
            return "A device, not a file";
        case ERROR_NOT_READY:
        case ERROR_DEV_NOT_EXIST:
            return "Device not ready";
        case ERROR_CRC:
        case ERROR_READ_FAULT:
        case ERROR_WRITE_FAULT:
        case ERROR_GEN_FAILURE:
            return "Input/output error";
        default:
            // The number is kept so that an error without a text here can still be looked up, as
            // in "Windows error 1234".
            return "Windows error " + std::to_string(error);
    }
}

// Must come straight after the call that failed: a later API call may overwrite the thread's last
// error.
std::string last_reason() {
    return reason_of(GetLastError());
}

bool is_separator(char c) {
    return c == '/' || c == '\\';
}

// Names in the device namespace (\\.\pipe\..., \\.\COM1) are never files.
bool is_device_path(const std::string &path) {
    // The exception is a drive behind "\\?\": in "\\?\C:\x" the colon stands at index 5, so the
    // path names an ordinary file.
    return path.size() >= 4 && is_separator(path[0]) && is_separator(path[1]) &&
           (path[2] == '.' || path[2] == '?') && is_separator(path[3]) &&
           !(path[2] == '?' && path.size() >= 6 && path[5] == ':');
}

// The length of the root of `path`: "C:\" 3, "C:" 2, "\" 1, "\\server\share\" its length.
size_t root_length(const std::string &path) {
    // "C:x" has root 2, not 3: without the separator it is relative to the current folder of drive
    // C.
    if (path.size() >= 2 && path[1] == ':')
        return path.size() >= 3 && is_separator(path[2]) ? 3 : 2;
    if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
        size_t at = path.find_first_of("/\\", 2);
        if (at == std::string::npos)
            return path.size();
        // Finds the end of the share name. In "\\srv\share\x" the first search stops at 5, this
        // one at 11, and the root is 12 characters with its separator.
        at = path.find_first_of("/\\", at + 1);
        return at == std::string::npos ? path.size() : at + 1;
    }
    return !path.empty() && is_separator(path[0]) ? 1 : 0;
}

// A folder's handle also reports as a disk file, so kRegular is only provisional until handle_info
// has read the attributes.
FileKind kind_of_handle(HANDLE h) {
    switch (GetFileType(h)) {
        case FILE_TYPE_DISK:
            return FileKind::kRegular;
        case FILE_TYPE_CHAR:
            return FileKind::kCharDevice;
        case FILE_TYPE_PIPE:
            return FileKind::kFifo;
        default:
            return FileKind::kOther;
    }
}

bool handle_info(HANDLE h, FileInfo *info, std::string *reason) {
    *info = FileInfo{};
    info->kind = kind_of_handle(h);
    // Devices and pipes have no size or file index to ask for: the kind alone is a complete
    // answer.
    if (info->kind != FileKind::kRegular)
        return true;
    BY_HANDLE_FILE_INFORMATION fi{};
    if (!GetFileInformationByHandle(h, &fi)) {
        *reason = last_reason();
        return false;
    }
    if (fi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        info->kind = FileKind::kDirectory;
    // Windows hands out 64-bit values as two 32-bit halves: high 1 and low 5 make 4294967301. The
    // cast must come before the shift, or the high half would be lost.
    info->size = (static_cast<uint64_t>(fi.nFileSizeHigh) << 32) | fi.nFileSizeLow;
    // Volume and index together identify the file itself, so two names for one file, such as hard
    // links, give the same id.
    info->id.volume = fi.dwVolumeSerialNumber;
    info->id.index = (static_cast<uint64_t>(fi.nFileIndexHigh) << 32) | fi.nFileIndexLow;
    // Reflects the read-only attribute alone, not the access rights of the user; may_write tries
    // those.
    info->owner_writable = (fi.dwFileAttributes & FILE_ATTRIBUTE_READONLY) == 0;
    // The last write in FILETIME units, 100 ns ticks since 1601, not in the ms since 1970 that
    // now_ms gives.
    info->changed = (static_cast<uint64_t>(fi.ftLastWriteTime.dwHighDateTime) << 32) |
                    fi.ftLastWriteTime.dwLowDateTime;
    return true;
}

// Opens what `path` names only to look at it (a folder too), following links.
HANDLE open_to_look(const std::string &path) {
    // Access 0 asks for no right to the data, so a file that others hold locked against reading
    // can still be looked at. Windows opens a folder only with the backup flag.
    return CreateFileW(widen(path).c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// What an open of `path` to look tells of it; a failed open is told by `error` when not 0, else
// by the open's own error.
bool look_at(const std::string &path, FileInfo *info, std::string *reason, DWORD error) {
    const HANDLE h = open_to_look(path);
    if (h == INVALID_HANDLE_VALUE) {
        *reason = error ? reason_of(error) : last_reason();
        return false;
    }
    // handle_info has already put its error into words, so closing the handle cannot disturb the
    // reason.
    const bool ok = handle_info(h, info, reason);
    CloseHandle(h);
    return ok;
}

}  // namespace

// The texts are literals and need no freeing. Kinds without a case of their own, kRegular among
// them, get the default.
const char *kind_name(FileKind kind) {
    switch (kind) {
        case FileKind::kDirectory:
            return "a directory";
        case FileKind::kFifo:
            return "a pipe";
        case FileKind::kCharDevice:
        case FileKind::kBlockDevice:
            return "a device";
        case FileKind::kSocket:
            return "a socket";
        case FileKind::kMissing:
            return "missing";
        default:
            return "not a plain file";
    }
}

// A path that names nothing is a successful answer, not an error: it returns true with `info` as
// FileInfo's defaults left it.
bool file_info(const std::string &path, FileInfo *info, std::string *reason) {
    *info = FileInfo{};
    // Answered from the name alone, because opening a pipe or a serial port could already affect
    // whoever is at the other end.
    if (is_device_path(path)) {
        info->kind = FileKind::kCharDevice;
        return true;
    }
    WIN32_FILE_ATTRIBUTE_DATA attributes{};
    if (!GetFileAttributesExW(widen(path).c_str(), GetFileExInfoStandard, &attributes)) {
        // Taken before look_at, whose own open replaces the last error; if that open fails too,
        // this first error is the one reported.
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            return true;
        // Devices (NUL, CON, COM1) have no attributes: opened only to be told what they are.
        return look_at(path, info, reason, error);
    }
    // For a folder only the kind is filled in; size, id and time of change keep their defaults.
    if (attributes.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        info->kind = FileKind::kDirectory;
        return true;
    }
    // The attributes were readable, so nothing is known to be wrong yet: the 0 lets a failing open
    // report its own error.
    return look_at(path, info, reason, 0);
}

// Lets the system decide by opening the file with the rights wanted and closing it again. Nothing
// is written, and with OPEN_EXISTING a missing file is a failure and is not created.
bool may_write(const std::string &path, bool read_too, std::string *reason) {
    const HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_WRITE | (read_too ? GENERIC_READ : 0),
                                 kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        *reason = last_reason();
        return false;
    }
    CloseHandle(h);
    return true;
}

// Checks that `folder` exists and is a directory; nothing is created to find out.
bool may_create_in(const std::string &folder, std::string *reason) {
    const DWORD attributes = GetFileAttributesW(widen(folder).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        *reason = last_reason();
        return false;
    }
    // The attribute call succeeded, so there is no last error to read and the fitting code is
    // given by hand.
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        *reason = reason_of(ERROR_DIRECTORY);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------

File::~File() {
    if (handle_ != -1)
        CloseHandle(handle_of(handle_));
}

// Leaving -1 behind makes the other File empty, so its destructor does not close the handle that
// now belongs here.
File::File(File &&other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

File &File::operator=(File &&other) noexcept {
    // Without this check a move onto itself would close the handle and then go on holding its
    // stale value.
    if (this != &other) {
        if (handle_ != -1)
            CloseHandle(handle_of(handle_));
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

// Failure is told by an empty File along with `reason`, so callers test the result before use.
// Reading needs an existing file; the other mode creates a missing one and keeps the content of
// one that is there.
File File::open(const std::string &path, Mode mode, std::string *reason) {
    File file;
    if (is_device_path(path)) {
        *reason = "not a file";
        return file;
    }
    // Appending without the right to write elsewhere: every write goes to the end, as
    // O_APPEND does.
    const DWORD access = mode == kRead ? GENERIC_READ : GENERIC_READ | FILE_APPEND_DATA;
    const HANDLE h =
        CreateFileW(widen(path).c_str(), access, kShareAll, nullptr,
                    mode == kRead ? OPEN_EXISTING : OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        *reason = last_reason();
    else
        file.handle_ = value_of(h);
    return file;
}

File::operator bool() const {
    return handle_ != -1;
}

// Goes on until all is written, as one call may take only part. A size of 0 succeeds without
// touching the file.
bool File::write_all(const void *data, size_t size, std::string *reason) {
    const char *p = static_cast<const char *>(data);
    size_t done = 0;
    while (done < size) {
        // WriteFile counts in a 32-bit DWORD, so pieces are capped at 1 GiB: 2.5 GiB goes out as
        // 1, 1 and 0.5.
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(size - done, 1u << 30));
        DWORD n = 0;
        if (!WriteFile(handle_of(handle_), p + done, chunk, &n, nullptr)) {
            *reason = last_reason();
            return false;
        }
        done += n;
    }
    return true;
}

// A single read, which may return fewer bytes than asked for, and at most 1 GiB. 0 means the end,
// -1 a failure with `reason` set.
int64_t File::read(void *data, size_t size, std::string *reason) {
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
    if (!ReadFile(handle_of(handle_), data, chunk, &n, nullptr)) {
        // A broken pipe means the writer has closed its end, which for a reader is simply the end
        // of the input.
        if (GetLastError() == ERROR_HANDLE_EOF || GetLastError() == ERROR_BROKEN_PIPE)
            return 0;
        *reason = last_reason();
        return -1;
    }
    return n;
}

int64_t File::read_at(uint64_t offset, void *data, size_t size, std::string *reason) {
    // A read at an offset moves the position of a synchronous handle: it is put back.
    LARGE_INTEGER zero{}, position{};
    // Moving by zero from the current position changes nothing and reports where the handle
    // stands.
    if (!SetFilePointerEx(handle_of(handle_), zero, &position, FILE_CURRENT)) {
        *reason = last_reason();
        return -1;
    }
    // On a synchronous handle the OVERLAPPED only carries the offset, split in halves: 0x100000005
    // becomes Offset 5 and OffsetHigh 1.
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
    int64_t result = n;
    if (ReadFile(handle_of(handle_), data, chunk, &n, &at)) {
        result = n;
    } else if (GetLastError() == ERROR_HANDLE_EOF) {
        // With an offset given, a read at or past the end fails with this error instead of
        // succeeding with 0 bytes.
        result = 0;
    } else {
        *reason = last_reason();
        result = -1;
    }
    // Reached after success, end and failure alike, so a following read() goes on where it was.
    // Until then the position is displaced, so one File must not be read from two threads at once.
    SetFilePointerEx(handle_of(handle_), position, nullptr, FILE_BEGIN);
    return result;
}

// Returns once Windows has passed its buffered data for the file on to the device.
// replace_file_with needs this before its rename, so that the old file is not given up for data
// still in memory.
bool File::sync(std::string *reason) {
    if (FlushFileBuffers(handle_of(handle_)))
        return true;
    *reason = last_reason();
    return false;
}

bool File::info(FileInfo *info, std::string *reason) const {
    return handle_info(handle_of(handle_), info, reason);
}

bool File::close(std::string *reason) {
    // The handle is given up before the close, so the destructor cannot close it a second time
    // even when the close fails. A File that holds nothing closes with success.
    const intptr_t h = std::exchange(handle_, -1);
    if (h == -1 || CloseHandle(handle_of(h)))
        return true;
    *reason = last_reason();
    return false;
}

// ---------------------------------------------------------------------------------------------

bool replace_file_with(const std::string &path, const std::string &text, std::string *error) {
    // A new name beside the file, never one that is there: the process, a count and the clock.
    static std::atomic<unsigned> count{0};
    std::string temp;
    File file;
    DWORD failure = 0;
    // Only a name already taken is worth another try; other errors would come back the same, so
    // they end the loop at once.
    for (int tries = 0; tries < 16 && !file; ++tries) {
        const auto clock = static_cast<unsigned long long>(
            std::chrono::steady_clock::now().time_since_epoch().count());
        // For "a.txt" this gives something like "a.txt.1234-0-56789.tmp". The count keeps threads
        // of one process apart. Being in the same folder keeps the later rename on one volume.
        temp = path + "." + std::to_string(GetCurrentProcessId()) + "-" +
               std::to_string(count.fetch_add(1)) + "-" + std::to_string(clock % 1000000) + ".tmp";
        // CREATE_NEW makes the system itself refuse an existing name, with no gap between checking
        // and creating. Share mode 0 keeps others out until the file is complete and closed.
        const HANDLE h = CreateFileW(widen(temp).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                     FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE)
            file.handle_ = value_of(h);
        else if ((failure = GetLastError()) != ERROR_FILE_EXISTS)
            break;
    }
    if (!file) {
        *error = "cannot create a file beside '" + path + "': " + reason_of(failure);
        return false;
    }
    std::string reason;
    bool ok = file.write_all(text.data(), text.size(), &reason) && file.sync(&reason);
    // The close stands first so that it runs after a failed write too: with share mode 0, the file
    // can be neither renamed nor deleted while this handle is open.
    ok = file.close(&reason) && ok;
    if (!ok)
        *error = "cannot write '" + temp + "': " + reason;
    if (ok && !rename_file(temp, path, &reason)) {
        *error = "cannot replace '" + path + "': " + reason;
        ok = false;
    }
    // `path` has not been replaced on any failure that leads here; only the temporary file is left
    // to clear away.
    if (!ok)
        DeleteFileW(widen(temp).c_str());
    return ok;
}

bool rename_file(const std::string &from, const std::string &to, std::string *reason) {
    const std::wstring wide_from = widen(from), wide_to = widen(to);
    // A reader that holds the old file open without letting it go refuses the rename for a
    // moment (a viewer, a virus scanner): a few tries before it counts as failed.
    for (int tries = 0;; ++tries) {
        // The write-through flag holds the call back until the move has reached the disk.
        if (MoveFileExW(wide_from.c_str(), wide_to.c_str(),
                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return true;
        const DWORD error = GetLastError();
        // At most 21 attempts with 20 pauses of 50 ms, about one second in all. A lasting denial
        // takes that long to be reported too, as its code is the same as that of a passing one.
        if (tries >= 20 || (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION)) {
            *reason = reason_of(error);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

bool remove_file(const std::string &path) {
    if (DeleteFileW(widen(path).c_str()))
        return true;
    // A file that is already gone, or whose folder is, counts as removed.
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// A file that any process holds open cannot be deleted unless it was opened for that.
bool remove_if_unlocked(const std::string &path, uint64_t lock_byte) {
    (void)lock_byte;
    // Unlike remove_file, this gives false for a file that does not exist.
    return DeleteFileW(widen(path).c_str()) != 0;
}

bool make_folders(const std::string &path, std::string *reason) {
    const size_t root = root_length(path);
    // Each separator past the root ends a part, and so does the end of the path, hence `<=`.
    // "C:\a\b" has root 3 and creates "C:\a" at 4 and "C:\a\b" at 6.
    for (size_t at = root; at <= path.size(); ++at) {
        if (at != path.size() && !is_separator(path[at]))
            continue;
        // Skips empty parts, from doubled or trailing separators. The comparison with `root` comes
        // first, so that path[at - 1] is not read at 0.
        if (at == root || is_separator(path[at - 1]))
            continue;
        const std::wstring part = widen(path.substr(0, at));
        if (CreateDirectoryW(part.c_str(), nullptr))
            continue;
        // Saved before the attributes are asked for, which may change the last error. An existing
        // folder is fine, while a file of that name is a failure; folders made before it stay.
        const DWORD error = GetLastError();
        const DWORD attributes = GetFileAttributesW(part.c_str());
        if (error == ERROR_ALREADY_EXISTS && attributes != INVALID_FILE_ATTRIBUTES &&
            (attributes & FILE_ATTRIBUTE_DIRECTORY))
            continue;
        *reason = reason_of(error);
        return false;
    }
    return true;
}

bool on_network_drive(const std::string &path, std::string *kind) {
    // The full path: a relative one may start from a share, and a drive's letter is its first.
    const std::wstring wide = widen(path.empty() ? std::string(".") : path);
    std::wstring full(MAX_PATH, L'\0');
    DWORD n = GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), &full[0], nullptr);
    // On success the call returns the length without the terminator; when the buffer is too small,
    // it returns the size needed. So a result not below the buffer's size means a second try.
    if (n >= full.size()) {
        full.assign(n + 1, L'\0');
        n = GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), &full[0], nullptr);
    }
    // A path that cannot be resolved counts as local.
    if (n == 0 || n >= full.size())
        return false;
    full.resize(n);
    if (is_unc_path(narrow(full))) {
        *kind = "a network share";
        return true;
    }
    if (full.size() >= 2 && full[1] == L':') {
        // GetDriveTypeW wants the root with its backslash, "Z:\" and not "Z:".
        const std::wstring root = full.substr(0, 2) + L"\\";
        if (GetDriveTypeW(root.c_str()) == DRIVE_REMOTE) {
            *kind = "a mapped network drive";
            return true;
        }
    }
    return false;
}

// Never cuts into the root: "C:\a\b" gives "C:\a", "C:\a" gives "C:\", "C:a" gives "C:" and a bare
// "a" gives ".".
std::string folder_of(const std::string &path) {
    const size_t root = root_length(path);
    const size_t slash = path.find_last_of("/\\");
    if (slash == std::string::npos || slash < root)
        return root > 0 ? path.substr(0, root) : ".";
    return slash + 1 == root ? path.substr(0, root) : path.substr(0, slash);
}

std::string file_name_of(const std::string &path) {
    const size_t slash = path.find_last_of("/\\");
    const size_t root = root_length(path);
    // The root may reach past the last separator, or there may be none: "C:a.txt" starts at 2 and
    // gives "a.txt". A path that ends in a separator gives an empty name.
    const size_t start = slash == std::string::npos ? root : std::max(slash + 1, root);
    return path.substr(start);
}

bool has_folder(const std::string &path) {
    // The root counts as well, because "C:a" names a folder, the current one of drive C, without
    // any separator.
    return path.find_first_of("/\\") != std::string::npos || root_length(path) > 0;
}

bool is_absolute_path(const std::string &path) {
    const size_t root = root_length(path);
    // A root must end in a separator: "C:\x" is absolute, "C:x" is not. "\x" counts too, though it
    // names no drive.
    return root > 0 && is_separator(path[root - 1]);
}

std::string join_path(const std::string &folder, const std::string &name) {
    if (folder.empty())
        return name;
    // No separator goes after a bare drive: "C:" and "x" make "C:x", in that drive's current
    // folder, where "C:\x" would be in its root.
    return is_separator(folder.back()) || (folder.size() == 2 && folder[1] == ':')
               ? folder + name
               : folder + "\\" + name;
}

// Only something that exists can be opened and resolved; on failure the path comes back as given,
// so the result is not proof that the file is there.
std::string real_path(const std::string &path) {
    const HANDLE h = open_to_look(path);
    if (h == INVALID_HANDLE_VALUE)
        return path;
    std::wstring out(MAX_PATH, L'\0');
    DWORD n = GetFinalPathNameByHandleW(h, &out[0], static_cast<DWORD>(out.size()),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n >= out.size()) {
        out.resize(n + 1);
        n = GetFinalPathNameByHandleW(h, &out[0], static_cast<DWORD>(out.size()),
                                      FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    }
    CloseHandle(h);
    if (n == 0 || n >= out.size())
        return path;
    out.resize(n);
    // "\\?\C:\x" is "C:\x"; "\\?\UNC\server\share" is "\\server\share".
    if (out.compare(0, 8, L"\\\\?\\UNC\\") == 0)
        out = L"\\\\" + out.substr(8);
    else if (out.compare(0, 4, L"\\\\?\\") == 0)
        out = out.substr(4);
    return narrow(out);
}

std::string current_folder() {
    // Asked without a buffer, the size includes the terminator; the second call leaves it out.
    // "C:\x" gives 5, then 4, so `got` reaching `n` means the folder changed to a longer one in
    // between.
    const DWORD n = GetCurrentDirectoryW(0, nullptr);
    if (n == 0)
        return {};
    std::wstring out(n, L'\0');
    const DWORD got = GetCurrentDirectoryW(n, &out[0]);
    if (got == 0 || got >= n)
        return {};
    out.resize(got);
    return narrow(out);
}

std::string temp_folder() {
    wchar_t buf[MAX_PATH + 2];
    const DWORD n = GetTempPathW(MAX_PATH + 2, buf);
    if (n == 0 || n > MAX_PATH + 1)
        return ".";
    std::string out = narrow(buf, n);
    // The system's answer ends in a backslash, which is dropped, except in a root such as "C:\",
    // where "C:" would mean another folder.
    while (out.size() > 3 && is_separator(out.back()))
        out.pop_back();
    return out;
}

std::FILE *temp_file() {
    // The C runtime's own tmpfile() writes into the root of the system drive, which an
    // ordinary user may not: the user's temporary folder instead, gone when closed.
    static std::atomic<unsigned> count{0};
    for (int tries = 0; tries < 16; ++tries) {
        const std::string path =
            join_path(temp_folder(), "k5-" + std::to_string(GetCurrentProcessId()) + "-" +
                                         std::to_string(count.fetch_add(1)) + "-" +
                                         std::to_string(GetTickCount()) + ".tmp");
        // The system deletes the file when its last handle closes, so it goes even if the process
        // dies. Share mode 0 keeps others from opening it meanwhile.
        const HANDLE h =
            CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                        FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            if (GetLastError() == ERROR_FILE_EXISTS)
                continue;
            errno = EACCES;
            return nullptr;
        }
        // From here the descriptor owns the handle, and after _fdopen the FILE owns the
        // descriptor. So each failure closes only the outermost owner; closing the handle as well
        // would close it twice.
        const int fd = _open_osfhandle(value_of(h), _O_RDWR | _O_BINARY);
        if (fd < 0) {
            CloseHandle(h);
            return nullptr;
        }
        std::FILE *file = _fdopen(fd, "w+b");
        if (!file)
            _close(fd);
        return file;
    }
    errno = EEXIST;
    return nullptr;
}

char **utf8_arguments(int argc, char **argv) {
    // These own the memory behind the returned array, so the pointers stay good after the return,
    // until another call rebuilds them.
    static std::vector<std::string> texts;
    static std::vector<char *> pointers;
    int count = 0;
    wchar_t **wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr)
        return argv;
    // When the system splits the command line into a different number of arguments than the caller
    // has, the caller's own are kept, as `argc` is not changed here.
    if (count == argc) {
        texts.clear();
        for (int i = 0; i < count; ++i)
            texts.push_back(narrow(wide[i], wcslen(wide[i])));
        pointers.clear();
        // A separate pass once `texts` is complete: growing the vector moves its strings, and
        // pointers taken earlier could dangle.
        for (std::string &t : texts)
            pointers.push_back(&t[0]);
        // C promises a null pointer at argv[argc], and code that walks the array may rely on it.
        pointers.push_back(nullptr);
        argv = pointers.data();
    }
    LocalFree(wide);
    return argv;
}

std::string program_path() {
    std::wstring out(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, &out[0], static_cast<DWORD>(out.size()));
        if (n == 0)
            return {};
        // A buffer too small gets a cut name and its own size as the result, so only a smaller `n`
        // is a whole path. Otherwise the buffer doubles, from 260 to 520 and on.
        if (n < out.size()) {
            out.resize(n);
            return narrow(out);
        }
        out.resize(out.size() * 2);
    }
}

std::string user_folder(UserFolder) {
    // Data and configuration alike in the user's roaming application data.
    std::string base = environment("APPDATA");
    // Without APPDATA, the usual place below the user's profile is taken; with neither variable
    // the result is empty. The folder is only named here, not created.
    if (base.empty()) {
        const std::string profile = environment("USERPROFILE");
        if (profile.empty())
            return {};
        base = join_path(profile, "AppData\\Roaming");
    }
    return join_path(base, "k5");
}

// Reads the process's block, not the C runtime's copy. An unset variable and an empty one both
// give "".
std::string environment(const char *name) {
    const std::wstring wide_name = widen(name);
    const DWORD n = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
    if (n == 0)
        return {};
    std::wstring out(n, L'\0');
    const DWORD got = GetEnvironmentVariableW(wide_name.c_str(), &out[0], n);
    if (got == 0 || got >= n)
        return {};
    out.resize(got);
    return narrow(out);
}

void set_environment(const char *name, const std::string &value) {
    // Both the process's block (what children inherit) and the C runtime's copy (getenv).
    const std::wstring wide_name = widen(name), wide_value = widen(value);
    // An empty value removes the variable, here through the null pointer and in the runtime
    // because _wputenv_s takes an empty string that way.
    SetEnvironmentVariableW(wide_name.c_str(), value.empty() ? nullptr : wide_value.c_str());
    _wputenv_s(wide_name.c_str(), wide_value.c_str());
}

int close_descriptor(int fd) {
    // A descriptor belongs to the C runtime, so the runtime must close it, which also closes the
    // handle below; closing only the handle would leave the descriptor taken.
    return _close(fd);
}

// ---------------------------------------------------------------------------------------------
// LockFileEx on the file's first byte. An exclusive lock becomes shared without a moment
// unlocked: a shared lock is taken over it through the same handle, and the unlock that
// follows removes the exclusive one first.

StationLock::~StationLock() {
    release();
}

// Gives up a lock held before, even if the new open then fails. Opening takes no lock yet, and the
// full sharing lets other processes open the same file, so that the lock alone decides.
bool StationLock::open(const std::string &path, std::string *reason) {
    release();
    const HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll,
                                 nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        *reason = last_reason();
        return false;
    }
    handle_ = value_of(h);
    return true;
}

StationLock::operator bool() const {
    return handle_ != -1;
}

bool StationLock::try_alone() {
    // A lock already held is not asked for again: a second exclusive request on the same byte
    // would be refused even through this handle.
    if (handle_ == -1 || exclusive_)
        return exclusive_;
    OVERLAPPED at{};
    // The zeroed OVERLAPPED starts the range at offset 0, and the length is 1 byte. Locks may lie
    // past the end, so an empty file will do. A lock held elsewhere gives false at once, without
    // waiting.
    exclusive_ = LockFileEx(handle_of(handle_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY,
                            0, 1, 0, &at) != 0;
    return exclusive_;
}

bool StationLock::share() {
    if (handle_ == -1)
        return false;
    OVERLAPPED at{};
    // Without the fail-immediately flag this waits as long as another handle holds the exclusive
    // lock.
    if (!LockFileEx(handle_of(handle_), 0, 0, 1, 0, &at))
        return false;
    // Only a handle that was exclusive holds two locks now. Unlocking one that had just the shared
    // lock would leave it with none.
    if (exclusive_) {
        OVERLAPPED again{};
        UnlockFileEx(handle_of(handle_), 0, 1, 0, &again);
        exclusive_ = false;
    }
    return true;
}

// Closing the handle also ends the locks taken through it, so no unlock is needed, and a second
// call does nothing more.
void StationLock::release() {
    if (handle_ != -1)
        CloseHandle(handle_of(std::exchange(handle_, -1)));
    // Without this, try_alone on a file opened afterwards would answer true with no lock taken.
    exclusive_ = false;
}

}  // namespace station::os
