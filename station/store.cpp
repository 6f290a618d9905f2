/*
 * Keeps runs, their attempts and their frames in a local SQLite file and, when a PostgreSQL URL is
 * given, forwards them to that server. A record is committed locally first, and with a server the
 * same transaction adds an upload_queue entry; the uploader thread or a direct upload_now call
 * later reads the rows as they then are, sends them in batches and takes the entries off the queue
 * after the server's commit. The SQL used for sending can be repeated, so a batch that broke off
 * is simply sent again. Where both are held, upload_mutex_ is taken before mutex_, and methods
 * ending in _locked expect mutex_ to be held. The station's lock file tells live stations from
 * dead ones, which decides who may mark open runs as interrupted and who may forward a backlog.
 */
#include "station/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>

#include "station/config_file.h"
#include "station/judge.h"
#include "station/record_view.h"

namespace station {
namespace {

// Wall-clock milliseconds since the epoch, for stored times. Time limits in upload_now use the
// steady clock instead, so a clock change does not stretch or cut them.
int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// ---------------------------------------------------------------------------------------------
// The schema. One text for both databases; {BLOB} is the type of raw bytes.

const char *const kSchemaV1 = R"(
CREATE TABLE stations (
  name TEXT PRIMARY KEY,
  first_seen_ms BIGINT NOT NULL,
  last_seen_ms BIGINT NOT NULL
);
CREATE TABLE runs (
  run_id TEXT PRIMARY KEY,
  station TEXT NOT NULL REFERENCES stations(name),
  operator_id TEXT,
  slot TEXT,
  address TEXT,
  port INTEGER,
  mac TEXT,
  mac2 TEXT,
  prod_no TEXT,
  prod_date TEXT,
  model TEXT,
  dev_type TEXT,
  server_version TEXT,
  label TEXT,
  board_key TEXT,
  plan_name TEXT,
  plan_sha256 TEXT,
  planned_codes TEXT,
  start_ms BIGINT NOT NULL,
  end_ms BIGINT,
  outcome TEXT NOT NULL,
  reason_code TEXT,
  reason_text TEXT
);
CREATE INDEX runs_by_prod_no ON runs(prod_no);
CREATE INDEX runs_by_mac ON runs(mac);
CREATE INDEX runs_by_mac2 ON runs(mac2);
CREATE INDEX runs_by_start ON runs(start_ms);
CREATE INDEX runs_by_board ON runs(board_key, start_ms);
CREATE INDEX runs_open ON runs(station) WHERE outcome = 'running';
CREATE TABLE attempts (
  run_id TEXT NOT NULL REFERENCES runs(run_id),
  position INTEGER NOT NULL,
  attempt INTEGER NOT NULL,
  code INTEGER NOT NULL,
  name TEXT,
  outcome TEXT NOT NULL,
  value_list TEXT,
  reason_code TEXT,
  reason_text TEXT,
  start_ms BIGINT,
  duration_ms BIGINT,
  PRIMARY KEY (run_id, position, attempt)
);
CREATE INDEX attempts_by_code ON attempts(code, outcome);
CREATE TABLE frames (
  run_id TEXT NOT NULL REFERENCES runs(run_id),
  seq INTEGER NOT NULL,
  time_ms BIGINT NOT NULL,
  from_board INTEGER NOT NULL,
  bytes {BLOB} NOT NULL,
  PRIMARY KEY (run_id, seq)
);
)";

// Only in the local file: what still has to go to the server, and how the upload went.
const char *const kSpoolV1 = R"(
CREATE TABLE upload_queue (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  station TEXT NOT NULL,
  kind TEXT NOT NULL,
  run_id TEXT NOT NULL,
  position INTEGER,
  attempt INTEGER
);
CREATE INDEX upload_queue_by_station ON upload_queue(station, seq);
CREATE TABLE upload_state (
  station TEXT PRIMARY KEY,
  target TEXT,
  uploaded BIGINT NOT NULL DEFAULT 0,
  last_upload_ms BIGINT,
  last_error TEXT,
  last_error_ms BIGINT
);
)";

// Replaces the first {BLOB} and no further one, so a schema text may hold at most one. In
// kSchemaV1 the frames column becomes "bytes BLOB NOT NULL" for SQLite and "bytes BYTEA NOT NULL"
// for PostgreSQL.
std::string schema_text(const char *text, Db::Kind kind) {
    std::string out = text;
    const std::string marker = "{BLOB}";
    size_t at = out.find(marker);
    if (at != std::string::npos)
        out.replace(at, marker.size(), kind == Db::kSqlite ? "BLOB" : "BYTEA");
    return out;
}

// The steps from each version to the next; step i makes version i + 1.
struct Migration {
    // Runs on both databases and goes through schema_text first.
    const char *schema;
    // Runs as it stands, without the {BLOB} replacement, and may be null for a step that changes
    // no local-only table.
    const char *spool;  // local file only
};
// Indexed by the version a database has now: entry 0 takes an empty one from version 0 to 1. A
// database past a step does not run it again, so a schema change needs a new entry at the end, not
// an edit of an old one.
const Migration kMigrations[] = {
    {kSchemaV1, kSpoolV1},
};
static_assert(sizeof kMigrations / sizeof kMigrations[0] == kSchemaVersion,
              "one migration per schema version");

// The order is a contract. run_params lists its values in it, the upload selects the columns in it
// and hands them back as parameters, upsert_sql takes the key from the front, and upload_batch
// reads the station at index 1.
const char *const kRunColumns[] = {
    "run_id",    "station",     "operator_id",    "slot",     "address",
    "port",      "mac",         "mac2",           "prod_no",  "prod_date",
    "model",     "dev_type",    "server_version", "label",    "board_key",
    "plan_name", "plan_sha256", "planned_codes",  "start_ms", "end_ms",
    "outcome",   "reason_code", "reason_text",
};
// The first three form the primary key, which is why attempt_upsert_sql passes 3 as the number of
// keys. attempt_params follows the same order.
const char *const kAttemptColumns[] = {
    "run_id",     "position",    "attempt",     "code",     "name",        "outcome",
    "value_list", "reason_code", "reason_text", "start_ms", "duration_ms",
};
// The bytes sit at index 4, the blob column that upload_batch names when it turns a frame row into
// parameters.
const char *const kFrameColumns[] = {"run_id", "seq", "time_ms", "from_board", "bytes"};

// N comes from the array itself, so the list cannot get out of step with the column count. With
// the prefix "f." the frame columns start "f.run_id, f.seq"; the default prefix leaves the bare
// names.
template <size_t N>
std::string column_list(const char *const (&columns)[N], const char *prefix = "") {
    std::string out;
    for (size_t i = 0; i < N; ++i)
        out += std::string(i ? ", " : "") + prefix + columns[i];
    return out;
}

// INSERT … ON CONFLICT (keys) DO UPDATE of the other columns, only where a value differs (so
// that a record written again leaves the row untouched) and `guard` holds.
template <size_t N>
std::string upsert_sql(const char *table, const char *const (&columns)[N], size_t keys,
                       const std::string &guard) {
    // Builds the text from the column array, so placeholders, key and SET list stay in the same
    // order as the parameters. The first `keys` columns must be the table's primary key or another
    // unique key, as ON CONFLICT needs one.
    std::string sql =
        std::string("INSERT INTO ") + table + " (" + column_list(columns) + ") VALUES (";
    for (size_t i = 0; i < N; ++i)
        sql += i ? ", ?" : "?";
    sql += ") ON CONFLICT (";
    for (size_t i = 0; i < keys; ++i)
        sql += std::string(i ? ", " : "") + columns[i];
    sql += ") DO UPDATE SET ";
    std::string mine, theirs;
    // Starts after the key columns, which identify the row and are not updated. At least one other
    // column is needed, or the SET list would be empty and the statement invalid.
    for (size_t i = keys; i < N; ++i) {
        sql += std::string(i > keys ? ", " : "") + columns[i] + " = excluded." + columns[i];
        mine += std::string(i > keys ? ", " : "") + table + "." + columns[i];
        theirs += std::string(i > keys ? ", " : "") + "excluded." + columns[i];
    }
    // IS DISTINCT FROM counts two NULLs as equal and NULL against a value as different. A plain <>
    // would yield NULL there, and a column going from NULL to a value, such as end_ms, could be
    // missed.
    sql += " WHERE (" + mine + ") IS DISTINCT FROM (" + theirs + ")";
    // The parentheses matter: the guard for runs contains an OR, which would otherwise split the
    // whole condition.
    if (!guard.empty())
        sql += " AND (" + guard + ")";
    return sql;
}

// A closed run is never reopened by a late or repeated write of its open header.
const std::string &run_upsert_sql() {
    // With a closed row stored and 'running' arriving, both halves of the guard are false and the
    // row stays. A closed outcome arriving over another closed one passes, so a run marked
    // 'interrupted' can still take its real result.
    static const std::string sql = upsert_sql(
        "runs", kRunColumns, 1, "runs.outcome = 'running' OR excluded.outcome <> 'running'");
    return sql;
}
const std::string &attempt_upsert_sql() {
    // No guard here: for the same run, position and attempt the latest write wins.
    static const std::string sql = upsert_sql("attempts", kAttemptColumns, 3, "");
    return sql;
}
const std::string &frame_insert_sql() {
    // A frame is not updated once stored. Sending a closed run twice therefore leaves its frames
    // as they were.
    static const std::string sql = "INSERT INTO frames (" + column_list(kFrameColumns) +
                                   ") VALUES (?, ?, ?, ?, ?) ON CONFLICT (run_id, seq) DO NOTHING";
    return sql;
}
// first_seen_ms is set on insert and kept afterwards. last_seen_ms moves forward only: with 2000
// stored, an incoming 1500 changes nothing.
const char *const kStationUpsert =
    "INSERT INTO stations (name, first_seen_ms, last_seen_ms) VALUES (?, ?, ?) "
    "ON CONFLICT (name) DO UPDATE SET last_seen_ms = excluded.last_seen_ms "
    "WHERE stations.last_seen_ms < excluded.last_seen_ms";

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char above 127 can be.
std::string lower(std::string text) {
    for (char &c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The values stand in the order of kRunColumns. upsert_run_locked also compares this vector with
// the last committed one, so whatever is added here takes part in deciding whether the header has
// changed.
std::vector<DbValue> run_params(const RunRecord &run) {
    // Codes 3, 7 and 12 become "3,7,12"; an empty list gives an empty text, not NULL.
    std::string codes;
    for (int code : run.planned_codes)
        codes += (codes.empty() ? "" : ",") + std::to_string(code);
    // Both MACs go in as lower case, so an exact search in the table has to use lower case too. An
    // end_ms of 0 stands for a run that has not ended and is stored as NULL.
    const BoardIdentity &b = run.board;
    return {run.run_id,
            run.station,
            DbValue::text_or_null(run.operator_id),
            DbValue::text_or_null(run.slot),
            DbValue::text_or_null(b.address),
            static_cast<int>(b.port),
            DbValue::text_or_null(lower(b.mac[0])),
            DbValue::text_or_null(lower(b.mac[1])),
            DbValue::text_or_null(b.prod_no),
            DbValue::text_or_null(b.prod_date),
            DbValue::text_or_null(b.model),
            DbValue::text_or_null(b.dev_type),
            DbValue::text_or_null(b.server_version),
            DbValue::text_or_null(b.label),
            DbValue::text_or_null(board_key(b)),
            DbValue::text_or_null(run.plan_name),
            DbValue::text_or_null(run.plan_sha256),
            codes,
            run.start_ms,
            run.end_ms ? DbValue(run.end_ms) : DbValue(),
            outcome_name(run.outcome),
            DbValue::text_or_null(run.reason_code),
            DbValue::text_or_null(run.reason_text)};
}

// Same order as kAttemptColumns. The values go into one column as JSON text, so their number can
// vary between attempts without a change of schema.
std::vector<DbValue> attempt_params(const std::string &run_id, const Attempt &a) {
    return {run_id,
            a.position,
            a.attempt,
            a.code,
            DbValue::text_or_null(a.name),
            outcome_name(a.outcome),
            nlohmann::json(a.values).dump(),
            DbValue::text_or_null(a.reason_code),
            DbValue::text_or_null(a.reason_text),
            a.start_ms,
            a.duration_ms};
}

// A row read back as parameters; the columns listed in `blobs` as bytes.
std::vector<DbValue> row_params(const DbRow &row, int blob_column = -1) {
    // Lets upload_batch feed a local SELECT straight into the matching upsert. Numbers travel as
    // the text that was read.
    std::vector<DbValue> out;
    for (size_t i = 0; i < row.size(); ++i) {
        // A missing value must stay NULL; as an empty text it would be another value, and wrong
        // for a number column.
        if (!row[i])
            out.emplace_back();
        else if (static_cast<int>(i) == blob_column)
            out.push_back(DbValue::blob(*row[i]));
        else
            out.emplace_back(*row[i]);
    }
    return out;
}

// Station names become file names: anything but letters, digits, '-', '_' and '.' is %XX.
std::string file_safe(const std::string &name) {
    std::string out;
    for (unsigned char c : name) {
        // A dot is kept except at the start, so ".." becomes "%2E." and no name turns into a
        // hidden file or a folder reference.
        if (std::isalnum(c) || c == '-' || c == '_' || (c == '.' && !out.empty())) {
            out += static_cast<char>(c);
        } else {
            // Room for the percent sign, two hex digits and the closing zero.
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    // A lone "%" stands for the empty name. It cannot clash with another one, since elsewhere a
    // percent sign is followed by two digits.
    return out.empty() ? "%" : out;
}

std::string lock_path(const std::string &db_path, const std::string &station) {
    // For "records.db" and station "A" this is "records.db.lock.A". Stations that share a database
    // thus have separate locks.
    return db_path + ".lock." + file_safe(station);
}

// Every live process of a station holds a shared lock on its lock file, so one that gets it
// exclusively knows that no process of that name is running: only then are the station's
// open runs left over. -1 when the file cannot be made.
int open_lock(const std::string &path, std::string *error) {
    // An flock lock belongs to the open file and is inherited with the descriptor. O_CLOEXEC keeps
    // a program started from here from holding the lock after the station has ended.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        *error = "cannot create the lock file " + path + ": " + std::strerror(errno);
    return fd;
}

// Does not wait. It fails while any other open descriptor of the file holds a shared or an
// exclusive lock, even one in the same process; other errors count as "not alone" too.
bool lock_alone(int fd) {
    return flock(fd, LOCK_EX | LOCK_NB) == 0;
}

// Expects an absolute path. For "/a/b/c" it tries "/", "/a" and "/a/b" in the loop and the full
// path at the end.
bool make_folders(const std::string &path) {
    for (size_t at = 1; at != std::string::npos; at = path.find('/', at + 1)) {
        std::string part = path.substr(0, at);
        // A folder that exists already is fine and keeps its mode; new ones are open to the owner
        // alone.
        if (!part.empty() && ::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    return ::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

// "records.db" gives ".", "/records.db" gives "/" and "/a/records.db" gives "/a".
std::string folder_of(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Applies the migrations from the database's version up to ours, in one transaction.
bool migrate(Db &db, int from, bool local, std::string *error) {
    // `from` is used as an index and must not be negative; when it equals kSchemaVersion nothing
    // runs. The caller opens the transaction, records the new version in it and rolls back on
    // false, so a step that fails halfway leaves no tables behind.
    for (int v = from; v < kSchemaVersion; ++v) {
        const Migration &m = kMigrations[v];
        if (!db.exec_script(schema_text(m.schema, db.kind())) ||
            (local && m.spool && !db.exec_script(m.spool))) {
            *error = db.error().message;
            return false;
        }
    }
    return true;
}

// Checks and prepares the local SQLite file.
std::unique_ptr<Db> open_local(const std::string &path, std::string *error) {
    struct stat st;
    // A missing file is not an error, as SQLite creates it. Another failure of stat also counts as
    // missing and shows up in the checks below.
    bool exists = ::stat(path.c_str(), &st) == 0;
    if (exists) {
        if (!S_ISREG(st.st_mode)) {
            *error = path + " is not a file";
            return nullptr;
        }
        // Root may write anything: a file without its owner's write bit counts as read-only.
        if (::access(path.c_str(), R_OK | W_OK) != 0 || (st.st_mode & S_IWUSR) == 0) {
            *error = path + " is read-only: the records cannot be written";
            return nullptr;
        }
    }
    std::string folder = folder_of(path);
    // Needed even when the file exists and is writable: in WAL mode SQLite creates its -wal and
    // -shm files next to the database, and the stations' lock files go there as well.
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        *error = "the folder " + folder + " cannot be written (" + std::strerror(errno) + ")";
        return nullptr;
    }
    std::string reason;
    std::unique_ptr<Db> db = open_sqlite(path, true, &reason);
    if (!db) {
        *error = "cannot open " + path + ": " + reason;
        return nullptr;
    }
    // Read before anything is written: a foreign or newer file is left exactly as it is.
    int64_t app = db->query_int("PRAGMA application_id", {}, -1);
    // SQLite does not read a file's header on opening, so a file of another format is noticed at
    // this first query. The default of -1 marks a query that failed.
    if (db->error().message.find("not a database") != std::string::npos || app == -1) {
        *error = path + " is not an SQLite database (" + db->error().message + ")";
        return nullptr;
    }
    // One snapshot: another station may be creating the tables right now.
    db->exec_script("BEGIN");
    // Asked again inside the transaction so that the four answers belong together. Read one by
    // one, another station's commit could fall between them: an id of 0 from before it and a table
    // count from after it would make our own new file look like someone else's.
    app = db->query_int("PRAGMA application_id", {}, -1);
    int64_t version = db->query_int("PRAGMA user_version", {});
    int64_t tables = db->query_int("SELECT COUNT(*) FROM sqlite_master", {});
    int64_t ours = db->query_int(
        "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'runs'", {});
    db->exec_script("COMMIT");
    if (app != 0 && app != kApplicationId) {
        char hex[16];
        // The id is a signed 32-bit number. The mask keeps a negative one at eight digits: -2
        // prints as 0xFFFFFFFE.
        std::snprintf(hex, sizeof hex, "0x%08llX",
                      static_cast<unsigned long long>(app) & 0xFFFFFFFFull);
        *error = path + " belongs to another program (application id " + hex + ")";
        return nullptr;
    }
    // 0 is SQLite's default id, so it proves nothing by itself. A file without tables is new and
    // accepted; one with tables is accepted only if it has `runs` and a version above 0.
    if (app == 0 && tables > 0 && !(ours && version > 0)) {
        *error = path + " belongs to another program (its tables are not ours)";
        return nullptr;
    }
    // Refused rather than opened, because no migration leads back and a newer schema may have
    // other columns than the statements here.
    if (version > kSchemaVersion) {
        *error = path + " has a newer schema (version " + std::to_string(version) +
                 "; this station knows up to " + std::to_string(kSchemaVersion) + ")";
        return nullptr;
    }
    // The switch to WAL does not wait for a station that opens the same new file at once.
    bool wal = false;
    // At most 2000 tries with 5 ms between them, about ten seconds of waiting.
    for (int tries = 0; !wal && tries < 2000; ++tries) {
        std::vector<DbRow> rows;
        wal = db->exec("PRAGMA journal_mode = WAL", {}, &rows) && !rows.empty() && rows[0][0] &&
              lower(*rows[0][0]) == "wal";
        // Waiting helps only against a lock; any other reason ends the loop at once.
        if (!wal && db->error().message.find("locked") == std::string::npos)
            break;
        if (!wal)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!wal) {
        *error = "cannot switch " + path + " to WAL: " + db->error().message;
        return nullptr;
    }
    // Both settings belong to the connection, not the file, so they are made at each opening. They
    // come before begin() because SQLite ignores a change of foreign_keys inside a transaction.
    // FULL syncs the log at each commit, so a committed record outlasts a power cut.
    if (!db->exec_script("PRAGMA synchronous = FULL; PRAGMA foreign_keys = ON")) {
        *error = path + ": " + db->error().message;
        return nullptr;
    }
    if (!db->begin()) {
        *error = path + ": " + db->error().message;
        return nullptr;
    }
    // Another station may have created it meanwhile: read the version again, inside.
    version = db->query_int("PRAGMA user_version", {});
    // A file that is already current skips this, and the transaction ends without a change.
    if (version < kSchemaVersion) {
        std::string reason2;
        // The id and the version are part of the same transaction as the tables. A crash leaves
        // either none of it or a complete database, not tables without a version, which the check
        // above would turn away.
        if (!migrate(*db, static_cast<int>(version), true, &reason2) ||
            !db->exec_script("PRAGMA application_id = " + std::to_string(kApplicationId) +
                             "; PRAGMA user_version = " + std::to_string(kSchemaVersion))) {
            *error = path + ": cannot create the tables: " +
                     (reason2.empty() ? db->error().message : reason2);
            db->rollback();
            return nullptr;
        }
    }
    if (!db->commit()) {
        *error = path + ": " + db->error().message;
        return nullptr;
    }
    return db;
}

// Checks and prepares the server's schema. False with `*foreign` when the database is not
// ours or newer (a usage error), else the error of the server.
bool prepare_server(Db &db, bool *fatal, std::string *error) {
    *fatal = false;
    // One station at a time creates or migrates the schema.
    if (!db.begin() || !db.exec("SELECT pg_advisory_xact_lock(?)", {int64_t{kApplicationId}})) {
        *error = db.error().message;
        return false;
    }
    // The catalogue is asked first because selecting from a missing k5_schema would be an error,
    // and PostgreSQL then rejects the rest of the transaction. current_schema() is where the
    // unqualified CREATE TABLE statements put their tables.
    bool have_version = db.query_int(
                            "SELECT COUNT(*) FROM pg_tables WHERE schemaname = "
                            "current_schema() AND tablename = 'k5_schema'",
                            {}) > 0;
    // Stays 0 when neither k5_schema nor a table with one of our names exists: the schema is then
    // created from the first step.
    int64_t version = 0;
    if (have_version) {
        version = db.query_int("SELECT MAX(version) FROM k5_schema", {});
    } else if (db.query_int("SELECT COUNT(*) FROM pg_tables WHERE schemaname = current_schema() "
                            "AND tablename IN ('stations', 'runs', 'attempts', 'frames')",
                            {}) > 0) {
        // Ending the transaction also releases the advisory lock, so other stations need not wait.
        // The flag makes open_store give up instead of carrying on with local records alone.
        db.rollback();
        *fatal = true;
        *error =
            "the database holds tables of another program (runs, attempts, …) but no "
            "k5_schema";
        return false;
    }
    if (version > kSchemaVersion) {
        db.rollback();
        *fatal = true;
        *error = "the database has a newer schema (version " + std::to_string(version) +
                 "; this station knows up to " + std::to_string(kSchemaVersion) + ")";
        return false;
    }
    if (version < kSchemaVersion) {
        std::string reason;
        // The chain stops at the first failure. PostgreSQL takes back CREATE TABLE on rollback
        // like any other change, so the next station starts from the old state. Deleting before
        // inserting keeps a single row in k5_schema.
        bool ok = (have_version || db.exec_script("CREATE TABLE k5_schema (version INTEGER NOT "
                                                  "NULL)")) &&
                  migrate(db, static_cast<int>(version), false, &reason) &&
                  db.exec("DELETE FROM k5_schema", {}) &&
                  db.exec("INSERT INTO k5_schema (version) VALUES (?)", {kSchemaVersion});
        if (!ok) {
            *error = reason.empty() ? db.error().message : reason;
            db.rollback();
            return false;
        }
    }
    // Reached with a current schema too; the commit then just releases the lock.
    if (!db.commit()) {
        *error = db.error().message;
        return false;
    }
    return true;
}

}  // namespace

std::string default_db_path() {
    std::string base = user_folder("XDG_DATA_HOME", ".local/share");
    // Without a user folder the file is /tmp/k5/records.db.
    if (base.empty())
        base = "/tmp";
    return base + "/k5/records.db";
}

// ---------------------------------------------------------------------------------------------

std::unique_ptr<Store> open_store(const StoreOptions &options, std::string *error) {
    // The order matters: the arguments, the local file, the server, the station lock and last the
    // thread, which uses all of them. On an early return the destructor closes what was opened so
    // far.
    std::unique_ptr<Store> store(new Store());
    store->options_ = options;
    if (store->options_.station.empty()) {
        *error = "the station has no name";
        return nullptr;
    }
    bool server = is_postgres_url(options.db);
    if (server) {
        std::string reason;
        // Messages show the URL through mask_url, since such a URL can carry a password.
        if (!check_postgres_url(options.db, &reason)) {
            *error = "malformed database URL " + mask_url(options.db) + ": " + reason;
            return nullptr;
        }
        store->url_ = options.db;
    } else if (options.db.find("://") != std::string::npos) {
        *error = "unknown kind of database URL " + mask_url(options.db) +
                 " (a file path or postgresql://…)";
        return nullptr;
    }
    // With a server, options.db is the URL and the local file comes from options.spool; without
    // one, options.db is the file itself.
    std::string path = server || options.db.empty() ? options.spool : options.db;
    if (path.empty()) {
        path = default_db_path();
        // Folders are made just for the default path. For a path the caller gave, the folder has
        // to exist, or open_local reports it.
        if (!make_folders(folder_of(path))) {
            *error = "cannot create the folder " + folder_of(path) + ": " + std::strerror(errno);
            return nullptr;
        }
    }
    store->path_ = path;
    store->local_ = open_local(path, error);
    if (!store->local_)
        return nullptr;

    if (server) {
        PgConnect status = PgConnect::kOk;
        std::string reason;
        std::unique_ptr<Db> db =
            open_postgres(store->url_, options.connect_timeout_s, &status, &reason);
        // A server that answers and turns the connection down ends the start. One that cannot be
        // reached does not: records then collect locally, and the upload tries again later.
        if (status == PgConnect::kRefused) {
            *error = "the database server " + mask_url(store->url_) + " refused: " + reason;
            return nullptr;
        }
        if (db) {
            bool fatal = false;
            if (!prepare_server(*db, &fatal, &reason)) {
                if (fatal) {
                    *error = mask_url(store->url_) + ": " + reason;
                    return nullptr;
                }
                // The schema could not be prepared for a reason that may pass, so this is handled
                // like a server out of reach.
                db.reset();
            }
        }
        std::lock_guard<std::mutex> lock(store->mutex_);
        if (db) {
            store->healthy_ = true;
            store->server_db_ = std::move(db);
        } else {
            store->error_ = "database server: " + reason;
            // Written to the file as well, so that status() can show the failure.
            if (options.for_line)
                store->note_upload_locked(options.station, store->error_);
        }
    }

    if (options.for_line) {
        store->lock_fd_ = open_lock(lock_path(path, options.station), error);
        if (store->lock_fd_ < 0)
            return nullptr;
        // Must come before the shared lock below: once another process of this station holds one,
        // its open runs are alive and must not be marked.
        if (lock_alone(store->lock_fd_)) {
            std::lock_guard<std::mutex> lock(store->mutex_);
            store->interrupted_ = store->mark_interrupted_locked();
        }
        // From now on this process is one of the station's live ones (a wait only while
        // another one marks its open runs).
        flock(store->lock_fd_, LOCK_SH);
        // Started last, as from here on the local connection is shared between threads. Without a
        // server nothing is queued and no thread is needed.
        if (server)
            store->thread_ = std::thread(&Store::uploader, store.get());
    } else if (server) {
        // A store that is not for a line makes one attempt at the backlogs before it is handed
        // out. What does not go through stays queued and is not an error here.
        store->upload_now(std::chrono::seconds(30));
    }
    return store;
}

Store::~Store() {
    // There is a thread to join only for a line with a server whose opening succeeded.
    if (thread_.joinable()) {
        {
            // The flag is set under the mutex so that the thread cannot check it, miss the change
            // and then sleep through the notification.
            std::lock_guard<std::mutex> lock(wake_mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        // May take a while: the uploader makes one last pass of about ten seconds if the server
        // was answering.
        thread_.join();
    }
    // Closing drops the shared lock. It comes after the join, so the station still counts as
    // running while its last records go out.
    if (lock_fd_ >= 0)
        ::close(lock_fd_);
}

// Returns a copy, as the uploader may replace the text at any moment.
std::string Store::last_error() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
}

std::string Store::target() const {
    return url_.empty() ? path_ : mask_url(url_);
}

// `body` runs with mutex_ held and inside the transaction, so it may call the _locked methods but
// nothing that takes mutex_ itself; that would block for good. Returning false undoes all it did.
bool Store::write(const char *what, const std::function<bool()> &body) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!local_->begin()) {
            error_ = std::string(what) + ": " + local_->error().message;
            return false;
        }
        if (!body() || !local_->commit()) {
            // The message is composed before the rollback, which is an operation of its own on the
            // same connection.
            error_ = std::string(what) + ": " + local_->error().message;
            local_->rollback();
            return false;
        }
    }
    // Woken after the commit and with mutex_ free, so the uploader finds the new entries and can
    // read them at once. Several writes in a row leave a single pending_ flag, and one pass takes
    // them all.
    if (server()) {
        std::lock_guard<std::mutex> lock(wake_mutex_);
        pending_ = true;
        wake_.notify_all();
    }
    return true;
}

bool Store::upsert_run_locked(const RunRecord &run, bool seen) {
    // A header this store committed as it is needs no statement: the upsert would leave it.
    std::vector<DbValue> header = run_params(run);
    auto known = stored_.find(run.run_id);
    // Compares every column with what was last committed, so a change in any of them leads to a
    // write. A run this store has not yet stored is not found and is written.
    const bool stored = known != stored_.end() && known->second.header == header;
    // The station's last_seen_ms moves as its runs open, change and close; an attempt of a run
    // whose header is stored leaves it (one page less for each attempt's commit).
    if (seen || !stored) {
        int64_t t = now_ms();
        // The station goes in before the run: runs.station refers to it, and foreign keys are
        // enforced.
        if (!local_->exec(kStationUpsert, {run.station, t, t}))
            return false;
    }
    if (stored)
        return true;
    if (!local_->exec(run_upsert_sql(), header))
        return false;
    // Held aside and not put in stored_ yet, because the transaction can still be rolled back.
    // note_stored takes it over after the commit.
    pending_header_ = std::move(header);
    return true;
}

bool Store::upsert_attempt_locked(const std::string &run_id, const Attempt &attempt) {
    return local_->exec(attempt_upsert_sql(), attempt_params(run_id, attempt));
}

bool Store::enqueue_locked(const char *kind, const std::string &run_id, int position, int attempt) {
    if (!server())
        return true;
    // Position and attempt 0 become NULL, which marks an entry for the whole run. The entry
    // carries this store's own station, and the upload picks entries by that name.
    return local_->exec(
        "INSERT INTO upload_queue (station, kind, run_id, position, attempt) VALUES (?, ?, ?, ?, "
        "?)",
        {options_.station, kind, run_id, position ? DbValue(position) : DbValue(),
         attempt ? DbValue(attempt) : DbValue()});
}

// To be called after a successful write. An entry made for a rolled-back one would make later
// calls skip rows that are not in the file.
void Store::note_stored(const std::string &run_id, const Attempt *attempt) {
    Stored &stored = stored_[run_id];
    // Empty when the header was already stored and not written again; the known one then stays.
    if (!pending_header_.empty())
        stored.header = std::move(pending_header_);
    // A vector that was moved from has no guaranteed content, so it is emptied explicitly.
    pending_header_.clear();
    if (attempt)
        stored.attempts.emplace(attempt->position, attempt->attempt);
}

void Store::run_opened(const RunRecord &run) {
    // Drops what a failed write may have left, which note_stored would otherwise take for this
    // run's header.
    pending_header_.clear();
    if (write("storing the run",
              [&] { return upsert_run_locked(run) && enqueue_locked("run", run.run_id, 0, 0); }))
        note_stored(run.run_id, nullptr);
}

void Store::run_updated(const RunRecord &run) {
    run_opened(run);
}

void Store::attempt_done(const RunRecord &run, const Attempt &attempt) {
    pending_header_.clear();
    // Header, attempt and queue entry share one transaction, so an entry does not point to an
    // attempt that was not stored. A header whose first write failed is made up for here.
    if (write("storing an attempt", [&] {
            return upsert_run_locked(run, false) && upsert_attempt_locked(run.run_id, attempt) &&
                   enqueue_locked("attempt", run.run_id, attempt.position, attempt.attempt);
        }))
        note_stored(run.run_id, &attempt);
}

void Store::run_closed(const RunRecord &run) {
    pending_header_.clear();
    // Attempts committed before are final: only those whose write failed are written again.
    const auto known = stored_.find(run.run_id);
    // The search above is still valid inside, as nothing in the body changes stored_. If the run
    // is unknown there, all its attempts are written.
    write("storing the closed run", [&] {
        if (!upsert_run_locked(run))
            return false;
        for (const Attempt &a : run.attempts) {
            if (known != stored_.end() && known->second.attempts.count({a.position, a.attempt}))
                continue;
            if (!upsert_attempt_locked(run.run_id, a))
                return false;
        }
        for (size_t i = 0; i < run.frames.size(); ++i) {
            const Frame &f = run.frames[i];
            // Frames are numbered from 1 in the order they were recorded: frames[0] gets seq 1.
            if (!local_->exec(frame_insert_sql(),
                              {run.run_id, static_cast<int64_t>(i + 1), f.time_ms,
                               f.from_board ? 1 : 0, DbValue::blob(f.bytes)}))
                return false;
        }
        // A "close" entry makes the upload send the header, all attempts and all frames, so the
        // frames need no entries of their own.
        return enqueue_locked("close", run.run_id, 0, 0);
    });
    // Forgotten whatever the outcome, so the map does not grow with finished runs. A repeated
    // close of the same run would find nothing known and write all its attempts again.
    stored_.erase(run.run_id);
}

// The caller must hold the station's lock file exclusively; otherwise a run that another process
// is still recording would be closed.
int Store::mark_interrupted_locked() {
    std::vector<DbRow> open;
    if (!local_->exec("SELECT run_id FROM runs WHERE station = ? AND outcome = 'running'",
                      {options_.station}, &open) ||
        open.empty())
        return 0;
    if (!local_->begin())
        return 0;
    // Attempts of 200 ms from 1000 and 300 ms from 1500 give an end of 1800. A run without
    // attempts gets its own start as its end. The entry is of kind "run", as the attempts were
    // queued when they were stored and frames are not written before the close.
    for (const DbRow &row : open) {
        // The run ended, as far as anyone knows, with its last attempt.
        bool ok = local_->exec(
                      "UPDATE runs SET outcome = 'interrupted', reason_code = ?, reason_text = ?, "
                      "end_ms = COALESCE((SELECT MAX(start_ms + duration_ms) FROM attempts WHERE "
                      "attempts.run_id = runs.run_id), start_ms) WHERE run_id = ?",
                      {"run.interrupted", reason_text("run.interrupted"), *row[0]}) &&
                  enqueue_locked("run", *row[0], 0, 0);
        // One failure undoes the marks on all the runs; they stay open for the next start that
        // finds itself alone.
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
// Upload

void Store::note_upload_locked(const std::string &station, const std::string &error) {
    int64_t t = now_ms();
    // A success leaves last_error and its time in place, and a failure leaves last_upload_ms, so
    // both stay readable side by side. The uploaded count starts at 0 and is raised in
    // upload_batch.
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
bool Store::upload_batch(Db &db, const std::string &station, std::string *error) {
    // Counts queue entries, not statements: one "close" entry can bring many attempts and frames
    // with it.
    constexpr int kBatch = 200;
    // The pointers refer to static texts, which outlive the block that fills the list.
    std::vector<std::pair<const std::string *, std::vector<DbValue>>> statements;
    static const std::string station_sql = kStationUpsert;
    static const std::string run_select =
        "SELECT " + column_list(kRunColumns) + " FROM runs WHERE run_id = ?";
    static const std::string attempt_select =
        "SELECT " + column_list(kAttemptColumns) +
        " FROM attempts WHERE run_id = ? AND position = ? AND attempt = ?";
    static const std::string attempts_select = "SELECT " + column_list(kAttemptColumns) +
                                               " FROM attempts WHERE run_id = ? ORDER BY "
                                               "start_ms, position, attempt";
    static const std::string frames_select =
        "SELECT " + column_list(kFrameColumns) + " FROM frames WHERE run_id = ? ORDER BY seq";
    int64_t last_seq = 0;
    size_t items = 0;
    {
        // Held while the rows are copied and released before the server is addressed, so a slow
        // network does not hold up the recording of a run.
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<DbRow> queue;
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
            // The entry still counts in last_seq and is removed with the batch, so it does not
            // block the queue.
            if (runs.empty())
                continue;  // nothing to forward
            const std::string run_station = runs[0][1].value_or(station);
            int64_t t = now_ms();
            // The station, then the run, then its attempts and frames: the server's foreign keys
            // need the parent rows first.
            if (stations_sent.insert(run_station).second)
                statements.push_back({&station_sql, {run_station, t, t}});
            // An "attempt" entry sends the header if it is the run's first in this batch; "run"
            // and "close" entries send it each time. For the entries run, attempt, close of one
            // run the header goes twice, and the upsert leaves the row alone the second time.
            if (runs_sent.insert(run_id).second || kind != "attempt")
                statements.push_back({&run_upsert_sql(), row_params(runs[0])});
            std::vector<DbRow> rows;
            if (kind == "attempt" && item[3] && item[4]) {
                local_->exec(attempt_select,
                             {run_id, std::atoi(item[3]->c_str()), std::atoi(item[4]->c_str())},
                             &rows);
            } else if (kind == "close") {
                // Includes attempts that were sent before. Those that are unchanged leave the
                // server's rows untouched.
                local_->exec(attempts_select, {run_id}, &rows);
            }
            for (const DbRow &row : rows)
                statements.push_back({&attempt_upsert_sql(), row_params(row)});
            if (kind == "close") {
                std::vector<DbRow> frames;
                local_->exec(frames_select, {run_id}, &frames);
                for (const DbRow &row : frames)
                    statements.push_back({&frame_insert_sql(), row_params(row, 4)});
            }
        }
    }
    // An empty backlog succeeds without a word to the server.
    if (items == 0)
        return true;
    bool ok = db.begin();
    for (size_t i = 0; ok && i < statements.size(); ++i)
        ok = db.exec(*statements[i].first, statements[i].second);
    ok = ok && db.commit();
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ok) {
        *error = db.error().message;
        // With the connection gone there is nothing to roll back; the server drops the open
        // transaction by itself.
        if (!db.error().connection_lost)
            db.rollback();
        note_upload_locked(station, *error);
        return false;
    }
    error->clear();
    // After the server's commit, never before: a crash in between sends the batch twice, which
    // does no harm, while the other order could lose it. Rows changed during the sending have a
    // new entry above last_seq, which stays for the next batch.
    local_->exec("DELETE FROM upload_queue WHERE station = ? AND seq <= ?", {station, last_seq});
    note_upload_locked(station, "");
    // Follows note_upload_locked, which makes sure the station has a row to update. It counts
    // queue entries.
    local_->exec("UPDATE upload_state SET uploaded = uploaded + ? WHERE station = ?",
                 {static_cast<int64_t>(items), station});
    return true;
}

// Call with upload_mutex_ held, since it may replace server_db_. An existing connection is used
// again without a test; upload_now drops it once it is found lost.
bool Store::connect_server(std::string *error) {
    if (server_db_)
        return true;
    PgConnect status = PgConnect::kOk;
    std::string reason;
    std::unique_ptr<Db> db = open_postgres(url_, options_.connect_timeout_s, &status, &reason);
    bool fatal = false;
    // A new connection has to pass the schema check before it is used. Here a foreign or newer
    // database is an error like any other, and the next call tries again.
    if (db && !prepare_server(*db, &fatal, &reason))
        db.reset();
    if (!db) {
        *error = reason;
        return false;
    }
    server_db_ = std::move(db);
    return true;
}

bool Store::upload_now(std::chrono::milliseconds limit) {
    // Taken before the lock, so time spent waiting for another upload counts against the limit.
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::lock_guard<std::mutex> upload(upload_mutex_);
    std::vector<std::string> stations;
    // A line sees to its own station alone. Any other store goes through all stations with entries
    // in this file.
    if (options_.for_line) {
        stations.push_back(options_.station);
    } else {
        std::vector<DbRow> rows;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            local_->exec("SELECT DISTINCT station FROM upload_queue ORDER BY station", {}, &rows);
        }
        for (const DbRow &row : rows)
            stations.push_back(*row[0]);
    }
    bool empty = true;
    for (const std::string &station : stations) {
        // A running station forwards its own backlog; only the others' are taken here.
        int fd = -1;
        if (!options_.for_line) {
            std::string ignored;
            fd = open_lock(lock_path(path_, station), &ignored);
            // Holding the lock alone proves that the station is not running. It is kept until its
            // backlog is done, so a line starting meanwhile waits at its shared lock.
            if (fd < 0 || !lock_alone(fd)) {
                if (fd >= 0)
                    ::close(fd);
                empty = false;
                continue;
            }
        }
        std::string error;
        // The limit is checked after a batch, so at least one is tried even when it has passed.
        // 450 entries go out as 200, 200 and 50.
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
                // Without the reset connect_server would keep returning the dead connection. Other
                // errors leave it open.
                if (server_db_->error().connection_lost)
                    server_db_.reset();
                break;
            }
            std::lock_guard<std::mutex> lock(mutex_);
            if (local_->query_int("SELECT COUNT(*) FROM upload_queue WHERE station = ?",
                                  {station}) == 0 ||
                std::chrono::steady_clock::now() > deadline)
                break;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Counted afresh, because new records may have been queued since the last batch.
            if (local_->query_int("SELECT COUNT(*) FROM upload_queue WHERE station = ?",
                                  {station}) > 0)
                empty = false;
        }
        if (fd >= 0)
            ::close(fd);
        // The stations share one server, so after a failure the rest are left for a later call.
        if (!error.empty())
            return false;
    }
    return empty;
}

void Store::uploader() {
    auto backoff = std::chrono::milliseconds(200);
    for (;;) {
        bool stopping;
        {
            std::unique_lock<std::mutex> lock(wake_mutex_);
            // Returns at once for a stop or new records and otherwise after the backoff, so a
            // backlog is tried again even if nothing new is written.
            wake_.wait_for(lock, backoff, [&] { return stop_ || pending_; });
            stopping = stop_;
            // Cleared before the upload starts. A write that comes during it sets the flag again,
            // and the next wait ends immediately.
            pending_ = false;
        }
        bool drained;
        if (stopping) {
            // At the end, forward what is left while the server answers, for a bounded time.
            if (healthy_)
                upload_now(std::chrono::seconds(10));
            return;
        }
        // Kept short so that a stop is noticed soon after.
        drained = upload_now(std::chrono::seconds(2));
        {
            std::lock_guard<std::mutex> lock(upload_mutex_);
            healthy_ = server_db_ != nullptr && drained;
        }
        if (drained) {
            backoff = std::chrono::milliseconds(1000);
        } else if (!healthy_) {
            // From the first 200 ms the waits grow to 400, 800, 1600 and 3200 ms and then stay at
            // 5000.
            backoff = std::min(backoff * 2, std::chrono::milliseconds(5000));
        } else {
            backoff = std::chrono::milliseconds(0);
        }
    }
}

Db *Store::query_db(std::string *error) {
    if (!server())
        return local_.get();
    std::string reason;
    // A store without a thread shares its upload connection for queries. A line opens a second
    // one, as the uploader may be in the middle of a transaction on the first.
    if (!options_.for_line) {
        std::lock_guard<std::mutex> upload(upload_mutex_);
        if (connect_server(&reason))
            return server_db_.get();
    } else {
        // Opened at the first query and kept for the later ones. The store owns it; callers get a
        // plain pointer and must not delete it.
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

StoreStatus Store::status() {
    StoreStatus s;
    s.target = target();
    s.server = server();
    if (server())
        s.spool = path_;
    std::lock_guard<std::mutex> lock(mutex_);
    // These counts come from the local file even when a server is the target.
    s.runs = local_->query_int("SELECT COUNT(*) FROM runs", {});
    s.attempts = local_->query_int("SELECT COUNT(*) FROM attempts", {});
    s.open_runs = local_->query_int("SELECT COUNT(*) FROM runs WHERE outcome = 'running'", {});
    std::vector<DbRow> rows;
    // The second half adds stations that have queued entries but no upload attempt on record:
    // three entries appear as 3 items, 0 uploaded and no times.
    local_->exec(
        "SELECT s.station, (SELECT COUNT(*) FROM upload_queue q WHERE q.station = s.station), "
        "s.uploaded, s.last_upload_ms, s.last_error, s.last_error_ms FROM upload_state s "
        "UNION SELECT q.station, COUNT(*), 0, NULL, NULL, NULL FROM upload_queue q WHERE "
        "q.station NOT IN (SELECT station FROM upload_state) GROUP BY q.station ORDER BY 1",
        {}, &rows);
    // Missing numbers and times become 0, and a missing error an empty text.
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
