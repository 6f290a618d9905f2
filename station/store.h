// The record store: every run and attempt of the line in a database, as it arrives. Locally an
// SQLite file (WAL, one transaction per write); for a factory a PostgreSQL server, reached
// through that same local file as a spool that a thread of its own forwards in order.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "station/db.h"
#include "station/record.h"

namespace station {

// The schema this program writes; a database of a higher version is refused.
constexpr int kSchemaVersion = 2;
// PRAGMA application_id of our SQLite files ("K5RC").
constexpr int32_t kApplicationId = 0x4B355243;

struct StoreOptions {
    std::string db;       // empty: the default file; a path; or a postgresql:// URL
    std::string station;  // this station's name: its lock, its open runs, its backlog
    std::string spool;    // the local file when db is a URL; empty: the default file
    // A line's store holds the station's lock while it lives; when no other process of the
    // station runs, it marks the runs left open as interrupted. It forwards its backlog on a
    // thread. A store for queries does none of that; it forwards the
    // backlog of stations that are not running once, before the query.
    bool for_line = true;
    int connect_timeout_s = 5;
};

// $XDG_DATA_HOME/k5/records.db, else ~/.local/share/k5/records.db.
std::string default_db_path();

// What `records status` shows.
struct StoreStatus {
    std::string target;  // the file, or the URL with its password masked
    bool server = false;
    std::string spool;                              // the local file when a server is chosen
    int64_t runs = 0, attempts = 0, open_runs = 0;  // in the local file
    struct Backlog {
        std::string station;
        int64_t items = 0;
        int64_t uploaded = 0;
        int64_t last_upload_ms = 0;
        std::string last_error;
        int64_t last_error_ms = 0;
    };
    std::vector<Backlog> backlog;  // one per station that ever spooled
};

class Store : public RecordSink {
public:
    ~Store() override;
    Store(const Store &) = delete;
    Store &operator=(const Store &) = delete;

    void run_opened(const RunRecord &run) override;
    void run_updated(const RunRecord &run) override;
    void attempt_done(const RunRecord &run, const Attempt &attempt) override;
    void run_closed(const RunRecord &run) override;

    // The last error of a write or of the upload, empty when none.
    std::string last_error() const;
    // The file, or the masked URL.
    std::string target() const;
    bool server() const { return !url_.empty(); }
    // The station's local file: the records, or the spool of a server.
    const std::string &local_path() const { return path_; }

    StoreStatus status();

    // Forwards the backlog now, on the calling thread, until it is empty, an error occurs or
    // the limit passes; true when it is empty. A line's store leaves this to its thread.
    bool upload_now(std::chrono::milliseconds limit);

    // Where queries go: the server when one is chosen and reachable, else the local file.
    // Null with the reason when the server cannot be reached.
    Db *query_db(std::string *error);

    // How many runs open() marked as interrupted.
    int interrupted_at_start() const { return interrupted_; }

private:
    friend std::unique_ptr<Store> open_store(const StoreOptions &, std::string *);
    Store() = default;

    bool write(const char *what, const std::function<bool()> &body);
    bool upsert_run_locked(const RunRecord &run, bool seen = true);
    bool upsert_attempt_locked(const std::string &run_id, const Attempt &attempt);
    bool enqueue_locked(const char *kind, const std::string &run_id, int position, int attempt);
    void note_stored(const std::string &run_id, const Attempt *attempt);
    int mark_interrupted_locked();
    bool upload_batch(Db &server, const std::string &station, std::string *error);
    void note_upload_locked(const std::string &station, const std::string &error);
    void uploader();
    bool connect_server(std::string *error);

    StoreOptions options_;
    std::string path_;  // the local file
    std::string url_;   // the server, empty when none
    int lock_fd_ = -1;
    int interrupted_ = 0;

    mutable std::mutex mutex_;  // the local file and the last error
    std::unique_ptr<Db> local_;
    std::string error_;

    // What this store committed of each open run, so that the next write of it leaves out
    // what it would only repeat: the header's values, and the attempts (position, attempt).
    // Touched by the sink calls only, on the line's thread.
    struct Stored {
        std::vector<DbValue> header;
        std::set<std::pair<int, int>> attempts;
    };
    std::unordered_map<std::string, Stored> stored_;
    std::vector<DbValue> pending_header_;  // the header the write in progress committed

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
};

// Opens the store for the options: checks the file or the server, creates or migrates the
// schema, and for a line takes the station's lock and marks the open runs of the station's
// earlier processes as interrupted.
// Null with a message for the operator (a usage error: exit 2) when the file is not ours,
// newer, read-only or not a database, the URL is malformed or the server refuses the login.
// A server that cannot be reached is no error: the writes are spooled.
std::unique_ptr<Store> open_store(const StoreOptions &options, std::string *error);

}  // namespace station
