/*
 * Defines the record store's tables, moves a database from version to version, and turns records
 * into SQL parameters and rows back into records. One column table per record type drives both
 * directions: the statements list its columns, the *_params functions supply values in its order,
 * and Columns reads cells through its readers. open_local and prepare_server check whose database
 * it is and how new it is, then run migrate inside a transaction that also stamps the new version.
 * open_local_read_only makes similar checks but changes no table. Each column table and its
 * *_params function must keep the same order.
 */
#include "station/records/store_schema.h"

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <nlohmann/json.hpp>
#include <thread>

#include "station/model/json_text.h"
#include "station/model/reasons.h"
#include "station/model/record_view.h"
#include "station/model/text.h"
#include "station/os/files.h"
#include "station/records/aggregates.h"

namespace station {
namespace schema {

namespace {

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

// Version 2: each attempt keeps the board's account of it (account.h) and the failure's detail.
const char *const kSchemaV2 = R"(
ALTER TABLE attempts ADD COLUMN detail TEXT;
ALTER TABLE attempts ADD COLUMN account_state TEXT;
ALTER TABLE attempts ADD COLUMN account TEXT;
)";

// Replaces the first {BLOB} in the text with the database's own type for raw bytes. Of the shared
// schema texts here, the version 1 text holds the marker once, for frames.bytes; the others come
// back unchanged.
std::string schema_text(const char *text, Db::Kind kind) {
    std::string out = text;
    const std::string marker = "{BLOB}";
    size_t at = out.find(marker);
    // A text without the marker is normal, and replace with a position of npos would throw.
    if (at != std::string::npos)
        out.replace(at, marker.size(), kind == Db::kSqlite ? "BLOB" : "BYTEA");
    return out;
}

// The steps from each version to the next; step i makes version i + 1.
struct Migration {
    const char *schema;  // both databases; null: none
    const char *spool;   // local file only
    const char *server;  // PostgreSQL only
};
// Version 3: how many frames of a run were seen but not kept.
const char *const kSchemaV3 = R"(
ALTER TABLE runs ADD COLUMN frames_not_kept BIGINT;
)";

// Version 4: how many lines of an attempt's account were not kept.
const char *const kSchemaV4 = R"(
ALTER TABLE attempts ADD COLUMN account_not_kept BIGINT;
)";

// Version 5: what a run was for (a golden board's is a check of its fixture, no production);
// the events of the line kept on their own, never as a board's run (a scan refused: the
// operator's mis-scan); the fixture guard's events with their evidence.
const char *const kSchemaV5 = R"(
ALTER TABLE runs ADD COLUMN purpose TEXT NOT NULL DEFAULT 'production';
CREATE TABLE line_events (
  event_id TEXT PRIMARY KEY,
  station TEXT NOT NULL REFERENCES stations(name),
  kind TEXT NOT NULL,
  operator_id TEXT,
  slot TEXT,
  label TEXT,
  detail TEXT,
  time_ms BIGINT NOT NULL
);
CREATE INDEX line_events_by_time ON line_events(time_ms);
CREATE TABLE guard_events (
  event_id TEXT PRIMARY KEY,
  station TEXT NOT NULL REFERENCES stations(name),
  kind TEXT NOT NULL,
  slot TEXT,
  test_code INTEGER,
  slot_failures INTEGER,
  slot_boards INTEGER,
  line_failures INTEGER,
  line_boards INTEGER,
  slots INTEGER,
  score DOUBLE PRECISION,
  rule TEXT,
  operator_id TEXT,
  run_id TEXT,
  detail TEXT,
  time_ms BIGINT NOT NULL
);
CREATE INDEX guard_events_by_slot ON guard_events(station, slot, time_ms);
CREATE INDEX guard_events_by_time ON guard_events(time_ms);
)";

// Version 8: the line the station belongs to, with each run; an attempt's time split into the
// board's (duration_ms, from then on) and the operator's wait after the board's report (a
// confirmation). An older row's duration_ms holds both and its operator_ms is null: which
// share was whose is not known.
const char *const kSchemaV8 = R"(
ALTER TABLE runs ADD COLUMN line_name TEXT;
ALTER TABLE attempts ADD COLUMN operator_ms BIGINT;
)";

// Version 6: the server's first aggregates; version 7: the aggregates as they are now
// (aggregates.h), those of version 6 made again, each built from the runs the server holds.
const Migration kMigrations[] = {
    {kSchemaV1, kSpoolV1, nullptr},
    {kSchemaV2, nullptr, nullptr},
    {kSchemaV3, nullptr, nullptr},
    {kSchemaV4, nullptr, nullptr},
    {kSchemaV5, nullptr, nullptr},
    {nullptr, nullptr, aggregates::kServerSchemaV6},
    {nullptr, nullptr, aggregates::kServerSchema},
    {kSchemaV8, nullptr, nullptr},
};
// The version of the aggregates as they are now.
constexpr int kAggregatesSince = 7;
// The list holds eight steps, so kSchemaVersion must be 8. Raising the version without adding a
// step, or the reverse, stops the build; otherwise migrate would index past the array or leave a
// step out.
static_assert(sizeof kMigrations / sizeof kMigrations[0] == kSchemaVersion,
              "one migration per schema version");

// The columns of each table, in the order of its parameters (run_params, attempt_params), each
// with how its text reads back into the record.
using Cell = std::optional<std::string>;

// A null cell and text that does not start with a number both give 0, so a reader of the record
// cannot tell a stored 0 from a missing value.
int64_t number(const Cell &cell) {
    return cell ? std::strtoll(cell->c_str(), nullptr, 10) : 0;
}
// Reads back the JSON array that attempt_params writes for values and account. The parse runs with
// exceptions off: null, empty or broken text gives a discarded value, which is no array, so the
// result is an empty list. Elements that are not strings are left out.
std::vector<std::string> strings_of(const Cell &cell) {
    std::vector<std::string> out;
    const nlohmann::json list = nlohmann::json::parse(cell.value_or(""), nullptr, false);
    if (list.is_array()) {
        for (const auto &v : list) {
            if (v.is_string())
                out.push_back(v.get<std::string>());
        }
    }
    return out;
}
// Reverses the comma-joined list made in run_params. For "12,7", the first pass finds the comma at
// 2, takes "12" and moves to 3; the second finds none, takes the rest, "7", and ends. Empty or
// null text gives no codes, and a comma at the very end adds none.
std::vector<int> codes_of(const Cell &cell) {
    std::vector<int> codes;
    const std::string text = cell.value_or("");
    for (size_t at = 0; at < text.size();) {
        const size_t comma = text.find(',', at);
        // With no further comma, comma is npos and the count passed to substr is still huge, so
        // substr takes everything up to the end of the text.
        codes.push_back(std::atoi(text.substr(at, comma - at).c_str()));
        at = comma == std::string::npos ? text.size() : comma + 1;
    }
    return codes;
}

// A column: its name and how its cell reads back into the record.
template <class Record>
struct Column {
    // Goes into the SQL text unquoted, so it must be the exact column name made by the migrations.
    const char *name;
    // A plain function pointer is enough because the readers are lambdas without captures; this
    // keeps each table a simple constant array.
    void (*read)(const Cell &, Record *);
};

// The first entry is the conflict key of run_upsert_sql. A new column needs a migration that adds
// it, an entry here, and a value at the same position in run_params; the compiler does not check
// these against each other, and a value out of place would be bound to the wrong column.
const Column<RunRecord> kRunColumns[] = {
    {"run_id", [](const Cell &c, RunRecord *r) { r->run_id = c.value_or(""); }},
    {"station", [](const Cell &c, RunRecord *r) { r->station = c.value_or(""); }},
    {"operator_id", [](const Cell &c, RunRecord *r) { r->operator_id = c.value_or(""); }},
    {"slot", [](const Cell &c, RunRecord *r) { r->slot = c.value_or(""); }},
    {"address", [](const Cell &c, RunRecord *r) { r->board.address = c.value_or(""); }},
    {"port", [](const Cell &c, RunRecord *r) { r->board.port = static_cast<uint16_t>(number(c)); }},
    {"mac", [](const Cell &c, RunRecord *r) { r->board.mac[0] = c.value_or(""); }},
    {"mac2", [](const Cell &c, RunRecord *r) { r->board.mac[1] = c.value_or(""); }},
    {"prod_no", [](const Cell &c, RunRecord *r) { r->board.prod_no = c.value_or(""); }},
    {"prod_date", [](const Cell &c, RunRecord *r) { r->board.prod_date = c.value_or(""); }},
    {"model", [](const Cell &c, RunRecord *r) { r->board.model = c.value_or(""); }},
    {"dev_type", [](const Cell &c, RunRecord *r) { r->board.dev_type = c.value_or(""); }},
    {"server_version",
     [](const Cell &c, RunRecord *r) { r->board.server_version = c.value_or(""); }},
    {"label", [](const Cell &c, RunRecord *r) { r->board.label = c.value_or(""); }},
    {"board_key", [](const Cell &, RunRecord *) {}},  // the board's own fields hold it
    {"plan_name", [](const Cell &c, RunRecord *r) { r->plan_name = c.value_or(""); }},
    {"plan_sha256", [](const Cell &c, RunRecord *r) { r->plan_sha256 = c.value_or(""); }},
    {"planned_codes", [](const Cell &c, RunRecord *r) { r->planned_codes = codes_of(c); }},
    {"start_ms", [](const Cell &c, RunRecord *r) { r->start_ms = number(c); }},
    {"end_ms", [](const Cell &c, RunRecord *r) { r->end_ms = number(c); }},
    {"outcome",
     [](const Cell &c, RunRecord *r) {
         // Gives the field a definite value before the parse, whose result is not looked at here.
         r->outcome = Outcome::kRunning;
         outcome_from_name(c.value_or(""), &r->outcome);
     }},
    {"reason_code", [](const Cell &c, RunRecord *r) { r->reason_code = c.value_or(""); }},
    {"reason_text", [](const Cell &c, RunRecord *r) { r->reason_text = c.value_or(""); }},
    {"frames_not_kept", [](const Cell &c, RunRecord *r) { r->frames_not_kept = number(c); }},
    {"purpose",
     [](const Cell &c, RunRecord *r) {
         // Null or empty text reads as production, in line with the column's default for rows
         // written before it existed and with what run_params writes for an empty purpose.
         r->purpose = c && !c->empty() ? *c : std::string(kPurposeProduction);
     }},
    {"line_name", [](const Cell &c, RunRecord *r) { r->line_name = c.value_or(""); }},
};

// The first three entries form the primary key, and attempt_upsert_sql relies on that by passing 3
// as its number of keys. The order must match attempt_params. The run_id reader does nothing, so a
// caller that needs the run must keep its id from the query.
const Column<Attempt> kAttemptColumns[] = {
    {"run_id", [](const Cell &, Attempt *) {}},  // the run's
    {"position", [](const Cell &c, Attempt *a) { a->position = static_cast<int>(number(c)); }},
    {"attempt", [](const Cell &c, Attempt *a) { a->attempt = static_cast<int>(number(c)); }},
    {"code", [](const Cell &c, Attempt *a) { a->code = static_cast<int>(number(c)); }},
    {"name", [](const Cell &c, Attempt *a) { a->name = c.value_or(""); }},
    {"outcome",
     [](const Cell &c, Attempt *a) {
         // The same precaution as for a run's outcome, with skipped as the value to start from.
         a->outcome = Outcome::kSkipped;
         outcome_from_name(c.value_or(""), &a->outcome);
     }},
    {"value_list", [](const Cell &c, Attempt *a) { a->values = strings_of(c); }},
    {"reason_code", [](const Cell &c, Attempt *a) { a->reason_code = c.value_or(""); }},
    {"reason_text", [](const Cell &c, Attempt *a) { a->reason_text = c.value_or(""); }},
    {"start_ms", [](const Cell &c, Attempt *a) { a->start_ms = number(c); }},
    {"duration_ms", [](const Cell &c, Attempt *a) { a->duration_ms = number(c); }},
    {"detail", [](const Cell &c, Attempt *a) { a->detail = c.value_or(""); }},
    {"account_state", [](const Cell &c, Attempt *a) { a->account_state = c.value_or(""); }},
    {"account", [](const Cell &c, Attempt *a) { a->account = strings_of(c); }},
    {"account_not_kept", [](const Cell &c, Attempt *a) { a->account_not_kept = number(c); }},
    {"operator_ms", [](const Cell &c, Attempt *a) { a->operator_ms = number(c); }},
};
// Five entries, matching the five placeholders written out by hand in frame_insert_sql: a column
// added here needs one more there.
const Column<Frame> kFrameColumns[] = {
    {"run_id", [](const Cell &, Frame *) {}},  // the run's
    {"seq", [](const Cell &, Frame *) {}},     // the order a run's frames are read in
    {"time_ms", [](const Cell &c, Frame *f) { f->time_ms = number(c); }},
    {"from_board", [](const Cell &c, Frame *f) { f->from_board = number(c) != 0; }},
    {"bytes", [](const Cell &c, Frame *f) { f->bytes = c.value_or(""); }},
};

// The event_id must stay first, since insert_once_sql takes the first column as the conflict key.
// The order is that of event_params.
const Column<LineEventRecord> kEventColumns[] = {
    {"event_id", [](const Cell &c, LineEventRecord *e) { e->event_id = c.value_or(""); }},
    {"station", [](const Cell &c, LineEventRecord *e) { e->station = c.value_or(""); }},
    {"kind", [](const Cell &c, LineEventRecord *e) { e->kind = c.value_or(""); }},
    {"operator_id", [](const Cell &c, LineEventRecord *e) { e->operator_id = c.value_or(""); }},
    {"slot", [](const Cell &c, LineEventRecord *e) { e->slot = c.value_or(""); }},
    {"label", [](const Cell &c, LineEventRecord *e) { e->label = c.value_or(""); }},
    {"detail", [](const Cell &c, LineEventRecord *e) { e->detail = c.value_or(""); }},
    {"time_ms", [](const Cell &c, LineEventRecord *e) { e->time_ms = number(c); }},
};

// A score is stored as a number's text (the JSON form: the same in every locale), read back
// as the database writes it.
std::optional<double> score_of(const Cell &cell) {
    // No score is kept apart from a score of 0: a null cell gives an empty optional, while "0.0"
    // gives an optional holding 0. Text that is not a JSON number also counts as no score.
    if (!cell)
        return std::nullopt;
    const nlohmann::json value = nlohmann::json::parse(*cell, nullptr, false);
    if (!value.is_number())
        return std::nullopt;
    return value.get<double>();
}

// The order is that of guard_params, with the key first for insert_once_sql. A null test_code
// reads back as 0, which is the value guard_params writes as null.
const Column<GuardRecord> kGuardColumns[] = {
    {"event_id", [](const Cell &c, GuardRecord *g) { g->event_id = c.value_or(""); }},
    {"station", [](const Cell &c, GuardRecord *g) { g->station = c.value_or(""); }},
    {"kind",
     [](const Cell &c, GuardRecord *g) {
         // Set before the parse for the same reason as the outcomes: the parse's result is not
         // checked.
         g->kind = GuardKind::kSuspect;
         guard_kind_from_name(c.value_or(""), &g->kind);
     }},
    {"slot", [](const Cell &c, GuardRecord *g) { g->slot = c.value_or(""); }},
    {"test_code",
     [](const Cell &c, GuardRecord *g) { g->test_code = static_cast<int>(number(c)); }},
    {"slot_failures",
     [](const Cell &c, GuardRecord *g) { g->slot_failures = static_cast<int>(number(c)); }},
    {"slot_boards",
     [](const Cell &c, GuardRecord *g) { g->slot_boards = static_cast<int>(number(c)); }},
    {"line_failures",
     [](const Cell &c, GuardRecord *g) { g->line_failures = static_cast<int>(number(c)); }},
    {"line_boards",
     [](const Cell &c, GuardRecord *g) { g->line_boards = static_cast<int>(number(c)); }},
    {"slots", [](const Cell &c, GuardRecord *g) { g->slots = static_cast<int>(number(c)); }},
    {"score", [](const Cell &c, GuardRecord *g) { g->score = score_of(c); }},
    {"rule", [](const Cell &c, GuardRecord *g) { g->rule = c.value_or(""); }},
    {"operator_id", [](const Cell &c, GuardRecord *g) { g->operator_id = c.value_or(""); }},
    {"run_id", [](const Cell &c, GuardRecord *g) { g->run_id = c.value_or(""); }},
    {"detail", [](const Cell &c, GuardRecord *g) { g->detail = c.value_or(""); }},
    {"time_ms", [](const Cell &c, GuardRecord *g) { g->time_ms = number(c); }},
};

template <class Record>
const char *name_of(const Column<Record> &column) {
    // The list builders below take any array whose entries have a name_of, so this is the one
    // place that ties them to the layout of Column.
    return column.name;
}

// Each record's table of columns.
template <class Record, size_t N>
std::pair<const Column<Record> *, size_t> whole(const Column<Record> (&columns)[N]) {
    // Taking the array by reference keeps its length N, which would be lost with a plain pointer.
    // The arrays live as long as the program, so the pointer handed out stays valid.
    return {columns, N};
}
// These overloads are chosen by the pointer's type alone and never look at the pointer, which is
// why Columns can call them with a null one. A new record type needs its own overload.
std::pair<const Column<RunRecord> *, size_t> table_of(const RunRecord *) {
    return whole(kRunColumns);
}
std::pair<const Column<Attempt> *, size_t> table_of(const Attempt *) {
    return whole(kAttemptColumns);
}
std::pair<const Column<Frame> *, size_t> table_of(const Frame *) {
    return whole(kFrameColumns);
}
std::pair<const Column<LineEventRecord> *, size_t> table_of(const LineEventRecord *) {
    return whole(kEventColumns);
}
std::pair<const Column<GuardRecord> *, size_t> table_of(const GuardRecord *) {
    return whole(kGuardColumns);
}

// Joins the names with ", " in table order; kFrameColumns gives "run_id, seq, time_ms, from_board,
// bytes". The inserts and the selects share this order, so a selected row lines up with the
// insert's parameters.
template <class Column, size_t N>
std::string column_list(const Column (&columns)[N], const char *prefix = "") {
    std::string out;
    for (size_t i = 0; i < N; ++i)
        out += std::string(i ? ", " : "") + prefix + name_of(columns[i]);
    return out;
}

// INSERT … ON CONFLICT (keys) DO UPDATE of the other columns, only where a value differs (so
// that a record written again leaves the row untouched) and `guard` holds.
template <class Column, size_t N>
std::string upsert_sql(const char *table, const Column (&columns)[N], size_t keys,
                       const std::string &guard) {
    // Builds the text in three parts: the insert with one placeholder per column, the conflict
    // clause from the first `keys` columns, and the update of the rest. The keys must therefore
    // come first in the table, and at least one column must follow them, or the SET list would be
    // empty.
    std::string sql =
        std::string("INSERT INTO ") + table + " (" + column_list(columns) + ") VALUES (";
    for (size_t i = 0; i < N; ++i)
        sql += i ? ", ?" : "?";
    sql += ") ON CONFLICT (";
    for (size_t i = 0; i < keys; ++i)
        sql += std::string(i ? ", " : "") + name_of(columns[i]);
    sql += ") DO UPDATE SET ";
    // The stored and the incoming values as two lists in the same order, compared as whole rows in
    // the WHERE clause below.
    std::string mine, theirs;
    for (size_t i = keys; i < N; ++i) {
        sql += std::string(i > keys ? ", " : "") + name_of(columns[i]) + " = excluded." +
               name_of(columns[i]);
        // The table's name is needed in front: inside the conflict clause a bare column name could
        // mean the stored row or excluded.
        mine += std::string(i > keys ? ", " : "") + table + "." + name_of(columns[i]);
        theirs += std::string(i > keys ? ", " : "") + "excluded." + name_of(columns[i]);
    }
    // IS DISTINCT FROM treats two nulls as equal and a null and a value as different. With <> a
    // comparison with null would give null, and a field filled in for the first time, such as
    // end_ms, could fail to be written.
    sql += " WHERE (" + mine + ") IS DISTINCT FROM (" + theirs + ")";
    // The brackets matter because a guard may contain OR, as the one for runs does; without them
    // AND would bind to its first half alone.
    if (!guard.empty())
        sql += " AND (" + guard + ")";
    return sql;
}

// INSERT of a row that is never changed once written: a second write of it is left out.
template <class Column, size_t N>
std::string insert_once_sql(const char *table, const Column (&columns)[N]) {
    // The conflict key is the first column alone, so this fits tables with a single-column key. A
    // repeated event_id is ignored even when its other values differ: the first write stands.
    std::string sql =
        std::string("INSERT INTO ") + table + " (" + column_list(columns) + ") VALUES (";
    for (size_t i = 0; i < N; ++i)
        sql += i ? ", ?" : "?";
    return sql + ") ON CONFLICT (" + name_of(columns[0]) + ") DO NOTHING";
}

}  // namespace

// A closed run is never reopened by a late or repeated write of its open header.
const std::string &run_upsert_sql() {
    // Under the guard, a stored 'running' row takes any update, and a closed row takes another
    // closed outcome, but a closed row with an incoming 'running' stays as it is. The text is
    // built on the first call and kept, so the reference stays valid for later callers.
    static const std::string sql = upsert_sql(
        "runs", kRunColumns, 1, "runs.outcome = 'running' OR excluded.outcome <> 'running'");
    return sql;
}
const std::string &attempt_upsert_sql() {
    // The key is run_id, position and attempt. There is no guard, so the last write with a
    // differing value wins, whatever outcome the row held before.
    static const std::string sql = upsert_sql("attempts", kAttemptColumns, 3, "");
    return sql;
}
const std::string &frame_insert_sql() {
    // Written out here rather than through insert_once_sql because the key has two columns, run_id
    // and seq. A frame sent twice keeps its first bytes.
    static const std::string sql = "INSERT INTO frames (" + column_list(kFrameColumns) +
                                   ") VALUES (?, ?, ?, ?, ?) ON CONFLICT (run_id, seq) DO NOTHING";
    return sql;
}
const std::string &event_insert_sql() {
    static const std::string sql = insert_once_sql("line_events", kEventColumns);
    return sql;
}
const std::string &guard_insert_sql() {
    static const std::string sql = insert_once_sql("guard_events", kGuardColumns);
    return sql;
}

// Values in the order of kEventColumns. The columns declared NOT NULL are bound as they are, the
// others go through text_or_null; a null cell reads back as an empty string. The station must
// already have its row in stations, which line_events refers to.
std::vector<DbValue> event_params(const LineEventRecord &e) {
    return {e.event_id,
            e.station,
            e.kind,
            DbValue::text_or_null(e.operator_id),
            DbValue::text_or_null(e.slot),
            DbValue::text_or_null(e.label),
            DbValue::text_or_null(e.detail),
            e.time_ms};
}

// Values in the order of kGuardColumns. The counts are bound even when 0, so a count of none stays
// a number, while a test_code of 0 becomes null. The score is tested as an optional, not as a
// number, so a score of 0 is still written.
std::vector<DbValue> guard_params(const GuardRecord &g) {
    return {g.event_id,
            g.station,
            guard_kind_name(g.kind),
            DbValue::text_or_null(g.slot),
            g.test_code ? DbValue(g.test_code) : DbValue(),
            g.slot_failures,
            g.slot_boards,
            g.line_failures,
            g.line_boards,
            g.slots,
            g.score ? DbValue(json_text(nlohmann::json(*g.score))) : DbValue(),
            DbValue::text_or_null(g.rule),
            DbValue::text_or_null(g.operator_id),
            DbValue::text_or_null(g.run_id),
            DbValue::text_or_null(g.detail),
            g.time_ms};
}

// Moves last_seen_ms forward only and leaves first_seen_ms as first written. With 500 stored, a
// late write of 400 changes nothing and one of 600 is taken. Runs and events refer to this row, so
// it has to be written before them.
const char *const kStationUpsert =
    "INSERT INTO stations (name, first_seen_ms, last_seen_ms) VALUES (?, ?, ?) "
    "ON CONFLICT (name) DO UPDATE SET last_seen_ms = excluded.last_seen_ms "
    "WHERE stations.last_seen_ms < excluded.last_seen_ms";

// Values in the order of kRunColumns. Zero stands for "not set" in end_ms and frames_not_kept and
// is stored as null; both read back as 0 through number().
std::vector<DbValue> run_params(const RunRecord &run) {
    std::string codes;
    // The separator goes in only once something is there: {12, 7} becomes "12,7", and no codes
    // become an empty string rather than null. codes_of reads both back.
    for (int code : run.planned_codes)
        codes += (codes.empty() ? "" : ",") + std::to_string(code);
    const BoardIdentity &b = run.board;
    // The MACs are stored in lower case, so a query comparing them has to use lower case too. The
    // board key is worked out from the identity and stored for the index on board_key and
    // start_ms; it is not read back. The purpose is filled in when empty because its column takes
    // no null.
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
            DbValue::text_or_null(run.reason_text),
            run.frames_not_kept ? DbValue(run.frames_not_kept) : DbValue(),
            run.purpose.empty() ? std::string(kPurposeProduction) : run.purpose,
            DbValue::text_or_null(run.line_name)};
}

// Values in the order of kAttemptColumns. The account is null when account_state is empty, and a
// JSON array otherwise, so in the database "no account" differs from an account with no lines,
// "[]"; strings_of gives an empty list for both. operator_ms is written even when 0, which keeps
// it apart from the null of older rows.
std::vector<DbValue> attempt_params(const std::string &run_id, const Attempt &a) {
    return {run_id,
            a.position,
            a.attempt,
            a.code,
            DbValue::text_or_null(a.name),
            outcome_name(a.outcome),
            json_text(nlohmann::json(a.values)),
            DbValue::text_or_null(a.reason_code),
            DbValue::text_or_null(a.reason_text),
            a.start_ms,
            a.duration_ms,
            DbValue::text_or_null(a.detail),
            DbValue::text_or_null(a.account_state),
            a.account_state.empty() ? DbValue() : DbValue(json_text(nlohmann::json(a.account))),
            a.account_not_kept ? DbValue(a.account_not_kept) : DbValue(),
            a.operator_ms};
}

// The index of each named column in the record's table; every column when none is named.
template <class Record>
Columns<Record>::Columns(const std::vector<std::string> &names) {
    // The null pointer only selects the overload of table_of; it is never followed.
    const auto [columns, n] = table_of(static_cast<const Record *>(nullptr));
    if (names.empty()) {
        for (size_t i = 0; i < n; ++i)
            chosen_.push_back(i);
        return;
    }
    // The order of the names is kept, since list and read both walk chosen_. For runs, {"outcome",
    // "run_id"} gives the indexes 20 and 0.
    for (const std::string &name : names) {
        size_t i = 0;
        while (i < n && name != columns[i].name)
            ++i;
        if (i == n)
            throw std::logic_error("no column " + name);  // a query's own text, never input
        chosen_.push_back(i);
    }
}

template <class Record>
std::string Columns<Record>::list(const char *alias) const {
    // Produces the select list that read expects: with the indexes 20 and 0 and the alias r,
    // "r.outcome, r.run_id".
    const auto columns = table_of(static_cast<const Record *>(nullptr)).first;
    std::string out;
    for (size_t i : chosen_)
        out += std::string(out.empty() ? "" : ", ") + alias + "." + columns[i].name;
    return out;
}

template <class Record>
void Columns<Record>::read(const DbRow &row, size_t first, Record *record) const {
    // `first` is where this record's cells begin, so one row can carry several records side by
    // side. With two chosen columns and first = 2, cells 2 and 3 are read; the row must be at
    // least that long. Fields whose columns were not chosen keep what the record held before.
    const auto columns = table_of(static_cast<const Record *>(nullptr)).first;
    for (size_t i = 0; i < chosen_.size(); ++i)
        columns[chosen_[i]].read(row[first + i], record);
}

// The members of Columns are defined in this source file, so code elsewhere can link only to the
// types instantiated here. A further record type needs a line here as well as its table_of
// overload.
template class Columns<RunRecord>;
template class Columns<Attempt>;
template class Columns<Frame>;
template class Columns<LineEventRecord>;
template class Columns<GuardRecord>;

// A row read back as parameters; the columns listed in `blobs` as bytes.
std::vector<DbValue> row_params(const DbRow &row, int blob_column) {
    // At most one column goes over as bytes, the one at index blob_column, which is 4 for a row
    // selected with frames_select_sql. A negative index matches none. All other values are passed
    // on as text.
    std::vector<DbValue> out;
    for (size_t i = 0; i < row.size(); ++i) {
        // Null stays null; sent as empty text it would look like a changed value to the upserts.
        if (!row[i])
            out.emplace_back();
        else if (static_cast<int>(i) == blob_column)
            out.push_back(DbValue::blob(*row[i]));
        else
            out.emplace_back(*row[i]);
    }
    return out;
}

namespace {

// Applies the migrations from the database's version up to ours, in one transaction.
bool migrate(Db &db, int from, bool local, std::string *error) {
    // v is the version already reached, so entry v leads to v + 1: a database at version 5 runs
    // entries 5, 6 and 7. In a local file the first two of these do nothing, as they hold server
    // text alone. The caller opens the transaction, stamps the version and rolls back when this
    // returns false.
    for (int v = from; v < kSchemaVersion; ++v) {
        const Migration &m = kMigrations[v];
        // The shared tables come first within a step, then the part for one side. The chain stops
        // at the first script that fails, and the message is taken at once.
        if ((m.schema && !db.exec_script(schema_text(m.schema, db.kind()))) ||
            (local && m.spool && !db.exec_script(m.spool)) ||
            (!local && m.server && !db.exec_script(m.server))) {
            *error = db.error().message;
            return false;
        }
    }
    // The runs the server held before it kept aggregates are counted once, now.
    if (!local && from < kAggregatesSince && aggregates::count_uncounted(db, error) < 0)
        return false;
    // Reached with nothing done when `from` is already the current version.
    return true;
}

// Each queued row names the server it is for: its URL without the password, and the server's
// system identifier once it was reached. The columns live in the local file alone, so they are
// added where missing rather than by a version of the schema, which an older station would then
// refuse; rows it queues without them are bound like any row queued before the first contact.
// Rows queued before the columns existed are for the server their station last uploaded to.
bool add_spool_targets(Db &db) {
    // open_local calls this on every open, so it must do nothing the second time. Both columns are
    // added by one script, so finding target is taken to mean that server_id is there as well.
    if (db.query_int("SELECT COUNT(*) FROM pragma_table_info('upload_queue') WHERE name = "
                     "'target'",
                     {}) > 0)
        return true;
    if (!db.exec_script("ALTER TABLE upload_queue ADD COLUMN target TEXT; ALTER TABLE "
                        "upload_queue ADD COLUMN server_id TEXT"))
        return false;
    // Reached only when the columns have just been added, so every row in the queue dates from
    // before them. A station without a known target is not in this list, and its rows keep a null
    // target.
    std::vector<DbRow> known;
    if (!db.exec("SELECT station, target FROM upload_state WHERE target IS NOT NULL", {}, &known))
        return false;
    for (const DbRow &row : known) {
        // Following row[1] needs no check, because the query above leaves out null targets.
        if (!db.exec("UPDATE upload_queue SET target = ? WHERE station = ?",
                     {url_without_password(*row[1]), row[0].value_or("")}))
            return false;
    }
    return true;
}

}  // namespace

// Opens the station's own file for writing, creating or migrating it as needed; on failure it
// returns null with the reason in *error. The order matters: checks on the path, then checks that
// only read the database, then the switch to WAL, then the changes in one transaction. Several
// stations may open the same file at once, hence the snapshot, the retries and the second look at
// the version.
std::unique_ptr<Db> open_local(const std::string &path, std::string *error) {
    os::FileInfo info;
    std::string why;
    // A path that cannot be looked at is left to the folder's check and the open.
    if (os::file_info(path, &info, &why) && info.kind != os::FileKind::kMissing) {
        // A folder or a device is refused here, with a clearer message than SQLite's own would be.
        if (info.kind != os::FileKind::kRegular) {
            *error = path + " is not a file";
            return nullptr;
        }
        // Root may write anything: a file without its owner's write bit counts as read-only.
        if (!os::may_write(path, true, &why) || !info.owner_writable) {
            *error = path + " is read-only: the records cannot be written";
            return nullptr;
        }
    }
    // The folder must be writable even when the file exists, because in WAL mode SQLite keeps its
    // -wal and -shm files beside the database.
    const std::string folder = os::folder_of(path);
    if (!os::may_create_in(folder, &why)) {
        *error = "the folder " + folder + " cannot be written (" + why + ")";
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
    if (db->error().message.find("not a database") != std::string::npos || app == -1) {
        *error = path + " is not an SQLite database (" + db->error().message + ")";
        return nullptr;
    }
    // One snapshot: another station may be creating the tables right now.
    db->exec_script("BEGIN");
    // Read again although it was just read: the id, version and table counts have to belong
    // together. If another station committed its new tables between two separate reads, an id of 0
    // from before and tables from after would look like another program's file.
    app = db->query_int("PRAGMA application_id", {}, -1);
    int64_t version = db->query_int("PRAGMA user_version", {});
    int64_t tables = db->query_int("SELECT COUNT(*) FROM sqlite_master", {});
    int64_t ours = db->query_int(
        "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'runs'", {});
    // Ends the read transaction, which must be closed before the journal mode can be changed.
    db->exec_script("COMMIT");
    // 0 is what SQLite reports when no id was ever set, so it is judged by the tables instead.
    if (app != 0 && app != kApplicationId) {
        char hex[16];
        // The id is a signed 32-bit number. The mask keeps a negative one to eight digits: -2
        // prints as 0xFFFFFFFE, which fits the buffer with its "0x" and the final null.
        std::snprintf(hex, sizeof hex, "0x%08llX",
                      static_cast<unsigned long long>(app) & 0xFFFFFFFFull);
        *error = path + " belongs to another program (application id " + hex + ")";
        return nullptr;
    }
    // Without an id, two kinds of file pass: one with no tables, which is new, and one that has a
    // runs table and a version above 0. A runs table with version 0 is taken for another
    // program's.
    if (app == 0 && tables > 0 && !(ours && version > 0)) {
        *error = path + " belongs to another program (its tables are not ours)";
        return nullptr;
    }
    // Checked before the switch to WAL, since that mode is recorded in the file itself.
    if (version > kSchemaVersion) {
        *error = path + " has a newer schema (version " + std::to_string(version) +
                 "; this station knows up to " + std::to_string(kSchemaVersion) + ")";
        return nullptr;
    }
    // The switch to WAL does not wait for a station that opens the same new file at once.
    bool wal = false;
    for (int tries = 0; !wal && tries < 2000; ++tries) {
        std::vector<DbRow> rows;
        wal = db->exec("PRAGMA journal_mode = WAL", {}, &rows) && !rows.empty() && rows[0][0] &&
              lower(*rows[0][0]) == "wal";
        // Only a lock is worth waiting for; any other error, or an answer naming another mode,
        // ends the loop at once.
        if (!wal && db->error().message.find("locked") == std::string::npos)
            break;
        if (!wal)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!wal) {
        *error = "cannot switch " + path + " to WAL: " + db->error().message;
        return nullptr;
    }
    // Has to come before begin: SQLite ignores a change of foreign_keys inside a transaction. Both
    // settings belong to the connection, not the file, so each open sets them. FULL syncs the log
    // at every commit, so that a committed record outlasts a power cut.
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
    // The tables, the application id and the version are committed together, so a failed step
    // leaves the old version with its old tables and the next open starts again from there. When
    // another station has finished the work meanwhile, this is passed over.
    if (version < kSchemaVersion) {
        std::string reason2;
        if (!migrate(*db, static_cast<int>(version), true, &reason2) ||
            !db->exec_script("PRAGMA application_id = " + std::to_string(kApplicationId) +
                             "; PRAGMA user_version = " + std::to_string(kSchemaVersion))) {
            *error = path + ": cannot create the tables: " +
                     (reason2.empty() ? db->error().message : reason2);
            // The message is built before the rollback, which could replace the connection's last
            // error.
            db->rollback();
            return nullptr;
        }
    }
    // Done whatever the version is, because these columns are not part of a version. It shares the
    // transaction, so a failure here also undoes a migration just made.
    if (!add_spool_targets(*db)) {
        *error = path + ": cannot add the spool's server columns: " + db->error().message;
        db->rollback();
        return nullptr;
    }
    if (!db->commit()) {
        *error = path + ": " + db->error().message;
        return nullptr;
    }
    return db;
}

// Opens an existing file for queries without creating or migrating anything. It therefore accepts
// a single version, the current one: the column lists used by the selects name columns that an
// older file lacks. On failure it returns null with the reason in *error.
std::unique_ptr<Db> open_local_read_only(const std::string &path, std::string *error) {
    os::FileInfo info;
    std::string why;
    // Stricter than open_local: a path that cannot be looked at ends here, as there is nothing to
    // create in its place.
    if (!os::file_info(path, &info, &why)) {
        *error = path + ": " + why;
        return nullptr;
    }
    if (info.kind == os::FileKind::kMissing) {
        *error = path + ": no such record database";
        return nullptr;
    }
    if (info.kind != os::FileKind::kRegular) {
        *error = path + " is not a file";
        return nullptr;
    }
    std::string reason;
    std::unique_ptr<Db> db = open_sqlite_read_only(path, &reason);
    if (!db) {
        *error = "cannot open " + path + " to read: " + reason;
        return nullptr;
    }
    // One snapshot for the checks.
    db->exec_script("BEGIN");
    const int64_t app = db->query_int("PRAGMA application_id", {}, -1);
    // Kept now, before the queries below can replace the connection's last error; the branches
    // under app == -1 depend on it.
    const std::string failed = db->error().message;
    const int64_t version = db->query_int("PRAGMA user_version", {});
    const int64_t tables = db->query_int("SELECT COUNT(*) FROM sqlite_master", {});
    const int64_t ours = db->query_int(
        "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'runs'", {});
    db->exec_script("COMMIT");
    // The first read is also where SQLite has to set up access to the log, so its failure may
    // concern the folder and not the file. The message is sorted by its text to tell the user
    // which.
    if (app == -1) {
        if (failed.find("not a database") != std::string::npos) {
            *error = path + " is not an SQLite database (" + failed + ")";
        } else if (failed.find("readonly") != std::string::npos ||
                   failed.find("read-only") != std::string::npos ||
                   failed.find("unable to open") != std::string::npos) {
            // A file in WAL mode is read through its shared index, which SQLite makes beside
            // it when there is none; never read as immutable, which would pass its log over.
            *error = path + " cannot be read in place: it has no shared index (" + path +
                     "-shm) and its folder cannot be written to make one; copy the file (with "
                     "its -wal, if any) to a folder that can be written";
        } else {
            *error = "cannot read " + path + ": " + failed;
        }
        return nullptr;
    }
    if (app != 0 && app != kApplicationId) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%08llX",
                      static_cast<unsigned long long>(app) & 0xFFFFFFFFull);
        *error = path + " belongs to another program (application id " + hex + ")";
        return nullptr;
    }
    // Comes before the check on the runs table; otherwise a file that is still empty would be
    // reported as another program's.
    if (tables == 0) {
        *error = path + " holds no records yet";
        return nullptr;
    }
    // The runs table is required even when the application id matches. Without an id, the version
    // must also be above 0, as in open_local.
    if (!ours || (app == 0 && version == 0)) {
        *error = path + " belongs to another program (its tables are not ours)";
        return nullptr;
    }
    if (version > kSchemaVersion) {
        *error = path + " has a newer schema (version " + std::to_string(version) +
                 "; this station knows up to " + std::to_string(kSchemaVersion) + ")";
        return nullptr;
    }
    if (version < kSchemaVersion) {
        *error = path + " has an older schema (version " + std::to_string(version) +
                 "), which the records commands do not migrate, since they only read: a "
                 "station's line on the file migrates it";
        return nullptr;
    }
    return db;
}

// Brings the server's schema up to the current version, or leaves it alone if it is there already.
// *fatal becomes true for two findings that trying again would not change: tables of another
// program and a newer schema. Database errors leave it false. The advisory lock belongs to the
// transaction, so commit or rollback releases it and the next station then sees the finished
// version.
bool prepare_server(Db &db, bool *fatal, std::string *error) {
    *fatal = false;
    // One station at a time creates or migrates the schema.
    if (!db.begin() || !db.exec("SELECT pg_advisory_xact_lock(?)", {int64_t{kApplicationId}})) {
        *error = db.error().message;
        return false;
    }
    // Looks in the current schema alone, so tables of the same name in other schemas of the
    // database do not count.
    bool have_version = db.query_int(
                            "SELECT COUNT(*) FROM pg_tables WHERE schemaname = "
                            "current_schema() AND tablename = 'k5_schema'",
                            {}) > 0;
    // Stays 0 for a database with none of our tables, which makes migrate run every step from the
    // first.
    int64_t version = 0;
    if (have_version) {
        version = db.query_int("SELECT MAX(version) FROM k5_schema", {});
    } else if (db.query_int("SELECT COUNT(*) FROM pg_tables WHERE schemaname = current_schema() "
                            "AND tablename IN ('stations', 'runs', 'attempts', 'frames')",
                            {}) > 0) {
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
    // PostgreSQL makes tables inside transactions too, so a failure in any part takes back
    // k5_schema, the migrated tables and the version together. Deleting before the insert leaves a
    // single row with the current version.
    if (version < kSchemaVersion) {
        std::string reason;
        bool ok = (have_version || db.exec_script("CREATE TABLE k5_schema (version INTEGER NOT "
                                                  "NULL)")) &&
                  migrate(db, static_cast<int>(version), false, &reason) &&
                  db.exec("DELETE FROM k5_schema", {}) &&
                  db.exec("INSERT INTO k5_schema (version) VALUES (?)", {kSchemaVersion});
        if (!ok) {
            *error = reason.empty() ? db.error().message : reason;
            // The reason is taken first, for the rollback may change db's last error.
            db.rollback();
            return false;
        }
    }
    // Also reached when nothing had to be migrated: the commit then just ends the transaction and
    // lets go of the lock.
    if (!db.commit()) {
        *error = db.error().message;
        return false;
    }
    return true;
}

// The cell that holds the outcome in a row of run_select_sql, at present 20, for code that has the
// row but no record. It is found once and kept. The search has no end check, so "outcome" must
// remain in kRunColumns. It does not apply to rows selected through Columns with chosen names.
size_t run_outcome_column() {
    static const size_t at = [] {
        size_t i = 0;
        while (std::strcmp(kRunColumns[i].name, "outcome") != 0)
            ++i;
        return i;
    }();
    return at;
}

// Selects the columns in the order run_upsert_sql inserts them, so a row from here, passed through
// row_params, fits that statement as it stands.
const std::string &run_select_sql() {
    static const std::string sql =
        "SELECT " + column_list(kRunColumns) + " FROM runs WHERE run_id = ?";
    return sql;
}
// The three placeholders are the whole primary key, in the order run_id, position, attempt, so
// there is at most one row.
const std::string &attempt_select_sql() {
    static const std::string sql =
        "SELECT " + column_list(kAttemptColumns) +
        " FROM attempts WHERE run_id = ? AND position = ? AND attempt = ?";
    return sql;
}
// Gives a run's attempts in the order they started, not in plan order; position and attempt settle
// the order of those with the same start time.
const std::string &attempts_select_sql() {
    static const std::string sql = "SELECT " + column_list(kAttemptColumns) +
                                   " FROM attempts WHERE run_id = ? ORDER BY "
                                   "start_ms, position, attempt";
    return sql;
}
// Looks up by the primary key, so it yields one row or none, with the columns in the order of
// event_insert_sql.
const std::string &event_select_sql() {
    static const std::string sql =
        "SELECT " + column_list(kEventColumns) + " FROM line_events WHERE event_id = ?";
    return sql;
}
// The counterpart for guard events, lined up with guard_insert_sql in the same way.
const std::string &guard_select_sql() {
    static const std::string sql =
        "SELECT " + column_list(kGuardColumns) + " FROM guard_events WHERE event_id = ?";
    return sql;
}
// The sort by seq is essential: a Frame does not take over its seq, so the order of the rows is
// all that tells which frame came first.
const std::string &frames_select_sql() {
    static const std::string sql =
        "SELECT " + column_list(kFrameColumns) + " FROM frames WHERE run_id = ? ORDER BY seq";
    return sql;
}

}  // namespace schema
}  // namespace station
