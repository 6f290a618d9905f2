// The record store's PostgreSQL (libpq): the factory's server.
#include "station/model/text.h"
#include "station/records/db.h"

#include <libpq-fe.h>

#include <algorithm>
#include <map>

namespace station {

namespace {

// `?` placeholders as $1, $2, …; our statements hold no `?` inside quotes.
std::string numbered_placeholders(const std::string &sql) {
    std::string out;
    out.reserve(sql.size() + 16);
    int n = 0;
    // A doubled quote inside a literal ('it''s') flips this twice, so the state is right again
    // after it.
    bool quoted = false;
    for (char c : sql) {
        if (c == '\'')
            quoted = !quoted;
        // With `a = ? AND b = '?' AND c = ?` the output is `a = $1 AND b = '?' AND c = $2`:
        // numbers follow the order of the bound parameters, starting at 1.
        if (c == '?' && !quoted) {
            out += '$';
            out += std::to_string(++n);
        } else {
            out += c;
        }
    }
    return out;
}

// bytea in text form is "\x" and hex digits.
std::string bytea_from_text(const char *text, size_t size) {
    // Text without the \x prefix is handed back as it came.
    if (size < 2 || text[0] != '\\' || text[1] != 'x')
        return std::string(text, size);
    std::string out;
    out.reserve((size - 2) / 2);
    // The server sends hex digits alone; anything else counts as 0.
    auto digit = [](char c) { return std::max(hex_digit(c), 0); };
    // Two digits make one byte: "\x4b35" gives 4*16+11 = 75 and 3*16+5 = 53, the bytes "K5". The
    // bound `i + 1 < size` keeps the second digit inside the text.
    for (size_t i = 2; i + 1 < size; i += 2)
        out += static_cast<char>(digit(text[i]) * 16 + digit(text[i + 1]));
    return out;
}

// The fixed type number of bytea in PostgreSQL's catalogue, by which take_rows tells bytes from
// text.
constexpr Oid kByteaOid = 17;

// Replaces libpq's default processor, which prints the server's notices to stderr.
void quiet_notices(void *, const char *) {}

// The server's message without its line end, as valid UTF-8 (the server's own language and
// encoding may be anything).
std::string first_line(std::string text) {
    // Only the end is trimmed: a message of several lines keeps its inner line breaks.
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return valid_utf8(text);
}

// Owns one libpq connection. exec and each run prepared statements with bound parameters and share
// take_rows for decoding; exec_script sends its text straight to the server. Failures go through
// fail, with connection_lost taken from PQstatus, so a caller can tell a bad statement from a
// server that went away.
class PgDb : public Db {
public:
    // Takes ownership of conn, which the destructor closes; the caller must not finish it as well.
    explicit PgDb(PGconn *conn) : conn_(conn) {
        PQsetNoticeProcessor(conn_, quiet_notices, nullptr);
    }
    ~PgDb() override { PQfinish(conn_); }
    Kind kind() const override { return kPostgres; }

    bool exec(const std::string &sql, const std::vector<DbValue> &params,
              std::vector<DbRow> *rows) override {
        // Holds pointers into `params` and into its own texts, so both must live until libpq has
        // taken the values.
        Params p(params);
        const std::string *name = prepared(sql, static_cast<int>(params.size()));
        // prepared has already stored the error.
        if (!name)
            return false;
        // The last 0 asks for results in text form, which is why integers arrive in decimal and
        // bytea as hex digits.
        PGresult *res = PQexecPrepared(conn_, name->c_str(), static_cast<int>(params.size()),
                                       p.values.data(), p.lengths.data(), p.formats.data(), 0);
        ExecStatusType status = PQresultStatus(res);
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            std::string message = first_line(PQerrorMessage(conn_));
            PQclear(res);
            return fail(message, PQstatus(conn_) != CONNECTION_OK);
        }
        if (rows && status == PGRES_TUPLES_OK)
            take_rows(res, [rows](const DbRow &row) {
                // A copy, since take_rows refills the same row object for the next one.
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
        // This only sends the statement; its errors on the server show up later, in the results.
        if (!PQsendQueryPrepared(conn_, name->c_str(), static_cast<int>(params.size()),
                                 p.values.data(), p.lengths.data(), p.formats.data(), 0))
            return fail(first_line(PQerrorMessage(conn_)), PQstatus(conn_) != CONNECTION_OK);
        // Has to come after the send and before the first PQgetResult, or libpq would collect the
        // whole result in memory.
        PQsetSingleRowMode(conn_);
        bool ok = true, more = true;
        std::string message;
        // Read until null even after an error or an early stop: the connection takes no new
        // command while results are pending. For the same reason `take` must not run a statement
        // on this Db, as libpq would throw away the unread rows.
        while (PGresult *res = PQgetResult(conn_)) {
            ExecStatusType status = PQresultStatus(res);
            // Each row comes as its own result; a last one with PGRES_TUPLES_OK and no rows closes
            // the set and needs no handling.
            if (status == PGRES_SINGLE_TUPLE) {
                if (more && take)
                    more = take_rows(res, take);
            } else if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK && ok) {
                // The first error is the one kept. Rows that came before it have already gone to
                // `take`, so false does not mean that nothing was delivered.
                ok = false;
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
        // Sized in full by the constructor and never grown: growing would move the strings and
        // leave the pointers in `values` dangling.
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
                        // A null pointer is how libpq is told of an SQL NULL.
                        values[i] = nullptr;
                        break;
                    case DbValue::kInt:
                        texts[i] = std::to_string(p.integer);
                        values[i] = texts[i].c_str();
                        break;
                    case DbValue::kText:
                        // In text form libpq ignores the length and reads up to the terminating
                        // zero, so data that may hold zero bytes has to be bound as kBlob.
                        values[i] = p.text.c_str();
                        break;
                    case DbValue::kBlob:
                        // Binary form needs the length given. An empty blob still has a pointer
                        // that is not null, so it arrives as zero bytes and not as NULL.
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
        // One row serves the whole result, which is why a null column must be reset: it would
        // otherwise keep the value of the row before.
        DbRow row(static_cast<size_t>(m));
        for (int r = 0; r < n; ++r) {
            for (int c = 0; c < m; ++c) {
                // Asked first, because PQgetvalue gives an empty string for NULL too.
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
        // PQexec allows several statements in one text, which prepared statements do not; the
        // result is that of the last one run, and an error stops the rest.
        PGresult *res = PQexec(conn_, sql.c_str());
        // A null result (out of memory, or nothing could be sent) reads as PGRES_FATAL_ERROR, and
        // PQclear accepts null.
        ExecStatusType status = PQresultStatus(res);
        PQclear(res);
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
            return fail(first_line(PQerrorMessage(conn_)), PQstatus(conn_) != CONNECTION_OK);
        return true;
    }

private:
    // Each statement is parsed once per connection.
    const std::string *prepared(const std::string &sql, int nparams) {
        // Keyed by the SQL as written, with its `?`. Null on failure, with the error stored.
        auto it = names_.find(sql);
        if (it != names_.end())
            return &it->second;
        // Entries are never removed, so size + 1 is a free name: k5_1, then k5_2. A statement that
        // fails to prepare is not entered, and its number serves the next one.
        std::string name = "k5_" + std::to_string(names_.size() + 1);
        // No parameter types are given, so the server infers each from its place in the statement.
        PGresult *res =
            PQprepare(conn_, name.c_str(), numbered_placeholders(sql).c_str(), nparams, nullptr);
        bool ok = PQresultStatus(res) == PGRES_COMMAND_OK;
        PQclear(res);
        if (!ok) {
            fail(first_line(PQerrorMessage(conn_)), PQstatus(conn_) != CONNECTION_OK);
            return nullptr;
        }
        // The pointer stays valid as more statements are added, since a std::map does not move its
        // entries.
        return &names_.emplace(sql, name).first->second;
    }

    PGconn *conn_;
    std::map<std::string, std::string> names_;
};

// A refusal comes from the server itself (FATAL), or is the station's own of a server it cannot
// trust (the sslmode's certificate check, or TLS the server does not offer), which no waiting
// changes; a server that is starting, stopping or full is only unavailable for now.
bool refused_by_server(const std::string &message) {
    // Looked for first, because these come from libpq on this side and carry no FATAL.
    for (const char *untrusted :
         {"certificate verify failed", "does not match host name", "root certificate file",
          "server does not support SSL", "server certificate for"}) {
        if (message.find(untrusted) != std::string::npos)
            return true;
    }
    // Without FATAL the server gave no verdict, as when nothing listens on the port: worth trying
    // again.
    if (message.find("FATAL:") == std::string::npos)
        return false;
    // "FATAL: the database system is starting up" gives false; "FATAL: password authentication
    // failed" matches none of these and gives true.
    for (const char *transient : {"starting up", "shutting down", "too many", "recovery"}) {
        if (message.find(transient) != std::string::npos)
            return false;
    }
    return true;
}

}  // namespace

bool postgres_available() {
    return true;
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
    // The list ends with an entry whose keyword is null; a port the URL leaves out has a null
    // value and is passed over.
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
            // The order matters: length and digits are checked before std::stol, which would throw
            // on a text without digits or on a number too large.
            ok = !port.empty() && port.size() <= 5 &&
                 port.find_first_not_of("0123456789") == std::string::npos &&
                 std::stol(port) >= 1 && std::stol(port) <= 65535;
            if (!ok)
                *error = "the port \"" + port + "\" is not a number from 1 to 65535";
            // For "5432,5433" the first pass ends at the comma (4) and goes on at 5; the second
            // finds no comma and ends the loop.
            at = comma == std::string::npos ? comma : comma + 1;
        } while (ok && at != std::string::npos);
    }
    PQconninfoFree(options);
    return ok;
}

std::unique_ptr<Db> open_postgres(const std::string &url, int timeout_s, PgConnect *status,
                                  std::string *error) {
    *status = PgConnect::kRefused;
    // Runs with the status already at kRefused, so a URL that cannot work is not taken for a
    // server that is away.
    if (!check_postgres_url(url, error))
        return nullptr;
    // At least 1, since libpq takes zero or less as waiting without limit.
    std::string timeout = std::to_string(timeout_s < 1 ? 1 : timeout_s);
    // The 1 passed to PQconnectdbParams makes libpq expand the URL given as dbname. Later keys
    // win, so this timeout and application name override those in the URL.
    const char *keys[] = {"dbname", "connect_timeout", "application_name", nullptr};
    const char *values[] = {url.c_str(), timeout.c_str(), "k5_station", nullptr};
    PGconn *conn = PQconnectdbParams(keys, values, 1);
    if (!conn) {
        *status = PgConnect::kUnreachable;
        *error = "out of memory";
        return nullptr;
    }
    // A failed attempt still returns a connection object, which holds the message and must be
    // finished.
    if (PQstatus(conn) != CONNECTION_OK) {
        *error = first_line(PQerrorMessage(conn));
        *status = refused_by_server(*error) ? PgConnect::kRefused : PgConnect::kUnreachable;
        // Both parts are needed: `role "x" does not exist` gets no hint about createdb.
        const size_t named = error->find("database \"");
        if (named != std::string::npos && error->find("\" does not exist") != std::string::npos) {
            const char *name = PQdb(conn);
            *error += std::string("; create it on the server first (createdb ") +
                      (name ? name : "NAME") +
                      ", as a user that may create databases); the station makes its tables";
        }
        PQfinish(conn);
        return nullptr;
    }
    *status = PgConnect::kOk;
    // From here the PgDb owns conn and closes it.
    auto db = std::make_unique<PgDb>(conn);
    db->exec_script("SET client_min_messages = warning");
    return db;
}

}  // namespace station
