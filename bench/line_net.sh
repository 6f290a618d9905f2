#!/usr/bin/env bash
# The line at scale on a network of namespaces (scripts/line-net): N boards (default 250) each
# running a whole plan at the same speed, beside one board alone. Prints the wall time of the
# line over one board's, the station's CPU per board run and its peak memory, and the records
# stored; then the same with 20 ms ± 5 ms on every link, and both for a plan without the SD
# test (each SD run writes 10 MiB). Needs root.
# Usage: bench/line_net.sh [--boards N] [--speed S] [--build DIR]
set -euo pipefail
cd "$(dirname "$0")/.."

boards=250
speed=10
build=""
while [ $# -gt 0 ]; do
  case $1 in
    --boards) boards=$2; shift 2 ;;
    --speed) speed=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    *) echo "usage: bench/line_net.sh [--boards N] [--speed S] [--build DIR]" >&2; exit 2 ;;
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
trap 'rm -rf "$tmp"' EXIT

# The plan all less its SD test, as a plan file.
python3 - "$build/station/k5_station" >"$tmp/no-sd.toml" <<'PY'
import subprocess, sys
names = ["alarm1", "alarm2", "rs485", "rtc", "ircut-box", "ircut-box-left", "ircut-box-right",
         "ircut-dome", "ircut-dome-left", "ircut-dome-right", "sensor-reset", "reset-key",
         "wps-key"]
print('name = "all-but-sd"')
for n in names:
    print(f'\n[[test]]\ntest = "{n}"')
PY

# One line: BOARDS PLAN DELAY NAME; sets wall, cpu, rss, records, status.
line() {
  local n=$1 plan=$2 delay=$3 name=$4 faults=()
  [ "$delay" = - ] || faults=(--fault "all:delay=$delay")
  local file=$tmp/$name.jsonl
  status=0
  scripts/line-net --build "$build" --boards "$n" --speed "$speed" --plan "$plan" \
    "${faults[@]+"${faults[@]}"}" --measure "$tmp/$name.measure" -- --records "$file" \
    >"$tmp/$name.log" 2>&1 || status=$?
  read -r wall user sys rss <"$tmp/$name.measure" || { wall=0 user=0 sys=0 rss=0; }
  cpu=$(awk -v u="$user" -v s="$sys" -v n="$n" 'BEGIN { printf "%.1f", (u + s) * 1000 / n }')
  # Records: the runs of distinct slots stored whole, and how many of them passed.
  read -r records passed < <(python3 -c '
import json, sys
try:
    runs = [json.loads(line) for line in open(sys.argv[1], encoding="utf-8") if line.strip()]
except (OSError, ValueError):
    runs = []
print(len({r["slot"] for r in runs}), sum(r["outcome"] == "pass" for r in runs))' "$file")
  printf '%-34s %8.2f s %10s ms %8.1f MiB %5s of %-4s %5s passed  status %s\n' "$name" \
    "$wall" "$cpu" "$(awk -v k="$rss" 'BEGIN { print k / 1024 }')" "$records" "$n" "$passed" \
    "$status"
}

goal() {  # TEXT VALUE MET-CONDITION
  if awk "BEGIN { exit !($3) }"; then echo "$1: $2 (met)"; else echo "$1: $2 (not met)"; fi
}

echo "line benchmark: $boards boards at speed $speed, $(nproc) cores ($(uname -m))"
printf '%-34s %10s %13s %12s %12s %12s\n' "line" "wall" "CPU/board" "peak RSS" "records" \
  "outcomes"
ratios=()
for variant in "all -" "all 20±5" "$tmp/no-sd.toml -" "$tmp/no-sd.toml 20±5"; do
  read -r plan delay <<<"$variant"
  label=$([ "$plan" = all ] && echo all || echo no-sd)
  tag=$label$([ "$delay" = - ] || echo "-delay")
  line 1 "$plan" "$delay" "1-board-$tag"
  one=$wall
  line "$boards" "$plan" "$delay" "$boards-boards-$tag"
  ratio=$(awk -v a="$wall" -v b="$one" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }')
  ratios+=("$tag $ratio $records $boards")
done
echo
for r in "${ratios[@]}"; do
  read -r tag ratio records n <<<"$r"
  goal "wall time of $n boards over one board, plan $tag (goal at most 1.10)" "$ratio" \
    "$ratio <= 1.10"
  goal "records stored, plan $tag (goal every one)" "$records of $n" "$records == $n"
done
