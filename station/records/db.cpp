/*
 * Implements the Db interface over one SQLite connection, with helpers that open, copy, inspect
 * and tidy SQLite files and others that recognise and mask PostgreSQL URLs. Parameterised
 * statements go through each(), which takes a prepared statement from the connection's cache,
 * binds it, hands its rows on as text and resets it for the next use; exec and query_int build on
 * that. Helpers that need the raw handle get it by a dynamic_cast to SqliteDb, and so refuse
 * another kind of database. The URL helpers work on the text alone.
 */
#include "station/records/db.h"

#include <sqlite3.h>

#include "station/os/files.h"

#include <algorithm>
#include <cstdlib>
#include <map>

namespace station {

// A failed statement, no row and a NULL all give the fallback, so a caller that must tell them
// apart needs exec. Text that is not a number gives 0, not the fallback.
int64_t Db::query_int(const std::string &sql, const std::vector<DbValue> &params,
                      int64_t fallback) {
    std::vector<DbRow> rows;
    if (!exec(sql, params, &rows) || rows.empty() || rows[0].empty() || !rows[0][0])
        return fallback;
    return std::strtoll(rows[0][0]->c_str(), nullptr, 10);
}

namespace {

// ---------------------------------------------------------------------------------------------
// SQLite

class SqliteDb : public Db {
public:
    // Takes over the connection, which the destructor closes.
    explicit SqliteDb(sqlite3 *db) : db_(db) {}
    ~SqliteDb() override {
        // Statements go first: sqlite3_close_v2 keeps a connection alive while any of its
        // statements is not finalized.
        for (auto &entry : cache_)
            sqlite3_finalize(entry.second);
        sqlite3_close_v2(db_);
    }
    Kind kind() const override { return kSqlite; }
    sqlite3 *handle() const { return db_; }

    bool exec(const std::string &sql, const std::vector<DbValue> &params,
              std::vector<DbRow> *rows) override {
        // With no function to call, each() still steps the statement to its end but copies no
        // cells.
        if (!rows)
            return each(sql, params, nullptr);
        // The row is copied, since each() reuses its strings, and added after whatever the vector
        // already holds.
        return each(sql, params, [rows](const DbRow &row) {
            rows->push_back(row);
            return true;
        });
    }

    // The row given to take is valid only during that call. Returning false from take stops early
    // and still counts as success. take must not run the same SQL text on this connection: the
    // cache would hand it the very statement being stepped.
    bool each(const std::string &sql, const std::vector<DbValue> &params,
              const std::function<bool(const DbRow &)> &take) override {
        sqlite3_stmt *stmt = prepared(sql);
        if (!stmt)
            return false;
        for (size_t i = 0; i < params.size(); ++i) {
            const DbValue &p = params[i];
            // SQLite numbers parameters from 1, so params[0] binds to index 1.
            int index = static_cast<int>(i) + 1;
            int rc = SQLITE_OK;
            switch (p.kind) {
                case DbValue::kNull:
                    rc = sqlite3_bind_null(stmt, index);
                    break;
                case DbValue::kInt:
                    rc = sqlite3_bind_int64(stmt, index, p.integer);
                    break;
                case DbValue::kText:
                    // SQLITE_STATIC lets SQLite point into params without a copy; this holds
                    // because the bindings are cleared before the method returns.
                    rc = sqlite3_bind_text(stmt, index, p.text.data(),
                                           static_cast<int>(p.text.size()), SQLITE_STATIC);
                    break;
                case DbValue::kBlob:
                    rc = sqlite3_bind_blob(stmt, index, p.text.data(),
                                           static_cast<int>(p.text.size()), SQLITE_STATIC);
                    break;
            }
            // More values than placeholders fail here. Too few are no error: the remaining
            // placeholders read as NULL.
            if (rc != SQLITE_OK) {
                sqlite3_reset(stmt);
                sqlite3_clear_bindings(stmt);
                return fail(sqlite3_errmsg(db_));
            }
        }
        bool ok = true;
        DbRow row(static_cast<size_t>(sqlite3_column_count(stmt)));
        for (;;) {
            int rc = sqlite3_step(stmt);
            if (rc == SQLITE_DONE)
                break;
            // The failure may come after rows were already handed to take, so a caller that gets
            // false must not rely on those it collected.
            if (rc != SQLITE_ROW) {
                ok = fail(sqlite3_errmsg(db_));
                break;
            }
            if (!take)
                continue;
            // The row's strings are reused from one row to the next.
            for (size_t c = 0; c < row.size(); ++c) {
                const int column = static_cast<int>(c);
                if (sqlite3_column_type(stmt, column) == SQLITE_NULL) {
                    row[c].reset();
                    continue;
                }
                // The blob is asked for before its size, because the first call may convert the
                // value: an integer 42 becomes the text "42", and the size must then be 2.
                const void *data = sqlite3_column_blob(stmt, column);
                const size_t size = static_cast<size_t>(sqlite3_column_bytes(stmt, column));
                if (!row[c])
                    row[c].emplace();
                row[c]->assign(static_cast<const char *>(data), size);
            }
            if (!take(row))
                break;
        }
        // The reset also ends a statement stopped early, which would otherwise keep its read
        // transaction open. Clearing the bindings drops the pointers into params.
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        return ok;
    }

    // Runs several statements from one text, where prepared() would compile just the first. It
    // takes no parameters and drops any rows. Statements before a failing one stay done unless the
    // script itself opened a transaction.
    bool exec_script(const std::string &sql) override {
        char *message = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
            std::string text = message ? message : sqlite3_errmsg(db_);
            sqlite3_free(message);
            return fail(text);
        }
        return true;
    }

private:
    // The key is the exact text and entries stay until the connection closes, so values belong in
    // parameters: writing them into the SQL would add an entry for each value.
    sqlite3_stmt *prepared(const std::string &sql) {
        auto it = cache_.find(sql);
        if (it != cache_.end())
            return it->second;
        sqlite3_stmt *stmt = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr) !=
            SQLITE_OK) {
            fail(sqlite3_errmsg(db_));
            return nullptr;
        }
        cache_[sql] = stmt;
        return stmt;
    }

    sqlite3 *db_;
    std::map<std::string, sqlite3_stmt *> cache_;
};

}  // namespace

// Without create a missing file is an error. SQLITE_OPEN_NOMUTEX leaves out the connection's own
// lock, so two threads must not use it at once. busy_ms is how long SQLite keeps retrying a locked
// database before it reports failure.
std::unique_ptr<Db> open_sqlite(const std::string &path, bool create, std::string *error,
                                int busy_ms) {
    sqlite3 *db = nullptr;
    int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_NOMUTEX;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        *error = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        // A failed open usually still gives a handle, which carries the message and has to be
        // closed; closing a null one does nothing.
        sqlite3_close_v2(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, busy_ms);
    sqlite3_extended_result_codes(db, 1);
    return std::make_unique<SqliteDb>(db);
}

std::unique_ptr<Db> open_sqlite_read_only(const std::string &path, std::string *error) {
    // A URI, so that mode=ro holds whatever the path's characters.
    std::string uri = "file:";
    std::string name = path;
#ifdef _WIN32
    // Backslashes become slashes, and a drive path gets an empty authority before it, so that C:
    // is not read as a host.
    std::replace(name.begin(), name.end(), '\\', '/');
    if (name.size() > 1 && name[1] == ':')
        uri += "///";
#endif
    for (char c : name) {
        // Left as they are, a question mark would start the parameters, # would end the name and %
        // would start an escape. For example a#1.db becomes a%231.db, # being 0x23.
        if (c == '%' || c == '?' || c == '#') {
            static const char hex[] = "0123456789abcdef";
            uri += '%';
            uri += hex[static_cast<unsigned char>(c) >> 4];
            uri += hex[static_cast<unsigned char>(c) & 15];
        } else {
            uri += c;
        }
    }
    uri += "?mode=ro";
    sqlite3 *db = nullptr;
    int rc = sqlite3_open_v2(uri.c_str(), &db,
                             SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        *error = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close_v2(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, 10000);
    sqlite3_extended_result_codes(db, 1);
    return std::make_unique<SqliteDb>(db);
}

// Removes the side files of a WAL database that were not there before. An index that was already
// there ends it at once. A log is removed only if it is new, regular and empty, since one with
// content may hold commits the database file does not have yet.
void sqlite_leave_as_found(const std::string &path, bool had_log, bool had_index) {
    if (had_index)
        return;
    // The index's "dead man switch" byte: every connection that uses the index holds a lock
    // on it, so one taken here means no other connection does.
    constexpr uint64_t kIndexInUseByte = 128;
    const std::string log = path + "-wal";
    os::FileInfo info;
    std::string reason;
    const bool empty_log = !had_log && os::file_info(log, &info, &reason) &&
                           info.kind == os::FileKind::kRegular && info.size == 0;
    // The index is tried first, and the log is left alone when that does not succeed, as another
    // connection may be using both.
    if (os::remove_if_unlocked(path + "-shm", kIndexInUseByte) && empty_log)
        os::remove_file(log);
}

// Uses SQLite's backup, so the copy is consistent and includes commits still in the source's log.
// A database already at the target path is overwritten.
bool sqlite_copy(Db &from, const std::string &to, std::string *error) {
    auto *source = dynamic_cast<SqliteDb *>(&from);
    if (!source) {
        *error = "not an SQLite database";
        return false;
    }
    sqlite3 *target = nullptr;
    int rc =
        sqlite3_open_v2(to.c_str(), &target, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_backup *backup = sqlite3_backup_init(target, "main", source->handle(), "main");
        if (backup) {
            // -1 copies every page in one step. Success is SQLITE_DONE, turned into SQLITE_OK for
            // the checks below; a busy or locked result stays an error and is not retried.
            rc = sqlite3_backup_step(backup, -1);
            sqlite3_backup_finish(backup);
            rc = rc == SQLITE_DONE ? SQLITE_OK : rc;
        } else {
            // sqlite3_backup_init leaves its error in the target connection, not the source.
            rc = sqlite3_errcode(target);
        }
    }
    if (rc != SQLITE_OK)
        *error = target ? sqlite3_errmsg(target) : sqlite3_errstr(rc);
    sqlite3_close_v2(target);
    return rc == SQLITE_OK;
}

// Gives the first 100 bytes of the database file and, when a WAL index is mapped, 16 bytes of it.
// Empty marks with a true return mean that no index region was available.
bool sqlite_look(Db &db, std::string *header, std::string *marks) {
    auto *source = dynamic_cast<SqliteDb *>(&db);
    if (!source)
        return false;
    sqlite3_file *file = nullptr;
    if (sqlite3_file_control(source->handle(), "main", SQLITE_FCNTL_FILE_POINTER, &file) !=
            SQLITE_OK ||
        !file || !file->pMethods)
        return false;
    char head[100];
    // Reads through SQLite's own file handle: on POSIX, opening and closing the file separately
    // would drop this process's locks on it. A file shorter than 100 bytes gives a short-read
    // error, so false.
    if (file->pMethods->xRead(file, head, sizeof head, 0) != SQLITE_OK)
        return false;
    header->assign(head, sizeof head);
    marks->clear();
    // The index's first region, mapped already by a connection that has read in WAL mode.
    volatile void *region = nullptr;
    // The shared-memory methods exist from version 2 of the table on. The 0 after the region size
    // asks SQLite not to create a missing region, which then comes back null.
    if (file->pMethods->iVersion >= 2 && file->pMethods->xShmMap &&
        file->pMethods->xShmMap(file, 0, 32768, 0, &region) == SQLITE_OK && region) {
        const volatile char *index = static_cast<const volatile char *>(region);
        // The salts of the first header copy, nBackfill, nBackfillAttempted.
        for (size_t at : {32, 33, 34, 35, 36, 37, 38, 39, 96, 97, 98, 99, 128, 129, 130, 131})
            marks->push_back(index[at]);
    }
    return true;
}

// Normally the last connection to close writes the log back into the database and deletes it; this
// setting leaves the log in place.
bool sqlite_keep_log_on_close(Db &db) {
    auto *source = dynamic_cast<SqliteDb *>(&db);
    return source && sqlite3_db_config(source->handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1,
                                       nullptr) == SQLITE_OK;
}

// rfind from position 0 can match only at the start, so this is a prefix test; case matters.
bool is_postgres_url(const std::string &db) {
    return db.rfind("postgresql://", 0) == 0 || db.rfind("postgres://", 0) == 0;
}

// Hides the password in both places a URL can carry it, before the host and among the parameters,
// and leaves the rest unchanged: u:p@h:5432/d becomes u:***@h:5432/d. Text without a scheme comes
// back as it is.
std::string mask_url(const std::string &url) {
    size_t scheme = url.find("://");
    if (scheme == std::string::npos)
        return url;
    size_t begin = scheme + 3;
    size_t query = url.find('?', begin);
    std::string head = url.substr(0, query);
    std::string tail = query == std::string::npos ? std::string() : url.substr(query);
    // The last @ ends the credentials, so a password containing one is still hidden whole. A first
    // colon after it belongs to the port, and nothing is masked.
    size_t at = head.rfind('@');
    if (at != std::string::npos && at > begin) {
        size_t colon = head.find(':', begin);
        if (colon != std::string::npos && colon < at)
            head = head.substr(0, colon + 1) + "***" + head.substr(at);
    }
    // password=… among the parameters
    std::string masked;
    size_t pos = 0;
    // Each part keeps its leading ? or &, so joining the parts restores the separators, and the
    // key starts at its second character.
    while (pos < tail.size()) {
        size_t end = tail.find('&', pos + 1);
        std::string part =
            tail.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        size_t eq = part.find('=');
        std::string key = part.substr(1, eq == std::string::npos ? std::string::npos : eq - 1);
        if (eq != std::string::npos && key == "password")
            part = part.substr(0, eq + 1) + "***";
        masked += part;
        if (end == std::string::npos)
            break;
        pos = end;
    }
    return head + masked;
}

// Reduces a URL to what names the server, database and user, so that a changed password or
// time-out gives the same text.
std::string url_without_password(const std::string &url) {
    const std::string masked = mask_url(url);
    size_t scheme = masked.find("://");
    if (scheme == std::string::npos)
        return masked;
    size_t query = masked.find('?', scheme + 3);
    std::string head = masked.substr(0, query);
    // Erasing 4 characters takes the colon and the three stars but leaves the @: u:***@h becomes
    // u@h.
    const size_t star = head.find(":***@", scheme + 3);
    if (star != std::string::npos)
        head.erase(star, 4);
    if (query == std::string::npos)
        return head;
    // Of the parameters only those that choose the server and the database: the password is
    // no part of it, and neither are the TLS settings, time-outs or the application's name, so
    // that a station given its server's CA or a longer time-out still sends its backlog.
    static const char *const kServerParameters[] = {"host",   "hostaddr", "port",
                                                    "dbname", "user",     "service"};
    std::string params;
    size_t pos = query + 1;
    // The last part ends at the text's end, which puts pos one past it and stops the loop. The
    // first parameter kept gets the question mark whatever stood before it:
    // ?sslmode=require&port=5433 becomes ?port=5433.
    while (pos <= masked.size()) {
        size_t end = masked.find('&', pos);
        if (end == std::string::npos)
            end = masked.size();
        const std::string part = masked.substr(pos, end - pos);
        const std::string key = part.substr(0, part.find('='));
        const bool names_server =
            std::any_of(std::begin(kServerParameters), std::end(kServerParameters),
                        [&](const char *name) { return key == name; });
        if (names_server)
            params += (params.empty() ? "?" : "&") + part;
        pos = end + 1;
    }
    return head + params;
}

}  // namespace station
