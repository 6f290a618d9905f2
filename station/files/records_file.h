// Records of board runs as files: one JSON line per run (JSON Lines), and a JUnit XML report of
// every run of the line, rewritten atomically as results arrive. Both sinks are thread-safe and
// write on a thread of their own: a call hands its work over and returns, so a slow or stuck
// disk never holds up the line.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "station/model/junit.h"
#include "station/model/record.h"
#include "station/model/record_json.h"
#include "station/os/files.h"
#include "station/os/queue_thread.h"

namespace station {

// How the record files reach the disk. The sinks' writer threads go through it, so that a test
// can hold a write (a disk that does not answer) or fail it.
struct RecordFileWrites {
    // Appends `bytes` to the open file in one write and syncs it; false with the reason.
    std::function<bool(os::File &file, const std::string &bytes, std::string *reason)> append;
    // Replaces the file at `path` by `text` atomically; false with the reason.
    std::function<bool(const std::string &path, const std::string &text, std::string *error)>
        replace;
};
// The file system's own: write and sync; write_file_atomically.
RecordFileWrites disk_writes();

// Appends one line per closed run to a file. The lines of the runs closed while a write is in
// flight go out together in the next one: one write and one sync for the group, each run once,
// in the order the runs closed. A line is never split between writes, so a crash never leaves
// half a line of ours; a torn last line left by an earlier crash is ended before the first new
// line. What waits is only what the line has closed and the writer not yet written.
class JsonLinesSink : public RecordSink {
public:
    explicit JsonLinesSink(std::string path, RecordFileWrites writes = disk_writes());
    // Writes what is still pending, then ends the writer.
    ~JsonLinesSink() override;
    JsonLinesSink(const JsonLinesSink &) = delete;
    JsonLinesSink &operator=(const JsonLinesSink &) = delete;

    // Opens (creates) the file for appending and starts the writer; false with the reason.
    bool open(std::string *error);

    void run_opened(const RunRecord &) override {}
    void run_updated(const RunRecord &) override {}
    void attempt_done(const RunRecord &, const Attempt &) override {}
    // Hands the run's line to the writer, once per run id.
    void run_closed(const RunRecord &run) override;

    // Returns once every line handed over before is written and synced, or failed.
    void flush();

    // The last write error, empty when none.
    std::string last_error() const;

private:
    void write_group(std::vector<RunRecord> &group);

    const std::string path_;
    const RecordFileWrites writes_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;  // flush waits for the writer
    os::File file_;
    std::set<std::string> taken_;  // runs waiting or written
    uint64_t handed_ = 0;          // lines handed over
    uint64_t done_ = 0;            // lines written or failed
    std::string error_;
    // Closed runs not yet written, without their frames, and the writer that takes them.
    QueueThread<RunRecord> writer_;
};

// Keeps every run of the line and rewrites the JUnit file when a run opens or closes, and for
// the attempts of open runs alone at most every kAttemptsEvery (a run of many retries is not
// written again at each of them): a temporary file in the same folder, synced, renamed over the
// old one. The file is never empty or half written. The rewrites run on a thread of their own
// and take together every change made during the one before; no call waits for them, flush
// does (and writes what is pending at once). Each run's suite is kept rendered until the run
// changes, so a rewrite renders only the runs in flight.
class JUnitSink : public RecordSink {
public:
    explicit JUnitSink(std::string path, std::string name = "k5_station",
                       RecordFileWrites writes = disk_writes());
    // Writes what is still pending, then ends the writer.
    ~JUnitSink() override;
    JUnitSink(const JUnitSink &) = delete;
    JUnitSink &operator=(const JUnitSink &) = delete;

    // Reads back the runs a file already at the path holds (a station's earlier process), to
    // keep them ahead of this process's runs; writes that document at once, so that a path
    // that cannot be written shows before any board is touched; and starts the writer. False
    // with the reason, leaving the file as it was, when it cannot be read back (not this
    // station's JUnit, cut short, past kMaxKeptBytes) or another process writes it now (it
    // holds the file's lock, in the temporary folder).
    bool open(std::string *error);
    static constexpr uint64_t kMaxKeptBytes = 64ull << 20;

    void run_opened(const RunRecord &run) override;
    void run_updated(const RunRecord &run) override;
    void attempt_done(const RunRecord &run, const Attempt &attempt) override;
    void run_closed(const RunRecord &run) override;

    // Returns once the file holds every call made before.
    void flush();

    std::string last_error() const;

private:
    // A run of the line and its suite as last rendered (empty: to render).
    struct Entry {
        RunRecord run;  // without its frames
        std::string suite;
        JUnitTotals totals;
    };
    // The run's entry, made when new; with mutex_ held.
    Entry &entry(const RunRecord &run);
    // The whole document, rendering the suites that changed; with mutex_ held.
    std::string document_locked();
    // After a change of runs_, with mutex_ held: the writer is told; an urgent change is
    // written at once, the others within kAttemptsEvery.
    void changed_locked(bool urgent);
    static constexpr std::chrono::seconds kAttemptsEvery{10};
    void writer();

    const std::string path_;
    const std::string name_;
    const RecordFileWrites writes_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    JUnitKept kept_;           // the suites the file held before, ahead of runs_
    os::StationLock lock_;     // held while the sink writes the file
    std::string lock_path_;    // its file, once held
    std::vector<Entry> runs_;  // in the order first seen: a suite's index never changes
    std::unordered_map<std::string, size_t> index_;  // run id -> position in runs_
    uint64_t version_ = 0;                           // changes made
    uint64_t written_ = 0;                           // changes the file holds
    uint64_t urgent_ = 0;                            // the last change to write at once
    bool stop_ = false;
    std::thread thread_;
    std::string error_;
};

// Writes `text` to `path` atomically: a temporary file beside it, synced, then renamed over
// it, and the folder synced. False with the reason; the old file is then left as it was.
bool write_file_atomically(const std::string &path, const std::string &text, std::string *error);

}  // namespace station
