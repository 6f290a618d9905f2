// An SD card in the slot: a block device that mounts as VFAT, with its files kept as real files
// in a temporary directory that the model creates and removes.
//
// The mounted file system keeps a page cache in front of the card, as the kernel does: written
// data stays readable from the cache until it is forced out (fsync) and its clean pages are
// dropped (posix_fadvise DONTNEED), or the file system is unmounted. So a card that loses what
// it was given is only seen by a reader that goes past the cache.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/sim_board.h"

namespace sim {

class SdCardModel : public BlockNode {
public:
    static constexpr uint64_t kMiB = 1024 * 1024;

    // A card of 8 GiB with 6 GiB free, in blocks of 4096 bytes.
    SdCardModel();

    // The directory that holds the card's files.
    std::string directory() const;

    // What statfs reports: sizes in bytes, rounded down to whole blocks.
    void set_space(uint64_t total_bytes, uint64_t free_bytes, uint32_t block_size = 4096);
    // Results of the coming mounts: 0 mounts, anything else fails with that errno. Later
    // mounts succeed.
    void script_mounts(std::vector<int> errnos);
    // Every mount fails with errno err (0 undoes it).
    void fail_mounts(int err);
    // statfs fails with errno err (0 undoes it).
    void fail_statfs(int err);
    // Reads that reach the card return zeros; reads served by the cache are unchanged.
    void read_zeros(bool on = true);
    // Creating a file fails with errno err (0 undoes it).
    void fail_create(int err);

    // One call that reached the card or its file system, in order.
    struct Event {
        enum Kind {
            kMount,
            kUnmount,
            kStatfs,
            kOpen,
            kUnlink,
            kWrite,
            kRead,
            kLseek,
            kFsync,
            kFadvise,
            kClose
        };
        explicit Event(Kind k) : kind(k) {}
        Kind kind;
        std::string path;         // file events: the path below the mount point
        std::string fstype;       // kMount
        unsigned long flags = 0;  // kMount: mount flags; kOpen: open flags
        bool has_data = false;    // kMount: options were given
        mode_t mode = 0;          // kOpen
        int64_t offset = 0;       // kLseek, kFadvise
        int64_t length = 0;       // kWrite, kRead: bytes asked; kFadvise: length
        int advice = 0;           // kFadvise; kLseek: whence
        int64_t result = 0;       // the call's result (-1 for a failure)
        bool from_cache = false;  // kRead: served by the page cache
    };
    std::vector<Event> events() const;
    // Forgets the events so far (a long-running simulator keeps only the current test's).
    void clear_events();
    // Calls of one kind so far.
    size_t count(Event::Kind kind) const;

    std::unique_ptr<FileSystem> mount(const char *fstype, unsigned long flags,
                                      const void *data) override;

private:
    class Fs;
    class File;
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace sim
