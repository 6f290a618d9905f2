#include "station/records/mes_tables.h"

#include <cstdlib>

namespace station {

namespace {

bool has_mes_tables(Db &local) {
    return local.query_int(
               "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'mes_state'",
               {}) > 0;
}

int64_t number(const std::optional<std::string> &v) {
    return v ? std::strtoll(v->c_str(), nullptr, 10) : 0;
}

}  // namespace

std::vector<MesExchange> mes_exchanges(Db &local, const std::string &run_id) {
    std::vector<MesExchange> out;
    if (local.kind() != Db::kSqlite || !has_mes_tables(local))
        return out;
    std::vector<DbRow> rows;
    local.exec(
        "SELECT kind, outcome, text, time_ms, tries FROM mes_exchanges WHERE run_id = ? "
        "UNION ALL SELECT 'checkout', 'queued', NULL, queued_ms, tries FROM mes_queue "
        "WHERE run_id = ? ORDER BY 1",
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
    local.exec(
        "SELECT s.station, s.target, (SELECT COUNT(*) FROM mes_queue q WHERE q.station = "
        "s.station), s.sent, s.last_sent_ms, s.last_error, s.last_error_ms FROM mes_state "
        "s ORDER BY s.station",
        {}, &rows);
    for (const DbRow &row : rows)
        out.push_back({row[0].value_or(""), row[1].value_or(""), number(row[2]), number(row[3]),
                       number(row[4]), row[5].value_or(""), number(row[6])});
    return out;
}

}  // namespace station
