// The records' schema and its mapping, shared by the store's writer, its upload and the queries:
// the tables in both databases, the migrations, a record's rows as parameters and read back,
// and the checks of the local file and the server before anything is written. Private to the
// records.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "station/model/event_record.h"
#include "station/model/record.h"
#include "station/records/db.h"

namespace station {

// The schema this program writes; a database of a higher version is refused.
constexpr int kSchemaVersion = 8;
// PRAGMA application_id of our SQLite files ("K5RC").
constexpr int32_t kApplicationId = 0x4B355243;
namespace schema {

// INSERT … ON CONFLICT DO UPDATE of each table, changing a row only where a value differs; a
// closed run is never reopened by a late write of its open header.
const std::string &run_upsert_sql();
const std::string &attempt_upsert_sql();
const std::string &frame_insert_sql();
extern const char *const kStationUpsert;
// The events' INSERTs: an event written again is left as it was.
const std::string &event_insert_sql();
const std::string &guard_insert_sql();
// The rows of one run, one attempt, a run's attempts and its frames, as the upserts take them.
const std::string &run_select_sql();
const std::string &attempt_select_sql();
const std::string &attempts_select_sql();
const std::string &frames_select_sql();
// One event by its id, every column in the order of its parameters.
const std::string &event_select_sql();
const std::string &guard_select_sql();
// The column of the frames' bytes in frames_select_sql.
constexpr int kFrameBytesColumn = 4;
// The column of the run's outcome in run_select_sql.
size_t run_outcome_column();

std::vector<DbValue> run_params(const RunRecord &run);
std::vector<DbValue> attempt_params(const std::string &run_id, const Attempt &a);
std::vector<DbValue> event_params(const LineEventRecord &event);
std::vector<DbValue> guard_params(const GuardRecord &event);
// Rows read back through the tables' own columns. A query names the columns it selects (every
// one of the table when it names none); `list` gives them with the query's alias of the table,
// "r.run_id, r.station, …", and `read` sets the record's fields from the row's cells from
// `first` on, in that order. A cell that is null reads as an empty text or 0.
template <class Record>
class Columns {
public:
    explicit Columns(const std::vector<std::string> &names = {});
    std::string list(const char *alias) const;
    size_t size() const { return chosen_.size(); }
    void read(const DbRow &row, size_t first, Record *record) const;

private:
    std::vector<size_t> chosen_;
};
using RunColumns = Columns<RunRecord>;
using AttemptColumns = Columns<Attempt>;
using FrameColumns = Columns<Frame>;
using EventColumns = Columns<LineEventRecord>;
using GuardColumns = Columns<GuardRecord>;
extern template class Columns<RunRecord>;
extern template class Columns<Attempt>;
extern template class Columns<Frame>;
extern template class Columns<LineEventRecord>;
extern template class Columns<GuardRecord>;

// A row read back as parameters; the column `blob_column` as bytes.
std::vector<DbValue> row_params(const DbRow &row, int blob_column = -1);

// Checks and prepares the local SQLite file: ours (or new), not newer, writable, WAL and
// synchronous FULL, migrated. Null with a message for the operator.
std::unique_ptr<Db> open_local(const std::string &path, std::string *error);
// Opens the local SQLite file for reading only, as it is: ours and of this schema version, else
// null with a message that says why (missing, foreign, older or newer, or not readable in
// place).
std::unique_ptr<Db> open_local_read_only(const std::string &path, std::string *error);
// Checks and prepares the server's schema. False with `*fatal` when the database is not ours or
// newer (a usage error), else the error of the server.
bool prepare_server(Db &db, bool *fatal, std::string *error);

}  // namespace schema
}  // namespace station
