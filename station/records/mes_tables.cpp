/*
 * Keeps a station's exchanges with the MES in its SQLite file: check-outs that wait in a queue,
 * the outcome of each exchange, and a state row per station. make_mes_tables has to run before the
 * two insert statements can be used. The listing functions and mes_resend first look for the
 * tables and the `rejected` column, so a file without them yields an empty answer instead of an
 * error. A queue row whose `rejected` is null is waiting; a text there marks it as refused, and
 * mes_resend sets it back to null.
 */
#include "station/records/mes_tables.h"

#include <cstdlib>

namespace station {

namespace {

// The UNIQUE run_id and the key (run_id, kind) are what the ON CONFLICT clauses of the inserts
// refer to, so they must change together. AUTOINCREMENT never reuses a seq, so the order of
// queueing holds after rows are deleted.
const char *const kMesTables = R"(
CREATE TABLE IF NOT EXISTS mes_queue (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  station TEXT NOT NULL,
  run_id TEXT NOT NULL UNIQUE,
  body TEXT NOT NULL,
  tries INTEGER NOT NULL DEFAULT 0,
  queued_ms BIGINT NOT NULL,
  rejected TEXT,
  rejected_ms BIGINT
);
CREATE INDEX IF NOT EXISTS mes_queue_by_station ON mes_queue(station, seq);
CREATE TABLE IF NOT EXISTS mes_exchanges (
  run_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  outcome TEXT NOT NULL,
  text TEXT,
  time_ms BIGINT NOT NULL,
  tries INTEGER,
  PRIMARY KEY (run_id, kind)
);
CREATE TABLE IF NOT EXISTS mes_state (
  station TEXT PRIMARY KEY,
  target TEXT,
  sent BIGINT NOT NULL DEFAULT 0,
  last_sent_ms BIGINT,
  last_error TEXT,
  last_error_ms BIGINT
);
)";

// mes_state is the last table the script makes, so finding it means the two before it were made
// too. A failed query counts as no tables.
bool has_mes_tables(Db &local) {
    return local.query_int(
               "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'mes_state'",
               {}) > 0;
}

// Null reads as 0, so a time or count never set comes out as 0.
int64_t number(const std::optional<std::string> &v) {
    return v ? std::strtoll(v->c_str(), nullptr, 10) : 0;
}

// Whether the queue keeps refused check-outs (a spool of a station from before does not).
bool has_rejected_column(Db &local) {
    return local.query_int(
               "SELECT COUNT(*) FROM pragma_table_info('mes_queue') WHERE name = "
               "'rejected'",
               {}) > 0;
}

}  // namespace

bool make_mes_tables(Db &local) {
    if (!local.exec_script(kMesTables))
        return false;
    // IF NOT EXISTS leaves an older mes_queue as it was, without these columns. SQLite reports an
    // error when a column is added twice, hence the check first.
    return has_rejected_column(local) ||
           local.exec_script(
               "ALTER TABLE mes_queue ADD COLUMN rejected TEXT; ALTER TABLE "
               "mes_queue ADD COLUMN rejected_ms BIGINT");
}

namespace mes_sql {
// The first outcome of a run and kind stands; a second insert changes nothing and is no error.
const char *const kExchangeInsert =
    "INSERT INTO mes_exchanges (run_id, kind, outcome, text, time_ms, tries) VALUES (?, ?, ?, "
    "?, ?, ?) ON CONFLICT (run_id, kind) DO NOTHING";
// A run is queued once, however often this runs; tries starts at 0 and `rejected` at null by the
// table's defaults.
const char *const kQueueInsert =
    "INSERT INTO mes_queue (station, run_id, body, queued_ms) VALUES (?, ?, ?, ?) ON CONFLICT "
    "(run_id) DO NOTHING";
}  // namespace mes_sql

std::vector<MesExchange> mes_exchanges(Db &local, const std::string &run_id) {
    std::vector<MesExchange> out;
    // The kind is tested first, since sqlite_master exists only in SQLite.
    if (local.kind() != Db::kSqlite || !has_mes_tables(local))
        return out;
    std::vector<DbRow> rows;
    // A check-out still in the queue is added as a row of kind 'checkout', either 'queued' or
    // 'rejected', the latter with its reason and time. Hence run_id is bound twice, once per half.
    // ORDER BY 1 sorts by kind.
    local.exec(has_rejected_column(local)
                   ? "SELECT kind, outcome, text, time_ms, tries FROM mes_exchanges WHERE run_id "
                     "= ? UNION ALL SELECT 'checkout', CASE WHEN rejected IS NULL THEN 'queued' "
                     "ELSE 'rejected' END, rejected, COALESCE(rejected_ms, queued_ms), tries "
                     "FROM mes_queue WHERE run_id = ? ORDER BY 1"
                   : "SELECT kind, outcome, text, time_ms, tries FROM mes_exchanges WHERE run_id "
                     "= ? UNION ALL SELECT 'checkout', 'queued', NULL, queued_ms, tries FROM "
                     "mes_queue WHERE run_id = ? ORDER BY 1",
               {run_id, run_id}, &rows);
    for (const DbRow &row : rows)
        out.push_back({row[0].value_or(""), row[1].value_or(""), row[2].value_or(""),
                       number(row[3]), number(row[4])});
    return out;
}

std::vector<MesBacklog> mes_backlog(Db &local) {
    std::vector<MesBacklog> out;
    if (local.kind() != Db::kSqlite || !has_mes_tables(local))
        return out;
    std::vector<DbRow> rows;
    const bool rejected = has_rejected_column(local);
    // Both forms return eight columns in the same order, so the reading below fits either. With
    // five queue rows, two of them refused, queued is 3 and rejected 2. The list comes from
    // mes_state: a station without a row there does not appear.
    local.exec(std::string("SELECT s.station, s.target, (SELECT COUNT(*) FROM mes_queue q WHERE "
                           "q.station = s.station") +
                   (rejected ? " AND q.rejected IS NULL" : "") +
                   "), s.sent, s.last_sent_ms, s.last_error, s.last_error_ms, " +
                   (rejected ? "(SELECT COUNT(*) FROM mes_queue q WHERE q.station = s.station "
                               "AND q.rejected IS NOT NULL)"
                             : "0") +
                   " FROM mes_state s ORDER BY s.station",
               {}, &rows);
    for (const DbRow &row : rows) {
        MesBacklog b;
        b.station = row[0].value_or("");
        b.target = row[1].value_or("");
        b.queued = number(row[2]);
        b.sent = number(row[3]);
        b.last_sent_ms = number(row[4]);
        b.last_error = row[5].value_or("");
        b.last_error_ms = number(row[6]);
        b.rejected = number(row[7]);
        out.push_back(std::move(b));
    }
    return out;
}

// Returns how many refused check-outs were put back, 0 when the file cannot hold any, -1 when the
// change failed.
int64_t mes_resend(Db &local, const std::string &station) {
    if (local.kind() != Db::kSqlite || !has_mes_tables(local) || !has_rejected_column(local))
        return 0;
    // BEGIN IMMEDIATE takes the write lock before the count, so no other connection can change the
    // rows between count and update.
    if (!local.begin())
        return -1;
    const int64_t n = local.query_int(
        "SELECT COUNT(*) FROM mes_queue WHERE station = ? AND rejected IS NOT NULL", {station});
    // The rows keep their seq, and with it their place ahead of later check-outs, and their tries.
    if (!local.exec("UPDATE mes_queue SET rejected = NULL, rejected_ms = NULL WHERE station = ? "
                    "AND rejected IS NOT NULL",
                    {station}) ||
        !local.commit()) {
        local.rollback();
        return -1;
    }
    return n;
}

// -1 means the count could not be read, as distinct from 0 for no refusals.
int64_t mes_rejected_count(Db &local, const std::string &station) {
    return local.query_int(
        "SELECT COUNT(*) FROM mes_queue WHERE station = ? AND rejected IS NOT NULL", {station}, -1);
}

std::function<int64_t()> mes_refusals_reader(const std::string &local_path,
                                             const std::string &station) {
    // std::function needs a copyable callable, which a captured unique_ptr would prevent; through
    // the shared_ptr all copies use one connection.
    auto db = std::make_shared<std::unique_ptr<Db>>();
    return [db, local_path, station]() -> int64_t {
        std::string error;
        // Opened on the first call and kept for later ones. `create` is false, so a missing file
        // gives -1 and is not made.
        if (!*db)
            *db = open_sqlite(local_path, false, &error);
        if (!*db)
            return -1;
        const int64_t n = mes_rejected_count(**db, station);
        // Drops the connection after a failed read, so that the next call opens the file afresh.
        if (n < 0)
            db->reset();
        return n;
    };
}

}  // namespace station
