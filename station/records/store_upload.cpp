#include <algorithm>
#include <map>
#include <cstdlib>
#include <optional>
#include <set>

#include "station/os/time.h"
#include "station/records/aggregates.h"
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
    std::vector<Statement> statements;
    static const std::string station_sql = kStationUpsert;
    const std::string &run_select = run_select_sql();
    const std::string &attempt_select = attempt_select_sql();
    const std::string &attempts_select = attempts_select_sql();
    const std::string &frames_select = frames_select_sql();
    const std::string &event_select = event_select_sql();
    const std::string &guard_select = guard_select_sql();
    int64_t last_seq = 0;
    size_t items = 0;
    std::string server_id;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<DbRow> queue;
        if (!local_) {
            *error = "the local file is not open";
            return false;
        }
        server_id = server_id_;
        // Only the rows queued for this server: another's wait for it.
        if (!local_->exec("SELECT seq, kind, run_id, position, attempt FROM upload_queue WHERE "
                          "station = ? AND target = ? AND server_id = ? ORDER BY seq LIMIT ?",
                          {station, target_, server_id, kBatch}, &queue)) {
            *error = "reading the backlog: " + local_->error().message;
            return false;
        }
        items = queue.size();
        // Each station and run once per batch, before its attempts: their rows as they are now.
        std::set<std::string> stations_sent, runs_sent;
        // The runs of the batch that have ended, and whether their close is in it.
        std::map<std::string, bool> ended;
        for (const DbRow &item : queue) {
            last_seq = std::strtoll(item[0]->c_str(), nullptr, 10);
            const std::string &kind = *item[1];
            const std::string &run_id = *item[2];
            if (kind == "event" || kind == "guard") {
                // An event's row (its id in the queue's run_id), inserted once.
                const bool guard = kind == "guard";
                std::vector<DbRow> rows;
                local_->exec(guard ? guard_select : event_select, {run_id}, &rows);
                if (rows.empty())
                    continue;  // nothing to forward
                const std::string event_station = rows[0][1].value_or(station);
                const int64_t t = os::now_ms();
                if (stations_sent.insert(event_station).second)
                    statements.push_back({&station_sql, {event_station, t, t}});
                statements.push_back(
                    {guard ? &guard_insert_sql() : &event_insert_sql(), row_params(rows[0])});
                continue;
            }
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
            ended[run_id] |= kind == "close";
            if (runs[0][run_outcome_column()].value_or("running") == "running")
                ended.erase(run_id);
        }
        if (options_.keep_aggregates && !ended.empty() &&
            !count_ended_runs_locked(station, last_seq, ended, &statements)) {
            *error = "reading the backlog: " + local_->error().message;
            note_upload_locked(station, *error);
            return false;  // nothing sent: the batch goes again, whole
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
    local_->exec(
        "DELETE FROM upload_queue WHERE station = ? AND target = ? AND server_id = ? AND seq <= ?",
        {station, target_, server_id, last_seq});
    note_upload_locked(station, "");
    local_->exec("UPDATE upload_state SET uploaded = uploaded + ? WHERE station = ?",
                 {static_cast<int64_t>(items), station});
    return true;
}

// The runs of a batch that reach their final outcome on the server with it are counted in the
// aggregates, in the same transaction, after their rows. A run's close is its last item in the
// queue, but for a run marked interrupted when the station started again (its header is queued
// again after everything else of it): a run whose close is not in the batch counts when no item
// of it is left behind. The server counts each run once, whatever is sent again.
bool Store::Impl::count_ended_runs_locked(const std::string &station, int64_t last_seq,
                                          const std::map<std::string, bool> &ended,
                                          std::vector<Statement> *statements) {
    std::vector<std::string> ids;
    for (const auto &[run_id, closed] : ended) {
        if (!closed) {
            const int64_t later = local_->query_int(
                "SELECT COUNT(*) FROM upload_queue WHERE station = ? AND seq > ? AND run_id = ?",
                {station, last_seq, run_id}, -1);
            if (later < 0)
                return false;  // unknown: counted neither too early nor never
            if (later > 0)
                continue;
        }
        ids.push_back(run_id);
    }
    if (ids.empty())
        return true;
    const std::string array = aggregates::run_id_array(ids);
    for (const std::string &sql : aggregates::count_listed_sql())
        statements->push_back({&sql, {array}});
    return true;
}

bool Store::Impl::connect_server(std::string *error) {
    if (server_db_)
        return true;
    PgConnect status = PgConnect::kOk;
    std::string reason;
    std::unique_ptr<Db> db = open_postgres(url_, options_.connect_timeout_s, &status, &reason);
    bool fatal = false;
    std::string id;
    if (db && (!prepare_server(*db, &fatal, &reason) || !server_identity(*db, &id, &reason)))
        db.reset();
    if (!db) {
        *error = reason;
        return false;
    }
    bind_backlog(id);
    server_db_ = std::move(db);
    return true;
}

// The server was reached: from now on the station's rows are queued for it, and those queued
// before (or without a server named, by an older station) are bound to it.
void Store::Impl::bind_backlog(const std::string &server_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    server_id_ = server_id;
    if (local_)
        local_->exec(
            "UPDATE upload_queue SET target = ?, server_id = ? WHERE station = ? AND "
            "server_id IS NULL AND (target = ? OR target IS NULL)",
            {target_, server_id, options_.station, target_});
}

// Rows queued under a URL spelled with parameters that do not choose the server (TLS settings,
// time-outs; a spool of an older station kept them) are keyed as the station keys them now, so
// that changing such a setting does not leave the backlog waiting for a server of its own.
void Store::Impl::rekey_backlog() {
    std::vector<DbRow> targets;
    if (!local_->exec("SELECT DISTINCT target FROM upload_queue WHERE target IS NOT NULL", {},
                      &targets))
        return;
    for (const DbRow &row : targets) {
        const std::string key = url_without_password(*row[0]);
        if (key != *row[0])
            local_->exec("UPDATE upload_queue SET target = ? WHERE target = ?", {key, *row[0]});
    }
}

bool server_identity(Db &db, std::string *id, std::string *error) {
    std::vector<DbRow> rows;
    if (!db.exec("SELECT system_identifier::text FROM pg_control_system()", {}, &rows) ||
        rows.empty() || !rows[0][0]) {
        *error = "cannot read the server's system identifier: " + db.error().message;
        return false;
    }
    *id = *rows[0][0];
    return true;
}

bool server_schema_current(Db &db, std::string *error) {
    const int64_t tables = db.query_int(
        "SELECT COUNT(*) FROM pg_tables WHERE schemaname = current_schema() AND tablename = "
        "'k5_schema'",
        {}, -1);
    if (tables < 0) {
        *error = "cannot read the schema: " + db.error().message;
        return false;
    }
    if (tables == 0) {
        *error =
            "the database holds no records yet (no k5_schema): a station's line creates "
            "the tables";
        return false;
    }
    const int64_t version = db.query_int("SELECT MAX(version) FROM k5_schema", {}, -1);
    if (version > kSchemaVersion) {
        *error = "the database has a newer schema (version " + std::to_string(version) +
                 "; this station knows up to " + std::to_string(kSchemaVersion) + ")";
        return false;
    }
    if (version < kSchemaVersion) {
        *error = "the database has an older schema (version " + std::to_string(version) +
                 "), which the records commands do not migrate, since they only read: a "
                 "station's line on it migrates it";
        return false;
    }
    return true;
}

bool Store::Impl::upload_now(std::chrono::milliseconds limit) {
    if (!options_.for_line)
        return true;  // a query has no backlog of its own and forwards none
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::lock_guard<std::mutex> upload(upload_mutex_);
    const std::string &station = options_.station;
    bool empty = true;
    {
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
            if (!local_ || own_backlog_locked() == 0 || std::chrono::steady_clock::now() > deadline)
                break;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!local_ || own_backlog_locked() > 0)
                empty = false;
        }
        if (!error.empty())
            return false;
    }
    return empty;
}

// The station's rows still to go to its server; before it was reached, every row queued for
// its URL.
int64_t Store::Impl::own_backlog_locked() {
    return local_->query_int(
        "SELECT COUNT(*) FROM upload_queue WHERE station = ? AND (target = ? OR target IS NULL) "
        "AND (server_id = ? OR server_id IS NULL)",
        {options_.station, target_, server_id_});
}

void Store::Impl::uploader() {
    auto backoff = std::chrono::milliseconds(200);
    for (;;) {
        bool stopping;
        const auto wait = std::min(backoff, status_wait());
        {
            std::unique_lock<std::mutex> lock(wake_mutex_);
            wake_.wait_for(lock, wait, [&] { return stop_ || pending_; });
            stopping = stop_;
            pending_ = false;
        }
        bool drained;
        if (stopping) {
            // At the end, forward what is left while the server answers, for a bounded time.
            if (healthy_)
                upload_now(std::chrono::seconds(10));
            status_tick(true);
            return;
        }
        drained = upload_now(std::chrono::seconds(2));
        {
            std::lock_guard<std::mutex> lock(upload_mutex_);
            healthy_ = server_db_ != nullptr && drained;
        }
        status_tick();  // the live state, on its own period, whatever the backlog
        if (drained) {
            backoff = std::chrono::milliseconds(1000);
        } else if (!healthy_) {
            backoff = std::min(backoff * 2, std::chrono::milliseconds(5000));
        } else {
            backoff = std::chrono::milliseconds(0);
        }
    }
}

Db *Store::Impl::query_db(std::string *error, bool *unusable) {
    if (!server()) {
        if (!local_)
            *error = "the file " + path_ + " cannot be opened now";
        return local_.get();
    }
    std::string reason;
    if (!query_server_) {
        PgConnect status = PgConnect::kOk;
        query_server_ = open_postgres(url_, options_.connect_timeout_s, &status, &reason);
    }
    if (!query_server_) {
        *error = "cannot reach the database server " + mask_url(url_) + ": " + reason;
        return nullptr;
    }
    // A line's own store made the schema; a query's takes it as it is.
    if (!options_.for_line && !server_schema_current(*query_server_, &reason)) {
        *unusable = !query_server_->error().connection_lost;
        *error = mask_url(url_) + ": " + reason;
        return nullptr;
    }
    return query_server_.get();
}

StoreStatus Store::Impl::status() {
    StoreStatus s;
    s.target = server() ? mask_url(url_) : path_;
    s.server = server();
    if (server())
        s.spool = path_;
    // The server's identifier tells which backlog is its own: a line's store knows it from its
    // contact, a query's reads it (only reads).
    std::string ignored;
    if (server() && !options_.for_line && query_server_)
        server_identity(*query_server_, &s.server_id, &ignored);
    std::lock_guard<std::mutex> lock(mutex_);
    if (options_.for_line)
        s.server_id = server_id_;
    if (!local_)
        return s;
    s.runs = local_->query_int("SELECT COUNT(*) FROM runs", {});
    s.attempts = local_->query_int("SELECT COUNT(*) FROM attempts", {});
    s.open_runs = local_->query_int("SELECT COUNT(*) FROM runs WHERE outcome = 'running'", {});
    // The backlog of each station and server, and each station's upload state beside its
    // backlog for this server (or alone, when it has none).
    std::vector<DbRow> rows;
    local_->exec(
        "SELECT q.station, q.target, q.server_id, COUNT(*), MIN(r.start_ms) FROM upload_queue q "
        "LEFT JOIN runs r ON r.run_id = q.run_id GROUP BY q.station, q.target, q.server_id "
        "ORDER BY 1, 2, 3",
        {}, &rows);
    auto number = [](const std::optional<std::string> &cell) {
        return cell ? std::strtoll(cell->c_str(), nullptr, 10) : 0;
    };
    for (const DbRow &row : rows) {
        StoreStatus::Backlog b;
        b.station = row[0].value_or("");
        b.server = row[1].value_or("");
        b.server_id = row[2].value_or("");
        b.items = number(row[3]);
        b.oldest_ms = number(row[4]);
        // Rows not bound yet are this server's when the URL is; a server not reached now
        // leaves the identifier untold.
        b.this_server = server() && (b.server.empty() || b.server == target_) &&
                        (b.server_id.empty() || s.server_id.empty() || b.server_id == s.server_id);
        // One line per station for this server, bound or not yet.
        auto same = std::find_if(s.backlog.begin(), s.backlog.end(), [&](const auto &other) {
            return other.this_server && other.station == b.station;
        });
        if (b.this_server && same != s.backlog.end()) {
            StoreStatus::Backlog &mine = *same;
            mine.items += b.items;
            if (b.oldest_ms && (!mine.oldest_ms || b.oldest_ms < mine.oldest_ms))
                mine.oldest_ms = b.oldest_ms;
            mine.server = target_;
            if (mine.server_id.empty())
                mine.server_id = b.server_id;
            continue;
        }
        s.backlog.push_back(b);
    }
    // Each station's upload state goes with the backlog of the server it tells of.
    std::vector<DbRow> states;
    local_->exec(
        "SELECT station, uploaded, last_upload_ms, last_error, last_error_ms, target "
        "FROM upload_state ORDER BY station",
        {}, &states);
    for (const DbRow &row : states) {
        const std::string station = row[0].value_or("");
        const std::string told = url_without_password(row[5].value_or(""));
        const bool here = server() && told == target_;
        auto it = std::find_if(s.backlog.begin(), s.backlog.end(), [&](const auto &b) {
            return b.station == station && (here ? b.this_server : b.server == told);
        });
        if (it == s.backlog.end()) {
            StoreStatus::Backlog b;
            b.station = station;
            b.this_server = here;
            b.server = told;
            if (here)
                b.server_id = s.server_id;
            it = s.backlog.insert(std::upper_bound(s.backlog.begin(), s.backlog.end(), station,
                                                   [](const std::string &name, const auto &other) {
                                                       return name < other.station;
                                                   }),
                                  b);
        }
        it->uploaded = number(row[1]);
        it->last_upload_ms = number(row[2]);
        it->last_error = row[3].value_or("");
        it->last_error_ms = number(row[4]);
    }
    return s;
}

}  // namespace station
