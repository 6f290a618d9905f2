/*
 * Keeps hourly sums of test runs in PostgreSQL tables and answers yield and duration questions
 * from them, without reading the runs themselves. New runs enter through one large counting
 * statement, either for the listed runs of an upload, after their boards' locks are taken in the
 * same transaction, or for the finished runs still uncounted. The mark runs.counted_tx joins both
 * ways, so a run adds to the tables once. Queries build their SQL from a record filter, read
 * summed rows and add them up per group. Both sides share one list of duration bounds.
 */
#include "station/records/aggregates.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <set>

#include "station/os/time.h"

namespace station {
namespace aggregates {

// Adds the mark that the counting statement sets, and creates the tables in bare form.
// kServerSchema has to come after it: its DROP TABLE has no IF EXISTS and would fail if one of
// these five were missing. It does not drop the two tables of causes, so it fits only a database
// without them.
const char *const kServerSchemaV6 = R"(
ALTER TABLE runs ADD COLUMN counted_tx BIGINT;
CREATE TABLE agg_boards (board_key TEXT PRIMARY KEY);
CREATE TABLE agg_hours (hour_ms BIGINT);
CREATE TABLE agg_tests (hour_ms BIGINT);
CREATE TABLE agg_reasons (hour_ms BIGINT);
CREATE TABLE agg_durations (hour_ms BIGINT);
)";

// Every run is counted again into the tables as they are now. The hours' tables are written in
// the order of their keys, hours first (a window's rows stay together when they are built from
// a history, and two uploads that change the same rows take them in one order) and leave room
// in their pages for the updates of the hour in progress.
const char *const kServerSchema = R"(
DROP TABLE agg_boards, agg_hours, agg_tests, agg_reasons, agg_durations;
UPDATE runs SET counted_tx = NULL WHERE counted_tx IS NOT NULL;
CREATE TABLE agg_boards (
  board_key TEXT PRIMARY KEY,
  first_run_id TEXT NOT NULL,
  first_start_ms BIGINT NOT NULL,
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
  tested BIGINT NOT NULL,
  tested_first_run_id TEXT,
  tested_first_start_ms BIGINT,
  first_pass BOOLEAN,
  last_run_id TEXT,
  last_start_ms BIGINT,
  last_pass BOOLEAN
);
CREATE TABLE agg_board_causes (
  board_key TEXT NOT NULL,
  code INTEGER NOT NULL,
  reason TEXT NOT NULL,
  PRIMARY KEY (board_key, code, reason)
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
  board_runs BIGINT NOT NULL,
  board_passed BIGINT NOT NULL,
  board_failed BIGINT NOT NULL,
  board_errors BIGINT NOT NULL,
  board_interrupted BIGINT NOT NULL,
  boards BIGINT NOT NULL,
  first_pass BIGINT NOT NULL,
  final_passed BIGINT NOT NULL,
  retested BIGINT NOT NULL,
  failing_boards BIGINT NOT NULL,
  PRIMARY KEY (hour_ms, station, line, plan_name, model, operator_id)
) WITH (fillfactor = 70);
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
  failed BIGINT NOT NULL,
  failing_runs BIGINT NOT NULL,
  ran_runs BIGINT NOT NULL,
  ran_attempts BIGINT NOT NULL,
  ran_errors BIGINT NOT NULL,
  retested_runs BIGINT NOT NULL,
  board_ms BIGINT NOT NULL,
  operator_ms BIGINT NOT NULL,
  PRIMARY KEY (hour_ms, station, line, plan_name, model, code)
) WITH (fillfactor = 70);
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
) WITH (fillfactor = 70);
CREATE TABLE agg_causes (
  hour_ms BIGINT NOT NULL,
  station TEXT NOT NULL,
  line TEXT NOT NULL,
  plan_name TEXT NOT NULL,
  model TEXT NOT NULL,
  code INTEGER NOT NULL,
  reason TEXT NOT NULL,
  name TEXT,
  runs BIGINT NOT NULL,
  boards BIGINT NOT NULL,
  PRIMARY KEY (hour_ms, station, line, plan_name, model, code, reason)
) WITH (fillfactor = 70);
CREATE TABLE agg_durations (
  hour_ms BIGINT NOT NULL,
  station TEXT NOT NULL,
  line TEXT NOT NULL,
  plan_name TEXT NOT NULL,
  model TEXT NOT NULL,
  code INTEGER NOT NULL,
  bucket INTEGER NOT NULL,
  count BIGINT NOT NULL,
  PRIMARY KEY (hour_ms, station, line, plan_name, model, code, bucket)
) WITH (fillfactor = 70);
)";

namespace {

// The same hour length is written as a number in the counting SQL; the two must stay equal, or the
// window filters would cut through the stored hours.
constexpr int64_t kHourMs = 3600000;

// The line of a run and the operator's wait of an attempt, as the rows keep them.
constexpr const char *kLineColumn = "COALESCE(r.line_name, '')";
// A missing or negative wait counts as 0, so it cannot lower an hour's sum.
constexpr const char *kOperatorMsColumn = "GREATEST(COALESCE(x.operator_ms, 0), 0)";

// The SQL array of the buckets' lower bounds, for width_bucket (1-based: bucket i + 1 there is
// our bucket i).
std::string bounds_array() {
    std::string out = "ARRAY[";
    const std::vector<int64_t> &b = duration_buckets();
    for (size_t i = 0; i < b.size(); ++i)
        out += (i ? "," : "") + std::to_string(b[i]);
    return out + "]::BIGINT[]";
}

// Each search resumes behind the text just put in, so a replacement that contains the marker is
// not expanded again. An empty `from` would be found at every position and the loop would never
// end.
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
//   f   the tested runs (pass or fail) and their boards; g: each board's first and last among
//       them and how many; nb: the boards' rows as they were (old_…) and as they become
//   the board figures move from the hour of a board's old first run to that of its new one.
std::string counting_sql(const std::string &selection) {
    // The parts of a PostgreSQL WITH read the tables as they were before the statement, so nb
    // still sees a board's old row while kept_boards replaces it. kept_hours takes the old figures
    // off with a minus sign and adds the new ones. Say a board failed at 09:00 and passes at
    // 11:00: hour 11 gets runs +1 and passed +1, while hour 9 gets board_runs -1 and +2, boards -1
    // and +1, final_passed 0 and +1, retested 0 and +1. Its first_pass stays false, because the
    // earlier tested run decides it.
    std::string sql = R"(
WITH m AS (
  UPDATE runs r SET counted_tx = txid_current()
  WHERE {SEL} AND r.outcome <> 'running' AND r.counted_tx IS NULL
  RETURNING r.run_id, r.start_ms - r.start_ms % 3600000 AS hour_ms, r.station,
    {LINE} AS line, COALESCE(r.plan_name, '') AS plan_name, COALESCE(r.model, '') AS model,
    COALESCE(r.operator_id, '') AS operator_id, r.start_ms, r.outcome,
    COALESCE(r.reason_code, '') AS reason, r.purpose = 'golden' AS golden,
    COALESCE(r.reason_code, '') = 'label.mismatch' AS mismatch,
    COALESCE(r.board_key, 'run:' || r.run_id) AS board_key),
p AS (
  SELECT m.*, m.outcome IN ('pass', 'fail') AS tested,
    m.outcome = 'pass' AND NOT EXISTS (
      SELECT 1 FROM attempts x WHERE x.run_id = m.run_id AND x.attempt > 1) AS clean
  FROM m WHERE NOT golden AND NOT mismatch),
a AS (
  SELECT p.hour_ms, p.station, p.line, p.plan_name, p.model, p.run_id, x.position, x.code,
    x.name, x.attempt, x.outcome, x.outcome IN ('pass', 'fail', 'error') AS ran,
    COALESCE(x.reason_code, '') AS reason, GREATEST(COALESCE(x.duration_ms, 0), 0) AS board_ms,
    {OPERATOR_MS} AS operator_ms,
    x.attempt = MAX(x.attempt) OVER (PARTITION BY x.run_id, x.position) AS last
  FROM p JOIN attempts x ON x.run_id = p.run_id),
g AS (
  SELECT board_key, COUNT(*) AS runs, COUNT(*) FILTER (WHERE outcome = 'pass') AS passed,
    COUNT(*) FILTER (WHERE outcome = 'fail') AS failed,
    COUNT(*) FILTER (WHERE outcome = 'error') AS errors,
    COUNT(*) FILTER (WHERE outcome = 'interrupted') AS interrupted,
    (array_agg(run_id ORDER BY start_ms, run_id))[1] AS first_run_id,
    MIN(start_ms) AS first_start_ms,
    (array_agg(hour_ms ORDER BY start_ms, run_id))[1] AS hour_ms,
    (array_agg(station ORDER BY start_ms, run_id))[1] AS station,
    (array_agg(line ORDER BY start_ms, run_id))[1] AS line,
    (array_agg(plan_name ORDER BY start_ms, run_id))[1] AS plan_name,
    (array_agg(model ORDER BY start_ms, run_id))[1] AS model,
    (array_agg(operator_id ORDER BY start_ms, run_id))[1] AS operator_id,
    COUNT(*) FILTER (WHERE tested) AS tested,
    (array_agg(run_id ORDER BY start_ms, run_id) FILTER (WHERE tested))[1]
      AS tested_first_run_id,
    MIN(start_ms) FILTER (WHERE tested) AS tested_first_start_ms,
    (array_agg(clean ORDER BY start_ms, run_id) FILTER (WHERE tested))[1] AS first_pass,
    (array_agg(run_id ORDER BY start_ms DESC, run_id DESC) FILTER (WHERE tested))[1]
      AS last_run_id,
    MAX(start_ms) FILTER (WHERE tested) AS last_start_ms,
    (array_agg(outcome = 'pass' ORDER BY start_ms DESC, run_id DESC) FILTER (WHERE tested))[1]
      AS last_pass
  FROM p GROUP BY board_key),
nb AS (
  SELECT g.board_key, o.board_key IS NOT NULL AS known, c.nf,
    o.hour_ms AS old_hour_ms, o.station AS old_station, o.line AS old_line,
    o.plan_name AS old_plan_name, o.model AS old_model, o.operator_id AS old_operator_id,
    o.runs AS old_runs, o.passed AS old_passed, o.failed AS old_failed, o.errors AS old_errors,
    o.interrupted AS old_interrupted, o.tested AS old_tested, o.first_pass AS old_first_pass,
    o.last_pass AS old_last_pass,
    CASE WHEN c.nf THEN g.first_run_id ELSE o.first_run_id END AS first_run_id,
    CASE WHEN c.nf THEN g.first_start_ms ELSE o.first_start_ms END AS first_start_ms,
    CASE WHEN c.nf THEN g.hour_ms ELSE o.hour_ms END AS hour_ms,
    CASE WHEN c.nf THEN g.station ELSE o.station END AS station,
    CASE WHEN c.nf THEN g.line ELSE o.line END AS line,
    CASE WHEN c.nf THEN g.plan_name ELSE o.plan_name END AS plan_name,
    CASE WHEN c.nf THEN g.model ELSE o.model END AS model,
    CASE WHEN c.nf THEN g.operator_id ELSE o.operator_id END AS operator_id,
    g.runs + COALESCE(o.runs, 0) AS runs, g.passed + COALESCE(o.passed, 0) AS passed,
    g.failed + COALESCE(o.failed, 0) AS failed, g.errors + COALESCE(o.errors, 0) AS errors,
    g.interrupted + COALESCE(o.interrupted, 0) AS interrupted,
    g.tested + COALESCE(o.tested, 0) AS tested,
    CASE WHEN c.ntf THEN g.tested_first_run_id ELSE o.tested_first_run_id END
      AS tested_first_run_id,
    CASE WHEN c.ntf THEN g.tested_first_start_ms ELSE o.tested_first_start_ms END
      AS tested_first_start_ms,
    CASE WHEN c.ntf THEN g.first_pass ELSE o.first_pass END AS first_pass,
    CASE WHEN c.ntl THEN g.last_run_id ELSE o.last_run_id END AS last_run_id,
    CASE WHEN c.ntl THEN g.last_start_ms ELSE o.last_start_ms END AS last_start_ms,
    CASE WHEN c.ntl THEN g.last_pass ELSE o.last_pass END AS last_pass
  FROM g LEFT JOIN agg_boards o ON o.board_key = g.board_key
  CROSS JOIN LATERAL (SELECT
    o.board_key IS NULL OR (g.first_start_ms, g.first_run_id) < (o.first_start_ms, o.first_run_id)
      AS nf,
    g.tested > 0 AND (o.board_key IS NULL OR o.tested = 0 OR (g.tested_first_start_ms,
      g.tested_first_run_id) < (o.tested_first_start_ms, o.tested_first_run_id)) AS ntf,
    g.tested > 0 AND (o.board_key IS NULL OR o.tested = 0 OR (g.last_start_ms, g.last_run_id)
      > (o.last_start_ms, o.last_run_id)) AS ntl) c),
kept_boards AS (
  INSERT INTO agg_boards (board_key, first_run_id, first_start_ms, hour_ms, station, line,
    plan_name, model, operator_id, runs, passed, failed, errors, interrupted, tested,
    tested_first_run_id, tested_first_start_ms, first_pass, last_run_id, last_start_ms,
    last_pass)
  SELECT board_key, first_run_id, first_start_ms, hour_ms, station, line, plan_name, model,
    operator_id, runs, passed, failed, errors, interrupted, tested, tested_first_run_id,
    tested_first_start_ms, first_pass, last_run_id, last_start_ms, last_pass FROM nb
  ON CONFLICT (board_key) DO UPDATE SET first_run_id = excluded.first_run_id,
    first_start_ms = excluded.first_start_ms, hour_ms = excluded.hour_ms,
    station = excluded.station, line = excluded.line, plan_name = excluded.plan_name,
    model = excluded.model, operator_id = excluded.operator_id, runs = excluded.runs,
    passed = excluded.passed, failed = excluded.failed, errors = excluded.errors,
    interrupted = excluded.interrupted, tested = excluded.tested,
    tested_first_run_id = excluded.tested_first_run_id,
    tested_first_start_ms = excluded.tested_first_start_ms, first_pass = excluded.first_pass,
    last_run_id = excluded.last_run_id, last_start_ms = excluded.last_start_ms,
    last_pass = excluded.last_pass),
kept_hours AS (
  INSERT INTO agg_hours (hour_ms, station, line, plan_name, model, operator_id, runs, passed,
    failed, errors, interrupted, golden_runs, mismatch_runs, board_runs, board_passed,
    board_failed, board_errors, board_interrupted, boards, first_pass, final_passed, retested,
    failing_boards)
  SELECT hour_ms, station, line, plan_name, model, operator_id, SUM(runs), SUM(passed),
    SUM(failed), SUM(errors), SUM(interrupted), SUM(golden_runs), SUM(mismatch_runs),
    SUM(board_runs), SUM(board_passed), SUM(board_failed), SUM(board_errors),
    SUM(board_interrupted), SUM(boards), SUM(first_pass), SUM(final_passed), SUM(retested),
    SUM(failing_boards)
  FROM (
    SELECT hour_ms, station, line, plan_name, model, operator_id,
      (NOT golden AND NOT mismatch)::INT AS runs,
      (NOT golden AND NOT mismatch AND outcome = 'pass')::INT AS passed,
      (NOT golden AND NOT mismatch AND outcome = 'fail')::INT AS failed,
      (NOT golden AND NOT mismatch AND outcome = 'error')::INT AS errors,
      (NOT golden AND NOT mismatch AND outcome = 'interrupted')::INT AS interrupted,
      golden::INT AS golden_runs, (NOT golden AND mismatch)::INT AS mismatch_runs,
      0 AS board_runs, 0 AS board_passed, 0 AS board_failed, 0 AS board_errors,
      0 AS board_interrupted, 0 AS boards, 0 AS first_pass, 0 AS final_passed, 0 AS retested,
      0 AS failing_boards
    FROM m
    UNION ALL
    SELECT old_hour_ms, old_station, old_line, old_plan_name, old_model, old_operator_id,
      0, 0, 0, 0, 0, 0, 0, -old_runs, -old_passed, -old_failed, -old_errors, -old_interrupted,
      -((old_tested > 0)::INT), -((old_tested > 0 AND old_first_pass)::INT),
      -((old_tested > 0 AND old_last_pass)::INT), -((old_tested > 1)::INT),
      -((old_failed + old_errors > 0)::INT)
    FROM nb WHERE known
    UNION ALL
    SELECT hour_ms, station, line, plan_name, model, operator_id, 0, 0, 0, 0, 0, 0, 0, runs,
      passed, failed, errors, interrupted, (tested > 0)::INT,
      (tested > 0 AND first_pass)::INT, (tested > 0 AND last_pass)::INT, (tested > 1)::INT,
      (failed + errors > 0)::INT
    FROM nb) d
  GROUP BY 1, 2, 3, 4, 5, 6 ORDER BY 1, 2, 3, 4, 5, 6
  ON CONFLICT (hour_ms, station, line, plan_name, model, operator_id) DO UPDATE SET
    runs = agg_hours.runs + excluded.runs, passed = agg_hours.passed + excluded.passed,
    failed = agg_hours.failed + excluded.failed, errors = agg_hours.errors + excluded.errors,
    interrupted = agg_hours.interrupted + excluded.interrupted,
    golden_runs = agg_hours.golden_runs + excluded.golden_runs,
    mismatch_runs = agg_hours.mismatch_runs + excluded.mismatch_runs,
    board_runs = agg_hours.board_runs + excluded.board_runs,
    board_passed = agg_hours.board_passed + excluded.board_passed,
    board_failed = agg_hours.board_failed + excluded.board_failed,
    board_errors = agg_hours.board_errors + excluded.board_errors,
    board_interrupted = agg_hours.board_interrupted + excluded.board_interrupted,
    boards = agg_hours.boards + excluded.boards,
    first_pass = agg_hours.first_pass + excluded.first_pass,
    final_passed = agg_hours.final_passed + excluded.final_passed,
    retested = agg_hours.retested + excluded.retested,
    failing_boards = agg_hours.failing_boards + excluded.failing_boards),
kept_tests AS (
  INSERT INTO agg_tests (hour_ms, station, line, plan_name, model, code, name, runs, attempts,
    retries, failed, failing_runs, ran_runs, ran_attempts, ran_errors, retested_runs, board_ms,
    operator_ms)
  SELECT hour_ms, station, line, plan_name, model, code, MIN(name), COUNT(*), SUM(attempts),
    SUM(retries), SUM(failed), COUNT(*) FILTER (WHERE failing), COUNT(*) FILTER (WHERE ran > 0),
    SUM(ran), SUM(ran_errors), COUNT(*) FILTER (WHERE retested), SUM(board_ms),
    SUM(operator_ms)
  FROM (
    SELECT hour_ms, station, line, plan_name, model, run_id, code, MIN(name) AS name,
      COUNT(*) AS attempts, COUNT(*) FILTER (WHERE attempt > 1) AS retries,
      COUNT(*) FILTER (WHERE outcome = 'fail') AS failed,
      BOOL_OR(last AND outcome = 'fail') AS failing, COUNT(*) FILTER (WHERE ran) AS ran,
      BOOL_OR(ran AND attempt > 1) AS retested,
      COUNT(*) FILTER (WHERE outcome = 'error') AS ran_errors,
      COALESCE(SUM(board_ms) FILTER (WHERE ran), 0) AS board_ms,
      COALESCE(SUM(operator_ms) FILTER (WHERE ran), 0) AS operator_ms
    FROM a GROUP BY 1, 2, 3, 4, 5, 6, 7) t
  GROUP BY 1, 2, 3, 4, 5, 6 ORDER BY 1, 2, 3, 4, 5, 6
  ON CONFLICT (hour_ms, station, line, plan_name, model, code) DO UPDATE SET
    name = COALESCE(agg_tests.name, excluded.name), runs = agg_tests.runs + excluded.runs,
    attempts = agg_tests.attempts + excluded.attempts,
    retries = agg_tests.retries + excluded.retries, failed = agg_tests.failed + excluded.failed,
    failing_runs = agg_tests.failing_runs + excluded.failing_runs,
    ran_runs = agg_tests.ran_runs + excluded.ran_runs,
    ran_attempts = agg_tests.ran_attempts + excluded.ran_attempts,
    ran_errors = agg_tests.ran_errors + excluded.ran_errors,
    retested_runs = agg_tests.retested_runs + excluded.retested_runs,
    board_ms = agg_tests.board_ms + excluded.board_ms,
    operator_ms = agg_tests.operator_ms + excluded.operator_ms),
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
  GROUP BY 1, 2, 3, 4, 5, 6, 7 ORDER BY 1, 2, 3, 4, 5, 6, 7
  ON CONFLICT (hour_ms, station, line, plan_name, model, code, reason) DO UPDATE SET
    count = agg_reasons.count + excluded.count),
fa AS (
  SELECT DISTINCT ON (run_id) run_id, code, name, reason FROM a
  WHERE last AND outcome IN ('fail', 'error') ORDER BY run_id, position),
fc AS (
  SELECT p.board_key, p.hour_ms, p.station, p.line, p.plan_name, p.model,
    COALESCE(fa.code, 0) AS code, fa.name,
    CASE WHEN fa.run_id IS NULL THEN COALESCE(NULLIF(p.reason, ''), '-')
      ELSE COALESCE(NULLIF(fa.reason, ''), '-') END AS reason
  FROM p LEFT JOIN fa ON fa.run_id = p.run_id WHERE p.outcome IN ('fail', 'error')),
new_causes AS (
  INSERT INTO agg_board_causes (board_key, code, reason)
  SELECT DISTINCT board_key, code, reason FROM fc
  ON CONFLICT DO NOTHING RETURNING board_key, code, reason),
moved_causes AS (
  SELECT nb.*, c.code, c.reason FROM agg_board_causes c JOIN nb ON nb.board_key = c.board_key
  WHERE nb.known AND nb.nf),
kept_causes AS (
  INSERT INTO agg_causes (hour_ms, station, line, plan_name, model, code, reason, name, runs,
    boards)
  SELECT hour_ms, station, line, plan_name, model, code, reason, MIN(name), SUM(runs),
    SUM(boards)
  FROM (
    SELECT hour_ms, station, line, plan_name, model, code, reason, name, 1 AS runs, 0 AS boards
    FROM fc
    UNION ALL
    SELECT nb.hour_ms, nb.station, nb.line, nb.plan_name, nb.model, n.code, n.reason, NULL, 0, 1
    FROM new_causes n JOIN nb ON nb.board_key = n.board_key
    UNION ALL
    SELECT old_hour_ms, old_station, old_line, old_plan_name, old_model, code, reason, NULL, 0,
      -1 FROM moved_causes
    UNION ALL
    SELECT hour_ms, station, line, plan_name, model, code, reason, NULL, 0, 1 FROM moved_causes
  ) e
  GROUP BY 1, 2, 3, 4, 5, 6, 7 ORDER BY 1, 2, 3, 4, 5, 6, 7
  ON CONFLICT (hour_ms, station, line, plan_name, model, code, reason) DO UPDATE SET
    name = COALESCE(agg_causes.name, excluded.name), runs = agg_causes.runs + excluded.runs,
    boards = agg_causes.boards + excluded.boards),
kept_durations AS (
  INSERT INTO agg_durations (hour_ms, station, line, plan_name, model, code, bucket, count)
  SELECT hour_ms, station, line, plan_name, model, code,
    width_bucket(board_ms, {BOUNDS}) - 1, COUNT(*)
  FROM a WHERE ran
  GROUP BY 1, 2, 3, 4, 5, 6, 7 ORDER BY 1, 2, 3, 4, 5, 6, 7
  ON CONFLICT (hour_ms, station, line, plan_name, model, code, bucket) DO UPDATE SET
    count = agg_durations.count + excluded.count)
SELECT COUNT(*) FROM m)";
    // The selection goes in unbracketed before an AND, so one that holds an OR needs parentheses
    // of its own. A ? in it is the statement's only parameter.
    replace_all(&sql, "{SEL}", selection);
    // Runs without a line name are kept under an empty one: the column is part of the primary key,
    // and NULLs would neither be allowed there nor meet in ON CONFLICT.
    replace_all(&sql, "{LINE}", kLineColumn);
    replace_all(&sql, "{OPERATOR_MS}", kOperatorMsColumn);
    // width_bucket counts from 1, so 35 ms, which lies between the bounds 34 and 36, gives 34
    // there and bucket 33 here. Durations are raised to at least 0 before, which keeps the result
    // from reaching -1; those past the last bound fall into the last bucket.
    replace_all(&sql, "{BOUNDS}", bounds_array());
    // The closing SELECT names only m, yet PostgreSQL carries out the writing parts all the same;
    // its one row is the number of runs counted now, golden and mismatched ones included. For the
    // causes, RETURNING yields only the board, code and reason not stored before, so
    // agg_causes.boards rises once per board however often the cause comes back. moved_causes
    // reads the table without those new rows and shifts just the old ones to the board's new first
    // hour, so none is added twice.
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

// The two statements take the same single parameter and must run in this order in one transaction.
// The locks last until it ends, and under PostgreSQL's default isolation the counting statement
// then takes a new snapshot, which includes what another upload of the same board has just
// committed. Without the locks, two uploads could subtract the same old board row and both add
// their own.
const std::vector<std::string> &count_listed_sql() {
    static const std::vector<std::string> sql = {kBoardLocks, counting_sql(kListed)};
    return sql;
}

// Writes a PostgreSQL array literal: the ids a"b and c become {"a\"b","c"}. Quoting each id keeps
// commas, braces, an empty id or the word NULL from being read as syntax. An empty list gives {},
// which matches no run.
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

// Counts every finished run that has no mark yet and returns how many there were, or -1 with
// *error set; 0 is a valid result. Thanks to the marks a second call does not select the same runs
// again.
int64_t count_uncounted(Db &db, std::string *error) {
    static const std::string sql = counting_sql("TRUE");
    // Over the whole history the server joins by hashing: nested loops over the statement's
    // own results (of unknown size to the planner) would grow with the square of the runs.
    std::vector<DbRow> rows;
    // SET lasts for the session, so the RESET gives later statements on this connection their
    // usual plans back. The chain stops at the first step that fails, and the check for a row
    // guards rows[0] below.
    const bool ok = db.exec_script("SET enable_nestloop = off") && db.exec(sql, {}, &rows) &&
                    !rows.empty() && db.exec_script("RESET enable_nestloop");
    if (!ok) {
        *error = "building the aggregates: " + db.error().message;
        return -1;
    }
    return number(rows[0][0]);
}

// Lower bounds in ms, ascending. The tables store only a bucket's index, so changing this list
// gives the rows already in agg_durations another meaning; they would have to be counted again.
const std::vector<int64_t> &duration_buckets() {
    static const std::vector<int64_t> bounds = [] {
        std::vector<int64_t> b;
        for (int64_t ms = 0; ms < 16; ++ms)
            b.push_back(ms);
        // Each power of two is cut into 16 equal steps, so a bucket is never wider than a
        // sixteenth of its lower bound. For e = 10 the step is 64: 1024, 1088 and so on up to
        // 1984, and e = 11 goes on at 2048 without a gap. In all there are 16 + 36 * 16 = 592
        // bounds.
        for (int e = 4; e < 40; ++e)
            for (int64_t k = 0; k < 16; ++k)
                b.push_back((int64_t{1} << e) + k * (int64_t{1} << (e - 4)));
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

// Finds the bucket that holds the rank-th shortest duration, counted from 1, by adding up counts
// in ascending bucket order. With 3 durations in bucket 20 and 1 in bucket 33, rank 3 gives 20 and
// rank 4 gives 35, since bucket 33 covers 34 and 35. A rank above the number of durations gives
// -1.
double Histogram::at_rank(int64_t rank) const {
    const std::vector<int64_t> &b = duration_buckets();
    int64_t seen = 0;
    for (const auto &[bucket, n] : buckets) {
        seen += n;
        if (seen < rank)
            continue;
        const size_t i = static_cast<size_t>(std::max(bucket, 0));
        // The last bucket has no upper bound, so its lower one stands in; this also keeps b[i + 1]
        // in range.
        if (i + 1 >= b.size())
            return static_cast<double>(b.back());
        return static_cast<double>(b[i + 1] - 1);  // the longest duration the bucket holds
    }
    return -1;
}

double Histogram::percentile(double p) const {
    const int64_t n = count();
    // Besides having no answer, an empty histogram would call clamp with 1 above n, which is
    // undefined.
    if (n == 0)
        return -1;
    // Nearest rank: the smallest rank that covers the share p. The small subtraction undoes
    // rounding in the product: 0.07 * 100 comes out a little above 7 and would otherwise be raised
    // to 8. The clamp lets p = 0 mean the shortest duration and p = 1 or more the longest.
    int64_t rank = static_cast<int64_t>(std::ceil(p * static_cast<double>(n) - 1e-9));
    return at_rank(std::clamp<int64_t>(rank, 1, n));
}

// The second modulo turns a negative remainder into a positive one, so times before 1970 are
// rounded down too: -1 becomes -3600000, while 3700000 becomes 3600000. These are UTC hours, the
// ones the counting statement stores in hour_ms.
int64_t hour_floor(int64_t ms) {
    return ms - ((ms % kHourMs) + kHourMs) % kHourMs;
}

// Builds the condition for an aggregate table with the alias g and appends its values to *params
// in the order of the question marks. A zero time or an empty name sets no limit; the fixed 1 = 1
// lets each condition start with AND.
std::string window_where(const RecordFilter &f, std::vector<DbValue> *params) {
    std::string sql = " WHERE 1 = 1";
    if (f.since_ms) {
        sql += " AND g.hour_ms >= ?";
        params->push_back(hour_floor(f.since_ms));
    }
    // The end is rounded down and excluded: a window from 10:20 to 12:40 UTC reads the hours 10
    // and 11.
    if (f.until_ms) {
        sql += " AND g.hour_ms < ?";
        params->push_back(hour_floor(f.until_ms));
    }
    if (!f.plan.empty()) {
        sql += " AND g.plan_name = ?";
        params->push_back(f.plan);
    }
    if (!f.station.empty()) {
        sql += " AND g.station = ?";
        params->push_back(f.station);
    }
    if (!f.line.empty()) {
        sql += " AND g.line = ?";
        params->push_back(f.line);
    }
    return sql;
}

// The primary keys of the hourly tables begin with hour_ms, so with a start time an index can go
// straight to the window; turning sequential scans off steers the planner to it. Without a start
// the setting is left alone. set_ remembers whether the SET succeeded.
WindowScan::WindowScan(Db &db, const RecordFilter &filter)
    : db_(db), set_(filter.since_ms != 0 && db.exec_script("SET enable_seqscan = off")) {}

// Puts the planner back when the scan goes out of scope, early returns included. The Db must still
// be alive then.
WindowScan::~WindowScan() {
    if (set_)
        db_.exec_script("RESET enable_seqscan");
}

namespace {

// The group of an hour's row.
std::string group_of(YieldBy by, const std::string &station, const std::string &plan,
                     int64_t hour_ms) {
    // An empty name gets the label "-", so that those rows still form a visible group. Hours and
    // days are labelled in local time although hour_ms is in UTC: eight hours east of UTC, the UTC
    // hour 23:00 belongs to the next local day.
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

// Adds up rows for the total or for one group. Maps collect the tests, failures and reasons,
// because several rows can hit the same key; result() turns them into ordered lists.
struct Counter {
    YieldFigures f;
    std::map<int, YieldFigures::Test> tests;
    struct Failure {
        std::string name;
        // `failing` counts runs whose last attempt at the test failed, `failed` the failed
        // attempts themselves. A run that fails twice and then passes adds 0 and 2; they become
        // the row's boards and count.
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
            // query_yield makes an entry here for every test that ran, so tests without a failure
            // have to be left out of the list.
            if (t.failed == 0 && t.failing == 0)
                continue;
            YieldFigures::Failure row;
            row.code = code;
            row.name = t.name;
            row.boards = t.failing;
            row.count = t.failed;
            // The map hands the reasons over in name order and the sort is stable, so reasons with
            // equal counts stay in name order.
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
        // Most boards first, then most failed attempts. A test with 3 boards and 3 failures goes
        // before one with 2 boards and 5 failures. On a full tie the order built above remains:
        // tests by code, then run reasons.
        std::stable_sort(out.pareto.begin(), out.pareto.end(), [](const auto &a, const auto &b) {
            return a.boards != b.boards ? a.boards > b.boards : a.count > b.count;
        });
        return out;
    }
};

}  // namespace

// Returns the statements for agg_hours, agg_tests and agg_reasons, in that order, which
// query_yield relies on. Each begins with the hour, station and plan columns, so the group of a
// row can be worked out in the same way for all three.
std::vector<std::pair<std::string, std::vector<DbValue>>> yield_statements(
    const RecordFilter &filter, YieldBy by) {
    // Only the columns the breakdown needs are grouped by: the rest reads as one.
    const bool hours = by == YieldBy::kHour || by == YieldBy::kDay;
    // By station the keys read 0, g.station, ''. The constants keep the column numbers fixed. Days
    // need the hour as well, as the local date is worked out from it after the query.
    const std::string keys = std::string(hours ? "g.hour_ms" : "0") + ", " +
                             (by == YieldBy::kStation ? "g.station" : "''") + ", " +
                             (by == YieldBy::kPlan ? "g.plan_name" : "''");
    std::vector<std::pair<std::string, std::vector<DbValue>>> out(3);
    out[0].first =
        "SELECT " + keys +
        ", SUM(g.runs), SUM(g.passed), SUM(g.failed), "
        "SUM(g.errors), SUM(g.interrupted), SUM(g.golden_runs), SUM(g.mismatch_runs), "
        "SUM(g.boards), SUM(g.first_pass), SUM(g.final_passed), SUM(g.retested) FROM agg_hours "
        "g" +
        window_where(filter, &out[0].second) + " GROUP BY 1, 2, 3";
    // HAVING leaves out tests that have only attempts that did not run, such as skipped ones;
    // agg_tests counts pass, fail and error as run.
    out[1].first =
        "SELECT " + keys +
        ", g.code, MIN(g.name), SUM(g.ran_runs), "
        "SUM(g.ran_attempts), SUM(g.retries), SUM(g.failed), SUM(g.failing_runs) FROM agg_tests "
        "g" +
        window_where(filter, &out[1].second) +
        " GROUP BY 1, 2, 3, 4 HAVING SUM(g.ran_attempts) > 0";
    out[2].first = "SELECT " + keys +
                   ", g.code, g.reason, SUM(g.count) FROM "
                   "agg_reasons g" +
                   window_where(filter, &out[2].second) + " GROUP BY 1, 2, 3, 4, 5";
    return out;
}

std::pair<std::string, std::vector<DbValue>> durations_statement(const RecordFilter &filter) {
    std::pair<std::string, std::vector<DbValue>> out;
    out.first = "SELECT g.code, g.bucket, SUM(g.count) FROM agg_durations g" +
                window_where(filter, &out.second) + " GROUP BY 1, 2";
    return out;
}

// Writes *report only after the three statements and the query for refused scans have succeeded;
// on false it is untouched and *error is set. The total is added up from the same rows as the
// groups, so it needs no query of its own.
bool query_yield(Db &db, const RecordFilter &filter, YieldBy by, YieldReport *report,
                 std::string *error) {
    if (by == YieldBy::kSlot) {
        *error = "the aggregates are not kept by slot";
        return false;
    }
    Counter total;
    std::map<std::string, Counter> groups;
    // Names the counters a row belongs to: the total, and unless there is no breakdown the row's
    // group, which is created at its first row. Each figure is then added to both.
    auto counters = [&](const std::string &station, const std::string &plan, int64_t hour_ms) {
        std::vector<Counter *> out = {&total};
        if (by != YieldBy::kNone)
            out.push_back(&groups[group_of(by, station, plan, hour_ms)]);
        return out;
    };
    const auto statements = yield_statements(filter, by);
    const WindowScan scan(db, filter);
    // Columns 0 to 2 are the grouping keys and the figures follow from 3 in the order of the
    // SELECT, so a column added in yield_statements() has to be matched here.
    bool ok = db.each(statements[0].first, statements[0].second, [&](const DbRow &row) {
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
        return true;
    });
    if (ok) {
        ok = db.each(statements[1].first, statements[1].second, [&](const DbRow &row) {
            const int code = static_cast<int>(number(row[3]));
            for (Counter *c : counters(row[1].value_or(""), row[2].value_or(""), number(row[0]))) {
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
        ok = db.each(statements[2].first, statements[2].second, [&](const DbRow &row) {
            const int code = static_cast<int>(number(row[3]));
            const std::string reason = row[4].value_or("");
            for (Counter *c : counters(row[1].value_or(""), row[2].value_or(""), number(row[0]))) {
                // Code 0 stands for the reason of a failed or errored run that none of its failed
                // attempts gave; the counting statement writes it so that the run's own reason is
                // neither lost nor counted twice.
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
        // Rounded like the hours in window_where(), so that the refused scans cover the same span
        // as the runs.
        if (filter.since_ms) {
            sql += " AND time_ms >= ?";
            q.push_back(hour_floor(filter.since_ms));
        }
        if (filter.until_ms) {
            sql += " AND time_ms < ?";
            q.push_back(hour_floor(filter.until_ms));
        }
        if (!filter.station.empty()) {
            sql += " AND station = ?";
            q.push_back(filter.station);
        }
        if (!db.each(sql, q, [&](const DbRow &row) {
                // An event carries no plan, so in a breakdown by plan it goes into the group "-";
                // by hour or day it is labelled from its own hour.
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
    return true;
}

// Fills one histogram per test code. The map is emptied first; if the query fails part way, it can
// hold the rows read until then.
bool query_durations(Db &db, const RecordFilter &filter, std::map<int, Histogram> *by_code,
                     std::string *error) {
    by_code->clear();
    const auto statement = durations_statement(filter);
    const WindowScan scan(db, filter);
    const bool ok = db.each(statement.first, statement.second, [&](const DbRow &row) {
        (*by_code)[static_cast<int>(number(row[0]))].buckets[static_cast<int>(number(row[1]))] +=
            number(row[2]);
        return true;
    });
    if (!ok)
        *error = "aggregates: " + db.error().message;
    return ok;
}

// Finds the shift around now_ms from starts given as minutes after local midnight. With starts 480
// and 1200 and the time 03:00 on Tuesday, the bounds run from Monday 08:00 to Wednesday 20:00; the
// last one not after now is Monday 20:00, and the next, Tuesday 08:00, ends the shift.
void shift_window(int64_t now_ms, std::vector<int> starts, int64_t *since_ms, int64_t *until_ms) {
    // Without starts the day is one shift, from midnight to midnight.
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
            // A day of 0 or 32 is fine: mktime() carries it into the month before or after.
            tm.tm_mday += day;
            tm.tm_hour = minutes / 60;
            tm.tm_min = minutes % 60;
            tm.tm_sec = 0;
            // Lets mktime() decide whether summer time holds on that date; today's flag could be
            // an hour off across the change.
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
        // Later bounds overwrite earlier ones, so the last one not after now stays. At exactly
        // 08:00 the new shift has begun.
        if (bounds[i] <= now_ms) {
            *since_ms = bounds[i];
            if (i + 1 < bounds.size())
                *until_ms = bounds[i + 1];
        }
    }
}

}  // namespace aggregates
}  // namespace station
