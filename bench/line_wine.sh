#!/usr/bin/env bash
# The Windows station under wine beside the Linux station: one line of 8 simulated boards
# (Linux k5_sim on loopback, plan all), tested once by each. Prints, not asserted:
#   wall     the line's wall time
#   cpu      the station's CPU time per board run (under wine: the station's process, and
#            apart the wine server's share of the same line)
# Each station tests the line alone, with the mock MES (HTTP on loopback: every board checked
# in and its run checked out), with the upload to PostgreSQL (a private cluster on loopback,
# tests/windows/pg_cluster: TLS, sslmode=verify-full, every record through the local spool to
# the server), and with both.
# The wine server is started before the line and kept, so that its start (seconds) is not in
# the figures; each line's records go to a fresh database in a temporary folder (a fresh
# database on the server, and a fresh spool: the Windows station's in a copy of the build's
# wine prefix). Then the installer's size, and that of one built without PostgreSQL
# (build/windows-nopg, -DK5_POSTGRES=OFF).
# Usage: bench/line_wine.sh [SPEED] [BOARDS]   (default 10 and 8)
set -euo pipefail
cd "$(dirname "$0")/.."
speed=${1:-10}
boards=${2:-8}

scripts/deps time
scripts/deps-windows
echo "building k5_sim and k5_station (preset bench), k5_station.exe (preset windows) ..."
cmake --preset bench >/dev/null
cmake --build --preset bench --target k5_sim k5_station >/dev/null
cmake --preset windows >/dev/null
cmake --build --preset windows --target k5_station >/dev/null
win=$PWD/build/windows
cache() { sed -n "s/^$1:FILEPATH=//p" "$win/CMakeCache.txt"; }
wineserver=$(cache K5_WINESERVER_PROGRAM)

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  tests/windows/pg_cluster stop "$work/pg.info"
  WINEPREFIX=$work/wineprefix "$wineserver" -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
WINEPREFIX=$win/wineprefix "$wineserver" -k 2>/dev/null || true
WINEPREFIX=$win/wineprefix "$wineserver" -w
cp -a "$win/wineprefix" "$work/wineprefix"
wine=(cmake/wine-run.sh "$work/wineprefix" "$wineserver" "$(cache K5_WINE_PROGRAM)")
tests/windows/pg_cluster start "$work/pg.info"
# shellcheck disable=SC1091
. "$work/pg.info"

seconds() {  # the last line of bash's times, "0m0.123s 0m0.045s", as user+sys seconds
  awk '{ for (i = 1; i <= 2; ++i) { split($i, p, "m"); sub("s", "", p[2]); t += p[1] * 60 + p[2] } }
       END { printf "%.3f", t }' <(tail -1 "$1")
}
server_cpu() {  # the user+sys seconds so far of this prefix's wine server
  local pid="" p
  for p in $(pgrep -f wineserver || true); do
    tr '\0' '\n' <"/proc/$p/environ" 2>/dev/null | grep -qx "WINEPREFIX=$work/wineprefix" && pid=$p
  done
  [ -n "$pid" ] || { echo 0; return; }
  awk -v hz="$(getconf CLK_TCK)" '{ printf "%.3f", ($14 + $15) / hz }' "/proc/$pid/stat"
}

# One line, KIND linux or wine, with the mock MES when WITH has "mes" and the upload when it
# has "db": prints "wall_s station_cpu_s status".
line() {
  local kind=$1 with=${2:-}
  rm -rf "$work"/sim*.log "$work"/records.db* "$work"/mes.* "$work/data" \
    "$work/wineprefix/drive_c/users/$(id -un)/AppData/Roaming/k5"
  local args=() ports=() i
  if [[ $with == *mes* ]]; then
    python3 tests/support/mock_mes.py --port 0 --ledger "$work/mes.jsonl" >"$work/mes.log" 2>&1 &
    pids+=($!)
    for _ in $(seq 200); do
      grep -q 'listening on' "$work/mes.log" && break
      sleep 0.05
    done
    args+=(--mes "http://127.0.0.1:$(sed -n 's/^mock_mes: listening on .*:\([0-9]*\)$/\1/p' "$work/mes.log")/")
  fi
  for i in $(seq "$boards"); do
    "build/bench/sim/k5_sim" --bind 127.0.0.1 --port 0 --speed "$speed" \
      --key-samples 1,0,0,1,1 >"$work/sim$i.log" 2>&1 &
    pids+=($!)
  done
  for i in $(seq "$boards"); do
    for _ in $(seq 200); do
      grep -q 'listening on' "$work/sim$i.log" && break
      sleep 0.05
    done
    args+=(--board "127.0.0.1:$(sed -n 's/^k5_sim: listening on .*:\([0-9]*\).*$/\1/p' \
      "$work/sim$i.log" | head -n 1)")
  done
  local station=(env "XDG_DATA_HOME=$work/data" build/bench/station/k5_station)
  local db=$work/records.db drive=""
  if [ "$kind" = wine ]; then
    station=("${wine[@]}" "$win/station/k5_station.exe")
    drive=Z:
    db=Z:$work/records.db
  fi
  if [[ $with == *db* ]]; then
    local name=k5_${kind}_${with// /_}
    "$K5_PG_BIN/psql" -h "$K5_PG_DIR" -p "$K5_PG_PORT" -U postgres -d k5 -qAt \
      -c "CREATE DATABASE $name" >/dev/null
    db="postgresql://postgres@localhost:$K5_PG_PORT/$name?sslmode=verify-full&sslrootcert=$drive$K5_PG_CA"
  fi
  local start end
  start=$(date +%s.%N)
  (
    status=0
    "${station[@]}" "${args[@]}" --plan all --no-prompt --time-scale "$speed" --quit \
      --db "$db" </dev/null >"$work/station.log" 2>&1 || status=$?
    times >"$work/station.cpu"
    echo "$status" >"$work/station.status"
  )
  end=$(date +%s.%N)
  # The boards end with the quit code; one the station never reached is ended here.
  sleep 1
  for i in "${pids[@]}"; do kill "$i" 2>/dev/null || true; done
  wait "${pids[@]}" 2>/dev/null || true
  pids=()
  echo "$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f", e - s }')" \
    "$(seconds "$work/station.cpu")" "$(cat "$work/station.status")"
}

# The wine server, up before the first line (it stays 30 s after its last program).
"${wine[@]}" cmd.exe /c exit </dev/null >/dev/null 2>&1 || true
echo "speed $speed, $boards boards, plan all, $(nproc) cores, $(uname -m), $("$(cache K5_WINE_PROGRAM)" --version)"
printf '%-32s %8s %22s %8s\n' station "wall s" "cpu per board run ms" status
for with in "" mes db "mes db"; do
  suffix=""
  [[ $with != *mes* ]] || suffix+=", MES"
  [[ $with != *db* ]] || suffix+=", upload"
  read -r wall cpu status < <(line linux "$with")
  printf '%-32s %8s %22s %8s\n' "Linux k5_station$suffix" "$wall" \
    "$(awk -v c="$cpu" -v n="$boards" 'BEGIN { printf "%.1f", 1000 * c / n }')" "$status"
  before=$(server_cpu)
  read -r wall cpu status < <(line wine "$with")
  after=$(server_cpu)
  printf '%-32s %8s %22s %8s\n' "k5_station.exe$suffix" "$wall" \
    "$(awk -v c="$cpu" -v n="$boards" 'BEGIN { printf "%.1f", 1000 * c / n }')" "$status"
  printf '%-32s %8s %22s\n' "  + the wine server" "" \
    "$(awk -v a="$before" -v b="$after" -v n="$boards" 'BEGIN { printf "%.1f", 1000 * (b - a) / n }')"
done
# The installer, and one of a build without PostgreSQL beside it.
echo "building the installers (cpack, presets windows and windows with -DK5_POSTGRES=OFF) ..."
cmake --build --preset windows >/dev/null
cpack --preset windows >/dev/null
nopg=$PWD/build/windows-nopg
# The same build but PostgreSQL: AMQP as the windows build has it.
cmake --preset windows -B "$nopg" -DK5_POSTGRES=OFF -DK5_TESTS=OFF \
  "-DK5_MES_AMQP=$(sed -n 's/^K5_MES_AMQP:BOOL=//p' "$win/CMakeCache.txt")" >/dev/null
cmake --build "$nopg" --target k5_station k5_plan_files >/dev/null
(cd "$nopg" && cpack -G NSIS >/dev/null)
for build in "$nopg" "$win"; do
  installer=$(ls "$build"/packages/k5-station-*-setup.exe | head -n 1)
  x86_64-w64-mingw32-strip -o "$work/stripped.exe" "$build/station/k5_station.exe"
  printf '%-32s %10s bytes (k5_station.exe stripped, as installed: %s bytes)\n' \
    "installer, $( [ "$build" = "$win" ] && echo "with PostgreSQL" || echo "without PostgreSQL")" \
    "$(stat -c %s "$installer")" "$(stat -c %s "$work/stripped.exe")"
done
