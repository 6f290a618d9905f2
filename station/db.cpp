/*
 * Runs parameterised SQL on two engines behind the one Db interface: SqliteDb over the SQLite
 * library and PgDb over libpq. Both take ? placeholders with DbValue parameters, prepare a
 * statement at its first use and keep it by its SQL text as long as the connection lives. exec
 * gathers the rows, each passes them singly to a callback that may stop early, and exec_script
 * runs raw SQL. The open functions yield a ready Db or an error text; the helpers around them
 * check and mask PostgreSQL URLs, sort connection failures and copy an SQLite database.
 */
#include "station/db.h"

#include <libpq-fe.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <map>

namespace station {

// Only the first cell of the first row counts. A failed statement, no row or a NULL there gives
// the fallback, but text that holds no number gives 0, as strtoll reads it.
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
    explicit SqliteDb(sqlite3 *db) : db_(db) {}
    ~SqliteDb() override {
        // The cached statements belong to this object and go first: sqlite3_close_v2 keeps a
        // connection alive as long as one of its statements is left.
        for (auto &entry : cache_)
            sqlite3_finalize(entry.second);
        sqlite3_close_v2(db_);
    }
    Kind kind() const override { return kSqlite; }
    sqlite3 *handle() const { return db_; }

    bool exec(const std::string &sql, const std::vector<DbValue> &params,
              std::vector<DbRow> *rows) override {
        // Without rows to fill, the statement is still stepped to its end, so a write takes full
        // effect.
        if (!rows)
            return each(sql, params, nullptr);
        return each(sql, params, [rows](const DbRow &row) {
            rows->push_back(row);
            return true;
        });
    }

    // Binds, steps and resets one cached statement. The callback must not run the same SQL on this
    // object, since it would get this very statement in the middle of its rows. A stop by the
    // callback still returns true; false means that preparing, binding or stepping failed.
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
                    // SQLITE_STATIC makes SQLite keep the pointer and not a copy. The caller's
                    // params outlive the stepping, and the bindings are cleared before the return
                    // so that the cached statement keeps no stale pointer.
                    rc = sqlite3_bind_text(stmt, index, p.text.data(),
                                           static_cast<int>(p.text.size()), SQLITE_STATIC);
                    break;
                case DbValue::kBlob:
                    rc = sqlite3_bind_blob(stmt, index, p.text.data(),
                                           static_cast<int>(p.text.size()), SQLITE_STATIC);
                    break;
            }
            // A parameter beyond the last placeholder fails here with SQLITE_RANGE; a placeholder
            // without a parameter does not, and counts as NULL.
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
            if (rc != SQLITE_ROW) {
                ok = fail(sqlite3_errmsg(db_));
                break;
            }
            if (!take)
                continue;
            // The row's strings are reused from one row to the next.
            for (size_t c = 0; c < row.size(); ++c) {
                const int column = static_cast<int>(c);
                // NULL is told by the column type, since sqlite3_column_blob gives a null pointer
                // for an empty blob too.
                if (sqlite3_column_type(stmt, column) == SQLITE_NULL) {
                    row[c].reset();
                    continue;
                }
                // Numbers come out as their text: the blob call converts them, and the size is
                // asked after it so that it counts the converted bytes.
                const void *data = sqlite3_column_blob(stmt, column);
                const size_t size = static_cast<size_t>(sqlite3_column_bytes(stmt, column));
                if (!row[c])
                    row[c].emplace();
                row[c]->assign(static_cast<const char *>(data), size);
            }
            if (!take(row))
                break;
        }
        // The reset ends the statement's hold on the database, also after an early stop, and
        // readies it for its next use from the cache.
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        return ok;
    }

    bool exec_script(const std::string &sql) override {
        char *message = nullptr;
        // The statements run in turn up to the first that fails; those before it stay done unless
        // a transaction around them is rolled back.
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
            std::string text = message ? message : sqlite3_errmsg(db_);
            sqlite3_free(message);
            return fail(text);
        }
        return true;
    }

private:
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
        // Stored only after a successful prepare, so a failed statement is tried anew next time.
        // Entries stay until the destructor, so values belong in params: written into the SQL,
        // each new value would add a statement.
        cache_[sql] = stmt;
        return stmt;
    }

    sqlite3 *db_;
    std::map<std::string, sqlite3_stmt *> cache_;
};

// ---------------------------------------------------------------------------------------------
// PostgreSQL

// `?` placeholders as $1, $2, …; our statements hold no `?` inside quotes.
std::string numbered_placeholders(const std::string &sql) {
    std::string out;
    out.reserve(sql.size() + 16);
    int n = 0;
    bool quoted = false;
    for (char c : sql) {
        // In a = ? AND b = '?' only the first mark becomes $1. A doubled quote inside a literal
        // flips the state twice and so leaves it as it was.
        if (c == '\'')
            quoted = !quoted;
        if (c == '?' && !quoted) {
            out += '$';
            out += std::to_string(++n);
        } else {
            out += c;
        }
    }
    return out;
}

// A character that is no hex digit counts as 0; bytea_from_text does not check its digits.
int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return 0;
}

// bytea in text form is "\x" and hex digits.
std::string bytea_from_text(const char *text, size_t size) {
    if (size < 2 || text[0] != '\\' || text[1] != 'x')
        return std::string(text, size);
    std::string out;
    out.reserve((size - 2) / 2);
    // The text \x4b35 gives 4*16+11 = 75 and 3*16+5 = 53, the two bytes K5. An odd last digit is
    // dropped.
    for (size_t i = 2; i + 1 < size; i += 2)
        out += static_cast<char>(hex_digit(text[i]) * 16 + hex_digit(text[i + 1]));
    return out;
}

// The number PostgreSQL's catalog fixes for the bytea type; take_rows decodes only the columns
// that carry it.
constexpr Oid kByteaOid = 17;

// Replaces libpq's default processor, which prints notices on stderr.
void quiet_notices(void *, const char *) {}

// Cuts the newline that libpq ends its messages with, and trailing spaces; line breaks inside the
// message stay.
std::string first_line(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

// Owns the connection and closes it at the end. Prepared statements belong to one server session,
// so names_ holds good only for this connection.
class PgDb : public Db {
public:
    explicit PgDb(PGconn *conn) : conn_(conn) {
        PQsetNoticeProcessor(conn_, quiet_notices, nullptr);
    }
    ~PgDb() override { PQfinish(conn_); }
    Kind kind() const override { return kPostgres; }

    bool exec(const std::string &sql, const std::vector<DbValue> &params,
              std::vector<DbRow> *rows) override {
        // p points into params and into its own texts, so both must live until the query has been
        // sent.
        Params p(params);
        const std::string *name = prepared(sql, static_cast<int>(params.size()));
        if (!name)
            return false;
        // The last 0 asks for results as text, the form that take_rows reads.
        PGresult *res = PQexecPrepared(conn_, name->c_str(), static_cast<int>(params.size()),
                                       p.values.data(), p.lengths.data(), p.formats.data(), 0);
        ExecStatusType status = PQresultStatus(res);
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            // The text is copied before anything else runs on the connection. The flag given to
            // fail tells a lost connection from a statement the server turned down.
            std::string message = first_line(PQerrorMessage(conn_));
            PQclear(res);
            return fail(message, PQstatus(conn_) != CONNECTION_OK);
        }
        if (rows && status == PGRES_TUPLES_OK)
            take_rows(res, [rows](const DbRow &row) {
                rows->push_back(row);
                return true;
            });
        PQclear(res);
        return true;
    }

    // In single-row mode: libpq hands over one row at a time instead of the whole result.
    bool each(const std::string &sql, const std::vector<DbValue> &params,
              const std::function<bool(const DbRow &)> &take) override {
        Params p(params);
        const std::string *name = prepared(sql, static_cast<int>(params.size()));
        if (!name)
            return false;
        if (!PQsendQueryPrepared(conn_, name->c_str(), static_cast<int>(params.size()),
                                 p.values.data(), p.lengths.data(), p.formats.data(), 0))
            return fail(first_line(PQerrorMessage(conn_)), PQstatus(conn_) != CONNECTION_OK);
        // This must come right after the send and before the first PQgetResult, or libpq gathers
        // the whole result in memory.
        PQsetSingleRowMode(conn_);
        bool ok = true, more = true;
        std::string message;
        // libpq is ready for a new command only once PQgetResult has returned null, so the loop
        // runs on after a stop or an error. The callback must not run a statement on this
        // connection, since that would cut into the result being read.
        while (PGresult *res = PQgetResult(conn_)) {
            ExecStatusType status = PQresultStatus(res);
            // Each row arrives as a result of its own, and an empty PGRES_TUPLES_OK follows the
            // last. An error can come after some rows, so the callback may have seen part of a
            // result that ends in false.
            if (status == PGRES_SINGLE_TUPLE) {
                if (more && take)
                    more = take_rows(res, take);
            } else if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK && ok) {
                ok = false;
                // Kept from the first failure, since the libpq calls that follow may replace the
                // connection's message.
                message = first_line(PQerrorMessage(conn_));
            }
            PQclear(res);  // the rest is read and dropped after an early stop
        }
        if (!ok)
            return fail(message, PQstatus(conn_) != CONNECTION_OK);
        return true;
    }

    // The parameters in libpq's form: texts, and bytes in binary.
    struct Params {
        std::vector<std::string> texts;
        std::vector<const char *> values;
        std::vector<int> lengths, formats;
        explicit Params(const std::vector<DbValue> &params)
            : texts(params.size()),
              values(params.size()),
              lengths(params.size()),
              formats(params.size()) {
            for (size_t i = 0; i < params.size(); ++i) {
                const DbValue &p = params[i];
                switch (p.kind) {
                    case DbValue::kNull:
                        // A null pointer is how libpq is told of NULL, whatever the length and
                        // format.
                        values[i] = nullptr;
                        break;
                    case DbValue::kInt:
                        // Sent as decimal text; prepared names no parameter types, so the server
                        // infers them from the statement.
                        texts[i] = std::to_string(p.integer);
                        values[i] = texts[i].c_str();
                        break;
                    case DbValue::kText:
                        // libpq reads a text value up to its closing zero and ignores the length,
                        // which stays 0 here; only a blob, sent in binary, needs it.
                        values[i] = p.text.c_str();
                        break;
                    case DbValue::kBlob:
                        values[i] = p.text.data();
                        lengths[i] = static_cast<int>(p.text.size());
                        formats[i] = 1;
                        break;
                }
            }
        }
    };

    // Each row of a result to `take`; false when it asked to stop.
    static bool take_rows(PGresult *res, const std::function<bool(const DbRow &)> &take) {
        int n = PQntuples(res), m = PQnfields(res);
        // One row object serves the whole result, so a callback must copy what it wants to keep.
        DbRow row(static_cast<size_t>(m));
        for (int r = 0; r < n; ++r) {
            for (int c = 0; c < m; ++c) {
                if (PQgetisnull(res, r, c)) {
                    row[c].reset();
                    continue;
                }
                const char *text = PQgetvalue(res, r, c);
                size_t size = static_cast<size_t>(PQgetlength(res, r, c));
                if (PQftype(res, c) == kByteaOid)
                    row[c] = bytea_from_text(text, size);
                else
                    row[c] = std::string(text, size);
            }
            if (!take(row))
                return false;
        }
        return true;
    }

    bool exec_script(const std::string &sql) override {
        // PQexec takes several statements in one string, runs them as one transaction unless the
        // script has its own BEGIN or COMMIT, and returns only the last result.
        PGresult *res = PQexec(conn_, sql.c_str());
        ExecStatusType status = PQresultStatus(res);
        PQclear(res);
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
            return fail(first_line(PQerrorMessage(conn_)), PQstatus(conn_) != CONNECTION_OK);
        return true;
    }

private:
    // Each statement is parsed once per connection.
    const std::string *prepared(const std::string &sql, int nparams) {
        auto it = names_.find(sql);
        if (it != names_.end())
            return &it->second;
        // The first statement is k5_1. A failed prepare adds nothing to names_, and nothing on the
        // server, so its number is used again.
        std::string name = "k5_" + std::to_string(names_.size() + 1);
        PGresult *res =
            PQprepare(conn_, name.c_str(), numbered_placeholders(sql).c_str(), nparams, nullptr);
        bool ok = PQresultStatus(res) == PGRES_COMMAND_OK;
        PQclear(res);
        if (!ok) {
            fail(first_line(PQerrorMessage(conn_)), PQstatus(conn_) != CONNECTION_OK);
            return nullptr;
        }
        // Map entries do not move, so the pointer stays valid while other statements are added.
        return &names_.emplace(sql, name).first->second;
    }

    PGconn *conn_;
    std::map<std::string, std::string> names_;
};

// A refusal comes from the server itself (FATAL); a server that is starting, stopping or full
// is only unavailable for now.
bool refused_by_server(const std::string &message) {
    if (message.find("FATAL:") == std::string::npos)
        return false;
    // "FATAL: the database system is starting up" is thus no refusal, while a FATAL about a wrong
    // password is; a network error carries no FATAL and was ruled out above.
    for (const char *transient : {"starting up", "shutting down", "too many", "recovery"}) {
        if (message.find(transient) != std::string::npos)
            return false;
    }
    return true;
}

}  // namespace

std::unique_ptr<Db> open_sqlite(const std::string &path, bool create, std::string *error,
                                int busy_ms) {
    sqlite3 *db = nullptr;
    // SQLITE_OPEN_NOMUTEX leaves out the connection's own lock, so threads that share this Db must
    // take turns. Without create, a missing file is an error and not a new database.
    int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_NOMUTEX;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        *error = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        // SQLite mostly gives a handle even when opening fails; it is closed only after its
        // message is copied, and closing null does nothing.
        sqlite3_close_v2(db);
        return nullptr;
    }
    // A statement that meets another connection's lock is retried for about busy_ms before it
    // fails.
    sqlite3_busy_timeout(db, busy_ms);
    sqlite3_extended_result_codes(db, 1);
    return std::make_unique<SqliteDb>(db);
}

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
            // -1 copies all the pages in one call. Only SQLITE_DONE means a complete copy, so it
            // is turned into SQLITE_OK for the checks below, and a busy or locked database stays
            // an error.
            rc = sqlite3_backup_step(backup, -1);
            sqlite3_backup_finish(backup);
            rc = rc == SQLITE_DONE ? SQLITE_OK : rc;
        } else {
            rc = sqlite3_errcode(target);
        }
    }
    if (rc != SQLITE_OK)
        *error = target ? sqlite3_errmsg(target) : sqlite3_errstr(rc);
    sqlite3_close_v2(target);
    return rc == SQLITE_OK;
}

bool is_postgres_url(const std::string &db) {
    return db.rfind("postgresql://", 0) == 0 || db.rfind("postgres://", 0) == 0;
}

std::string mask_url(const std::string &url) {
    size_t scheme = url.find("://");
    if (scheme == std::string::npos)
        return url;
    size_t begin = scheme + 3;
    size_t query = url.find('?', begin);
    std::string head = url.substr(0, query);
    std::string tail = query == std::string::npos ? std::string() : url.substr(query);
    // The last @ ends the user part, so for ann:p@q@db the whole p@q is masked.
    size_t at = head.rfind('@');
    if (at != std::string::npos && at > begin) {
        size_t colon = head.find(':', begin);
        if (colon != std::string::npos && colon < at)
            head = head.substr(0, colon + 1) + "***" + head.substr(at);
    }
    // password=… among the parameters
    std::string masked;
    size_t pos = 0;
    while (pos < tail.size()) {
        size_t end = tail.find('&', pos + 1);
        std::string part =
            tail.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        size_t eq = part.find('=');
        // Each part still starts with its ? or &, so the key begins at 1 and the separator is kept
        // in the result.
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

// libpq reads some URLs that can never connect (a second @, a port that is no number) and
// fails only when it connects, which would look like a server away: those are refused here.
bool check_postgres_url(const std::string &url, std::string *error) {
    const size_t begin = url.find("://");
    if (begin != std::string::npos) {
        const size_t end = url.find_first_of("/?", begin + 3);
        const std::string authority =
            url.substr(begin + 3, end == std::string::npos ? std::string::npos : end - begin - 3);
        if (std::count(authority.begin(), authority.end(), '@') > 1) {
            *error = "more than one @ before the host (write an @ of the user or password as %40)";
            return false;
        }
    }
    char *message = nullptr;
    PQconninfoOption *options = PQconninfoParse(url.c_str(), &message);
    if (!options) {
        *error = message ? first_line(message) : "cannot read the URL";
        PQfreemem(message);
        return false;
    }
    bool ok = true;
    // The array ends at a null keyword. PQconninfoParse fills in only what the URL gives, so a
    // null val means that it names no port.
    for (PQconninfoOption *o = options; ok && o->keyword; ++o) {
        if (std::string(o->keyword) != "port" || !o->val)
            continue;
        // One port, or one per host, each a number from 1 to 65535.
        std::string ports = o->val;
        size_t at = 0;
        do {
            const size_t comma = ports.find(',', at);
            const std::string port =
                ports.substr(at, comma == std::string::npos ? comma : comma - at);
            // The length and digits are tested before stol, which therefore cannot overflow or
            // throw: 99999 gets that far and fails the range. An empty entry, as after the comma
            // in "5432,", is refused.
            ok = !port.empty() && port.size() <= 5 &&
                 port.find_first_not_of("0123456789") == std::string::npos &&
                 std::stol(port) >= 1 && std::stol(port) <= 65535;
            if (!ok)
                *error = "the port \"" + port + "\" is not a number from 1 to 65535";
            at = comma == std::string::npos ? comma : comma + 1;
        } while (ok && at != std::string::npos);
    }
    PQconninfoFree(options);
    return ok;
}

std::unique_ptr<Db> open_postgres(const std::string &url, int timeout_s, PgConnect *status,
                                  std::string *error) {
    *status = PgConnect::kRefused;
    if (!check_postgres_url(url, error))
        return nullptr;
    // libpq takes 0 or less as no time limit, so at least 1 is sent.
    std::string timeout = std::to_string(timeout_s < 1 ? 1 : timeout_s);
    const char *keys[] = {"dbname", "connect_timeout", "application_name", nullptr};
    const char *values[] = {url.c_str(), timeout.c_str(), "k5_station", nullptr};
    // The 1 lets libpq expand the URL given as dbname. Entries after it win over the same names in
    // the URL, so this timeout holds even if the URL sets its own.
    PGconn *conn = PQconnectdbParams(keys, values, 1);
    if (!conn) {
        *status = PgConnect::kUnreachable;
        *error = "out of memory";
        return nullptr;
    }
    if (PQstatus(conn) != CONNECTION_OK) {
        *error = first_line(PQerrorMessage(conn));
        *status = refused_by_server(*error) ? PgConnect::kRefused : PgConnect::kUnreachable;
        PQfinish(conn);
        return nullptr;
    }
    *status = PgConnect::kOk;
    auto db = std::make_unique<PgDb>(conn);
    // Has the server hold back notices below a warning; quiet_notices drops those that still come.
    db->exec_script("SET client_min_messages = warning");
    return db;
}

}  // namespace station
