#include "station/files/records_file.h"

#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

#include "station/files/file_checks.h"
#include "station/model/record_view.h"
#include "station/model/text.h"
#include "station/os/files.h"
#include "station/os/sha256.h"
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
    writer_.stop();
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
    writer_.start([this](std::vector<RunRecord> &group) { write_group(group); });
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
    ++handed_;
    writer_.push(without_frames(run));
}

void JsonLinesSink::flush() {
    std::unique_lock<std::mutex> lock(mutex_);
    const uint64_t wanted = handed_;
    cv_.wait(lock, [&] { return done_ >= wanted || !writer_.started(); });
}

std::string JsonLinesSink::last_error() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
}

// What waited, as one group: its lines in one write, then one sync.
void JsonLinesSink::write_group(std::vector<RunRecord> &group) {
    std::string bytes;
    for (const RunRecord &run : group)
        bytes += record_json(run) + "\n";
    std::string reason;
    const bool ok = writes_.append(file_, bytes, &reason);
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ok) {
        error_ = problem("cannot write", path_, reason);
        // Not written: a run closed again is tried again.
        for (const RunRecord &run : group)
            taken_.erase(run.run_id);
    }
    done_ += group.size();
    cv_.notify_all();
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
    // The lock's file goes while it is still held: none is left behind.
    if (!lock_path_.empty())
        os::remove_file(lock_path_);
    lock_.release();
}

namespace {

// The whole file at `path` into *text; false with the reason.
bool read_whole(const std::string &path, uint64_t size, std::string *text, std::string *reason) {
    os::File file = os::File::open(path, os::File::kRead, reason);
    if (!file)
        return false;
    text->resize(static_cast<size_t>(size));
    size_t got = 0;
    char buf[65536];
    for (;;) {
        const int64_t n = file.read(buf, sizeof buf, reason);
        if (n < 0)
            return false;
        if (n == 0)
            break;
        if (got + static_cast<size_t>(n) > text->size()) {
            *reason = "it grew while it was read";
            return false;
        }
        std::copy(buf, buf + n, text->begin() + static_cast<std::ptrdiff_t>(got));
        got += static_cast<size_t>(n);
    }
    text->resize(got);
    return true;
}

// The lock of the JUnit file at `path`: in the temporary folder, named by the file's real
// folder and name, so that the results' folder holds the file alone and every spelling of the
// path takes the same lock.
std::string lock_of(const std::string &path) {
    const std::string real =
        os::join_path(os::real_path(os::folder_of(path)), os::file_name_of(path));
    unsigned char digest[os::kSha256Size];
    if (!os::sha256(real.data(), real.size(), digest))
        return path + ".lock";
    static const char hex[] = "0123456789abcdef";
    std::string name = "k5-junit-";
    for (size_t i = 0; i < 8; ++i) {
        name += hex[digest[i] >> 4];
        name += hex[digest[i] & 0x0F];
    }
    return os::join_path(os::temp_folder(), name + ".lock");
}

}  // namespace

bool JUnitSink::open(std::string *error) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The file is replaced by a rename: only ever a file, never a FIFO or a device.
    *error = output_file_problem(path_, true);
    if (!error->empty()) {
        error_ = *error;
        return false;
    }
    auto refuse = [&](const std::string &why) {
        *error = path_ + ": " + why + "; it is left as it is";
        error_ = *error;
        // The station ends at once: its lock goes now, file and all.
        if (!lock_path_.empty())
            os::remove_file(lock_path_);
        lock_path_.clear();
        lock_.release();
        return false;
    };
    // One process at a time rewrites the file, else each would drop the other's runs.
    std::string reason;
    const std::string lock_path = lock_of(path_);
    if (!lock_.open(lock_path, &reason))
        return refuse("cannot make its lock " + lock_path + " (" + reason + ")");
    if (!lock_.try_alone()) {
        lock_.release();
        return refuse(
            "another station process writes it now: give each process a JUnit file of its own");
    }
    lock_path_ = lock_path;
    // The runs of the station's earlier processes stay in it, ahead of this one's.
    os::FileInfo info;
    if (!os::file_info(path_, &info, &reason))
        return refuse("cannot be looked at (" + reason + ")");
    if (info.kind == os::FileKind::kRegular && info.size > 0) {
        if (info.size > kMaxKeptBytes)
            return refuse("it holds " + std::to_string(info.size >> 20) +
                          " MiB of earlier runs, more than the " +
                          std::to_string(kMaxKeptBytes >> 20) +
                          " MiB the station reads back: move it away or give another --junit");
        std::string text;
        if (!read_whole(path_, info.size, &text, &reason))
            return refuse("cannot be read back (" + reason + ")");
        if (!junit_read_back(text, &kept_, &reason))
            return refuse("cannot be read back as a JUnit file of this station (" + reason +
                          "), so its runs could not be kept: move it away or give another "
                          "--junit");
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
    changed_locked(true);
}

void JUnitSink::run_updated(const RunRecord &run) {
    std::lock_guard<std::mutex> lock(mutex_);
    Entry &e = entry(run);
    std::vector<Attempt> attempts = std::move(e.run.attempts);
    e.run = run_header(run);
    e.run.attempts = std::move(attempts);
    changed_locked(false);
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
    changed_locked(false);
}

void JUnitSink::run_closed(const RunRecord &run) {
    std::lock_guard<std::mutex> lock(mutex_);
    entry(run).run = without_frames(run);
    changed_locked(true);
}

void JUnitSink::flush() {
    std::unique_lock<std::mutex> lock(mutex_);
    const uint64_t wanted = version_;
    urgent_ = version_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return written_ >= wanted || !thread_.joinable(); });
}

std::string JUnitSink::last_error() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
}

std::string JUnitSink::document_locked() {
    JUnitTotals total = kept_.totals;
    size_t size = kept_.suites.size();
    for (size_t i = 0; i < runs_.size(); ++i) {
        Entry &e = runs_[i];
        if (e.suite.empty()) {
            e.totals = JUnitTotals();
            e.suite = junit_suite(e.run, kept_.count + i, &e.totals);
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
    text += kept_.suites;
    for (const Entry &e : runs_)
        text += e.suite;
    text += junit_tail();
    return text;
}

void JUnitSink::changed_locked(bool urgent) {
    ++version_;
    if (urgent)
        urgent_ = version_;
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

// Writes the newest state when a run opened or closed, and an open run's attempts alone at most
// every kAttemptsEvery; changes that arrive during a write are taken together by the next one.
void JUnitSink::writer() {
    std::unique_lock<std::mutex> lock(mutex_);
    using clock = std::chrono::steady_clock;
    auto last = clock::now();
    for (;;) {
        cv_.wait(lock, [&] { return stop_ || written_ < version_; });
        if (written_ == version_)
            return;  // stopped, nothing pending
        if (!stop_ && written_ >= urgent_) {
            const auto due = last + kAttemptsEvery;
            cv_.wait_until(lock, due, [&] { return stop_ || written_ < urgent_; });
            if (!stop_ && written_ >= urgent_ && clock::now() < due)
                continue;
        }
        last = clock::now();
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
