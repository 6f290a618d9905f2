#!/usr/bin/env bash
# `k5_station records export` over many runs: its peak memory and time for each format, beside
# `sqlite3 -csv` writing the same rows (runs joined with their attempts) from the same file.
# Goals: peak resident memory at most 64 MiB for json, csv and junit; time at most twice
# sqlite3's.
# Usage: bench/export.sh [RUNS] [BUILD]   (default 100000 runs of 14 tests, build/ci)
# The database goes to a folder below BUILD; the output to /dev/null, for both programs.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${1:-100000}
build=${2:-build/ci}
station=$build/station/k5_station
scripts/deps sqlite3 time >/dev/null
[ -x "$station" ] || { cmake --preset ci >/dev/null && cmake --build --preset ci --target k5_station; }

dir=$(mktemp -d "$build/export-bench.XXXXXX")
[ -n "${K5_BENCH_KEEP:-}" ] || trap 'rm -rf "$dir"' EXIT  # K5_BENCH_KEEP=1 keeps the file
db=$dir/records.db

# The schema as the station makes it, then the runs: every 20th fails its third test, every
# 15th retries its fifth, every 97th is an unreachable board with no attempt.
"$station" --db "$db" --station bench records status >/dev/null
echo "... filling $runs runs"
sqlite3 "$db" <<SQL
.output /dev/null
PRAGMA journal_mode = WAL;
BEGIN;
INSERT INTO stations (name, first_seen_ms, last_seen_ms) VALUES ('bench', 0, 0);
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < $runs - 1)
INSERT INTO runs (run_id, station, slot, address, port, mac, mac2, prod_no, model, board_key,
                  plan_name, plan_sha256, planned_codes, start_ms, end_ms, outcome, reason_code,
                  reason_text)
SELECT printf('%08x-0000-4000-8000-%012x', i, i), 'bench', (i % 64) + 1, '127.0.1.' || (i % 64),
       36001, printf('02:00:00:%02x:%02x:%02x', i / 65536 % 256, i / 256 % 256, i % 256), NULL,
       CASE WHEN i % 97 = 0 THEN NULL ELSE printf('K%08X', i) END, 'K5-SIM',
       CASE WHEN i % 97 = 0 THEN NULL ELSE printf('K%08X', i) END, 'all', printf('%064d', 0),
       '513,515,1024,1536,1792,2048,2304,2560,2816,3072,3840,4096,4352,7680',
       1760000000000 + i * 60000, 1760000000000 + i * 60000 + 8000,
       CASE WHEN i % 97 = 0 THEN 'error' WHEN i % 20 = 0 THEN 'fail' ELSE 'pass' END,
       CASE WHEN i % 97 = 0 THEN 'board.unreachable' WHEN i % 20 = 0 THEN 'test.failed' END,
       CASE WHEN i % 97 = 0 THEN 'the board could not be reached' WHEN i % 20 = 0
            THEN '1536 测试RTC时钟: the board reported Fail' END
FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < $runs - 1),
  p(k, code) AS (VALUES (1, 513), (2, 515), (3, 1024), (4, 1536), (5, 1792), (6, 2048),
                        (7, 2304), (8, 2560), (9, 2816), (10, 3072), (11, 3840), (12, 4096),
                        (13, 4352), (14, 7680)),
  t(a) AS (VALUES (1), (2))
INSERT INTO attempts (run_id, position, attempt, code, name, outcome, value_list, reason_code,
                      reason_text, start_ms, duration_ms)
SELECT printf('%08x-0000-4000-8000-%012x', i, i), k, a, code, '测试 ' || code,
       CASE WHEN (i % 20 = 0 AND k = 3) OR (i % 15 = 0 AND k = 5 AND a = 1) THEN 'fail'
            ELSE 'pass' END,
       CASE WHEN (i % 20 = 0 AND k = 3) OR (i % 15 = 0 AND k = 5 AND a = 1) THEN '["Fail"]'
            ELSE '["Pass"]' END,
       CASE WHEN (i % 20 = 0 AND k = 3) OR (i % 15 = 0 AND k = 5 AND a = 1) THEN 'test.failed'
       END,
       CASE WHEN (i % 20 = 0 AND k = 3) OR (i % 15 = 0 AND k = 5 AND a = 1)
            THEN 'the board reported Fail' END,
       1760000000000 + i * 60000 + k * 500 + a * 100, 450
FROM n, p, t
WHERE i % 97 != 0 AND (a = 1 OR (i % 15 = 0 AND k = 5));
COMMIT;
ANALYZE;
SQL
attempts=$(sqlite3 "$db" "SELECT COUNT(*) FROM attempts")
echo "... $runs runs, $attempts attempts, $(du -m "$db" | cut -f1) MiB"

# The median of three: wall seconds and peak resident KiB.
measure() {
  local out=() i
  for i in 1 2 3; do
    out+=("$( { /usr/bin/time -f '%e %M' "$@" >/dev/null; } 2>&1 | tail -n 1)")
  done
  printf '%s\n' "${out[@]}" | sort -n | sed -n 2p
}

same_rows="SELECT r.run_id, r.station, r.operator_id, r.slot, r.address, r.port, r.mac, r.mac2,
  r.prod_no, r.label, r.plan_name, r.plan_sha256, r.start_ms, r.end_ms, r.outcome,
  r.reason_code, a.position, a.code, a.name, a.attempt, a.outcome, a.value_list, a.reason_code,
  a.reason_text, a.start_ms, a.duration_ms FROM runs r LEFT JOIN attempts a
  ON a.run_id = r.run_id ORDER BY r.start_ms, r.run_id, a.start_ms, a.position, a.attempt"
read -r base_s base_kib <<<"$(measure sqlite3 -csv "$db" "$same_rows")"
printf '\n%-28s %9s %12s %10s %s\n' "export of $runs runs" "wall" "peak RSS" "x sqlite3" "goals"
printf '%-28s %8.2fs %9d KiB %10s\n' "sqlite3 -csv (same rows)" "$base_s" "$base_kib" "1.00"
for format in csv json junit; do
  read -r s kib <<<"$(measure "$station" --db "$db" records export --format "$format")"
  ratio=$(awk -v a="$s" -v b="$base_s" 'BEGIN { printf "%.2f", (b > 0) ? a / b : 0 }')
  mem_ok=$(awk -v k="$kib" 'BEGIN { print (k <= 64 * 1024) ? "met" : "not met" }')
  time_ok=$(awk -v r="$ratio" 'BEGIN { print (r <= 2) ? "met" : "not met" }')
  printf '%-28s %8.2fs %9d KiB %10s memory %s, time %s\n' "k5_station --format $format" "$s" \
    "$kib" "$ratio" "$mem_ok" "$time_ok"
done
