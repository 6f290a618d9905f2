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
# other work on the machine moves single figures. Needs root.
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

goal() {  # TEXT VALUE MET-CONDITION
  if awk "BEGIN { exit !($3) }"; then echo "$1: $2 (met)"; else echo "$1: $2 (not met)"; fi
}

echo "line benchmark: $boards boards at speed $speed, $(nproc) cores ($(uname -m)), each line" \
  "tested $repeat times"
printf '%-26s %10s %12s %12s %14s %16s\n' "line" "wall" "CPU/board" "peak RSS" "records" \
  "outcomes"
results=()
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
done
echo
echo "records on $(df -T "$tmp" | awk 'NR == 2 { print $2 }') ($tmp); in memory on $(df -T "$mem" | awk 'NR == 2 { print $2 }')"
for r in "${results[@]}"; do
  read -r label ratio records want <<<"$r"
  goal "line over one board, $label (goal at most 1.10)" "$ratio" "$ratio <= 1.10"
  goal "records stored, $label (goal every one)" "$records of $want" "$records == $want"
done
