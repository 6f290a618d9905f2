// Each station's live state on the central database: one row per station in station_status,
// written by the station's uploader every few seconds straight to the server (never through
// the spool: the last write wins) and read by the fleet view. The table is not part of the
// migrated records: it holds no history, and each station creates it when it is missing, so
// that stations of other versions share the database as before.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "station/model/station_live.h"
#include "station/records/db.h"

namespace station {

struct StationStatusRow {
    std::string station;
    StationLive live;
    int64_t boards_hour = 0;        // boards tested in the last hour (pass-or-fail runs)
    int64_t backlog = 0;            // rows in the spool still to go to this server
    int64_t backlog_oldest_ms = 0;  // the start of the oldest run in it; 0: none
    std::string last_error;         // the upload's last error, with its time; empty: none
    int64_t last_error_ms = 0;
    bool closed = false;     // the station's last row: its program ended (all slots idle)
    int64_t station_ms = 0;  // the station's clock when it wrote the row
    int64_t seen_ms = 0;     // the server's clock when it took the row (read back only)
};

// Creates the table when it is missing; false with the server's error.
bool ensure_station_status_table(Db &server, std::string *error);
// Upserts the station's row; the server stamps it with its own clock. False with the error.
bool write_station_status(Db &server, const StationStatusRow &row, std::string *error);
// Every station's row, by name, and the server's clock now (so that a row's age never depends
// on the reader's clock). No table yet: no rows. False with the error.
bool read_station_status(Db &db, std::vector<StationStatusRow> *rows, int64_t *server_now_ms,
                         std::string *error);

// Whether a server's records can be read as they are: of this program's schema version,
// neither created nor migrated by a reader. False with the reason.
bool records_readable(Db &db, std::string *error);

// Whether the connection's role may change any table of the records' schema (the runs, the
// figures kept beside them, the live state), told by the server's own privilege function
// has_table_privilege (INSERT, UPDATE, DELETE or TRUNCATE; a superuser may do all). `detail`
// names the tables it may write, or why it cannot be told.
enum class RoleWrites { kNo, kYes, kUnknown };
RoleWrites role_writes(Db &db, std::string *detail);

}  // namespace station
