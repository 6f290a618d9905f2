#!/usr/bin/env bash
# The line at scale on a network of namespaces (scripts/line-net): N boards (default 250) each
# running a whole plan at the same speed, beside one board alone. Prints the wall time of the
# line over one board's, the station's CPU per board run and its peak memory, and the records
# stored; then the same with 20 ms ± 5 ms on every link, and both for a plan without the SD
# test (each SD run writes 10 MiB). The lines without delay run twice: once with the record
# database on the disk of the temporary folder, as a line's records are, and once on a memory
# file system (/dev/shm), where a commit costs no disk sync: the two ratios side by side are the
# line's cost of durable records (the boards' cards are on a memory file system when there is
# room, as line-net puts them). Each line is built once and tested R times (medians), since
# other work on the machine moves single figures. Last, for the two lines without delay with
# their records on the disk, the floor under the station's CPU per board run: the bare client's
# kernel time for the same exchange on the same network line (scripts/line-net --bare) and the
# station's commits at one fsync's CPU each (goal: the station at most twice that). Needs root.
# Usage: bench/line_net.sh [--boards N] [--speed S] [--repeat R] [--build DIR]
set -euo pipefail
cd "$(dirname "$0")/.."

boards=250
speed=10
repeat=3
build=""
while [ $# -gt 0 ]; do
  case $1 in
    --boards) boards=$2; shift 2 ;;
    --speed) speed=$2; shift 2 ;;
    --repeat) repeat=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    *)
      echo "usage: bench/line_net.sh [--boards N] [--speed S] [--repeat R] [--build DIR]" >&2
      exit 2
      ;;
  esac
done
[ "$(id -u)" -eq 0 ] || { echo "bench/line_net.sh: needs root (network namespaces)" >&2; exit 2; }
if [ -z "$build" ]; then
  scripts/deps
  cmake --preset default >/dev/null
  cmake --build --preset default --target k5_sim k5_station >/dev/null
  build=build/default
fi
scripts/deps python3
# The station prints its store's commits (and their time to durable) for the floor below.
export K5_STORE_STATS=1

tmp=$(mktemp -d)
mem=$(mktemp -d /dev/shm/k5-line-net.XXXXXX)
trap 'rm -rf "$tmp" "$mem"' EXIT

# The plan all less its SD test, as a plan file.
{
  echo 'name = "all-but-sd"'
  for test in alarm1 alarm2 rs485 rtc ircut-box ircut-box-left ircut-box-right ircut-dome \
    ircut-dome-left ircut-dome-right sensor-reset reset-key wps-key; do
    printf '\n[[test]]\ntest = "%s"\n' "$test"
  done
} >"$tmp/no-sd.toml"

# One line: BOARDS PLAN DELAY NAME [DB], tested $repeat times. Prints its row; sets wall
# (median). DB: the record database (line-net's own is on a memory file system when there is
# room, like the boards' cards).
line() {
  local n=$1 plan=$2 delay=$3 name=$4 db=${5:-} faults=() dbs=() status=0
  [ "$delay" = - ] || faults=(--fault "all:delay=$delay")
  [ -z "$db" ] || { rm -f "$db"*; dbs=(--db "$db"); }
  scripts/line-net --build "$build" --boards "$n" --speed "$speed" --plan "$plan" \
    --runs "$repeat" "${faults[@]+"${faults[@]}"}" --measure "$tmp/$name.measure" \
    -- --records "$tmp/$name.jsonl" "${dbs[@]+"${dbs[@]}"}" >"$tmp/$name.log" 2>&1 || status=$?
  # Wall and CPU per board run: medians over the runs; peak memory: the highest. Records: one
  # per board and run, each slot once per run.
  read -r wall cpu rss records passed < <(python3 - "$tmp/$name.measure" "$tmp/$name.jsonl" \
    "$n" <<'PY'
import json, statistics, sys
measure, records, boards = sys.argv[1], sys.argv[2], int(sys.argv[3])
try:
    rows = [[float(x) for x in line.split()] for line in open(measure) if line.strip()]
except OSError:
    rows = []
try:
    runs = [json.loads(line) for line in open(records, encoding="utf-8") if line.strip()]
except (OSError, ValueError):
    runs = []
wall = statistics.median(r[0] for r in rows) if rows else 0
cpu = statistics.median((r[1] + r[2]) * 1000 / boards for r in rows) if rows else 0
rss = max(r[3] for r in rows) / 1024 if rows else 0
whole = len({(r["run_id"], r["slot"]) for r in runs})
print(f"{wall:.3f} {cpu:.1f} {rss:.1f} {whole} {sum(r['outcome'] == 'pass' for r in runs)}")
PY
  )
  ratio_records="$records of $((n * repeat))"
  printf '%-26s %8.2f s %9s ms %8s MiB %14s %9s passed  status %s\n' "$name" "$wall" "$cpu" \
    "$rss" "$ratio_records" "$passed" "$status"
}

# The CPU (user and system, µs) of a 4 KiB write and its fsync on the records' disk, the mean
# of 200: what each of the store's commits costs at the least.
fsync_cpu_us=$(python3 - "$tmp/fsync.probe" <<'PY'
import os, resource, sys
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT, 0o600)
def used():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime
start = used()
for _ in range(200):
    os.write(fd, b"x" * 4096)
    os.fsync(fd)
print(int((used() - start) / 200 * 1e6))
os.close(fd)
os.unlink(sys.argv[1])
PY
)

# The floor under the station's CPU per board run (ms) on the line just run as NAME with its
# records in DB: the kernel's part of the same exchange by the bare client (bench/line.sh) on
# the same boards, and the station's commits (median over the runs) at one fsync's CPU each.
floor() {  # BOARDS NAME DB
  local n=$1 name=$2 db=$3 codes
  codes=$(python3 -c 'import sqlite3, sys; print(sqlite3.connect(sys.argv[1]).execute("SELECT planned_codes FROM runs LIMIT 1").fetchone()[0])' "$db")
  scripts/line-net --build "$build" --boards "$n" --speed "$speed" --runs "$repeat" \
    --bare "$codes" >"$tmp/$name.bare.log" 2>&1 || true
  # The bare client prints its own CPU for the exchange, its interpreter's start left out.
  python3 - "$tmp/$name.bare.log" "$tmp/$name.log" "$n" "$fsync_cpu_us" <<'PY'
import re, statistics, sys
bare, log, boards, fsync_us = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
sys_s = [float(m.group(1)) for m in re.finditer(r"^[0-9.]+ ([0-9.]+)$", open(bare).read(), re.M)]
commits = [int(m.group(1)) for m in re.finditer(r"store: \d+ calls in (\d+) commits", open(log).read())]
kernel = statistics.median(sys_s) * 1000 / boards if sys_s else 0
stores = statistics.median(commits) * fsync_us / 1000 / boards if commits else 0
print(f"{kernel + stores:.3f} {kernel:.3f} {stores:.3f} {statistics.median(commits) if commits else 0:.0f}")
PY
}

goal() {  # TEXT VALUE MET-CONDITION
  if awk "BEGIN { exit !($3) }"; then echo "$1: $2 (met)"; else echo "$1: $2 (not met)"; fi
}

echo "line benchmark: $boards boards at speed $speed, $(nproc) cores ($(uname -m)), each line" \
  "tested $repeat times"
printf '%-26s %10s %12s %12s %14s %16s\n' "line" "wall" "CPU/board" "peak RSS" "records" \
  "outcomes"
results=()
floors=()
for variant in "all - disk" "all - mem" "all 20±5 disk" "$tmp/no-sd.toml - disk" \
  "$tmp/no-sd.toml - mem" "$tmp/no-sd.toml 20±5 disk"; do
  read -r plan delay where <<<"$variant"
  label=$([ "$plan" = all ] && echo all || echo no-sd)$([ "$delay" = - ] || echo "-delay")
  db="$tmp/records.db"
  [ "$where" = disk ] || { label="$label-records-in-memory"; db="$mem/records.db"; }
  line 1 "$plan" "$delay" "1-board-$label" "$db"
  one=$wall
  line "$boards" "$plan" "$delay" "$boards-boards-$label" "$db"
  ratio=$(awk -v a="$wall" -v b="$one" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }')
  results+=("$label $ratio $records $((boards * repeat))")
  if [ "$delay $where" = "- disk" ]; then
    read -r floor_ms kernel_ms store_ms commits < <(floor "$boards" "$boards-boards-$label" "$db")
    floors+=("$label $cpu $floor_ms $kernel_ms $store_ms $commits")
  fi
done
echo
echo "records on $(df -T "$tmp" | awk 'NR == 2 { print $2 }') ($tmp); in memory on $(df -T "$mem" | awk 'NR == 2 { print $2 }')"
for r in "${results[@]}"; do
  read -r label ratio records want <<<"$r"
  goal "line over one board, $label (goal at most 1.10)" "$ratio" "$ratio <= 1.10"
  goal "records stored, $label (goal every one)" "$records of $want" "$records == $want"
done
echo "one 4 KiB write and its fsync on the records' disk: $fsync_cpu_us us of CPU"
for f in "${floors[@]}"; do
  read -r label cpu floor_ms kernel_ms store_ms commits <<<"$f"
  over=$(awk -v c="$cpu" -v f="$floor_ms" 'BEGIN { printf "%.2f", (f > 0 ? c / f : 0) }')
  echo "  floor, $label: the bare client's kernel time $kernel_ms ms per board run, the store's" \
    "$commits commits at one fsync's CPU $store_ms ms"
  goal "station CPU per board run over the floor, $label: $cpu ms over $floor_ms ms (goal at most 2)" \
    "$over" "$over <= 2"
done
