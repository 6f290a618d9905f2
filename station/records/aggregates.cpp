#include "station/records/aggregates.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <set>

#include "station/os/time.h"

namespace station {
namespace aggregates {

const char *const kServerSchema = R"(
ALTER TABLE runs ADD COLUMN counted_tx BIGINT;
CREATE TABLE agg_boards (
  board_key TEXT PRIMARY KEY,
  tested BIGINT NOT NULL,
  first_run_id TEXT NOT NULL,
  first_start_ms BIGINT NOT NULL,
  first_pass BOOLEAN NOT NULL,
  hour_ms BIGINT NOT NULL,
  station TEXT NOT NULL,
  line TEXT NOT NULL,
  plan_name TEXT NOT NULL,
  model TEXT NOT NULL,
  operator_id TEXT NOT NULL,
  last_run_id TEXT NOT NULL,
  last_start_ms BIGINT NOT NULL,
  last_pass BOOLEAN NOT NULL
);
CREATE TABLE agg_hours (
  hour_ms BIGINT NOT NULL,
  station TEXT NOT NULL,
  line TEXT NOT NULL,
  plan_name TEXT NOT NULL,
  model TEXT NOT NULL,
  operator_id TEXT NOT NULL,
  runs BIGINT NOT NULL,
  passed BIGINT NOT NULL,
  failed BIGINT NOT NULL,
  errors BIGINT NOT NULL,
  interrupted BIGINT NOT NULL,
  golden_runs BIGINT NOT NULL,
  mismatch_runs BIGINT NOT NULL,
  run_ms BIGINT NOT NULL,
  boards BIGINT NOT NULL,
  first_pass BIGINT NOT NULL,
  final_passed BIGINT NOT NULL,
  retested BIGINT NOT NULL,
  PRIMARY KEY (hour_ms, station, line, plan_name, model, operator_id)
);
CREATE TABLE agg_tests (
  hour_ms BIGINT NOT NULL,
  station TEXT NOT NULL,
  line TEXT NOT NULL,
  plan_name TEXT NOT NULL,
  model TEXT NOT NULL,
  code INTEGER NOT NULL,
  name TEXT,
  runs BIGINT NOT NULL,
  attempts BIGINT NOT NULL,
  retries BIGINT NOT NULL,
  skipped BIGINT NOT NULL,
  failed BIGINT NOT NULL,
  failing_runs BIGINT NOT NULL,
  retried_runs BIGINT NOT NULL,
  duration_ms BIGINT NOT NULL,
  PRIMARY KEY (hour_ms, station, line, plan_name, model, code)
);
CREATE TABLE agg_reasons (
  hour_ms BIGINT NOT NULL,
  station TEXT NOT NULL,
  line TEXT NOT NULL,
  plan_name TEXT NOT NULL,
  model TEXT NOT NULL,
  code INTEGER NOT NULL,
  reason TEXT NOT NULL,
  count BIGINT NOT NULL,
  PRIMARY KEY (hour_ms, station, line, plan_name, model, code, reason)
);
CREATE TABLE agg_durations (
  hour_ms BIGINT NOT NULL,
  station TEXT NOT NULL,
  code INTEGER NOT NULL,
  bucket INTEGER NOT NULL,
  count BIGINT NOT NULL,
  PRIMARY KEY (hour_ms, station, code, bucket)
);
)";

namespace {

constexpr int64_t kHourMs = 3600000;

// The SQL array of the buckets' lower bounds, for width_bucket (1-based: bucket i + 1 there is
// our bucket i).
std::string bounds_array() {
    std::string out = "ARRAY[";
    const std::vector<int64_t> &b = duration_buckets();
    for (size_t i = 0; i < b.size(); ++i)
        out += (i ? "," : "") + std::to_string(b[i]);
    return out + "]::BIGINT[]";
}

void replace_all(std::string *text, const std::string &from, const std::string &to) {
    for (size_t at = text->find(from); at != std::string::npos;
         at = text->find(from, at + to.size()))
        text->replace(at, from.size(), to);
}

// The one counting statement. {SEL} chooses the runs; each is marked counted by this
// transaction, and only runs marked by it are added: a run is counted once, at the upload
// that brought its final outcome, whatever is sent again later or retried after a failure (the
// transaction that failed took its marks with it).
//   m   the runs counted now, with where they count (their UTC hour, station, line, …)
//   p   those of production (golden boards' runs and label mismatches count apart)
//   a   their attempts, each knowing whether it is its position's last
//   f   the tested runs (pass or fail) and their boards; ff, fl, fn: each board's first and
//       last among them and how many; o: the boards' rows as they were; nb: as they become
//   the board figures move from the hour of a board's old first run to that of its new one.
std::string counting_sql(const std::string &selection) {
    std::string sql = R"(
WITH m AS (
  UPDATE runs r SET counted_tx = txid_current()
  WHERE {SEL} AND r.outcome <> 'running' AND r.counted_tx IS NULL
  RETURNING r.run_id, r.start_ms - r.start_ms % 3600000 AS hour_ms, r.station,
    '' AS line, COALESCE(r.plan_name, '') AS plan_name, COALESCE(r.model, '') AS model,
    COALESCE(r.operator_id, '') AS operator_id, r.start_ms, r.end_ms, r.outcome,
    COALESCE(r.reason_code, '') AS reason, r.purpose = 'golden' AS golden,
    COALESCE(r.reason_code, '') = 'label.mismatch' AS mismatch,
    COALESCE(r.board_key, 'run:' || r.run_id) AS board_key),
p AS (SELECT * FROM m WHERE NOT golden AND NOT mismatch),
a AS (
  SELECT p.hour_ms, p.station, p.line, p.plan_name, p.model, p.run_id, x.code, x.name,
    x.attempt, x.outcome, COALESCE(x.reason_code, '') AS reason,
    GREATEST(COALESCE(x.duration_ms, 0), 0) AS duration_ms,
    x.attempt = MAX(x.attempt) OVER (PARTITION BY x.run_id, x.position) AS last
  FROM p JOIN attempts x ON x.run_id = p.run_id),
f AS (
  SELECT p.board_key, p.run_id, p.start_ms, p.hour_ms, p.station, p.line, p.plan_name,
    p.model, p.operator_id, p.outcome = 'pass' AS passed,
    p.outcome = 'pass' AND NOT EXISTS (
      SELECT 1 FROM attempts x WHERE x.run_id = p.run_id AND x.attempt > 1) AS clean
  FROM p WHERE p.outcome IN ('pass', 'fail')),
ff AS (SELECT DISTINCT ON (board_key) * FROM f ORDER BY board_key, start_ms, run_id),
fl AS (SELECT DISTINCT ON (board_key) * FROM f ORDER BY board_key, start_ms DESC, run_id DESC),
fn AS (SELECT board_key, COUNT(*) AS n FROM f GROUP BY board_key),
o AS (SELECT b.* FROM agg_boards b JOIN fn ON fn.board_key = b.board_key),
c AS (
  SELECT fn.board_key, fn.n, o.board_key IS NULL AS fresh,
    o.board_key IS NULL OR (ff.start_ms, ff.run_id) < (o.first_start_ms, o.first_run_id) AS nf,
    o.board_key IS NULL OR (fl.start_ms, fl.run_id) > (o.last_start_ms, o.last_run_id) AS nl
  FROM fn JOIN ff ON ff.board_key = fn.board_key JOIN fl ON fl.board_key = fn.board_key
  LEFT JOIN o ON o.board_key = fn.board_key),
nb AS (
  SELECT c.board_key, c.n + COALESCE(o.tested, 0) AS tested,
    CASE WHEN c.nf THEN ff.run_id ELSE o.first_run_id END AS first_run_id,
    CASE WHEN c.nf THEN ff.start_ms ELSE o.first_start_ms END AS first_start_ms,
    CASE WHEN c.nf THEN ff.clean ELSE o.first_pass END AS first_pass,
    CASE WHEN c.nf THEN ff.hour_ms ELSE o.hour_ms END AS hour_ms,
    CASE WHEN c.nf THEN ff.station ELSE o.station END AS station,
    CASE WHEN c.nf THEN ff.line ELSE o.line END AS line,
    CASE WHEN c.nf THEN ff.plan_name ELSE o.plan_name END AS plan_name,
    CASE WHEN c.nf THEN ff.model ELSE o.model END AS model,
    CASE WHEN c.nf THEN ff.operator_id ELSE o.operator_id END AS operator_id,
    CASE WHEN c.nl THEN fl.run_id ELSE o.last_run_id END AS last_run_id,
    CASE WHEN c.nl THEN fl.start_ms ELSE o.last_start_ms END AS last_start_ms,
    CASE WHEN c.nl THEN fl.passed ELSE o.last_pass END AS last_pass
  FROM c JOIN ff ON ff.board_key = c.board_key JOIN fl ON fl.board_key = c.board_key
  LEFT JOIN o ON o.board_key = c.board_key),
kept_boards AS (
  INSERT INTO agg_boards (board_key, tested, first_run_id, first_start_ms, first_pass, hour_ms,
    station, line, plan_name, model, operator_id, last_run_id, last_start_ms, last_pass)
  SELECT board_key, tested, first_run_id, first_start_ms, first_pass, hour_ms, station, line,
    plan_name, model, operator_id, last_run_id, last_start_ms, last_pass FROM nb
  ON CONFLICT (board_key) DO UPDATE SET tested = excluded.tested,
    first_run_id = excluded.first_run_id, first_start_ms = excluded.first_start_ms,
    first_pass = excluded.first_pass, hour_ms = excluded.hour_ms, station = excluded.station,
    line = excluded.line, plan_name = excluded.plan_name, model = excluded.model,
    operator_id = excluded.operator_id, last_run_id = excluded.last_run_id,
    last_start_ms = excluded.last_start_ms, last_pass = excluded.last_pass),
kept_hours AS (
  INSERT INTO agg_hours (hour_ms, station, line, plan_name, model, operator_id, runs, passed,
    failed, errors, interrupted, golden_runs, mismatch_runs, run_ms, boards, first_pass,
    final_passed, retested)
  SELECT hour_ms, station, line, plan_name, model, operator_id, SUM(runs), SUM(passed),
    SUM(failed), SUM(errors), SUM(interrupted), SUM(golden_runs), SUM(mismatch_runs),
    SUM(run_ms), SUM(boards), SUM(first_pass), SUM(final_passed), SUM(retested)
  FROM (
    SELECT hour_ms, station, line, plan_name, model, operator_id,
      (NOT golden AND NOT mismatch)::INT AS runs,
      (NOT golden AND NOT mismatch AND outcome = 'pass')::INT AS passed,
      (NOT golden AND NOT mismatch AND outcome = 'fail')::INT AS failed,
      (NOT golden AND NOT mismatch AND outcome = 'error')::INT AS errors,
      (NOT golden AND NOT mismatch AND outcome = 'interrupted')::INT AS interrupted,
      golden::INT AS golden_runs, (NOT golden AND mismatch)::INT AS mismatch_runs,
      CASE WHEN golden OR mismatch THEN 0
        ELSE GREATEST(COALESCE(end_ms, start_ms) - start_ms, 0) END AS run_ms,
      0 AS boards, 0 AS first_pass, 0 AS final_passed, 0 AS retested
    FROM m
    UNION ALL
    SELECT hour_ms, station, line, plan_name, model, operator_id, 0, 0, 0, 0, 0, 0, 0, 0, -1,
      -(first_pass::INT), -(last_pass::INT), -((tested > 1)::INT)
    FROM o
    UNION ALL
    SELECT hour_ms, station, line, plan_name, model, operator_id, 0, 0, 0, 0, 0, 0, 0, 0, 1,
      first_pass::INT, last_pass::INT, (tested > 1)::INT
    FROM nb) d
  GROUP BY 1, 2, 3, 4, 5, 6
  ON CONFLICT (hour_ms, station, line, plan_name, model, operator_id) DO UPDATE SET
    runs = agg_hours.runs + excluded.runs, passed = agg_hours.passed + excluded.passed,
    failed = agg_hours.failed + excluded.failed, errors = agg_hours.errors + excluded.errors,
    interrupted = agg_hours.interrupted + excluded.interrupted,
    golden_runs = agg_hours.golden_runs + excluded.golden_runs,
    mismatch_runs = agg_hours.mismatch_runs + excluded.mismatch_runs,
    run_ms = agg_hours.run_ms + excluded.run_ms, boards = agg_hours.boards + excluded.boards,
    first_pass = agg_hours.first_pass + excluded.first_pass,
    final_passed = agg_hours.final_passed + excluded.final_passed,
    retested = agg_hours.retested + excluded.retested),
kept_tests AS (
  INSERT INTO agg_tests (hour_ms, station, line, plan_name, model, code, name, runs, attempts,
    retries, skipped, failed, failing_runs, retried_runs, duration_ms)
  SELECT hour_ms, station, line, plan_name, model, code, MIN(name), COUNT(*), SUM(attempts),
    SUM(retries), SUM(skipped), SUM(failed), COUNT(*) FILTER (WHERE failing),
    COUNT(*) FILTER (WHERE retries > 0), SUM(duration_ms)
  FROM (
    SELECT hour_ms, station, line, plan_name, model, run_id, code, MIN(name) AS name,
      COUNT(*) AS attempts, COUNT(*) FILTER (WHERE attempt > 1) AS retries,
      COUNT(*) FILTER (WHERE outcome = 'skipped') AS skipped,
      COUNT(*) FILTER (WHERE outcome = 'fail') AS failed,
      BOOL_OR(last AND outcome = 'fail') AS failing,
      COALESCE(SUM(duration_ms) FILTER (WHERE outcome <> 'skipped'), 0) AS duration_ms
    FROM a GROUP BY 1, 2, 3, 4, 5, 6, 7) t
  GROUP BY 1, 2, 3, 4, 5, 6
  ON CONFLICT (hour_ms, station, line, plan_name, model, code) DO UPDATE SET
    name = COALESCE(agg_tests.name, excluded.name), runs = agg_tests.runs + excluded.runs,
    attempts = agg_tests.attempts + excluded.attempts,
    retries = agg_tests.retries + excluded.retries,
    skipped = agg_tests.skipped + excluded.skipped, failed = agg_tests.failed + excluded.failed,
    failing_runs = agg_tests.failing_runs + excluded.failing_runs,
    retried_runs = agg_tests.retried_runs + excluded.retried_runs,
    duration_ms = agg_tests.duration_ms + excluded.duration_ms),
kept_reasons AS (
  INSERT INTO agg_reasons (hour_ms, station, line, plan_name, model, code, reason, count)
  SELECT hour_ms, station, line, plan_name, model, code, reason, COUNT(*)
  FROM (
    SELECT hour_ms, station, line, plan_name, model, code, reason FROM a WHERE outcome = 'fail'
    UNION ALL
    SELECT hour_ms, station, line, plan_name, model, 0, reason FROM p
    WHERE outcome IN ('fail', 'error') AND reason <> '' AND NOT EXISTS (
      SELECT 1 FROM attempts x WHERE x.run_id = p.run_id AND x.outcome = 'fail'
      AND x.reason_code = p.reason)) e
  GROUP BY 1, 2, 3, 4, 5, 6, 7
  ON CONFLICT (hour_ms, station, line, plan_name, model, code, reason) DO UPDATE SET
    count = agg_reasons.count + excluded.count),
kept_durations AS (
  INSERT INTO agg_durations (hour_ms, station, code, bucket, count)
  SELECT hour_ms, station, code, width_bucket(duration_ms, {BOUNDS}) - 1, COUNT(*)
  FROM a WHERE outcome <> 'skipped'
  GROUP BY 1, 2, 3, 4
  ON CONFLICT (hour_ms, station, code, bucket) DO UPDATE SET
    count = agg_durations.count + excluded.count)
SELECT COUNT(*) FROM m)";
    replace_all(&sql, "{SEL}", selection);
    replace_all(&sql, "{BOUNDS}", bounds_array());
    return sql;
}

constexpr const char *kListed = "r.run_id = ANY(?::TEXT[])";

// A board's lock: the class of our advisory locks and the hash of its key, taken in one order.
constexpr const char *kBoardLocks = R"(
SELECT COUNT(pg_advisory_xact_lock(1261851203, h)) FROM (
  SELECT DISTINCT hashtext(COALESCE(board_key, 'run:' || run_id)) AS h FROM runs
  WHERE run_id = ANY(?::TEXT[]) AND outcome <> 'running' AND counted_tx IS NULL ORDER BY 1) k)";

int64_t number(const std::optional<std::string> &cell) {
    return cell ? std::strtoll(cell->c_str(), nullptr, 10) : 0;
}

}  // namespace

const std::vector<std::string> &count_listed_sql() {
    static const std::vector<std::string> sql = {kBoardLocks, counting_sql(kListed)};
    return sql;
}

std::string run_id_array(const std::vector<std::string> &run_ids) {
    std::string out = "{";
    for (size_t i = 0; i < run_ids.size(); ++i) {
        out += i ? ",\"" : "\"";
        for (char c : run_ids[i]) {
            if (c == '"' || c == '\\')
                out += '\\';
            out += c;
        }
        out += '"';
    }
    return out + "}";
}

int64_t count_uncounted(Db &db, std::string *error) {
    static const std::string sql = counting_sql("TRUE");
    std::vector<DbRow> rows;
    if (!db.exec(sql, {}, &rows) || rows.empty()) {
        *error = "building the aggregates: " + db.error().message;
        return -1;
    }
    return number(rows[0][0]);
}

const std::vector<int64_t> &duration_buckets() {
    static const std::vector<int64_t> bounds = [] {
        std::vector<int64_t> b = {0};
        while (b.back() < 24 * kHourMs) {
            const int64_t t = b.back();
            // At most 9 % above the last bound, and at least 1 ms.
            b.push_back(std::max(t + 1, t + t * 9 / 100));
        }
        return b;
    }();
    return bounds;
}

int64_t Histogram::count() const {
    int64_t n = 0;
    for (const auto &entry : buckets)
        n += entry.second;
    return n;
}

double Histogram::at_rank(int64_t rank) const {
    const std::vector<int64_t> &b = duration_buckets();
    int64_t seen = 0;
    for (const auto &[bucket, n] : buckets) {
        seen += n;
        if (seen < rank)
            continue;
        if (bucket < 0)
            return 0;
        const size_t i = static_cast<size_t>(bucket);
        if (i + 1 >= b.size())
            return static_cast<double>(b.back());
        const int64_t lo = b[i], hi = b[i + 1] - 1;  // the durations it holds, in whole ms
        return lo == hi ? static_cast<double>(lo)
                        : std::sqrt(static_cast<double>(lo) * static_cast<double>(hi));
    }
    return -1;
}

double Histogram::percentile(double p) const {
    const int64_t n = count();
    if (n == 0)
        return -1;
    int64_t rank = static_cast<int64_t>(std::ceil(p * static_cast<double>(n) - 1e-9));
    return at_rank(std::clamp<int64_t>(rank, 1, n));
}

int64_t hour_floor(int64_t ms) {
    return ms - ((ms % kHourMs) + kHourMs) % kHourMs;
}

namespace {

// The window and filters over the aggregates' hours, as fixed SQL with bound parameters.
std::string agg_where(const RecordFilter &f, std::vector<DbValue> *params, bool plan = true) {
    std::string sql = " WHERE 1 = 1";
    if (f.since_ms) {
        sql += " AND g.hour_ms >= ?";
        params->push_back(hour_floor(f.since_ms));
    }
    if (f.until_ms) {
        sql += " AND g.hour_ms < ?";
        params->push_back(hour_floor(f.until_ms + kHourMs - 1));
    }
    if (plan && !f.plan.empty()) {
        sql += " AND g.plan_name = ?";
        params->push_back(f.plan);
    }
    if (!f.station.empty()) {
        sql += " AND g.station = ?";
        params->push_back(f.station);
    }
    return sql;
}

// The group of an hour's row.
std::string group_of(YieldBy by, const std::string &station, const std::string &plan,
                     int64_t hour_ms) {
    switch (by) {
        case YieldBy::kStation:
            return station.empty() ? "-" : station;
        case YieldBy::kPlan:
            return plan.empty() ? "-" : plan;
        case YieldBy::kHour:
            return os::local_hour(hour_ms);
        case YieldBy::kDay:
            return os::local_date(hour_ms);
        case YieldBy::kNone:
        case YieldBy::kSlot:
            break;
    }
    return "";
}

struct Counter {
    YieldFigures f;
    std::map<int, YieldFigures::Test> tests;
    struct Failure {
        std::string name;
        int64_t failing = 0, failed = 0;
        std::map<std::string, int64_t> reasons;
    };
    std::map<int, Failure> failures;
    std::map<std::string, int64_t> run_reasons;

    YieldFigures result() const {
        YieldFigures out = f;
        for (const auto &[code, t] : tests)
            out.tests.push_back(t);
        for (const auto &[code, t] : failures) {
            if (t.failed == 0 && t.failing == 0)
                continue;
            YieldFigures::Failure row;
            row.code = code;
            row.name = t.name;
            row.boards = t.failing;
            row.count = t.failed;
            row.reasons.assign(t.reasons.begin(), t.reasons.end());
            std::stable_sort(row.reasons.begin(), row.reasons.end(),
                             [](const auto &a, const auto &b) { return a.second > b.second; });
            out.pareto.push_back(std::move(row));
        }
        for (const auto &[reason, runs] : run_reasons) {
            YieldFigures::Failure row;
            row.reason = reason;
            row.boards = runs;
            row.count = runs;
            out.pareto.push_back(std::move(row));
        }
        std::stable_sort(out.pareto.begin(), out.pareto.end(), [](const auto &a, const auto &b) {
            return a.boards != b.boards ? a.boards > b.boards : a.count > b.count;
        });
        return out;
    }
};

}  // namespace

bool query_yield(Db &db, const RecordFilter &filter, YieldBy by, YieldReport *report,
                 std::string *error) {
    if (by == YieldBy::kSlot) {
        *error = "the aggregates are not kept by slot";
        return false;
    }
    Counter total;
    std::map<std::string, Counter> groups;
    auto counters = [&](const std::string &station, const std::string &plan, int64_t hour_ms) {
        std::vector<Counter *> out = {&total};
        if (by != YieldBy::kNone)
            out.push_back(&groups[group_of(by, station, plan, hour_ms)]);
        return out;
    };
    int64_t first = 0, last = 0;
    std::vector<DbValue> p;
    std::string w = agg_where(filter, &p);
    bool ok = db.each(
        "SELECT g.hour_ms, g.station, g.plan_name, SUM(g.runs), SUM(g.passed), SUM(g.failed), "
        "SUM(g.errors), SUM(g.interrupted), SUM(g.golden_runs), SUM(g.mismatch_runs), "
        "SUM(g.boards), SUM(g.first_pass), SUM(g.final_passed), SUM(g.retested) FROM agg_hours "
        "g" +
            w + " GROUP BY 1, 2, 3",
        p, [&](const DbRow &row) {
            const int64_t hour = number(row[0]);
            for (Counter *c : counters(row[1].value_or(""), row[2].value_or(""), hour)) {
                YieldFigures &f = c->f;
                f.runs += number(row[3]);
                f.passed += number(row[4]);
                f.failed += number(row[5]);
                f.errors += number(row[6]);
                f.interrupted += number(row[7]);
                f.golden_runs += number(row[8]);
                f.label_mismatch_runs += number(row[9]);
                f.boards += number(row[10]);
                f.first_pass += number(row[11]);
                f.final_passed += number(row[12]);
                f.retested += number(row[13]);
            }
            if (number(row[3]) > 0) {
                first = first ? std::min(first, hour) : hour;
                last = std::max(last, hour);
            }
            return true;
        });
    if (ok) {
        p.clear();
        w = agg_where(filter, &p);
        ok = db.each(
            "SELECT g.hour_ms, g.station, g.plan_name, g.code, MIN(g.name), SUM(g.runs), "
            "SUM(g.attempts), SUM(g.retries), SUM(g.failed), SUM(g.failing_runs) FROM agg_tests "
            "g" +
                w + " GROUP BY 1, 2, 3, 4",
            p, [&](const DbRow &row) {
                const int code = static_cast<int>(number(row[3]));
                for (Counter *c :
                     counters(row[1].value_or(""), row[2].value_or(""), number(row[0]))) {
                    YieldFigures::Test &t = c->tests[code];
                    t.code = code;
                    if (t.name.empty())
                        t.name = row[4].value_or("");
                    t.runs += number(row[5]);
                    t.attempts += number(row[6]);
                    t.retries += number(row[7]);
                    Counter::Failure &fail = c->failures[code];
                    if (fail.name.empty())
                        fail.name = row[4].value_or("");
                    fail.failed += number(row[8]);
                    fail.failing += number(row[9]);
                }
                return true;
            });
    }
    if (ok) {
        p.clear();
        w = agg_where(filter, &p);
        ok = db.each(
            "SELECT g.hour_ms, g.station, g.plan_name, g.code, g.reason, SUM(g.count) FROM "
            "agg_reasons g" +
                w + " GROUP BY 1, 2, 3, 4, 5",
            p, [&](const DbRow &row) {
                const int code = static_cast<int>(number(row[3]));
                const std::string reason = row[4].value_or("");
                for (Counter *c :
                     counters(row[1].value_or(""), row[2].value_or(""), number(row[0]))) {
                    if (code == 0)
                        c->run_reasons[reason] += number(row[5]);
                    else
                        c->failures[code].reasons[reason] += number(row[5]);
                }
                return true;
            });
    }
    if (!ok) {
        *error = "aggregates: " + db.error().message;
        return false;
    }
    // The scans refused in the window, from the events (of no plan), as the rows count them.
    if (filter.plan.empty()) {
        std::vector<DbValue> q = {kEventScanRefused};
        std::string sql = "SELECT station, time_ms FROM line_events WHERE kind = ?";
        if (filter.since_ms) {
            sql += " AND time_ms >= ?";
            q.push_back(hour_floor(filter.since_ms));
        }
        if (filter.until_ms) {
            sql += " AND time_ms < ?";
            q.push_back(hour_floor(filter.until_ms + kHourMs - 1));
        }
        if (!filter.station.empty()) {
            sql += " AND station = ?";
            q.push_back(filter.station);
        }
        if (!db.each(sql, q, [&](const DbRow &row) {
                const int64_t t = number(row[1]);
                for (Counter *c : counters(row[0].value_or(""), "", hour_floor(t)))
                    ++c->f.refused_scans;
                return true;
            })) {
            *error = "aggregates: " + db.error().message;
            return false;
        }
    }
    *report = YieldReport();
    report->by = by;
    report->since_ms = filter.since_ms;
    report->until_ms = filter.until_ms;
    report->plan = filter.plan;
    report->station = filter.station;
    report->total = total.result();
    for (const auto &[value, counter] : groups)
        report->groups.emplace_back(value, counter.result());
    report->first_start_ms = first;
    report->last_start_ms = last;
    return true;
}

bool query_durations(Db &db, const RecordFilter &filter, std::map<int, Histogram> *by_code,
                     std::string *error) {
    by_code->clear();
    std::vector<DbValue> p;
    const std::string w = agg_where(filter, &p, false);
    if (!filter.plan.empty()) {
        *error = "the durations are not kept by plan";
        return false;
    }
    const bool ok =
        db.each("SELECT g.code, g.bucket, SUM(g.count) FROM agg_durations g" + w + " GROUP BY 1, 2",
                p, [&](const DbRow &row) {
                    (*by_code)[static_cast<int>(number(row[0]))]
                        .buckets[static_cast<int>(number(row[1]))] += number(row[2]);
                    return true;
                });
    if (!ok)
        *error = "aggregates: " + db.error().message;
    return ok;
}

void shift_window(int64_t now_ms, std::vector<int> starts, int64_t *since_ms, int64_t *until_ms) {
    if (starts.empty())
        starts = {0};
    std::sort(starts.begin(), starts.end());
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
    // Each start on the day before, this day and the next, in local time: the last one not
    // after now begins the shift, the one after it ends it.
    std::tm today{};
    os::local_time(static_cast<std::time_t>(now_ms / 1000), &today);
    std::vector<int64_t> bounds;
    for (int day = -1; day <= 1; ++day) {
        for (int minutes : starts) {
            std::tm tm = today;
            tm.tm_mday += day;
            tm.tm_hour = minutes / 60;
            tm.tm_min = minutes % 60;
            tm.tm_sec = 0;
            tm.tm_isdst = -1;
            const std::time_t t = std::mktime(&tm);
            if (t != static_cast<std::time_t>(-1))
                bounds.push_back(static_cast<int64_t>(t) * 1000);
        }
    }
    std::sort(bounds.begin(), bounds.end());
    *since_ms = bounds.front();
    *until_ms = bounds.back();
    for (size_t i = 0; i < bounds.size(); ++i) {
        if (bounds[i] <= now_ms) {
            *since_ms = bounds[i];
            if (i + 1 < bounds.size())
                *until_ms = bounds[i + 1];
        }
    }
}

}  // namespace aggregates
}  // namespace station
