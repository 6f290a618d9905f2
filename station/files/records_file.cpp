#include "station/files/records_file.h"

#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

#include "station/files/file_checks.h"
#include "station/model/record_view.h"
#include "station/model/text.h"
#include "station/os/files.h"
#include "station/os/time.h"

namespace station {
namespace {

std::string problem(const std::string &what, const std::string &path, const std::string &reason) {
    return what + " '" + path + "': " + reason;
}

// A run as the file sinks keep it: its frames are never written to them.
RunRecord without_frames(const RunRecord &run) {
    RunRecord r = run_header(run);
    r.attempts = run.attempts;
    return r;
}

}  // namespace

RecordFileWrites disk_writes() {
    RecordFileWrites w;
    w.append = [](os::File &file, const std::string &bytes, std::string *reason) {
        return file.write_all(bytes.data(), bytes.size(), reason) && file.sync(reason);
    };
    w.replace = write_file_atomically;
    return w;
}

JsonLinesSink::JsonLinesSink(std::string path, RecordFileWrites writes)
    : path_(std::move(path)), writes_(std::move(writes)) {}

JsonLinesSink::~JsonLinesSink() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

bool JsonLinesSink::open(std::string *error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_)
        return true;
    // Only a file is appended to: never a FIFO or a device, which would block or swallow it.
    *error = output_file_problem(path_, false);
    if (!error->empty())
        return false;
    std::string reason;
    os::File file = os::File::open(path_, os::File::kAppend, &reason);
    if (!file) {
        *error = problem("cannot open", path_, reason);
        return false;
    }
    os::FileInfo info;
    if (!file.info(&info, &reason) || info.kind != os::FileKind::kRegular) {
        *error = path_ + ": not a regular file";
        return false;
    }
    // A last line cut short by a crash is ended, so that our first line stands on its own.
    char last = '\n';
    if (info.size > 0 && file.read_at(info.size - 1, &last, 1, &reason) == 1 && last != '\n' &&
        !writes_.append(file, "\n", &reason)) {
        *error = problem("cannot write", path_, reason);
        return false;
    }
    file_ = std::move(file);
    thread_ = std::thread(&JsonLinesSink::writer, this);
    return true;
}

void JsonLinesSink::run_closed(const RunRecord &run) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!file_) {
        error_ = "'" + path_ + "' is not open";
        return;
    }
    if (!taken_.insert(run.run_id).second)
        return;
    waiting_.push_back(without_frames(run));
    ++handed_;
    cv_.notify_all();
}

void JsonLinesSink::flush() {
    std::unique_lock<std::mutex> lock(mutex_);
    const uint64_t wanted = handed_;
    cv_.wait(lock, [&] { return done_ >= wanted || !thread_.joinable(); });
}

std::string JsonLinesSink::last_error() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
}

// Writes what waits as one group: its lines in one write, then one sync.
void JsonLinesSink::writer() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        cv_.wait(lock, [&] { return stop_ || !waiting_.empty(); });
        if (waiting_.empty())
            return;  // stopped, and everything written
        std::vector<RunRecord> group;
        group.swap(waiting_);
        lock.unlock();
        std::string bytes;
        for (const RunRecord &run : group)
            bytes += record_json(run) + "\n";
        std::string reason;
        const bool ok = writes_.append(file_, bytes, &reason);
        lock.lock();
        if (!ok) {
            error_ = problem("cannot write", path_, reason);
            // Not written: a run closed again is tried again.
            for (const RunRecord &run : group)
                taken_.erase(run.run_id);
        }
        done_ += group.size();
        cv_.notify_all();
    }
}

JUnitSink::JUnitSink(std::string path, std::string name, RecordFileWrites writes)
    : path_(std::move(path)), name_(std::move(name)), writes_(std::move(writes)) {}

JUnitSink::~JUnitSink() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

bool JUnitSink::open(std::string *error) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The file is replaced by a rename: only ever a file, never a FIFO or a device.
    *error = output_file_problem(path_, true);
    if (!error->empty()) {
        error_ = *error;
        return false;
    }
    if (!writes_.replace(path_, document_locked(), error)) {
        error_ = *error;
        return false;
    }
    written_ = version_;
    if (!thread_.joinable())
        thread_ = std::thread(&JUnitSink::writer, this);
    return true;
}

JUnitSink::Entry &JUnitSink::entry(const RunRecord &run) {
    auto found = index_.find(run.run_id);
    if (found != index_.end()) {
        Entry &e = runs_[found->second];
        e.suite.clear();  // the run changes: rendered again
        return e;
    }
    index_.emplace(run.run_id, runs_.size());
    runs_.emplace_back();
    runs_.back().run = run_header(run);
    return runs_.back();
}

void JUnitSink::run_opened(const RunRecord &run) {
    std::lock_guard<std::mutex> lock(mutex_);
    entry(run);
    changed_locked();
}

void JUnitSink::run_updated(const RunRecord &run) {
    std::lock_guard<std::mutex> lock(mutex_);
    Entry &e = entry(run);
    std::vector<Attempt> attempts = std::move(e.run.attempts);
    e.run = run_header(run);
    e.run.attempts = std::move(attempts);
    changed_locked();
}

void JUnitSink::attempt_done(const RunRecord &run, const Attempt &attempt) {
    std::lock_guard<std::mutex> lock(mutex_);
    Entry &e = entry(run);
    bool known = false;
    for (Attempt &a : e.run.attempts) {
        if (a.position == attempt.position && a.attempt == attempt.attempt) {
            a = attempt;
            known = true;
        }
    }
    if (!known)
        e.run.attempts.push_back(attempt);
    changed_locked();
}

void JUnitSink::run_closed(const RunRecord &run) {
    std::lock_guard<std::mutex> lock(mutex_);
    entry(run).run = without_frames(run);
    changed_locked();
}

void JUnitSink::flush() {
    std::unique_lock<std::mutex> lock(mutex_);
    const uint64_t wanted = version_;
    cv_.wait(lock, [&] { return written_ >= wanted || !thread_.joinable(); });
}

std::string JUnitSink::last_error() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
}

std::string JUnitSink::document_locked() {
    JUnitTotals total;
    size_t size = 0;
    for (size_t i = 0; i < runs_.size(); ++i) {
        Entry &e = runs_[i];
        if (e.suite.empty()) {
            e.totals = JUnitTotals();
            e.suite = junit_suite(e.run, i, &e.totals);
        }
        total.tests += e.totals.tests;
        total.failures += e.totals.failures;
        total.errors += e.totals.errors;
        total.skipped += e.totals.skipped;
        total.ms += e.totals.ms;
        size += e.suite.size();
    }
    std::string text = junit_head(name_, total);
    text.reserve(text.size() + size + 16);
    for (const Entry &e : runs_)
        text += e.suite;
    text += junit_tail();
    return text;
}

void JUnitSink::changed_locked() {
    ++version_;
    if (thread_.joinable()) {
        cv_.notify_all();
        return;
    }
    // Not opened: written here, so that nothing is lost.
    std::string error;
    if (!writes_.replace(path_, document_locked(), &error))
        error_ = error;
    written_ = version_;
}

// Writes the newest state whenever it changed; changes that arrive during a write are taken
// together by the next one.
void JUnitSink::writer() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        cv_.wait(lock, [&] { return stop_ || written_ < version_; });
        if (written_ == version_ && stop_)
            return;
        const uint64_t version = version_;
        const std::string text = document_locked();
        lock.unlock();
        std::string error;
        const bool ok = writes_.replace(path_, text, &error);
        lock.lock();
        if (!ok)
            error_ = error;
        written_ = version;
        cv_.notify_all();
    }
}

bool write_file_atomically(const std::string &path, const std::string &text, std::string *error) {
    return os::replace_file_with(path, text, error);
}

}  // namespace station
