#!/usr/bin/env bash
# The Windows station (k5_station.exe under wine) uploading to PostgreSQL: a private cluster of
# this test's own on loopback (tests/windows/pg_cluster), which takes TLS connections alone, its
# certificate signed by a test CA.
# 1. TLS with sslmode=verify-full: a server that the station cannot trust (the CA named in the
#    URL is another one, or no CA at all) is refused before any board is tested, status 2, by
#    the Windows station and the Linux one alike;
# 2. a line of Linux k5_sim boards, the CA in %APPDATA%\postgresql\root.crt, whose server is
#    stopped in the middle of it: the line goes on, its records wait in the local spool (a
#    query of the Windows station tells the backlog); the
#    server started again, the next line sends them: every run and attempt of both lines on the
#    server once, nothing left in the spool; the server's yield read with the CA named by
#    sslrootcert in the URL.
#   tests/windows/upload.sh WINDOWS_BUILD LINUX_BUILD
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
win=$(realpath "$1")
linux=$(realpath "$2")
work=$win/upload-test
cache() { sed -n "s/^$1:FILEPATH=//p" "$win/CMakeCache.txt"; }
wineserver=$(cache K5_WINESERVER_PROGRAM)
wine=$(cache K5_WINE_PROGRAM)

fail() {
  echo "windows upload: $*" >&2
  exit 1
}

# A prefix of this test's own (its %APPDATA% gets the CA), copied once the build's wine server
# has ended.
WINEPREFIX=$win/wineprefix "$wineserver" -k 2>/dev/null || true
WINEPREFIX=$win/wineprefix "$wineserver" -w
rm -rf "$work"
mkdir -p "$work"
cp -a "$win/wineprefix" "$work/wineprefix"
prefix=$work/wineprefix
station=("$src/cmake/wine-run.sh" "$prefix" "$wineserver" "$wine" "$win/station/k5_station.exe")

# The cluster (tests/windows/pg_cluster), and only the processes started here, stopped by their
# process ids.
info=$work/pg.info
pids=()
stop_all() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  "$src/tests/windows/pg_cluster" stop "$info"
  WINEPREFIX=$prefix "$wineserver" -k 2>/dev/null || true
}
trap stop_all EXIT
"$src/tests/windows/pg_cluster" start "$info"
# shellcheck disable=SC1090
. "$info"
sql() { "$K5_PG_BIN/psql" -h "$K5_PG_DIR" -p "$K5_PG_PORT" -U postgres -d k5 -qAt -c "$1"; }
url="postgresql://postgres@localhost:$K5_PG_PORT/k5?sslmode=verify-full"

listening_port() {  # LOG: the port that a k5_sim's log names
  for _ in $(seq 100); do
    grep -q '^k5_sim: listening on' "$1" && break
    sleep 0.1
  done
  sed -n 's/^k5_sim: listening on .*:\([0-9]*\).*$/\1/p' "$1" | head -n 1
}
boards=()
start_boards() {  # NAME COUNT: COUNT boards, their addresses in boards
  local i port
  boards=()
  for i in $(seq "$2"); do
    "$linux/sim/k5_sim" --bind 127.0.0.1 --port 0 --speed 10 --utf8 --key-samples 1,0,0,1,1 \
      >"$work/$1-board$i.log" 2>&1 &
    pids+=($!)
  done
  for i in $(seq "$2"); do
    port=$(listening_port "$work/$1-board$i.log")
    [ -n "$port" ] || { cat "$work/$1-board$i.log"; fail "a board did not listen"; }
    boards+=(--board "127.0.0.1:$port")
  done
}
args=()
line_args() {  # NAME DB: the options of a line of the boards in boards, in args
  args=("${boards[@]}" --plan all --no-prompt --time-scale 10 --wait 100s --quit
        --station win-upload --records "Z:$work/$1.jsonl" --db "$2")
}

# 1. Not trusted: refused before any board (a board that nobody serves would be told). The
# Linux station refuses them alike (its CA file ~/.postgresql/root.crt, in an empty home).
appdata=$prefix/drive_c/users/$(id -un)/AppData/Roaming
mkdir -p "$work/home"
linux_station=(env "HOME=$work/home" "XDG_DATA_HOME=$work/home/data" "$linux/station/k5_station")
for kind in windows linux; do
  if [ "$kind" = windows ]; then
    refusing=("${station[@]}") drive=Z:
  else
    refusing=("${linux_station[@]}") drive=""
  fi
  for refused in "$url&sslrootcert=$drive$K5_PG_OTHER_CA" "$url"; do
    status=0
    "${refusing[@]}" --board 127.0.0.1:9 --plan all --no-prompt --station win-refused \
      --db "$refused" </dev/null >"$work/refused.out" 2>&1 || status=$?
    [ "$status" -eq 2 ] && grep -q 'refused' "$work/refused.out" &&
      grep -Eiq 'certificate' "$work/refused.out" && ! grep -q 'slot 1' "$work/refused.out" ||
      { cat "$work/refused.out"; fail "$kind, --db $refused: status $status, expected 2 and the reason"; }
  done
done
[ "$(sql "SELECT COUNT(*) FROM pg_tables WHERE tablename = 'runs'")" = 0 ] ||
  fail "a refused station made its tables on the server"

# 2. The CA where libpq looks for it by default, the user's %APPDATA%\postgresql\root.crt.
mkdir -p "$appdata/postgresql"
cp "$K5_PG_CA" "$appdata/postgresql/root.crt"
start_boards first 6
status=0
line_args first "$url"
"${station[@]}" "${args[@]}" </dev/null >"$work/first.out" 2>&1 &
line=$!
pids+=("$line")
# The server is stopped once the first runs have reached it, while the line goes on.
for _ in $(seq 600); do
  [ "$(sql 'SELECT COUNT(*) FROM attempts' 2>/dev/null || echo 0)" -gt 0 ] && break
  kill -0 "$line" 2>/dev/null || break
  sleep 0.05
done
kill -0 "$line" 2>/dev/null || { cat "$work/first.out"; fail "the line ended before the server was stopped"; }
"$src/tests/windows/pg_cluster" pause "$info"
wait "$line" || status=$?
[ "$status" -eq 0 ] || { cat "$work/first.out"; fail "the first line: status $status, expected 0"; }
grep -q 'database server:' "$work/first.out" ||
  { cat "$work/first.out"; fail "the first line did not tell of the server away"; }
# Its runs wait in the spool: a query tells, and sends nothing.
"${station[@]}" --db "$url" --station win-upload records status --json </dev/null \
  >"$work/down.json" 2>&1 || { cat "$work/down.json"; fail "records status failed"; }
python3 -c 'import json, sys; s = json.load(open(sys.argv[1])); assert s["backlog"] > 0, s' \
  "$work/down.json" || { cat "$work/down.json"; fail "no backlog while the server was away"; }

"$src/tests/windows/pg_cluster" resume "$info"
start_boards second 1
line_args second "$url"
"${station[@]}" "${args[@]}" </dev/null >"$work/second.out" 2>&1 ||
  { cat "$work/second.out"; fail "the second line failed"; }
"${station[@]}" --db "$url" --station win-upload records status --json </dev/null \
  >"$work/status.json" 2>&1 || { cat "$work/status.json"; fail "records status failed"; }
# The CA named in the URL instead: the server's yield of both lines.
rm "$appdata/postgresql/root.crt"
"${station[@]}" --db "$url&sslrootcert=Z:$K5_PG_CA" --station win-upload records yield \
  --json </dev/null >"$work/yield.json" 2>&1 || { cat "$work/yield.json"; fail "records yield failed"; }

# Every run and attempt of the records files on the server, each once.
python3 - "$work/first.jsonl" "$work/second.jsonl" "$work/status.json" "$work/yield.json" \
  "$(sql "SELECT run_id || ' ' || (SELECT COUNT(*) FROM attempts a WHERE a.run_id = r.run_id) FROM runs r")" \
  <<'CHECK' || fail "the server's rows are not the lines' runs"
import json, sys
local = {}
for path in sys.argv[1:3]:
    for line in open(path, encoding="utf-8"):
        run = json.loads(line)
        assert run["run_id"] not in local, run["run_id"]
        local[run["run_id"]] = len(run["attempts"])
server = {}
for row in sys.argv[5].split("\n"):
    run_id, attempts = row.split()
    server[run_id] = int(attempts)
assert len(local) == 7, local
assert server == local, (server, local)
status = json.load(open(sys.argv[3], encoding="utf-8"))
assert status["backlog"] == 0, status
assert json.load(open(sys.argv[4], encoding="utf-8"))["runs"] == 7
CHECK
echo "windows upload: untrusted servers refused (Windows and Linux stations); a line through a server stopped and started, every row once, over TLS"
