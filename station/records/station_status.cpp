/*
 * Keeps one live row per station in a PostgreSQL table and reads the rows back into
 * StationStatusRow. Writer and reader share one column list, so the order of the bound values and
 * the cell indices both depend on it. The two lists in a row travel as JSON text. The write does
 * not create the table, so ensure_station_status_table has to have succeeded on that database
 * before it; the read looks for the table itself. Two further checks tell a reader whether the
 * records' schema is current and whether its role could change any table there.
 */
#include "station/records/station_status.h"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "station/model/json_text.h"
#include "station/records/store_impl.h"

namespace station {

using nlohmann::json;

namespace {

// CREATE leaves an existing table as it is, so the ALTER is what gives `closed` to a table made
// without it; its existing rows then read FALSE. Both statements do nothing when repeated.
const char *const kCreate = R"(CREATE TABLE IF NOT EXISTS station_status (
  station TEXT PRIMARY KEY,
  line TEXT,
  version TEXT,
  plans TEXT,
  testing INTEGER NOT NULL DEFAULT 0,
  waiting INTEGER NOT NULL DEFAULT 0,
  held INTEGER NOT NULL DEFAULT 0,
  idle INTEGER NOT NULL DEFAULT 0,
  boards_hour BIGINT NOT NULL DEFAULT 0,
  backlog BIGINT NOT NULL DEFAULT 0,
  backlog_oldest_ms BIGINT,
  last_error TEXT,
  last_error_ms BIGINT,
  suspicions TEXT,
  station_ms BIGINT NOT NULL,
  seen_ms BIGINT NOT NULL,
  closed BOOLEAN NOT NULL DEFAULT FALSE
);
ALTER TABLE station_status ADD COLUMN IF NOT EXISTS closed BOOLEAN NOT NULL DEFAULT FALSE)";

// The order is a contract: the parameters in write_station_status and the cells r[0] to r[16] in
// read_station_status follow it. A new column goes into the table, this list, the upsert's SET
// list and both functions together.
const char *const kColumns =
    "station, line, version, plans, testing, waiting, held, idle, boards_hour, backlog, "
    "backlog_oldest_ms, last_error, last_error_ms, suspicions, station_ms, seen_ms, closed";

// The server's clock in ms since the epoch.
const char *const kServerNow = "(EXTRACT(EPOCH FROM clock_timestamp()) * 1000)::BIGINT";

// NULL reads as 0, which is how an absent time comes back, since the write stores a 0 time as
// NULL.
int64_t number(const std::optional<std::string> &cell) {
    return cell ? std::strtoll(cell->c_str(), nullptr, 10) : 0;
}

std::string plans_text(const std::vector<std::string> &plans) {
    return json_text(json(plans));
}

// The keys are those read_station_status looks up, so a rename has to be made in both. Starting
// from an array makes an empty list "[]".
std::string suspicions_text(const std::vector<StationLive::Suspicion> &list) {
    json out = json::array();
    for (const StationLive::Suspicion &s : list)
        out.push_back({{"slot", s.slot},
                       {"test", s.test},
                       {"name", s.test_name},
                       {"failures", s.failures},
                       {"boards", s.boards}});
    return json_text(out);
}

// A list kept as JSON text, read back leniently: a text that is not what we wrote reads as none.
json parse_list(const std::optional<std::string> &cell) {
    if (!cell)
        return json::array();
    // With exceptions off, malformed text gives a discarded value, which is not an array and so
    // falls to the empty list below.
    json doc = json::parse(*cell, nullptr, false);
    return doc.is_array() ? doc : json::array();
}

}  // namespace

bool ensure_station_status_table(Db &server, std::string *error) {
    if (server.exec_script(kCreate))
        return true;
    *error = server.error().message;
    return false;
}

bool write_station_status(Db &server, const StationStatusRow &row, std::string *error) {
    // 17 columns but 16 parameters: 15 placeholders, the server's clock in the place of seen_ms,
    // then `closed`. On a conflict, `excluded` is the row just offered, so an update also takes
    // the fresh server time; row.seen_ms is not sent.
    static const std::string sql = std::string("INSERT INTO station_status (") + kColumns +
                                   ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, " +
                                   kServerNow +
                                   ", ?) ON CONFLICT (station) DO UPDATE SET line = excluded.line, "
                                   "version = excluded.version, plans = excluded.plans, testing "
                                   "= excluded.testing, waiting = excluded.waiting, held = "
                                   "excluded.held, idle = excluded.idle, boards_hour = "
                                   "excluded.boards_hour, backlog = excluded.backlog, "
                                   "backlog_oldest_ms = excluded.backlog_oldest_ms, last_error = "
                                   "excluded.last_error, last_error_ms = excluded.last_error_ms, "
                                   "suspicions = excluded.suspicions, station_ms = "
                                   "excluded.station_ms, seen_ms = excluded.seen_ms, closed = "
                                   "excluded.closed";
    const StationLive &l = row.live;
    const std::vector<DbValue> params = {
        row.station,
        DbValue::text_or_null(l.line),
        DbValue::text_or_null(l.version),
        plans_text(l.plans),
        l.testing,
        l.waiting,
        l.held,
        l.idle,
        row.boards_hour,
        row.backlog,
        row.backlog_oldest_ms ? DbValue(row.backlog_oldest_ms) : DbValue(),
        DbValue::text_or_null(row.last_error),
        row.last_error_ms ? DbValue(row.last_error_ms) : DbValue(),
        suspicions_text(l.suspicions),
        row.station_ms,
        DbValue(row.closed ? "true" : "false")};
    if (server.exec(sql, params))
        return true;
    *error = server.error().message;
    return false;
}

bool read_station_status(Db &db, std::vector<StationStatusRow> *rows, int64_t *server_now_ms,
                         std::string *error) {
    std::vector<DbRow> now;
    // One round trip gets the clock and whether the table exists. to_regclass gives NULL for an
    // unknown name, where selecting from a missing table would be an error.
    if (!db.exec(
            std::string("SELECT ") + kServerNow + ", to_regclass('station_status') IS NOT NULL", {},
            &now) ||
        now.empty()) {
        *error = db.error().message;
        return false;
    }
    *server_now_ms = number(now[0][0]);
    // Cleared only once the server has answered: a failure above leaves the caller's rows as they
    // were, one below leaves them empty with the clock already set.
    rows->clear();
    if (now[0][1].value_or("f") != "t")
        return true;  // no station has written its state yet
    std::vector<DbRow> found;
    if (!db.exec(std::string("SELECT ") + kColumns + " FROM station_status ORDER BY station", {},
                 &found)) {
        *error = db.error().message;
        return false;
    }
    for (const DbRow &r : found) {
        StationStatusRow s;
        s.station = r[0].value_or("");
        s.live.line = r[1].value_or("");
        s.live.version = r[2].value_or("");
        for (const json &p : parse_list(r[3]))
            if (p.is_string())
                s.live.plans.push_back(p.get<std::string>());
        s.live.testing = static_cast<int>(number(r[4]));
        s.live.waiting = static_cast<int>(number(r[5]));
        s.live.held = static_cast<int>(number(r[6]));
        s.live.idle = static_cast<int>(number(r[7]));
        s.boards_hour = number(r[8]);
        s.backlog = number(r[9]);
        s.backlog_oldest_ms = number(r[10]);
        s.last_error = r[11].value_or("");
        s.last_error_ms = number(r[12]);
        // Entries that are not objects are skipped; the rest of the list still counts.
        for (const json &j : parse_list(r[13])) {
            if (!j.is_object())
                continue;
            StationLive::Suspicion x;
            x.slot = j.value("slot", "");
            x.test = j.value("test", 0);
            x.test_name = j.value("name", "");
            x.failures = j.value("failures", 0);
            x.boards = j.value("boards", 0);
            s.live.suspicions.push_back(std::move(x));
        }
        s.station_ms = number(r[14]);
        s.seen_ms = number(r[15]);
        s.closed = r[16].value_or("f") == "t";
        rows->push_back(std::move(s));
    }
    return true;
}

bool records_readable(Db &db, std::string *error) {
    return server_schema_current(db, error);
}

RoleWrites role_writes(Db &db, std::string *detail) {
    // Every table of the schema that holds the records: the runs and the figures kept beside
    // them, the live state, whatever a later version adds.
    std::vector<DbRow> rows;
    // A list of privileges is true when the role holds at least one of them. Kinds 'r' and 'p' are
    // ordinary and partitioned tables, so views and sequences are not asked about.
    if (!db.exec("SELECT c.relname, has_table_privilege(c.oid, 'INSERT, UPDATE, DELETE, "
                 "TRUNCATE') FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
                 "WHERE n.nspname = current_schema() AND c.relkind IN ('r', 'p') ORDER BY 1",
                 {}, &rows)) {
        *detail = "the server did not say: " + db.error().message;
        return RoleWrites::kUnknown;
    }
    // Without this, an empty schema would leave `writable` empty and be reported as kNo, though
    // nothing was checked.
    if (rows.empty()) {
        *detail = "the schema holds no table to ask about";
        return RoleWrites::kUnknown;
    }
    // With write rights on `runs` and `attempts` alone, this becomes "attempts, runs", in the
    // query's name order, and the answer is kYes. For kNo, `detail` is empty.
    std::string writable;
    for (const DbRow &r : rows)
        if (r[1].value_or("f") == "t")
            writable += (writable.empty() ? "" : ", ") + r[0].value_or("");
    *detail = writable;
    return writable.empty() ? RoleWrites::kNo : RoleWrites::kYes;
}

}  // namespace station
