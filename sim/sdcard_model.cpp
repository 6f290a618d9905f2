/*
 * Simulates a FAT card whose files are real files in a private temporary directory, with faults to
 * order and a log of the calls made. mount hands out an Fs, whose open hands out Files that pass
 * reads and writes to real descriptors. The model, its mounts and their files share one State
 * under one mutex. Beside the real data, each file has a small record of what the page cache would
 * hold, which decides whether a read counts as coming from the cache or from the card.
 */
#include "sim/sdcard_model.h"

#include <fcntl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace sim {

namespace {
// The type Linux reports in statfs for FAT file systems, vfat included.
constexpr long kMsdosSuperMagic = 0x4d44;
}

// Held through shared pointers by the model, its mounts and its open files, so the directory is
// removed only when the last of them has gone.
struct SdCardModel::State {
    // Without a temporary directory the card cannot be mounted (EIO).
    State() {
        std::error_code ec;
        std::string base = std::filesystem::temp_directory_path(ec).string();
        if (ec || base.empty())
            return;
        std::string pattern = base + "/k5-sdcard-XXXXXX";
        // mkdtemp replaces the six X's in place, so it needs a writable buffer with a closing zero
        // byte. If it fails, directory stays empty and mount reports EIO.
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (::mkdtemp(name.data()) != nullptr)
            directory = name.data();
    }
    ~State() {
        std::error_code ec;
        if (!directory.empty())
            std::filesystem::remove_all(directory, ec);
    }

    mutable std::mutex mutex;
    std::string directory;
    uint64_t block_size = 4096;
    // At 4096 bytes a block, 256 blocks are 1 MiB and 1024 times that is 1 GiB.
    uint64_t total_blocks = 8 * 1024 * 256;  // 8 GiB
    uint64_t free_blocks = 6 * 1024 * 256;   // 6 GiB
    // One errno for each coming mount, 0 for success; every mount attempt uses up one entry.
    std::deque<int> mount_script;
    // Fails every mount while it is not 0, ahead of the script.
    int mount_error = 0;
    int statfs_error = 0;
    int create_error = 0;
    bool zeros = false;
    std::vector<Event> events;

    // The caller must hold the mutex, which is not recursive.
    void record(Event event) { events.push_back(std::move(event)); }
};

namespace {

// What the page cache holds of one file: its written data, and whether that data has been
// written out to the card yet.
struct Cached {
    bool present = false;
    bool dirty = false;
};

// Only plain names directly below the mount point.
bool plain_name(const std::string &path) {
    // Keeps the model inside its directory: "../x" or "a/b" joined to it would reach elsewhere.
    return !path.empty() && path != "." && path != ".." && path.find('/') == std::string::npos;
}

}  // namespace

class SdCardModel::File : public OpenFile {
public:
    File(std::shared_ptr<State> state, std::shared_ptr<Cached> cache, std::string path, int fd)
        : state_(std::move(state)), cache_(std::move(cache)), path_(std::move(path)), fd_(fd) {}
    ~File() override {
        ::close(fd_);
        std::lock_guard<std::mutex> lock(state_->mutex);
        Event event{Event::kClose};
        event.path = path_;
        state_->record(event);
    }

    ssize_t read(void *buf, size_t count) override {
        ssize_t n = ::read(fd_, buf, count);
        // Recording may allocate and change errno, so the value of the real call is kept and put
        // back before returning.
        int saved = errno;
        std::lock_guard<std::mutex> lock(state_->mutex);
        Event event{Event::kRead};
        event.path = path_;
        event.length = static_cast<int64_t>(count);
        event.result = n;
        event.from_cache = cache_->present;
        state_->record(event);
        // The fault shows only in data that comes from the card. A test that reads back what it
        // wrote without dropping the cache still gets the right bytes; after fsync and fadvise it
        // gets zeros. The count returned stays that of the real read.
        if (n > 0 && !cache_->present && state_->zeros)
            std::memset(buf, 0, static_cast<size_t>(n));
        errno = saved;
        return n;
    }

    ssize_t write(const void *buf, size_t count) override {
        ssize_t n = ::write(fd_, buf, count);
        int saved = errno;
        std::lock_guard<std::mutex> lock(state_->mutex);
        Event event{Event::kWrite};
        event.path = path_;
        event.length = static_cast<int64_t>(count);
        event.result = n;
        state_->record(event);
        // A failed or empty write leaves the cache record as it was.
        if (n > 0) {
            cache_->present = true;
            cache_->dirty = true;
        }
        errno = saved;
        return n;
    }

    off_t lseek(off_t offset, int whence) override {
        off_t pos = ::lseek(fd_, offset, whence);
        int saved = errno;
        std::lock_guard<std::mutex> lock(state_->mutex);
        Event event{Event::kLseek};
        event.path = path_;
        event.offset = offset;
        // The event keeps whence in its advice field.
        event.advice = whence;
        event.result = pos;
        state_->record(event);
        errno = saved;
        return pos;
    }

    // The card keeps what it was given once the data is written out; no real fsync is needed
    // for the model's files.
    int fsync() override {
        std::lock_guard<std::mutex> lock(state_->mutex);
        Event event{Event::kFsync};
        event.path = path_;
        state_->record(event);
        // The data is now on the card but also still cached, so reads go on counting as cached
        // until fadvise drops the pages.
        cache_->dirty = false;
        return 0;
    }

    // Dropping pages leaves dirty ones in place, as the kernel does. The model tracks the
    // cache per file, so only advice over the whole file (from 0, to the end) drops it.
    int fadvise(off_t offset, off_t len, int advice) override {
        std::lock_guard<std::mutex> lock(state_->mutex);
        Event event{Event::kFadvise};
        event.path = path_;
        event.offset = offset;
        event.length = len;
        event.advice = advice;
        state_->record(event);
        // After a write the file is present and dirty, so advice given now changes nothing; fsync
        // clears dirty, and the same advice then clears present. A length of 0 means up to the end
        // of the file.
        if (advice == POSIX_FADV_DONTNEED && offset == 0 && len == 0 && !cache_->dirty) {
            cache_->present = false;
        }
        return 0;
    }

private:
    std::shared_ptr<State> state_;
    std::shared_ptr<Cached> cache_;
    std::string path_;
    int fd_;
};

class SdCardModel::Fs : public FileSystem {
public:
    explicit Fs(std::shared_ptr<State> state) : state_(std::move(state)) {}
    // Unmounting writes everything out and empties the cache.
    ~Fs() override {
        // The cache records go with this object, so after the next mount every file is read from
        // the card again.
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->record(Event{Event::kUnmount});
    }

    std::unique_ptr<OpenFile> open(const std::string &path, int flags, mode_t mode) override {
        std::lock_guard<std::mutex> lock(state_->mutex);
        Event event{Event::kOpen};
        event.path = path;
        event.flags = static_cast<unsigned long>(flags);
        event.mode = mode;
        int fd = -1;
        if (!plain_name(path)) {
            errno = ENOENT;
        } else if ((flags & O_CREAT) && state_->create_error) {
            errno = state_->create_error;
        } else {
            fd = ::open((state_->directory + "/" + path).c_str(), flags | O_CLOEXEC, mode);
        }
        event.result = fd;
        int saved = errno;
        state_->record(event);
        if (fd < 0) {
            errno = saved;
            return nullptr;
        }
        // Files opened by the same name share one record, so a write through one can be followed
        // by fsync through another. A new record starts as not cached, which fits a file left by
        // an earlier mount.
        std::shared_ptr<Cached> &cache = cache_[path];
        if (!cache || (flags & O_TRUNC))
            cache = std::make_shared<Cached>();
        return std::make_unique<File>(state_, cache, path, fd);
    }

    int unlink(const std::string &path) override {
        std::lock_guard<std::mutex> lock(state_->mutex);
        int result = -1;
        if (!plain_name(path)) {
            errno = ENOENT;
        } else {
            result = ::unlink((state_->directory + "/" + path).c_str());
        }
        int saved = errno;
        Event event{Event::kUnlink};
        event.path = path;
        event.result = result;
        state_->record(event);
        // Without this, a new file of the same name would inherit the old one's cache state. Files
        // still open keep their record through their own pointer.
        if (result == 0)
            cache_.erase(path);
        errno = saved;
        return result;
    }

    int statfs(struct ::statfs *st) override {
        std::lock_guard<std::mutex> lock(state_->mutex);
        Event event{Event::kStatfs};
        event.result = state_->statfs_error ? -1 : 0;
        state_->record(event);
        // On failure *st is left untouched.
        if (state_->statfs_error) {
            errno = state_->statfs_error;
            return -1;
        }
        std::memset(st, 0, sizeof *st);
        st->f_type = kMsdosSuperMagic;
        st->f_bsize = static_cast<decltype(st->f_bsize)>(state_->block_size);
        // The figures are those of set_space or the defaults; writing files does not reduce the
        // free space.
        st->f_blocks = state_->total_blocks;
        st->f_bfree = state_->free_blocks;
        st->f_bavail = state_->free_blocks;
        st->f_namelen = 255;
        st->f_frsize = st->f_bsize;
        return 0;
    }

private:
    std::shared_ptr<State> state_;
    std::map<std::string, std::shared_ptr<Cached>> cache_;
};

SdCardModel::SdCardModel() : state_(std::make_shared<State>()) {}

std::string SdCardModel::directory() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->directory;
}

// block_size must not be 0. Sizes are rounded down to whole blocks: 64 MiB in blocks of 4096 bytes
// is 16384 blocks, while 10000 bytes count as 2.
void SdCardModel::set_space(uint64_t total_bytes, uint64_t free_bytes, uint32_t block_size) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->block_size = block_size;
    state_->total_blocks = total_bytes / block_size;
    state_->free_blocks = free_bytes / block_size;
}

void SdCardModel::script_mounts(std::vector<int> errnos) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->mount_script.assign(errnos.begin(), errnos.end());
}

void SdCardModel::fail_mounts(int err) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->mount_error = err;
}

void SdCardModel::fail_statfs(int err) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->statfs_error = err;
}

void SdCardModel::read_zeros(bool on) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->zeros = on;
}

void SdCardModel::fail_create(int err) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->create_error = err;
}

std::vector<SdCardModel::Event> SdCardModel::events() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->events;
}

void SdCardModel::clear_events() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->events.clear();
    // clear() alone would keep the memory of a long log.
    state_->events.shrink_to_fit();
}

size_t SdCardModel::count(Event::Kind kind) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    size_t n = 0;
    for (const Event &event : state_->events)
        n += event.kind == kind;
    return n;
}

std::unique_ptr<FileSystem> SdCardModel::mount(const char *fstype, unsigned long flags,
                                               const void *data) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    Event event{Event::kMount};
    event.fstype = fstype ? fstype : "";
    event.flags = flags;
    event.has_data = data != nullptr;
    // A standing error wins over the script, yet the script's entry is still used up. With no
    // standing error and the script EIO, 0, the first mount fails, the second succeeds, and later
    // ones succeed as the script is empty.
    int err = state_->mount_error;
    if (!state_->mount_script.empty()) {
        if (err == 0)
            err = state_->mount_script.front();
        state_->mount_script.pop_front();
    }
    // Checked after the ordered faults, so a mount with the wrong type also uses up a script
    // entry, and a scripted errno hides ENODEV.
    if (err == 0 && event.fstype != "vfat")
        err = ENODEV;
    if (err == 0 && state_->directory.empty())
        err = EIO;
    event.result = err ? -1 : 0;
    state_->record(event);
    if (err) {
        // Set after the event is recorded, as recording could overwrite it.
        errno = err;
        return nullptr;
    }
    return std::make_unique<Fs>(state_);
}

}  // namespace sim
