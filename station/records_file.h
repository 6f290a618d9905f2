// Records of board runs as files: one JSON line per run (JSON Lines), and a JUnit XML report of
// every run of the line, rewritten atomically as results arrive. Both sinks are thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "station/record.h"
#include "station/os/files.h"

namespace station {

// "2026-12-21T01:43:21.123Z": a time in ms since the epoch as RFC 3339, UTC.
std::string rfc3339_utc(int64_t ms);

// A run as one line of JSON, without the newline. Unknown texts are null; the end is null
// while the run is open. The raw frames are not part of it.
std::string record_json(const RunRecord &run);

// Appends one line per closed run to a file. Each line goes out in one write and is synced
// before run_closed returns, so a crash never leaves half a line of ours; a torn last line
// left by an earlier crash is ended before the first new line.
class JsonLinesSink : public RecordSink {
public:
    explicit JsonLinesSink(std::string path);
    ~JsonLinesSink() override;
    JsonLinesSink(const JsonLinesSink &) = delete;
    JsonLinesSink &operator=(const JsonLinesSink &) = delete;

    // Opens (creates) the file for appending; false with the reason.
    bool open(std::string *error);

    void run_opened(const RunRecord &) override {}
    void run_updated(const RunRecord &) override {}
    void attempt_done(const RunRecord &, const Attempt &) override {}
    // Writes the run's line, once per run id.
    void run_closed(const RunRecord &run) override;

    // The last write error, empty when none.
    std::string last_error() const;

private:
    const std::string path_;
    mutable std::mutex mutex_;
    os::File file_;
    std::set<std::string> written_;
    std::string error_;
};

// The JUnit document of these runs: one testsuite per run, one testcase per test of its plan
// (not run: skipped); an unreachable board is one testcase "connect" with an error.
std::string junit_xml(const std::vector<RunRecord> &runs, const std::string &name);

// The same document in parts, for runs that come one at a time: the head (it carries the
// totals of every suite), each run's suite, the tail.
struct JUnitTotals {
    int tests = 0, failures = 0, errors = 0, skipped = 0;
    int64_t ms = 0;
};
// One run's testsuite, the index-th of its document; adds its figures to `total`.
std::string junit_suite(const RunRecord &run, size_t index, JUnitTotals *total);
std::string junit_head(const std::string &name, const JUnitTotals &total);
const char *junit_tail();

// Keeps every run of the line and rewrites the JUnit file after every attempt and at every
// run's close: a temporary file in the same folder, synced, renamed over the old one. The file
// is never empty or half written. The rewrites run on a thread of their own, so that a slow
// disk never holds up the line; run_closed and flush wait until the file holds the run.
class JUnitSink : public RecordSink {
public:
    explicit JUnitSink(std::string path, std::string name = "k5_station");
    // Writes what is still pending, then ends the writer.
    ~JUnitSink() override;
    JUnitSink(const JUnitSink &) = delete;
    JUnitSink &operator=(const JUnitSink &) = delete;

    // Writes the document of no runs at once, so that a path that cannot be written shows
    // before any board is touched, and starts the writer; false with the reason.
    bool open(std::string *error);

    void run_opened(const RunRecord &run) override;
    void run_updated(const RunRecord &run) override;
    void attempt_done(const RunRecord &run, const Attempt &attempt) override;
    void run_closed(const RunRecord &run) override;

    // Returns once the file holds every call made before.
    void flush();

    std::string last_error() const;

private:
    RunRecord *find(const std::string &run_id);
    // After a change of runs_, with mutex_ held: the writer is told.
    void changed_locked();
    void wait_written(std::unique_lock<std::mutex> &lock);
    void writer();

    const std::string path_;
    const std::string name_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<RunRecord> runs_;
    uint64_t version_ = 0;  // changes made
    uint64_t written_ = 0;  // changes the file holds
    bool stop_ = false;
    std::thread thread_;
    std::string error_;
};

// Writes `text` to `path` atomically: a temporary file beside it, synced, then renamed over
// it, and the folder synced. False with the reason; the old file is then left as it was.
bool write_file_atomically(const std::string &path, const std::string &text, std::string *error);

}  // namespace station
