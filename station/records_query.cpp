/*
 * Turns a RecordFilter into parameterised SQL over the runs, attempts and frames tables and builds
 * a yield report or full RunRecords from the rows, which runs_csv can then flatten to text. The
 * yield and the loading paths share where(), whose conditions name the alias r, so every statement
 * built on it must call the table runs r. Rows come back as optional texts read by column number,
 * so a SELECT list and the code that reads it have to change together. Nothing is kept between
 * calls, and a failed query ends the call with false and a message in the caller's error string.
 */
#include "station/records_query.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>

#include "station/records_file.h"

namespace station {
namespace {

// NULL and text that does not begin with a number both give 0, so callers cannot tell a missing
// number from a stored zero.
int64_t to_int(const std::optional<std::string> &text) {
    return text ? std::strtoll(text->c_str(), nullptr, 10) : 0;
}

// The filter as fixed SQL with bound parameters: no text of the user goes into the statement.
std::string where(const RecordFilter &f, std::vector<DbValue> *params) {
    // The condition that is always true lets each filter, and each caller that extends the text,
    // begin with AND even when the filter is empty.
    std::string sql = " WHERE 1 = 1";
    // Placeholders are matched by position, so each value is pushed in the same step as its "?".
    // The period is half open: a run that starts exactly at until_ms belongs to the next period,
    // and adjoining periods never count it twice.
    if (f.since_ms) {
        sql += " AND r.start_ms >= ?";
        params->push_back(f.since_ms);
    }
    if (f.until_ms) {
        sql += " AND r.start_ms < ?";
        params->push_back(f.until_ms);
    }
    if (!f.plan.empty()) {
        sql += " AND r.plan_name = ?";
        params->push_back(f.plan);
    }
    if (!f.station.empty()) {
        sql += " AND r.station = ?";
        params->push_back(f.station);
    }
    return sql;
}

// The cast to unsigned char is needed because tolower is undefined for negative values, which
// bytes of UTF-8 text become where char is signed.
std::string lower(std::string text) {
    for (char &c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Quotes a field only when it holds a comma, quote or line break, and doubles the quotes inside:
// 5" cable becomes "5"" cable".
std::string csv_field(const std::string &text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos)
        return text;
    std::string out = "\"";
    for (char c : text) {
        if (c == '"')
            out += '"';
        out += c;
    }
    return out + "\"";
}

}  // namespace

// Tries the date alone first, then date and time. %n stores how many characters were consumed
// without counting as a field, and comparing that with the text's size rejects trailing
// characters: "2026-12-21x" fills three fields but consumes 10 of 11. *ms is written only on
// success.
bool parse_local_time(const std::string &text, bool end_of_day, int64_t *ms, std::string *error) {
    std::tm tm{};
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    char sep = 0;
    int n = 0, used = 0;
    bool date_only = false;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d%n", &y, &mo, &d, &used) == 3 &&
        static_cast<size_t>(used) == text.size()) {
        date_only = true;
    } else if ((n = std::sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d%n", &y, &mo, &d, &sep, &h, &mi,
                                &used)) == 6 &&
               (sep == 'T' || sep == ' ')) {
        // What follows the minutes must be exactly the seconds. For "2026-12-21T08:30:15" the
        // first scan consumes 16 characters and this one 3, which together make the full 19.
        if (static_cast<size_t>(used) != text.size()) {
            int more = 0;
            if (std::sscanf(text.c_str() + used, ":%2d%n", &s, &more) != 1 ||
                static_cast<size_t>(used + more) != text.size()) {
                *error = "not a local date or time: " + text + " (YYYY-MM-DD[THH:MM[:SS]])";
                return false;
            }
        }
    } else {
        *error = "not a local date or time: " + text + " (YYYY-MM-DD[THH:MM[:SS]])";
        return false;
    }
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) {
        *error = "not a valid date or time: " + text;
        return false;
    }
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    // mktime carries an overflowing day into the next month, so "2026-12-31" with end_of_day
    // becomes December 32, that is 2027-01-01 00:00. Stepping the calendar day instead of adding
    // 24 hours still lands on midnight when the clocks change that day.
    tm.tm_mday = d + (date_only && end_of_day ? 1 : 0);
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // A negative value makes mktime work out whether daylight saving applies at that time; 0 would
    // put summer times off by the shift.
    tm.tm_isdst = -1;
    std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1)) {
        *error = "not a valid date or time: " + text;
        return false;
    }
    *ms = static_cast<int64_t>(t) * 1000;
    return true;
}

std::string local_time_text(int64_t ms) {
    // A NULL time is read as 0 by to_int, so it shows as nothing here instead of as a date in
    // 1970.
    if (ms <= 0)
        return "";
    std::time_t t = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    // localtime_r fills our own tm, whereas localtime may hand every thread the same static one.
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// query_yield reads the results by index, so the order of the statements and of their columns is a
// contract with it. Each statement contains the filter once and therefore carries its own copy of
// the parameters.
std::vector<std::pair<std::string, std::vector<DbValue>>> yield_statements(
    const RecordFilter &filter) {
    std::vector<DbValue> p;
    std::string w = where(filter, &p);
    // The join gives one row per attempt, so a statement using it must count distinct run ids to
    // count runs, and a run without attempts does not appear in it.
    const std::string join = " FROM runs r JOIN attempts a ON a.run_id = r.run_id";
    // A run without a board_key counts as a board of its own through its run_id. For the final
    // verdict a board's runs are numbered newest first: a fail at 1000 and a pass at 2000 give the
    // pass n = 1, so the board counts once, as passed. The run_id breaks ties so that the choice
    // is repeatable. SUM over no rows is NULL, hence the COALESCE around it.
    return {
        {"SELECT r.outcome, COUNT(*) FROM runs r" + w + " GROUP BY r.outcome", p},
        {"SELECT COUNT(DISTINCT COALESCE(r.board_key, r.run_id)) FROM runs r" + w +
             " AND r.outcome IN ('pass', 'fail', 'error')",
         p},
        {"SELECT COUNT(*) FROM runs r" + w +
             " AND r.outcome = 'pass' AND NOT EXISTS (SELECT 1 FROM attempts a WHERE a.run_id = "
             "r.run_id AND a.attempt > 1)",
         p},
        // A board's last finished run decides its final verdict.
        {"SELECT COUNT(*), COALESCE(SUM(CASE WHEN t.outcome = 'pass' THEN 1 ELSE 0 END), 0) "
         "FROM (SELECT r.outcome, ROW_NUMBER() OVER (PARTITION BY COALESCE(r.board_key, "
         "r.run_id) ORDER BY r.start_ms DESC, r.run_id DESC) AS n FROM runs r" +
             w + " AND r.outcome IN ('pass', 'fail')) t WHERE t.n = 1",
         p},
        {"SELECT a.code, MAX(a.name), COUNT(*), COUNT(DISTINCT a.run_id), SUM(CASE WHEN "
         "a.attempt > 1 THEN 1 ELSE 0 END)" +
             join + w + " GROUP BY a.code ORDER BY a.code",
         p},
        {"SELECT a.code, MAX(a.name), COALESCE(a.reason_code, ''), COUNT(*)" + join + w +
             " AND a.outcome = 'fail' GROUP BY a.code, COALESCE(a.reason_code, '')",
         p},
    };
}

bool query_yield(Db &db, const RecordFilter &filter, YieldReport *report, std::string *error) {
    *report = YieldReport();
    // All statements run before any figure is filled in, so after a failure the report holds only
    // its defaults.
    auto statements = yield_statements(filter);
    std::vector<std::vector<DbRow>> results(statements.size());
    for (size_t i = 0; i < statements.size(); ++i) {
        if (!db.exec(statements[i].first, statements[i].second, &results[i])) {
            *error = "yield query: " + db.error().message;
            return false;
        }
    }
    for (const DbRow &row : results[0]) {
        int64_t n = to_int(row[1]);
        const std::string outcome = row[0].value_or("");
        // Each row counts towards the total, even with an outcome not named below, so the separate
        // counts can add up to less than runs.
        report->runs += n;
        if (outcome == "pass")
            report->passed += n;
        else if (outcome == "fail")
            report->failed += n;
        else if (outcome == "error")
            report->errors += n;
        else if (outcome == "interrupted")
            report->interrupted += n;
        else if (outcome == "running")
            report->running += n;
    }
    report->boards = results[1].empty() ? 0 : to_int(results[1][0][0]);
    report->first_pass = results[2].empty() ? 0 : to_int(results[2][0][0]);
    if (!results[3].empty()) {
        report->final_boards = to_int(results[3][0][0]);
        report->final_passed = to_int(results[3][0][1]);
    }
    // Attempts numbered above 1 are the retests: a test tried three times in one run adds 3
    // attempts, 1 run and 2 retests.
    for (const DbRow &row : results[4]) {
        YieldReport::Retests t;
        t.code = static_cast<int>(to_int(row[0]));
        t.name = row[1].value_or("");
        t.attempts = to_int(row[2]);
        t.runs = to_int(row[3]);
        t.retests = to_int(row[4]);
        report->tests.push_back(t);
    }
    // The statement returns one row per code and reason, merged here per code: rows of 3 and 2
    // failures for the same code give one entry with 5 failures and two reasons. The map also puts
    // the codes in ascending order, which the sort below relies on.
    std::map<int, YieldReport::Failure> failures;
    for (const DbRow &row : results[5]) {
        int code = static_cast<int>(to_int(row[0]));
        YieldReport::Failure &f = failures[code];
        f.code = code;
        f.name = row[1].value_or("");
        int64_t n = to_int(row[3]);
        f.failures += n;
        f.reasons.emplace_back(row[2].value_or(""), n);
    }
    for (auto &entry : failures) {
        auto &reasons = entry.second.reasons;
        // Most frequent first; equal counts go by reason code, because the statement itself
        // promises no order.
        std::sort(reasons.begin(), reasons.end(), [](const auto &a, const auto &b) {
            return a.second != b.second ? a.second > b.second : a.first < b.first;
        });
        report->pareto.push_back(entry.second);
    }
    // Stability matters here: tests with equally many failures keep the map's ascending code
    // order.
    std::stable_sort(report->pareto.begin(), report->pareto.end(),
                     [](const auto &a, const auto &b) { return a.failures > b.failures; });
    return true;
}

// Reads the runs first, then attaches attempts and frames through separate queries with the same
// conditions and parameters. If a later query fails, *runs already holds runs with incomplete
// contents, so the caller must check the result before using them.
bool load_runs(Db &db, const RecordFilter &filter, const std::string &board,
               std::vector<RunRecord> *runs, std::string *error, bool frames) {
    runs->clear();
    std::vector<DbValue> p;
    std::string w = where(filter, &p);
    if (!board.empty()) {
        // Production numbers and labels in any case, as MACs: an operator types what the
        // sticker shows.
        w += " AND (LOWER(r.prod_no) = ? OR r.mac = ? OR r.mac2 = ? OR LOWER(r.board_key) = ?)";
        // One lowered key is bound four times, once for each placeholder of the condition above,
        // after the filter's own values.
        const std::string key = lower(board);
        p.insert(p.end(), {key, key, key, key});
    }
    std::vector<DbRow> rows;
    if (!db.exec("SELECT r.run_id, r.station, r.operator_id, r.slot, r.address, r.port, r.mac, "
                 "r.mac2, r.prod_no, r.prod_date, r.model, r.dev_type, r.server_version, "
                 "r.label, r.plan_name, r.plan_sha256, r.planned_codes, r.start_ms, r.end_ms, "
                 "r.outcome, r.reason_code, r.reason_text FROM runs r" +
                     w + " ORDER BY r.start_ms, r.run_id",
                 p, &rows)) {
        *error = "reading runs: " + db.error().message;
        return false;
    }
    // Maps a run_id to its position in *runs. Positions stay valid while the vector grows, where
    // pointers to its elements would not.
    std::map<std::string, size_t> index;
    for (const DbRow &row : rows) {
        RunRecord run;
        // Walks the columns in the order of the SELECT list, shared by text() and the direct
        // reads. A column added, dropped or moved in the statement shifts every assignment after
        // it.
        size_t c = 0;
        auto text = [&] { return row[c++].value_or(""); };
        run.run_id = text();
        run.station = text();
        run.operator_id = text();
        run.slot = text();
        run.board.address = text();
        run.board.port = static_cast<uint16_t>(to_int(row[c++]));
        run.board.mac[0] = text();
        run.board.mac[1] = text();
        run.board.prod_no = text();
        run.board.prod_date = text();
        run.board.model = text();
        run.board.dev_type = text();
        run.board.server_version = text();
        run.board.label = text();
        run.plan_name = text();
        run.plan_sha256 = text();
        std::string codes = text();
        // Splits at commas: "12,7" gives 12 from position 0, then 7 from position 3, where no
        // further comma is found and the rest is taken. An empty text gives no codes.
        for (size_t at = 0; at < codes.size();) {
            size_t comma = codes.find(',', at);
            run.planned_codes.push_back(std::atoi(codes.substr(at, comma - at).c_str()));
            at = comma == std::string::npos ? codes.size() : comma + 1;
        }
        run.start_ms = to_int(row[c++]);
        run.end_ms = to_int(row[c++]);
        outcome_from_name(text(), &run.outcome);
        run.reason_code = text();
        run.reason_text = text();
        index[run.run_id] = runs->size();
        runs->push_back(std::move(run));
    }
    rows.clear();
    // Ordering by start time within a run puts its attempts in the order they were made; position
    // and attempt number settle equal times.
    if (!db.exec("SELECT a.run_id, a.position, a.attempt, a.code, a.name, a.outcome, "
                 "a.value_list, a.reason_code, a.reason_text, a.start_ms, a.duration_ms, "
                 "a.detail, a.account_state, a.account FROM "
                 "runs r JOIN attempts a ON a.run_id = r.run_id" +
                     w + " ORDER BY r.start_ms, r.run_id, a.start_ms, a.position, a.attempt",
                 p, &rows)) {
        *error = "reading attempts: " + db.error().message;
        return false;
    }
    for (const DbRow &row : rows) {
        auto it = index.find(row[0].value_or(""));
        // The queries are separate, so an attempt can belong to a run that the first one did not
        // return, such as one stored in between; it is passed over.
        if (it == index.end())
            continue;
        Attempt a;
        a.position = static_cast<int>(to_int(row[1]));
        a.attempt = static_cast<int>(to_int(row[2]));
        a.code = static_cast<int>(to_int(row[3]));
        a.name = row[4].value_or("");
        outcome_from_name(row[5].value_or(""), &a.outcome);
        // With exceptions turned off, broken JSON yields a discarded value that is not an array,
        // so the attempt is still loaded, just without values.
        auto values = nlohmann::json::parse(row[6].value_or("[]"), nullptr, false);
        if (values.is_array()) {
            for (const auto &v : values) {
                // Elements of another type are skipped, since get<std::string> would throw on
                // them.
                if (v.is_string())
                    a.values.push_back(v.get<std::string>());
            }
        }
        a.reason_code = row[7].value_or("");
        a.reason_text = row[8].value_or("");
        a.start_ms = to_int(row[9]);
        a.duration_ms = to_int(row[10]);
        a.detail = row[11].value_or("");
        a.account_state = row[12].value_or("");
        auto account = nlohmann::json::parse(row[13].value_or("[]"), nullptr, false);
        if (account.is_array()) {
            for (const auto &line : account) {
                if (line.is_string())
                    a.account.push_back(line.get<std::string>());
            }
        }
        (*runs)[it->second].attempts.push_back(std::move(a));
    }
    if (frames) {
        // The rows of the attempts are dropped before the vector is used again, as their columns
        // mean something else.
        rows.clear();
        if (!db.exec("SELECT f.run_id, f.time_ms, f.from_board, f.bytes FROM runs r JOIN frames "
                     "f ON f.run_id = r.run_id" +
                         w + " ORDER BY r.start_ms, r.run_id, f.seq",
                     p, &rows)) {
            *error = "reading frames: " + db.error().message;
            return false;
        }
        for (const DbRow &row : rows) {
            auto it = index.find(row[0].value_or(""));
            if (it == index.end())
                continue;
            Frame f;
            f.time_ms = to_int(row[1]);
            f.from_board = to_int(row[2]) != 0;
            f.bytes = row[3].value_or("");
            (*runs)[it->second].frames.push_back(std::move(f));
        }
    }
    return true;
}

// Repeats the run's columns on the row of each of its attempts; a run without attempts therefore
// leaves no row.
std::string runs_csv(const std::vector<RunRecord> &runs) {
    std::string out =
        "run_id,station,operator,slot,address,port,mac,mac2,prod_no,label,plan,plan_sha256,"
        "run_start,run_end,run_outcome,run_reason,position,code,name,attempt,outcome,values,"
        "reason_code,reason_text,start,duration_ms\r\n";
    for (const RunRecord &run : runs) {
        for (const Attempt &a : run.attempts) {
            // Several values share one column, joined by semicolons: 3.3 and 0.1 become 3.3;0.1.
            std::string values;
            for (size_t i = 0; i < a.values.size(); ++i)
                values += (i ? ";" : "") + a.values[i];
            // The order must match the header row above. A time of 0 becomes an empty field, as
            // with the end of a run still open; the others are written in UTC, unlike
            // local_time_text.
            const std::vector<std::string> fields = {
                run.run_id,
                run.station,
                run.operator_id,
                run.slot,
                run.board.address,
                std::to_string(run.board.port),
                run.board.mac[0],
                run.board.mac[1],
                run.board.prod_no,
                run.board.label,
                run.plan_name,
                run.plan_sha256,
                run.start_ms ? rfc3339_utc(run.start_ms) : "",
                run.end_ms ? rfc3339_utc(run.end_ms) : "",
                outcome_name(run.outcome),
                run.reason_code,
                std::to_string(a.position),
                std::to_string(a.code),
                a.name,
                std::to_string(a.attempt),
                outcome_name(a.outcome),
                values,
                a.reason_code,
                a.reason_text,
                a.start_ms ? rfc3339_utc(a.start_ms) : "",
                std::to_string(a.duration_ms),
            };
            // Quoting happens here, after the values are joined, so a comma or quote inside a
            // value cannot split the column.
            for (size_t i = 0; i < fields.size(); ++i)
                out += (i ? "," : "") + csv_field(fields[i]);
            out += "\r\n";
        }
    }
    return out;
}

}  // namespace station
