// The record store: every run and attempt of the line in a database, as it arrives. Locally an
// SQLite file (WAL, synchronous FULL) written by a thread of its own that commits in groups:
// every call that arrives while a commit is in flight goes into the next transaction. For a
// factory a PostgreSQL server, reached through that same local file as a spool that another
// thread forwards in order.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "station/model/durable.h"
#include "station/model/event_record.h"
#include "station/model/record.h"
#include "station/model/station_live.h"
#include "station/records/db.h"
#include "station/records/store_schema.h"

namespace station {

struct StoreOptions {
    std::string db;       // empty: the default file; a path; or a postgresql:// URL
    std::string station;  // this station's name: its lock, its open runs, its backlog
    std::string spool;    // the local file when db is a URL; empty: the default file
    // A line's store holds the station's lock while it lives; when no other process of the
    // station runs, it marks the runs left open as interrupted. It forwards its own backlog,
    // the rows queued for its server, on a thread. A store for queries does none of that and
    // never writes to a server.
    bool for_line = true;
    // A store for queries of an SQLite file only: opened read-only (mode=ro), never created,
    // migrated or written; what it finds beside it is left as it was.
    bool read_only = false;
    int connect_timeout_s = 5;
    // While the file cannot be written, the writer tries again this often; the file's
    // identity (deleted, replaced) is checked this often.
    int64_t retry_ms = 2000;
    int64_t check_ms = 500;
    // Past this many runs waiting in memory for the file, their frames are no longer kept.
    size_t max_waiting_runs = 64;
    // Past this many events waiting in memory for the file, the next are let go, counted.
    size_t max_waiting_events = 10000;
    // The upload keeps the server's aggregates (aggregates.h) with the rows; off only to
    // measure what keeping them costs.
    bool keep_aggregates = true;
    // With a server, how often the uploader writes the station's live state (report_status).
    int64_t status_every_ms = 10000;
};

// $XDG_DATA_HOME/k5/records.db, else ~/.local/share/k5/records.db.
std::string default_db_path();

// What `records status` shows.
struct StoreStatus {
    std::string target;  // the file, or the URL with its password masked
    bool server = false;
    std::string spool;                              // the local file when a server is chosen
    int64_t runs = 0, attempts = 0, open_runs = 0;  // in the local file
    // One per station and server its rows are for.
    struct Backlog {
        std::string station;
        std::string server;        // the URL without its password; empty: not known
        std::string server_id;     // its system identifier; empty: not reached yet
        bool this_server = false;  // for the database this store is on
        int64_t oldest_ms = 0;     // the start of the oldest run in it
        int64_t items = 0;
        int64_t uploaded = 0;
        int64_t last_upload_ms = 0;
        std::string last_error;
        int64_t last_error_ms = 0;
    };
    std::vector<Backlog> backlog;  // every station that ever spooled, and every server
    std::string server_id;         // the server's system identifier, when it was reached
};

// What the store could not write by its end: the runs whole (a run's header, its attempts and,
// once closed, its end), in the order they arrived, and the events; and how many events were
// let go while the file could not be written (past StoreOptions::max_waiting_events).
struct Unstored {
    std::vector<RunRecord> runs;
    std::vector<LineEventRecord> events;
    std::vector<GuardRecord> guard_events;
    uint64_t events_not_kept = 0;
    // The records to rescue.
    size_t size() const { return runs.size() + events.size() + guard_events.size(); }
    bool empty() const { return size() == 0 && events_not_kept == 0; }
};

class Store : public DurableSink {
public:
    struct Impl;
    explicit Store(std::unique_ptr<Impl> impl);
    // Writes what is still waiting (for a few seconds at most, see finish), then ends.
    ~Store() override;
    Store(const Store &) = delete;
    Store &operator=(const Store &) = delete;

    // Each call is queued for the writer and returns at once.
    void run_opened(const RunRecord &run) override;
    void run_updated(const RunRecord &run) override;
    void attempt_done(const RunRecord &run, const Attempt &attempt) override;
    void run_closed(const RunRecord &run) override;
    void line_event(const LineEventRecord &event) override;
    void guard_event(const GuardRecord &event) override;

    uint64_t submitted() const override;
    uint64_t durable() const override;
    std::string fault() const override;
    void on_progress(std::function<void()> notify) override;

    // Waits until every call made before is durable, or the writer failed once more, or the
    // limit passed; true when everything is durable.
    bool flush(std::chrono::milliseconds limit);
    // Ends the writer once everything is durable or `grace` has passed (it keeps retrying
    // meanwhile); returns what it could not store.
    Unstored finish(std::chrono::milliseconds grace);
    // Writes records to the rescue file `<database>.rescue-<UTC time>.jsonl` beside the
    // database, else in the working folder: one JSON line per run, then one per event (an
    // object with "event": its kind), synced. False with the reason when neither can be
    // written.
    bool rescue(const Unstored &records, std::string *path, std::string *error);

    // How long calls took from the line to durable, for the benchmarks.
    struct Durability {
        uint64_t calls = 0, commits = 0;
        int64_t p50_us = 0, p99_us = 0, max_us = 0;
        // The writer thread's own CPU time, user and system (known once it has ended; -1 where
        // the system does not count a thread's time).
        int64_t writer_user_us = -1, writer_sys_us = -1;
    };
    Durability durability() const;

    // The last error of the upload or of the writer, empty when none.
    std::string last_error() const;
    // The file, or the masked URL.
    std::string target() const;
    bool server() const;
    // The station's local file: the records, or the spool of a server.
    const std::string &local_path() const;

    StoreStatus status();

    // Forwards the backlog now, on the calling thread, until it is empty, an error occurs or
    // the limit passes; true when it is empty. A line's store leaves this to its thread. A
    // store for queries has no backlog of its own and never forwards one: true at once.
    bool upload_now(std::chrono::milliseconds limit);

    // Where queries go: the server when one is chosen and reachable, else the local file.
    // Null with the reason when the server cannot be reached, or (*unusable) when its schema
    // is missing, older or newer: a query neither creates nor migrates it.
    Db *query_db(std::string *error, bool *unusable = nullptr);

    // The station's live state, asked on the uploader's thread (so `live` must be safe to call
    // from another thread and outlive the store) and written to the server's station_status
    // every status_every_ms while the server is reached: straight, never spooled. A store of a
    // file alone writes none.
    void report_status(std::function<StationLive()> live);
    // The last error of writing the live state; empty when the last write went through.
    std::string status_error() const;

    // How many runs open() marked as interrupted.
    int interrupted_at_start() const;

private:
    std::unique_ptr<Impl> impl_;
};

// Opens the store for the options: checks the file or the server, creates or migrates the
// schema, and for a line takes the station's lock and marks the open runs of the station's
// earlier processes as interrupted.
// Null with a message for the operator (a usage error: exit 2) when the file is not ours,
// newer, read-only or not a database, the URL is malformed or the server refuses the login.
// A server that cannot be reached is no error: the writes are spooled.
std::unique_ptr<Store> open_store(const StoreOptions &options, std::string *error);

}  // namespace station
