// The store's state, private to its sources: the sink, its writer and its lock (store.cpp) and
// the upload (store_upload.cpp).
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "station/os/files.h"
#include "station/records/store.h"

namespace station {

struct Store::Impl {
    bool server() const { return !url_.empty(); }

    // One sink call waiting for the writer.
    struct Item {
        enum Kind { kHeader, kAttempt, kClose, kEvent, kGuard } kind = kHeader;
        uint64_t ticket = 0;
        std::chrono::steady_clock::time_point at;  // when the line handed it over
        // The header (kHeader, kAttempt: no attempts, no frames), shared by the calls of a run
        // while it stays the same; or the whole run (kClose). Null for an event.
        std::shared_ptr<const RunRecord> run;
        Attempt attempt;
        std::shared_ptr<const LineEventRecord> event;  // kEvent
        std::shared_ptr<const GuardRecord> guard;      // kGuard
    };

    // The sink and its writer (store.cpp).
    void submit(Item::Kind kind, const RunRecord &run, const Attempt *attempt);
    void submit_event(Item item);
    void writer();
    bool commit_batch(const std::deque<Item> &batch, std::string *error);
    bool upsert_run_locked(const std::shared_ptr<const RunRecord> &run);
    bool upsert_attempt_locked(const std::string &run_id, const Attempt &attempt);
    bool enqueue_locked(const char *kind, const std::string &run_id, int position, int attempt);
    bool stored_attempt(const std::string &run_id, const Attempt &a) const;
    int mark_interrupted_locked();
    std::string check_identity();
    bool reopen(std::string *error);
    void keep_identity();
    void compact_locked(const std::string &run_id);
    void progress();
    bool flush(std::chrono::milliseconds limit);
    Unstored finish(std::chrono::milliseconds grace);

    // The upload (store_upload.cpp).
    using Statement = std::pair<const std::string *, std::vector<DbValue>>;
    bool upload_batch(Db &server, const std::string &station, std::string *error);
    bool count_ended_runs_locked(const std::string &station, int64_t last_seq,
                                 const std::map<std::string, bool> &ended,
                                 std::vector<Statement> *statements);
    void note_upload_locked(const std::string &station, const std::string &error);
    void uploader();
    void wake_uploader();
    bool connect_server(std::string *error);
    void bind_backlog(const std::string &server_id);
    void rekey_backlog();
    int64_t own_backlog_locked();
    bool upload_now(std::chrono::milliseconds limit);
    Db *query_db(std::string *error, bool *unusable);
    StoreStatus status();

    // The live state (store_status.cpp): written when due, and how long the uploader may wait
    // before it is.
    void status_tick(bool closing = false);
    std::chrono::milliseconds status_wait();

    StoreOptions options_;
    std::string path_;  // the local file
    std::string url_;   // the server, empty when none
    // What the spool's rows keep of the server: the URL without its password, and the server's
    // system identifier once it was reached (guarded by mutex_; empty before).
    std::string target_;
    std::string server_id_;
    os::StationLock lock_;
    int interrupted_ = 0;
    // The open file's identity and its log's (-wal) and shared index's (-shm), against which
    // the paths are checked; and the file as last seen: its write time and size, and the log's
    // checkpoint marks in the index, which move whenever SQLite writes pages into the file.
    os::FileId id_;
    os::FileId log_ids_[2];
    bool log_known_[2] = {false, false};
    struct Seen {
        uint64_t changed = 0;
        uint64_t size = 0;
        std::string marks;
    } seen_;
    // The file written but no checkpoint seen: since when (another station's checkpoint may be
    // in the middle; past a second, the bytes were written by something else).
    bool suspect_ = false;
    std::chrono::steady_clock::time_point suspect_since_;
    bool overwritten_ = false;  // its bytes written over in place
    // Read-only: whether the log and the shared index were beside the file before it was
    // opened (what SQLite makes of them is taken away again).
    bool found_beside_[2] = {true, true};
    // When the writer last wrote the station's row into the open file (-1: not yet).
    static constexpr int64_t kStationSeenEvery = 60000;
    int64_t station_seen_ms_ = -1;

    mutable std::mutex mutex_;  // the local file and the last error
    std::unique_ptr<Db> local_;
    std::string error_;

    // What the writer committed of each open run, so that the next write of it leaves out
    // what it would only repeat: the header's values, and the attempts (position, attempt).
    // The writer's own; `txn_` is what the transaction in progress adds.
    struct Stored {
        std::vector<DbValue> header;
        std::shared_ptr<const RunRecord> header_of;  // the header those values came from
        std::set<std::pair<int, int>> attempts;
    };
    std::unordered_map<std::string, Stored> stored_;
    std::unordered_map<std::string, Stored> txn_;

    // The writer's queue, guarded by queue_mutex_.
    mutable std::mutex queue_mutex_;
    std::condition_variable queue_cv_;  // the writer waits for work
    std::condition_variable done_cv_;   // flush and finish wait for the writer
    std::deque<Item> queue_;
    // The last header handed over of each open run, which its next calls share while it stays.
    std::unordered_map<std::string, std::shared_ptr<const RunRecord>> headers_;
    uint64_t submitted_ = 0;
    std::atomic<uint64_t> durable_{0};
    uint64_t failures_ = 0;         // failed commits, for flush
    size_t events_waiting_ = 0;     // events in the queue
    uint64_t events_not_kept_ = 0;  // events let go while the file could not be written
    std::string fault_;             // why the file cannot be written now
    bool writer_stop_ = false;
    bool writing_ = false;  // a batch is out of the queue, being committed
    std::function<void()> notify_;
    std::thread writer_;
    // For the benchmarks: each call's time from the line to durable (µs), and the commits.
    std::vector<int64_t> latencies_us_;
    uint64_t commits_ = 0;
    int64_t writer_user_us_ = -1, writer_sys_us_ = -1;

    // The uploader's side: its connection, guarded by upload_mutex_.
    std::mutex upload_mutex_;
    std::unique_ptr<Db> server_db_;
    std::unique_ptr<Db> query_server_;
    std::condition_variable wake_;
    std::mutex wake_mutex_;
    bool stop_ = false;
    bool pending_ = false;
    std::atomic<bool> healthy_{false};
    std::thread thread_;

    // The live state's source and its writes (guarded by status_mutex_); the uploader's.
    mutable std::mutex status_mutex_;
    std::function<StationLive()> live_;
    std::string status_error_;
    std::chrono::steady_clock::time_point status_due_{};
    bool status_table_ready_ = false;
};

// The station's lock file beside the database file (its real path, whatever path named it),
// and taking it (store.cpp).
std::string lock_path(const std::string &db_path, const std::string &station);
// False with the reason when the file cannot be made.
bool open_lock(os::StationLock *lock, const std::string &path, std::string *error);

// The server's system identifier (store_upload.cpp); false with the reason.
bool server_identity(Db &db, std::string *id, std::string *error);
// Whether a server's schema can be queried as it is, without creating or migrating it; false
// with the reason.
bool server_schema_current(Db &db, std::string *error);

}  // namespace station
