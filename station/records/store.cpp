#include "station/records/store.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>

#include "station/model/junit.h"
#include "station/model/reasons.h"
#include "station/model/record_json.h"
#include "station/model/text.h"
#include "station/os/files.h"
#include "station/os/time.h"
#include "station/records/store_impl.h"
#include "station/records/store_schema.h"

namespace station {

using namespace schema;

namespace {

// Station names become file names: anything but letters, digits, '-', '_' and '.' is %XX.
std::string file_safe(const std::string &name) {
    std::string out;
    for (unsigned char c : name) {
        if (std::isalnum(c) || c == '-' || c == '_' || (c == '.' && !out.empty())) {
            out += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out.empty() ? "%" : out;
}

// "20261221T083000Z": a file name's part for the time now, UTC.
std::string utc_stamp() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    os::utc_time(t, &tm);
    char out[32];
    std::strftime(out, sizeof out, "%Y%m%dT%H%M%SZ", &tm);
    return out;
}

}  // namespace

// The lock follows the file, not the path that named it: a symlink or another spelling of the
// same database takes the same lock.
std::string lock_path(const std::string &db_path, const std::string &station) {
    return os::real_path(db_path) + ".lock." + file_safe(station);
}

// Every live process of a station holds a shared lock on its lock file, so one that gets it
// exclusively knows that no process of that name is running: only then are the station's
// open runs left over.
bool open_lock(os::StationLock *lock, const std::string &path, std::string *error) {
    std::string reason;
    if (lock->open(path, &reason))
        return true;
    *error = "cannot create the lock file " + path + ": " + reason;
    return false;
}

std::string default_db_path() {
    std::string base = os::user_folder(os::UserFolder::kData);
    if (base.empty())
        base = os::join_path(os::temp_folder(), "k5");
    return os::join_path(base, "records.db");
}

// ---------------------------------------------------------------------------------------------

std::unique_ptr<Store> open_store(const StoreOptions &options, std::string *error) {
    auto impl = std::make_unique<Store::Impl>();
    Store::Impl *store = impl.get();
    store->options_ = options;
    if (store->options_.station.empty()) {
        *error = "the station has no name";
        return nullptr;
    }
    bool server = is_postgres_url(options.db);
    if (server && !postgres_available()) {
        *error = "cannot use the database " + mask_url(options.db) +
                 ": this station is built without PostgreSQL; keep the records in an SQLite file";
        return nullptr;
    }
    if (server) {
        std::string reason;
        if (!check_postgres_url(options.db, &reason)) {
            *error = "malformed database URL " + mask_url(options.db) + ": " + reason;
            return nullptr;
        }
        store->url_ = options.db;
        store->target_ = url_without_password(options.db);
    } else if (options.db.find("://") != std::string::npos) {
        *error = "unknown kind of database URL " + mask_url(options.db) +
                 " (a file path or postgresql://…)";
        return nullptr;
    }
    std::string path = server || options.db.empty() ? options.spool : options.db;
    if (path.empty()) {
        path = default_db_path();
        std::string reason;
        if (!os::make_folders(os::folder_of(path), &reason)) {
            *error = "cannot create the folder " + os::folder_of(path) + ": " + reason;
            return nullptr;
        }
    }
    store->path_ = path;
    std::string drive;
    if (!options.read_only && os::on_network_drive(path, &drive)) {
        *error = std::string(server ? "the local spool " : "the record database ") + path +
                 " is on " +
                 (drive.rfind("a ", 0) == 0 ? drive : "a network drive (" + drive + ")") +
                 ": SQLite's write-ahead log needs shared memory and locks that network file "
                 "systems do not give, and its records would be lost or broken there. Keep it on "
                 "a local disk (--db FILE); for one database that the line's stations share, use "
                 "PostgreSQL" +
                 std::string(postgres_available() ? " (--db postgresql://…)"
                                                  : ", from a station built with it");
        return nullptr;
    }
    if (options.read_only && !server) {
        for (int i = 0; i < 2; ++i) {
            os::FileInfo log;
            std::string reason;
            store->found_beside_[i] = !os::file_info(path + (i ? "-shm" : "-wal"), &log, &reason) ||
                                      log.kind != os::FileKind::kMissing;
        }
        store->local_ = open_local_read_only(path, error);
        if (!store->local_) {
            sqlite_leave_as_found(path, store->found_beside_[0], store->found_beside_[1]);
            return nullptr;
        }
        return std::make_unique<Store>(std::move(impl));
    }
    store->local_ = open_local(path, error);
    if (!store->local_)
        return nullptr;
    store->keep_identity();
    if (server && options.for_line)
        store->rekey_backlog();

    if (server) {
        PgConnect status = PgConnect::kOk;
        std::string reason;
        std::unique_ptr<Db> db =
            open_postgres(store->url_, options.connect_timeout_s, &status, &reason);
        if (status == PgConnect::kRefused) {
            *error = "the database server " + mask_url(store->url_) + " refused: " + reason;
            return nullptr;
        }
        if (db && !options.for_line) {
            // A query never writes to the server: its schema is only read, when queried.
            store->query_server_ = std::move(db);
        } else if (db) {
            bool fatal = false;
            if (!prepare_server(*db, &fatal, &reason)) {
                if (fatal) {
                    *error = mask_url(store->url_) + ": " + reason;
                    return nullptr;
                }
                db.reset();
            }
        }
        if (db) {
            std::string id;
            if (server_identity(*db, &id, &reason))
                store->bind_backlog(id);
            else
                db.reset();
        }
        std::lock_guard<std::mutex> lock(store->mutex_);
        if (db) {
            store->healthy_ = true;
            store->server_db_ = std::move(db);
        } else if (options.for_line || !store->query_server_) {
            store->error_ = "database server: " + reason;
            if (options.for_line)
                store->note_upload_locked(options.station, store->error_);
        }
    }

    if (options.for_line) {
        if (!open_lock(&store->lock_, lock_path(path, options.station), error))
            return nullptr;
        if (store->lock_.try_alone()) {
            std::lock_guard<std::mutex> lock(store->mutex_);
            store->interrupted_ = store->mark_interrupted_locked();
        }
        // From now on this process is one of the station's live ones (a wait only while
        // another one marks its open runs).
        store->lock_.share();
        if (server)
            store->thread_ = std::thread(&Store::Impl::uploader, store);
    }
    store->writer_ = std::thread(&Store::Impl::writer, store);
    return std::make_unique<Store>(std::move(impl));
}

Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Store::~Store() {
    const Unstored lost = impl_->finish(std::chrono::seconds(10));
    if (lost.events_not_kept > 0)
        std::fprintf(stderr,
                     "k5_station: %llu event(s) let go while %s could not be written, counted\n",
                     static_cast<unsigned long long>(lost.events_not_kept), target().c_str());
    if (lost.size() > 0) {
        std::string path, error;
        if (rescue(lost, &path, &error))
            std::fprintf(stderr, "k5_station: %zu record(s) not stored in %s, rescued to %s\n",
                         lost.size(), target().c_str(), path.c_str());
        else
            std::fprintf(stderr, "k5_station: %zu record(s) not stored in %s and lost: %s\n",
                         lost.size(), target().c_str(), error.c_str());
    }
    Impl &s = *impl_;
    if (s.thread_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(s.wake_mutex_);
            s.stop_ = true;
        }
        s.wake_.notify_all();
        s.thread_.join();
    }
    s.lock_.release();
    if (s.options_.read_only && !s.server()) {
        s.local_.reset();
        sqlite_leave_as_found(s.path_, s.found_beside_[0], s.found_beside_[1]);
    }
}

// ---------------------------------------------------------------------------------------------
// The sink: calls are queued; the writer takes everything queued at once into one transaction.

void Store::Impl::submit(Item::Kind kind, const RunRecord &run, const Attempt *attempt) {
    Item item;
    item.kind = kind;
    if (attempt)
        item.attempt = *attempt;
    item.at = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        if (kind == Item::kClose) {
            item.run = std::make_shared<const RunRecord>(run);
            headers_.erase(run.run_id);
        } else {
            // The header alone (every field of it is a column of run_params), shared with the
            // run's calls before while it is the same: the attempts so far would be copied for
            // nothing, and an unchanged header is neither copied nor written again.
            std::shared_ptr<const RunRecord> &header = headers_[run.run_id];
            if (!header || !same_header(*header, run))
                header = std::make_shared<const RunRecord>(run_header(run));
            item.run = header;
        }
        item.ticket = ++submitted_;
        queue_.push_back(std::move(item));
        if (!fault_.empty())
            compact_locked(run.run_id);
    }
    queue_cv_.notify_one();
}

// An event is queued as a run's call is; while the file cannot be written, past the limit of
// events waiting the next are let go and counted (what a flood of scans could not grow).
void Store::Impl::submit_event(Item item) {
    item.at = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        if (!fault_.empty() && events_waiting_ >= options_.max_waiting_events) {
            ++events_not_kept_;
            return;
        }
        item.ticket = ++submitted_;
        ++events_waiting_;
        queue_.push_back(std::move(item));
    }
    queue_cv_.notify_one();
}

// While the file cannot be written, a closed run's record stands for everything queued of it
// before; and past the limit of runs waiting, their frames are let go (the attempts stay).
// Events are kept as they are.
void Store::Impl::compact_locked(const std::string &run_id) {
    if (queue_.back().kind == Item::kClose) {
        const uint64_t ticket = queue_.back().ticket;
        for (auto it = queue_.begin(); it != queue_.end();) {
            if (it->ticket != ticket && it->run && it->run->run_id == run_id)
                it = queue_.erase(it);
            else
                ++it;
        }
    }
    std::set<std::string> runs;
    for (const Item &i : queue_) {
        if (i.run)
            runs.insert(i.run->run_id);
    }
    if (runs.size() > options_.max_waiting_runs) {
        for (Item &i : queue_) {
            if (i.run && !i.run->frames.empty()) {
                auto kept = std::make_shared<RunRecord>(run_header(*i.run));
                kept->attempts = i.run->attempts;
                i.run = std::move(kept);
            }
        }
    }
}

void Store::run_opened(const RunRecord &run) {
    impl_->submit(Impl::Item::kHeader, run, nullptr);
}
void Store::run_updated(const RunRecord &run) {
    impl_->submit(Impl::Item::kHeader, run, nullptr);
}
void Store::attempt_done(const RunRecord &run, const Attempt &attempt) {
    impl_->submit(Impl::Item::kAttempt, run, &attempt);
}
void Store::run_closed(const RunRecord &run) {
    impl_->submit(Impl::Item::kClose, run, nullptr);
}
namespace {

// An event without an id gets one, so that every event is stored, once; it is this station's
// (whose row the writer keeps).
template <class Event>
std::shared_ptr<const Event> complete(const Event &event, const std::string &station) {
    auto copy = std::make_shared<Event>(event);
    if (copy->event_id.empty())
        copy->event_id = new_event_id();
    copy->station = station;
    return copy;
}

}  // namespace

void Store::line_event(const LineEventRecord &event) {
    Impl::Item item;
    item.kind = Impl::Item::kEvent;
    item.event = complete(event, impl_->options_.station);
    impl_->submit_event(std::move(item));
}
void Store::guard_event(const GuardRecord &event) {
    Impl::Item item;
    item.kind = Impl::Item::kGuard;
    item.guard = complete(event, impl_->options_.station);
    impl_->submit_event(std::move(item));
}

uint64_t Store::submitted() const {
    std::lock_guard<std::mutex> lock(impl_->queue_mutex_);
    return impl_->submitted_;
}
uint64_t Store::durable() const {
    return impl_->durable_.load();
}
std::string Store::fault() const {
    std::lock_guard<std::mutex> lock(impl_->queue_mutex_);
    return impl_->fault_;
}
void Store::on_progress(std::function<void()> notify) {
    std::lock_guard<std::mutex> lock(impl_->queue_mutex_);
    impl_->notify_ = std::move(notify);
}

void Store::Impl::progress() {
    if (notify_)
        notify_();
    done_cv_.notify_all();
}

bool Store::Impl::flush(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(queue_mutex_);
    const uint64_t target = submitted_;
    const uint64_t failures = failures_;
    done_cv_.wait_for(lock, limit, [&] {
        return durable_.load() >= target || failures_ != failures || !writer_.joinable();
    });
    return durable_.load() >= target;
}

bool Store::flush(std::chrono::milliseconds limit) {
    return impl_->flush(limit);
}

Unstored Store::Impl::finish(std::chrono::milliseconds grace) {
    std::unique_lock<std::mutex> lock(queue_mutex_);
    if (!writer_.joinable())
        return {};
    done_cv_.wait_for(lock, grace, [&] { return queue_.empty() && !writing_; });
    writer_stop_ = true;
    queue_cv_.notify_all();
    lock.unlock();
    writer_.join();
    lock.lock();
    // What is left, run by run: the latest header with its attempts, or the closed run whole;
    // and the events.
    Unstored left;
    left.events_not_kept = events_not_kept_;
    std::vector<RunRecord> &runs = left.runs;
    std::map<std::string, size_t> index;
    for (Item &item : queue_) {
        if (item.kind == Item::kEvent) {
            left.events.push_back(*item.event);
            continue;
        }
        if (item.kind == Item::kGuard) {
            left.guard_events.push_back(*item.guard);
            continue;
        }
        auto at = index.find(item.run->run_id);
        if (at == index.end()) {
            at = index.emplace(item.run->run_id, runs.size()).first;
            runs.emplace_back();
        }
        RunRecord &r = runs[at->second];
        if (item.kind == Item::kClose) {
            r = *item.run;
            continue;
        }
        if (r.outcome != Outcome::kRunning && !r.run_id.empty())
            continue;  // closed already
        std::vector<Attempt> attempts = std::move(r.attempts);
        r = *item.run;
        r.attempts = std::move(attempts);
        if (item.kind == Item::kAttempt)
            r.attempts.push_back(std::move(item.attempt));
    }
    queue_.clear();
    events_waiting_ = 0;
    return left;
}

Store::Durability Store::durability() const {
    std::lock_guard<std::mutex> lock(impl_->queue_mutex_);
    Durability d;
    std::vector<int64_t> l = impl_->latencies_us_;
    d.calls = l.size();
    d.commits = impl_->commits_;
    d.writer_user_us = impl_->writer_user_us_;
    d.writer_sys_us = impl_->writer_sys_us_;
    if (l.empty())
        return d;
    std::sort(l.begin(), l.end());
    d.p50_us = l[l.size() / 2];
    d.p99_us = l[std::min(l.size() - 1, l.size() * 99 / 100)];
    d.max_us = l.back();
    return d;
}

Unstored Store::finish(std::chrono::milliseconds grace) {
    return impl_->finish(grace);
}

bool Store::rescue(const Unstored &records, std::string *path, std::string *error) {
    std::string text;
    for (const RunRecord &r : records.runs)
        text += record_json(r) + "\n";
    for (const LineEventRecord &e : records.events)
        text += event_json(e) + "\n";
    for (const GuardRecord &g : records.guard_events)
        text += guard_json(g) + "\n";
    const std::string name = impl_->path_ + ".rescue-" + utc_stamp() + ".jsonl";
    std::string here = os::file_name_of(name);
    const std::string cwd = os::current_folder();
    if (!cwd.empty())
        here = os::join_path(cwd, here);
    std::string reasons;
    for (const std::string &candidate : {name, here}) {
        std::string why;
        os::File file = os::File::open(candidate, os::File::kAppend, &why);
        const bool opened = static_cast<bool>(file);
        const bool ok = opened && file.write_all(text.data(), text.size(), &why) &&
                        file.sync(&why) && file.close(&why);
        file = os::File();
        if (ok) {
            *path = candidate;
            return true;
        }
        reasons += (reasons.empty() ? "" : "; ") + candidate + ": " + why;
        if (opened)
            os::remove_file(candidate);  // never half a rescue
    }
    *error = reasons;
    return false;
}

// ---------------------------------------------------------------------------------------------
// The writer

namespace {

const char *const kLogSuffixes[2] = {"-wal", "-shm"};

// Whether a header read from the file is an SQLite database of this station's kind (ours, or
// one not yet marked).
bool our_header(const std::string &header) {
    if (header.size() < 100 || header.compare(0, 16, std::string("SQLite format 3\0", 16)) != 0)
        return false;
    const auto byte = [&](size_t at) { return static_cast<uint32_t>(uint8_t(header[at])); };
    const uint32_t app = byte(68) << 24 | byte(69) << 16 | byte(70) << 8 | byte(71);
    return app == 0 || app == static_cast<uint32_t>(kApplicationId);
}

}  // namespace

// The identities of the open file and of its log and shared index, and how the file looks now
// (under mutex_, or before the threads start).
void Store::Impl::keep_identity() {
    os::FileInfo info;
    std::string reason;
    if (os::file_info(path_, &info, &reason) && info.kind != os::FileKind::kMissing) {
        id_ = info.id;
        seen_.changed = info.changed;
        seen_.size = info.size;
    }
    for (int i = 0; i < 2; ++i) {
        os::FileInfo log;
        log_known_[i] = os::file_info(path_ + kLogSuffixes[i], &log, &reason) &&
                        log.kind == os::FileKind::kRegular;
        if (log_known_[i])
            log_ids_[i] = log.id;
    }
    std::string header;
    if (local_)
        sqlite_look(*local_, &header, &seen_.marks);
    suspect_ = false;
    overwritten_ = false;
}

// Whether the path still names the file the store has open, and its log the log the store
// writes, and the file holds what SQLite wrote into it; empty when it does. A file written
// while no checkpoint of its log was seen was written over by something else: unless another
// station's checkpoint is in the middle, which shows within a second.
std::string Store::Impl::check_identity() {
    os::FileInfo info;
    std::string reason;
    if (!os::file_info(path_, &info, &reason))
        return "the database file " + path_ + ": " + reason;
    if (info.kind == os::FileKind::kMissing)
        return "the database file " + path_ + " was deleted";
    if (info.id != id_)
        return "the database file " + path_ + " was replaced by another file";
    for (int i = 0; i < 2; ++i) {
        os::FileInfo log;
        const std::string name = path_ + kLogSuffixes[i];
        if (!log_known_[i] || !os::file_info(name, &log, &reason))
            continue;
        if (log.kind == os::FileKind::kMissing)
            return "the database's log " + name + " was deleted";
        if (log.id != log_ids_[i])
            return "the database's log " + name + " was replaced by another file";
    }
    if (overwritten_)
        return "the database file " + path_ + " was written over by another file";
    std::string header, marks;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!local_ || !sqlite_look(*local_, &header, &marks))
            return "";
    }
    if (info.changed == seen_.changed && info.size == seen_.size) {
        // The marks as they are while the file is unchanged, unless it changed meanwhile.
        os::FileInfo again;
        if (os::file_info(path_, &again, &reason) && again.changed == info.changed &&
            again.size == info.size)
            seen_.marks = marks;
        suspect_ = false;
        return "";
    }
    const bool checkpointed = marks != seen_.marks;
    const auto now = std::chrono::steady_clock::now();
    if (!suspect_) {
        suspect_ = true;
        suspect_since_ = now;
    }
    if (our_header(header) && (checkpointed || now - suspect_since_ < std::chrono::seconds(1))) {
        if (checkpointed) {
            seen_ = {info.changed, info.size, marks};
            suspect_ = false;
        }
        return "";
    }
    overwritten_ = true;
    return "the database file " + path_ + " was written over by another file";
}

// After a failure: the file opened again. A file deleted under the store is made again from
// the one still open, so that nothing stored before is lost; one replaced keeps its
// replacement, and the old one's records are saved beside it. The old log is checkpointed
// into the old file first (never into a file written over in place: that holds another's
// bytes now), the copy is made from the open handle, and the old connection closes leaving
// its log alone; then its log and index are removed from beside the path, so that the
// replacement is opened whole, never with the old log applied to it.
bool Store::Impl::reopen(std::string *error) {
    os::FileInfo info;
    std::string reason;
    const bool looked = os::file_info(path_, &info, &reason);
    const bool missing = looked && info.kind == os::FileKind::kMissing;
    const bool replaced = looked && !missing && (info.id != id_ || overwritten_);
    bool log_moved = false;
    for (int i = 0; i < 2; ++i) {
        os::FileInfo log;
        if (log_known_[i] && os::file_info(path_ + kLogSuffixes[i], &log, &reason) &&
            (log.kind == os::FileKind::kMissing || log.id != log_ids_[i]))
            log_moved = true;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if ((missing || replaced || log_moved) && local_) {
        if (!overwritten_)
            local_->exec_script("PRAGMA wal_checkpoint(TRUNCATE)");
        if (missing || replaced) {
            const std::string copy = missing ? path_ : path_ + ".replaced-" + utc_stamp() + ".db";
            const std::string part = copy + ".part";
            os::remove_file(part);
            if (!sqlite_copy(*local_, part, &reason)) {
                os::remove_file(part);
                *error = "saving the records of the " +
                         std::string(missing ? "deleted" : "replaced") + " file " + path_ + ": " +
                         reason;
                return false;
            }
            sqlite_keep_log_on_close(*local_);
            local_.reset();
            if (!os::rename_file(part, copy, &reason)) {
                *error = "saving the records to " + copy + ": " + reason;
                return false;
            }
            // A file made again from the old one holds what was committed; a replacement does
            // not.
            if (replaced) {
                std::fprintf(stderr,
                             "k5_station: the records stored before %s was replaced are in %s\n",
                             path_.c_str(), copy.c_str());
                stored_.clear();
            }
        } else {
            // The same file with its log moved away: what the log held is in the file now.
            sqlite_keep_log_on_close(*local_);
            local_.reset();
        }
        for (int i = 0; i < 2; ++i) {
            os::FileInfo log;
            const std::string name = path_ + kLogSuffixes[i];
            if (log_known_[i] && os::file_info(name, &log, &reason) &&
                log.kind == os::FileKind::kRegular && log.id == log_ids_[i])
                os::remove_file(name);
        }
    }
    local_.reset();
    std::unique_ptr<Db> db = open_local(path_, &reason);
    if (!db) {
        *error = reason;
        return false;
    }
    local_ = std::move(db);
    station_seen_ms_ = -1;  // a new file has no row of this station yet
    keep_identity();
    return true;
}

void Store::Impl::writer() {
    using clock = std::chrono::steady_clock;
    const auto check_every = std::chrono::milliseconds(std::max<int64_t>(1, options_.check_ms));
    const auto retry_every = std::chrono::milliseconds(std::max<int64_t>(1, options_.retry_ms));
    auto next_check = clock::now() + check_every;
    auto retry_at = clock::now();
    std::unique_lock<std::mutex> lock(queue_mutex_);
    for (;;) {
        const bool faulty = !fault_.empty();
        const auto until = faulty ? std::min(next_check, retry_at) : next_check;
        queue_cv_.wait_until(lock, until, [&] {
            return writer_stop_ || (fault_.empty() && !queue_.empty() && !suspect_);
        });
        if (writer_stop_) {
            os::thread_cpu(&writer_user_us_, &writer_sys_us_);
            return;
        }
        const auto now = clock::now();
        // The file is looked at every half second, and before every commit: a commit into a
        // file that is no longer the one at the path would reach its log, which the path's
        // next reader would apply to the file there.
        if (now >= next_check || (fault_.empty() && !queue_.empty())) {
            next_check = now + check_every;
            lock.unlock();
            std::string moved = check_identity();
            lock.lock();
            if (!moved.empty() && fault_.empty()) {
                fault_ = moved;
                retry_at = now + retry_every;
                progress();
                continue;
            }
            if (suspect_) {
                // Written, and no checkpoint seen yet: looked at again shortly, nothing
                // committed meanwhile.
                next_check = now + std::chrono::milliseconds(50);
                continue;
            }
        }
        if (!fault_.empty() && now < retry_at)
            continue;
        if (fault_.empty() && queue_.empty())
            continue;
        std::deque<Item> batch;
        batch.swap(queue_);
        writing_ = true;
        const bool retry = !fault_.empty();
        lock.unlock();
        std::string error;
        bool ok = (!retry || reopen(&error)) && commit_batch(batch, &error);
        if (ok && retry) {
            std::string moved = check_identity();
            ok = moved.empty();
            if (!ok)
                error = moved;
        }
        lock.lock();
        writing_ = false;
        if (ok) {
            for (const Item &item : batch)
                events_waiting_ -= item.kind == Item::kEvent || item.kind == Item::kGuard;
            if (!batch.empty()) {
                durable_.store(batch.back().ticket);
                ++commits_;
                const auto done = clock::now();
                for (const Item &item : batch) {
                    if (latencies_us_.size() < 1000000)
                        latencies_us_.push_back(
                            std::chrono::duration_cast<std::chrono::microseconds>(done - item.at)
                                .count());
                }
            }
            fault_.clear();
        } else {
            // Back in front of what came meanwhile, to be written as soon as the file writes.
            for (auto it = batch.rbegin(); it != batch.rend(); ++it)
                queue_.push_front(std::move(*it));
            if (!queue_.empty() && queue_.back().run)
                compact_locked(queue_.back().run->run_id);
            fault_ = error.empty() ? "the records cannot be written" : error;
            ++failures_;
            retry_at = clock::now() + retry_every;
        }
        progress();
    }
}

bool Store::Impl::stored_attempt(const std::string &run_id, const Attempt &a) const {
    for (const auto *map : {&stored_, &txn_}) {
        auto known = map->find(run_id);
        if (known != map->end() && known->second.attempts.count({a.position, a.attempt}))
            return true;
    }
    return false;
}

// One transaction for the whole batch: one sync of the journal for every call in it.
bool Store::Impl::commit_batch(const std::deque<Item> &batch, std::string *error) {
    std::lock_guard<std::mutex> lock(mutex_);
    txn_.clear();
    if (batch.empty())
        return true;
    if (!local_) {
        *error = "the file " + path_ + " is not open";
        return false;
    }
    std::set<std::string> closed;
    auto fail = [&] {
        *error = "storing the records: " + local_->error().message;
        local_->rollback();
        txn_.clear();
        return false;
    };
    if (!local_->begin())
        return fail();
    // The station's row is written by its first transaction in this file, then its
    // last_seen_ms moves at most once a minute: not a page more in every commit for it.
    const int64_t t = os::now_ms();
    const bool see_station = station_seen_ms_ < 0 || t - station_seen_ms_ >= kStationSeenEvery;
    if (see_station && !local_->exec(kStationUpsert, {options_.station, t, t}))
        return fail();
    for (const Item &item : batch) {
        if (item.kind == Item::kEvent) {
            if (!local_->exec(event_insert_sql(), event_params(*item.event)) ||
                !enqueue_locked("event", item.event->event_id, 0, 0))
                return fail();
            continue;
        }
        if (item.kind == Item::kGuard) {
            if (!local_->exec(guard_insert_sql(), guard_params(*item.guard)) ||
                !enqueue_locked("guard", item.guard->event_id, 0, 0))
                return fail();
            continue;
        }
        const RunRecord &run = *item.run;
        if (!upsert_run_locked(item.run))
            return fail();
        switch (item.kind) {
            case Item::kHeader:
                if (!enqueue_locked("run", run.run_id, 0, 0))
                    return fail();
                break;
            case Item::kAttempt:
                if (!upsert_attempt_locked(run.run_id, item.attempt) ||
                    !enqueue_locked("attempt", run.run_id, item.attempt.position,
                                    item.attempt.attempt))
                    return fail();
                txn_[run.run_id].attempts.emplace(item.attempt.position, item.attempt.attempt);
                break;
            case Item::kEvent:
            case Item::kGuard:
                break;
            case Item::kClose:
                // Attempts committed before are final: only those not yet stored are written.
                for (const Attempt &a : run.attempts) {
                    if (stored_attempt(run.run_id, a))
                        continue;
                    if (!upsert_attempt_locked(run.run_id, a))
                        return fail();
                    txn_[run.run_id].attempts.emplace(a.position, a.attempt);
                }
                for (size_t i = 0; i < run.frames.size(); ++i) {
                    const Frame &f = run.frames[i];
                    if (!local_->exec(frame_insert_sql(),
                                      {run.run_id, static_cast<int64_t>(i + 1), f.time_ms,
                                       f.from_board ? 1 : 0, DbValue::blob(f.bytes)}))
                        return fail();
                }
                if (!enqueue_locked("close", run.run_id, 0, 0))
                    return fail();
                closed.insert(run.run_id);
                break;
        }
    }
    if (!local_->commit())
        return fail();
    if (see_station)
        station_seen_ms_ = t;
    for (auto &entry : txn_) {
        Stored &s = stored_[entry.first];
        if (!entry.second.header.empty()) {
            s.header = std::move(entry.second.header);
            s.header_of = std::move(entry.second.header_of);
        }
        s.attempts.insert(entry.second.attempts.begin(), entry.second.attempts.end());
    }
    txn_.clear();
    for (const std::string &run_id : closed)
        stored_.erase(run_id);
    wake_uploader();
    return true;
}

bool Store::Impl::upsert_run_locked(const std::shared_ptr<const RunRecord> &run) {
    // A header committed as it is needs no statement: the upsert would leave it. The calls of
    // a run share its header while it stays the same, so most are known by the pointer alone.
    std::vector<DbValue> header;
    for (const auto *map : {&txn_, &stored_}) {
        auto known = map->find(run->run_id);
        if (known != map->end() && !known->second.header.empty()) {
            if (known->second.header_of == run)
                return true;
            header = run_params(*run);
            if (known->second.header == header)
                return true;
            break;
        }
    }
    if (header.empty())
        header = run_params(*run);
    if (!local_->exec(run_upsert_sql(), header))
        return false;
    Stored &s = txn_[run->run_id];
    s.header = std::move(header);
    s.header_of = run;
    return true;
}

bool Store::Impl::upsert_attempt_locked(const std::string &run_id, const Attempt &attempt) {
    return local_->exec(attempt_upsert_sql(), attempt_params(run_id, attempt));
}

bool Store::Impl::enqueue_locked(const char *kind, const std::string &run_id, int position,
                                 int attempt) {
    if (!server())
        return true;
    return local_->exec(
        "INSERT INTO upload_queue (station, kind, run_id, position, attempt, target, server_id) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)",
        {options_.station, kind, run_id, position ? DbValue(position) : DbValue(),
         attempt ? DbValue(attempt) : DbValue(), target_, DbValue::text_or_null(server_id_)});
}

int Store::Impl::mark_interrupted_locked() {
    std::vector<DbRow> open;
    if (!local_->exec("SELECT run_id FROM runs WHERE station = ? AND outcome = 'running'",
                      {options_.station}, &open) ||
        open.empty())
        return 0;
    if (!local_->begin())
        return 0;
    for (const DbRow &row : open) {
        // The run ended, as far as anyone knows, with its last attempt.
        bool ok = local_->exec(
                      "UPDATE runs SET outcome = 'interrupted', reason_code = ?, reason_text = ?, "
                      "end_ms = COALESCE((SELECT MAX(start_ms + duration_ms) FROM attempts WHERE "
                      "attempts.run_id = runs.run_id), start_ms) WHERE run_id = ?",
                      {reason::kInterrupted, reason_text(reason::kInterrupted), *row[0]}) &&
                  enqueue_locked("run", *row[0], 0, 0);
        if (!ok) {
            error_ = "marking interrupted runs: " + local_->error().message;
            local_->rollback();
            return 0;
        }
    }
    if (!local_->commit()) {
        error_ = "marking interrupted runs: " + local_->error().message;
        local_->rollback();
        return 0;
    }
    return static_cast<int>(open.size());
}

// ---------------------------------------------------------------------------------------------

std::string Store::last_error() const {
    {
        std::lock_guard<std::mutex> lock(impl_->queue_mutex_);
        if (!impl_->fault_.empty())
            return impl_->fault_;
    }
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    return impl_->error_;
}

std::string Store::target() const {
    return impl_->url_.empty() ? impl_->path_ : mask_url(impl_->url_);
}
bool Store::server() const {
    return impl_->server();
}
const std::string &Store::local_path() const {
    return impl_->path_;
}
int Store::interrupted_at_start() const {
    return impl_->interrupted_;
}
StoreStatus Store::status() {
    impl_->flush(std::chrono::seconds(10));
    return impl_->status();
}
bool Store::upload_now(std::chrono::milliseconds limit) {
    impl_->flush(limit);
    return impl_->upload_now(limit);
}
Db *Store::query_db(std::string *error, bool *unusable) {
    impl_->flush(std::chrono::seconds(10));
    bool ignored = false;
    return impl_->query_db(error, unusable ? unusable : &ignored);
}

}  // namespace station
