#!/usr/bin/env bash
# One line of the Windows station (k5_station.exe under wine) against Linux k5_sim boards on
# loopback: a board that passes, one that fails (its clock stands still) and one that nobody
# serves. Checks the verdicts and the exit status, the JSON Lines, the JUnit file (valid against
# our schema), the SQLite store, and `records yield` under wine.
#   tests/windows/line.sh WINDOWS_BUILD LINUX_BUILD
# K5_STATION (words) runs another station instead, e.g. the Linux one, to check this script.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
win=$(realpath "$1")
linux=$(realpath "$2")
work=$win/line-test
rm -rf "$work"
mkdir -p "$work"

if [ -n "${K5_STATION:-}" ]; then
  read -r -a station <<<"$K5_STATION"
  path() { echo "$1"; }
else
  cache() { sed -n "s/^$1:FILEPATH=//p" "$win/CMakeCache.txt"; }
  station=("$src/cmake/wine-run.sh" "$win/wineprefix" "$(cache K5_WINESERVER_PROGRAM)"
           "$(cache K5_WINE_PROGRAM)" "$win/station/k5_station.exe")
  # Wine shows the build machine's root as drive Z:.
  path() { echo "Z:$1"; }
fi

fail() {
  echo "windows line: $*" >&2
  exit 1
}

# Only the boards started here are stopped, by their process ids.
pids=()
stop_boards() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap stop_boards EXIT

# A board on a free port of loopback; its port is the one its log names.
start_board() {
  local name=$1
  shift
  "$linux/sim/k5_sim" --bind 127.0.0.1 --port 0 --speed 20 --utf8 --key-samples 1,0,0,1,1 \
    "$@" >"$work/$name.log" 2>&1 &
  pids+=($!)
}
board_port() {
  local log=$work/$1.log
  for _ in $(seq 100); do
    grep -q '^k5_sim: listening on' "$log" && break
    sleep 0.1
  done
  sed -n 's/^k5_sim: listening on .*:\([0-9]*\).*$/\1/p' "$log" | head -n 1
}
start_board good
start_board bad --rtc-stopped
good=$(board_port good)
bad=$(board_port bad)
[ -n "$good" ] && [ -n "$bad" ] || { cat "$work"/*.log; fail "a board did not listen"; }
# A port that nobody serves: taken and let go again.
none=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')

status=0
"${station[@]}" --board "127.0.0.1:$good" --board "127.0.0.1:$bad" --board "127.0.0.1:$none" \
  --plan all --no-prompt --time-scale 20 --wait 1s --quit --station winline \
  --records "$(path "$work/records.jsonl")" --junit "$(path "$work/junit.xml")" \
  --db "$(path "$work/records.db")" </dev/null >"$work/station.log" 2>&1 || status=$?
[ "$status" -eq 3 ] || { cat "$work/station.log"; fail "exit status $status, expected 3"; }

# One record per board: pass, fail on the clock, error for the board not reached.
python3 - "$work/records.jsonl" "$good" "$bad" "$none" <<'RECORDS' || fail "records"
import json, sys
path, good, bad, none = sys.argv[1], *map(int, sys.argv[2:])
runs = {r["board"]["port"]: r for r in map(json.loads, open(path, encoding="utf-8"))}
assert sorted(runs) == sorted([good, bad, none]), runs.keys()
assert runs[good]["outcome"] == "pass", runs[good]
assert runs[bad]["outcome"] == "fail", runs[bad]
failed = [a["code"] for a in runs[bad]["attempts"] if a["outcome"] == "fail"]
assert failed == [1536], failed
assert runs[none]["outcome"] == "error" and runs[none]["reason_code"] == "board.unreachable"
assert all(r["station"] == "winline" and r["plan"]["name"] == "all" for r in runs.values())
RECORDS

xmllint --noout --schema "$src/tests/data/junit.xsd" "$work/junit.xml" 2>"$work/xmllint.log" ||
  { cat "$work/xmllint.log"; fail "the JUnit file is not valid"; }

# The store holds the three runs with the same outcomes.
outcomes=$(sqlite3 "$work/records.db" "SELECT outcome FROM runs ORDER BY outcome" | tr '\n' ' ')
[ "$outcomes" = "error fail pass " ] || fail "the store holds the outcomes '$outcomes'"

"${station[@]}" records yield --db "$(path "$work/records.db")" --station winline \
  </dev/null >"$work/yield.txt" 2>&1 || { cat "$work/yield.txt"; fail "records yield failed"; }
grep -Eq '^runs +3 \(pass 1, fail 1, error 1' "$work/yield.txt" ||
  { cat "$work/yield.txt"; fail "records yield counts otherwise"; }
grep -q 'board.unreachable' "$work/yield.txt" || { cat "$work/yield.txt"; fail "no unreachable row"; }
# What the Windows station is built without is refused before any board: status 2, the reason.
# AMQP is there unless the build was made without it (tests/windows/amqp.sh tries it).
amqp=$(sed -n 's/^K5_MES_AMQP:BOOL=//p' "$win/CMakeCache.txt")
refused_urls=()
[ "$amqp" = ON ] || refused_urls+=("--mes=amqp://127.0.0.1:9/")
if [ -z "${K5_STATION:-}" ]; then
  for refused in "${refused_urls[@]}"; do
    status=0
    "${station[@]}" --board "127.0.0.1:$none" --plan all --no-prompt --station winline \
      "$refused" </dev/null >"$work/refused.log" 2>&1 || status=$?
    [ "$status" -eq 2 ] && grep -q 'built without' "$work/refused.log" ||
      { cat "$work/refused.log"; fail "$refused: status $status, expected 2 with the reason"; }
  done
fi
# Nor does its help offer them; it offers the MES over HTTP(S) and PostgreSQL, which it has, and
# AMQP where it was built with it.
if [ -z "${K5_STATION:-}" ]; then
  "${station[@]}" --help </dev/null >"$work/help.txt" 2>&1
  if [ "$amqp" = ON ]; then
    grep -q 'amqps://' "$work/help.txt" || { cat "$work/help.txt"; fail "the help does not offer amqps"; }
  else
    ! grep -Eq 'amqps?://' "$work/help.txt" || { cat "$work/help.txt"; fail "the help offers what is refused"; }
  fi
  grep -q 'https://' "$work/help.txt" || { cat "$work/help.txt"; fail "the help does not offer https"; }
  grep -q 'postgresql://' "$work/help.txt" || { cat "$work/help.txt"; fail "the help does not offer PostgreSQL"; }
fi
echo "windows line: 3 boards (pass, fail, unreachable), status 3, records, JUnit, store, yield right"
