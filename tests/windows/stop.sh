#!/usr/bin/env bash
# Ctrl-C ends a continuous line of the Windows station (k5_station.exe under wine, which turns
# SIGINT into the console's Ctrl-C event): status 0, the run in flight recorded as interrupted.
#   tests/windows/stop.sh WINDOWS_BUILD LINUX_BUILD
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
win=$(realpath "$1")
linux=$(realpath "$2")
work=$win/stop-test
rm -rf "$work"
mkdir -p "$work"
cache() { sed -n "s/^$1:FILEPATH=//p" "$win/CMakeCache.txt"; }

fail() {
  echo "windows stop: $*" >&2
  exit 1
}

# Only the processes started here are stopped, by their process ids.
pids=()
stop_all() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap stop_all EXIT

# One board at its real pace, so that its run is still in flight when the Ctrl-C comes.
"$linux/sim/k5_sim" --bind 127.0.0.1 --port 0 --utf8 --key-samples 1,0,0,1,1 >"$work/board.log" 2>&1 &
pids+=($!)
port=
for _ in $(seq 100); do
  port=$(sed -n 's/^k5_sim: listening on .*:\([0-9]*\).*$/\1/p' "$work/board.log" | head -n 1)
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { cat "$work/board.log"; fail "the board did not listen"; }

"$src/cmake/wine-run.sh" "$win/wineprefix" "$(cache K5_WINESERVER_PROGRAM)" "$(cache K5_WINE_PROGRAM)" \
  "$win/station/k5_station.exe" --board "127.0.0.1:$port" --plan all --no-prompt --continuous \
  --station winstop --records "Z:$work/records.jsonl" --db "Z:$work/records.db" \
  </dev/null >"$work/station.log" 2>&1 &
station=$!
pids+=($station)
# The stop path is in place once the line has started its board.
for _ in $(seq 600); do
  grep -q 'testing the board' "$work/station.log" 2>/dev/null && break
  kill -0 "$station" 2>/dev/null || break
  sleep 0.1
done
grep -q 'testing the board' "$work/station.log" || { cat "$work/station.log"; fail "no run started"; }
kill -INT "$station"
status=0
for _ in $(seq 600); do
  kill -0 "$station" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$station" 2>/dev/null && { cat "$work/station.log"; fail "the station did not end after Ctrl-C"; }
wait "$station" || status=$?
[ "$status" -eq 0 ] || { cat "$work/station.log"; fail "exit status $status, expected 0"; }

python3 - "$work/records.jsonl" <<'RECORDS' || { cat "$work/station.log"; fail "records"; }
import json, sys
runs = [json.loads(line) for line in open(sys.argv[1], encoding="utf-8")]
assert len(runs) == 1, runs
assert runs[0]["outcome"] == "interrupted" and runs[0]["reason_code"] == "run.interrupted", runs[0]
RECORDS
echo "windows stop: Ctrl-C ended the continuous line, status 0, the run in flight interrupted"
