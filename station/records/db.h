// One small interface over the two databases of the records: SQLite (the station's file) and
// PostgreSQL (the factory's server). Statements are written once with `?` placeholders and
// always run with bound parameters; results come back as text.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace station {

// A bound parameter: null, an integer, a text or raw bytes.
struct DbValue {
    enum Kind { kNull, kInt, kText, kBlob };
    Kind kind = kNull;
    int64_t integer = 0;
    std::string text;  // kText and kBlob

    DbValue() = default;
    DbValue(int64_t value) : kind(kInt), integer(value) {}  // NOLINT: implicit by design
    DbValue(int value) : kind(kInt), integer(value) {}      // NOLINT
    DbValue(std::string value) : kind(kText), text(std::move(value)) {}  // NOLINT
    DbValue(const char *value) : kind(kText), text(value) {}             // NOLINT
    static DbValue blob(std::string bytes) {
        DbValue v;
        v.kind = kBlob;
        v.text = std::move(bytes);
        return v;
    }
    bool operator==(const DbValue &other) const {
        return kind == other.kind && integer == other.integer && text == other.text;
    }
    // A text, or null when it is empty.
    static DbValue text_or_null(const std::string &value) {
        return value.empty() ? DbValue() : DbValue(value);
    }
};

using DbRow = std::vector<std::optional<std::string>>;

// A database error: the message, and whether the connection is gone (the server went away),
// as opposed to a statement that failed on a live connection.
struct DbError {
    std::string message;
    bool connection_lost = false;
};

class Db {
public:
    enum Kind { kSqlite, kPostgres };
    virtual ~Db() = default;
    virtual Kind kind() const = 0;

    // Runs a statement; false with the error. Rows, when asked for, are appended to *rows
    // (blobs as their bytes, integers in decimal, null as nullopt).
    virtual bool exec(const std::string &sql, const std::vector<DbValue> &params,
                      std::vector<DbRow> *rows = nullptr) = 0;
    // Runs a query and hands each row to `row` as it arrives, so that no result is held
    // whole; `row` returns false to stop early. False with the error.
    virtual bool each(const std::string &sql, const std::vector<DbValue> &params,
                      const std::function<bool(const DbRow &)> &row) = 0;
    // Plain statements without parameters, possibly several separated by `;`.
    virtual bool exec_script(const std::string &sql) = 0;

    const DbError &error() const { return error_; }

    // SQLite keeps the two as prepared statements: a line begins and commits for every attempt.
    bool begin() { return kind() == kSqlite ? exec("BEGIN IMMEDIATE", {}) : exec_script("BEGIN"); }
    bool commit() { return kind() == kSqlite ? exec("COMMIT", {}) : exec_script("COMMIT"); }
    void rollback() {
        DbError keep = error_;
        exec_script("ROLLBACK");
        error_ = keep;
    }

    // The first column of the first row as an integer, or `fallback`.
    int64_t query_int(const std::string &sql, const std::vector<DbValue> &params,
                      int64_t fallback = 0);

protected:
    bool fail(std::string message, bool lost = false) {
        error_.message = std::move(message);
        error_.connection_lost = lost;
        return false;
    }
    DbError error_;
};

// Opens an SQLite file. `read_write` false opens it read-only; `create` lets a missing file be
// made. Null with the reason on failure. A busy file is waited for up to busy_ms.
std::unique_ptr<Db> open_sqlite(const std::string &path, bool create, std::string *error,
                                int busy_ms = 10000);

// Opens an SQLite file read-only (mode=ro: its write-ahead log, when one is beside it, is read;
// SQLite may make the log and its shared index beside it, see sqlite_leave_as_found). Null with
// the reason on failure.
std::unique_ptr<Db> open_sqlite_read_only(const std::string &path, std::string *error);

// After every connection of this process to `path` has closed: the log and shared index that
// a read-only connection made beside it (`had_log`, `had_index`: whether each was there
// before), taken away again when no other process uses them and the log is empty.
void sqlite_leave_as_found(const std::string &path, bool had_log, bool had_index);

// Copies an open SQLite database, whole and consistent, into the file `to` (made or overwritten):
// also one whose file was deleted under the connection. False with the reason.
bool sqlite_copy(Db &from, const std::string &to, std::string *error);

// What the connection's own handles read of its database's files: the first 100 bytes of the
// file (its header) and the checkpoint marks of the log's shared index (empty when it has none):
// the log's salts and the frames a checkpoint backfilled and attempted, which move whenever
// SQLite writes pages into the file. Read through SQLite's handles, since another descriptor
// of those files, once closed, would drop SQLite's locks on them (POSIX). False when unread.
bool sqlite_look(Db &db, std::string *header, std::string *marks);

// The connection, when it closes, leaves its log as it is: not checkpointed into the file.
bool sqlite_keep_log_on_close(Db &db);

// How a connection to PostgreSQL ended.
enum class PgConnect { kOk, kUnreachable, kRefused };

// Connects to a PostgreSQL URL; the error never holds the password.
std::unique_ptr<Db> open_postgres(const std::string &url, int timeout_s, PgConnect *status,
                                  std::string *error);

// Whether a URL names PostgreSQL (postgresql:// or postgres://).
bool is_postgres_url(const std::string &db);
// Whether this station is built with PostgreSQL (the Windows build is not).
bool postgres_available();
// The URL with its password, in the authority or as a parameter, shown as ***.
std::string mask_url(const std::string &url);
// What a spool keeps of the server its backlog is for: the URL without its password (in the
// authority or as a parameter; a masked *** too) and with only the parameters that choose the
// server and the database (host, hostaddr, port, dbname, user, service).
std::string url_without_password(const std::string &url);
// Whether libpq can read the URL; false with the reason (which never holds the password).
bool check_postgres_url(const std::string &url, std::string *error);

}  // namespace station
