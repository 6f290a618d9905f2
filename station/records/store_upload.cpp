#include <algorithm>
#include <cstdlib>
#include <set>

#include "station/os/time.h"
#include "station/records/store_impl.h"
#include "station/records/store_schema.h"

namespace station {

using namespace schema;

// ---------------------------------------------------------------------------------------------
// Upload

// The writer committed something: the uploader forwards it.
void Store::Impl::wake_uploader() {
    if (!server())
        return;
    std::lock_guard<std::mutex> lock(wake_mutex_);
    pending_ = true;
    wake_.notify_all();
}

void Store::Impl::note_upload_locked(const std::string &station, const std::string &error) {
    if (!local_)
        return;  // the writer is opening the file again
    int64_t t = os::now_ms();
    if (error.empty())
        local_->exec(
            "INSERT INTO upload_state (station, target, uploaded, last_upload_ms) VALUES (?, ?, "
            "0, ?) ON CONFLICT (station) DO UPDATE SET target = excluded.target, last_upload_ms "
            "= excluded.last_upload_ms",
            {station, mask_url(url_), t});
    else
        local_->exec(
            "INSERT INTO upload_state (station, target, uploaded, last_error, last_error_ms) "
            "VALUES (?, ?, 0, ?, ?) ON CONFLICT (station) DO UPDATE SET target = "
            "excluded.target, last_error = excluded.last_error, last_error_ms = "
            "excluded.last_error_ms",
            {station, mask_url(url_), error, t});
}

// Forwards up to one batch of a station's backlog in one transaction of the server, then
// takes it off the queue. True when the batch went through; *error empty and nothing left
// means the backlog is empty.
bool Store::Impl::upload_batch(Db &db, const std::string &station, std::string *error) {
    constexpr int kBatch = 200;
    std::vector<std::pair<const std::string *, std::vector<DbValue>>> statements;
    static const std::string station_sql = kStationUpsert;
    const std::string &run_select = run_select_sql();
    const std::string &attempt_select = attempt_select_sql();
    const std::string &attempts_select = attempts_select_sql();
    const std::string &frames_select = frames_select_sql();
    int64_t last_seq = 0;
    size_t items = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<DbRow> queue;
        if (!local_) {
            *error = "the local file is not open";
            return false;
        }
        if (!local_->exec("SELECT seq, kind, run_id, position, attempt FROM upload_queue WHERE "
                          "station = ? ORDER BY seq LIMIT ?",
                          {station, kBatch}, &queue)) {
            *error = "reading the backlog: " + local_->error().message;
            return false;
        }
        items = queue.size();
        // Each station and run once per batch, before its attempts: their rows as they are now.
        std::set<std::string> stations_sent, runs_sent;
        for (const DbRow &item : queue) {
            last_seq = std::strtoll(item[0]->c_str(), nullptr, 10);
            const std::string &kind = *item[1];
            const std::string &run_id = *item[2];
            std::vector<DbRow> runs;
            local_->exec(run_select, {run_id}, &runs);
            if (runs.empty())
                continue;  // nothing to forward
            const std::string run_station = runs[0][1].value_or(station);
            int64_t t = os::now_ms();
            if (stations_sent.insert(run_station).second)
                statements.push_back({&station_sql, {run_station, t, t}});
            if (runs_sent.insert(run_id).second || kind != "attempt")
                statements.push_back({&run_upsert_sql(), row_params(runs[0])});
            std::vector<DbRow> rows;
            if (kind == "attempt" && item[3] && item[4]) {
                local_->exec(attempt_select,
                             {run_id, std::atoi(item[3]->c_str()), std::atoi(item[4]->c_str())},
                             &rows);
            } else if (kind == "close") {
                local_->exec(attempts_select, {run_id}, &rows);
            }
            for (const DbRow &row : rows)
                statements.push_back({&attempt_upsert_sql(), row_params(row)});
            if (kind == "close") {
                std::vector<DbRow> frames;
                local_->exec(frames_select, {run_id}, &frames);
                for (const DbRow &row : frames)
                    statements.push_back({&frame_insert_sql(), row_params(row, kFrameBytesColumn)});
            }
        }
    }
    if (items == 0)
        return true;
    bool ok = db.begin();
    for (size_t i = 0; ok && i < statements.size(); ++i)
        ok = db.exec(*statements[i].first, statements[i].second);
    ok = ok && db.commit();
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ok) {
        *error = db.error().message;
        if (!db.error().connection_lost)
            db.rollback();
        note_upload_locked(station, *error);
        return false;
    }
    error->clear();
    if (!local_)
        return true;  // forwarded again later: the server's upserts take it once
    local_->exec("DELETE FROM upload_queue WHERE station = ? AND seq <= ?", {station, last_seq});
    note_upload_locked(station, "");
    local_->exec("UPDATE upload_state SET uploaded = uploaded + ? WHERE station = ?",
                 {static_cast<int64_t>(items), station});
    return true;
}

bool Store::Impl::connect_server(std::string *error) {
    if (server_db_)
        return true;
    PgConnect status = PgConnect::kOk;
    std::string reason;
    std::unique_ptr<Db> db = open_postgres(url_, options_.connect_timeout_s, &status, &reason);
    bool fatal = false;
    if (db && !prepare_server(*db, &fatal, &reason))
        db.reset();
    if (!db) {
        *error = reason;
        return false;
    }
    server_db_ = std::move(db);
    return true;
}

bool Store::Impl::upload_now(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::lock_guard<std::mutex> upload(upload_mutex_);
    std::vector<std::string> stations;
    if (options_.for_line) {
        stations.push_back(options_.station);
    } else {
        std::vector<DbRow> rows;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (local_)
                local_->exec("SELECT DISTINCT station FROM upload_queue ORDER BY station", {},
                             &rows);
        }
        for (const DbRow &row : rows)
            stations.push_back(*row[0]);
    }
    bool empty = true;
    for (const std::string &station : stations) {
        // A running station forwards its own backlog; only the others' are taken here.
        os::StationLock station_lock;
        if (!options_.for_line) {
            std::string ignored;
            if (!open_lock(&station_lock, lock_path(path_, station), &ignored) ||
                !station_lock.try_alone()) {
                empty = false;
                continue;
            }
        }
        std::string error;
        for (;;) {
            if (!connect_server(&error)) {
                std::lock_guard<std::mutex> lock(mutex_);
                error_ = "database server: " + error;
                note_upload_locked(station, error_);
                break;
            }
            if (!upload_batch(*server_db_, station, &error)) {
                std::lock_guard<std::mutex> lock(mutex_);
                error_ = "upload: " + error;
                if (server_db_->error().connection_lost)
                    server_db_.reset();
                break;
            }
            std::lock_guard<std::mutex> lock(mutex_);
            if (!local_ ||
                local_->query_int("SELECT COUNT(*) FROM upload_queue WHERE station = ?",
                                  {station}) == 0 ||
                std::chrono::steady_clock::now() > deadline)
                break;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!local_ || local_->query_int("SELECT COUNT(*) FROM upload_queue WHERE station = ?",
                                             {station}) > 0)
                empty = false;
        }
        station_lock.release();
        if (!error.empty())
            return false;
    }
    return empty;
}

void Store::Impl::uploader() {
    auto backoff = std::chrono::milliseconds(200);
    for (;;) {
        bool stopping;
        {
            std::unique_lock<std::mutex> lock(wake_mutex_);
            wake_.wait_for(lock, backoff, [&] { return stop_ || pending_; });
            stopping = stop_;
            pending_ = false;
        }
        bool drained;
        if (stopping) {
            // At the end, forward what is left while the server answers, for a bounded time.
            if (healthy_)
                upload_now(std::chrono::seconds(10));
            return;
        }
        drained = upload_now(std::chrono::seconds(2));
        {
            std::lock_guard<std::mutex> lock(upload_mutex_);
            healthy_ = server_db_ != nullptr && drained;
        }
        if (drained) {
            backoff = std::chrono::milliseconds(1000);
        } else if (!healthy_) {
            backoff = std::min(backoff * 2, std::chrono::milliseconds(5000));
        } else {
            backoff = std::chrono::milliseconds(0);
        }
    }
}

Db *Store::Impl::query_db(std::string *error) {
    if (!server()) {
        if (!local_)
            *error = "the file " + path_ + " cannot be opened now";
        return local_.get();
    }
    std::string reason;
    if (!options_.for_line) {
        std::lock_guard<std::mutex> upload(upload_mutex_);
        if (connect_server(&reason))
            return server_db_.get();
    } else {
        if (!query_server_) {
            PgConnect status = PgConnect::kOk;
            query_server_ = open_postgres(url_, options_.connect_timeout_s, &status, &reason);
        }
        if (query_server_)
            return query_server_.get();
    }
    *error = "cannot reach the database server " + mask_url(url_) + ": " + reason;
    return nullptr;
}

StoreStatus Store::Impl::status() {
    StoreStatus s;
    s.target = server() ? mask_url(url_) : path_;
    s.server = server();
    if (server())
        s.spool = path_;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!local_)
        return s;
    s.runs = local_->query_int("SELECT COUNT(*) FROM runs", {});
    s.attempts = local_->query_int("SELECT COUNT(*) FROM attempts", {});
    s.open_runs = local_->query_int("SELECT COUNT(*) FROM runs WHERE outcome = 'running'", {});
    std::vector<DbRow> rows;
    local_->exec(
        "SELECT s.station, (SELECT COUNT(*) FROM upload_queue q WHERE q.station = s.station), "
        "s.uploaded, s.last_upload_ms, s.last_error, s.last_error_ms FROM upload_state s "
        "UNION SELECT q.station, COUNT(*), 0, NULL, NULL, NULL FROM upload_queue q WHERE "
        "q.station NOT IN (SELECT station FROM upload_state) GROUP BY q.station ORDER BY 1",
        {}, &rows);
    for (const DbRow &row : rows) {
        StoreStatus::Backlog b;
        b.station = row[0].value_or("");
        b.items = row[1] ? std::strtoll(row[1]->c_str(), nullptr, 10) : 0;
        b.uploaded = row[2] ? std::strtoll(row[2]->c_str(), nullptr, 10) : 0;
        b.last_upload_ms = row[3] ? std::strtoll(row[3]->c_str(), nullptr, 10) : 0;
        b.last_error = row[4].value_or("");
        b.last_error_ms = row[5] ? std::strtoll(row[5]->c_str(), nullptr, 10) : 0;
        s.backlog.push_back(b);
    }
    return s;
}

}  // namespace station
