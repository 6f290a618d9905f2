#!/usr/bin/env bash
# The Windows station (k5_station.exe under wine) uploading to PostgreSQL: a private cluster of
# this test's own on loopback, which takes TLS connections alone, its certificate signed by a
# test CA.
# 1. TLS with sslmode=verify-full: a server that the station cannot trust (the CA named in the
#    URL is another one, or no CA at all) is refused before any board is tested, status 2;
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
bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
[ -x "$bin/initdb" ] || fail "no PostgreSQL server installed (package postgresql)"

# A prefix of this test's own (its %APPDATA% gets the CA), copied once the build's wine server
# has ended.
WINEPREFIX=$win/wineprefix "$wineserver" -k 2>/dev/null || true
WINEPREFIX=$win/wineprefix "$wineserver" -w
rm -rf "$work"
mkdir -p "$work"
cp -a "$win/wineprefix" "$work/wineprefix"
prefix=$work/wineprefix
station=("$src/cmake/wine-run.sh" "$prefix" "$wineserver" "$wine" "$win/station/k5_station.exe")

# The cluster's folder is the server's user's (postgres, as root: initdb refuses root).
as_owner() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}
cluster=$(mktemp -d "${TMPDIR:-/tmp}/k5-winpg.XXXXXX")
chmod 755 "$cluster"
[ "$(id -u)" -ne 0 ] || chown postgres: "$cluster"

# Only the processes started here are stopped, by their process ids; the cluster by its folder.
pids=()
stop_all() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  as_owner "$bin/pg_ctl" -D "$cluster/data" -m immediate -w stop >/dev/null 2>&1 || true
  rm -rf "$cluster"
  WINEPREFIX=$prefix "$wineserver" -k 2>/dev/null || true
}
trap stop_all EXIT

# The test CA, the server's certificate for localhost, and another CA that signed nothing here.
tls=$work/tls
mkdir -p "$tls"
for ca in trusted other; do
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=k5 test $ca CA" \
    -keyout "$tls/$ca-ca.key" -out "$tls/$ca-ca.pem" 2>/dev/null
done
openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout "$tls/server.key" \
  -out "$tls/server.csr" 2>/dev/null
printf 'subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\n' >"$tls/ext"
openssl x509 -req -in "$tls/server.csr" -CA "$tls/trusted-ca.pem" -CAkey "$tls/trusted-ca.key" \
  -CAcreateserial -days 2 -extfile "$tls/ext" -out "$tls/server.pem" 2>/dev/null

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
as_owner "$bin/initdb" -D "$cluster/data" -A trust -U postgres -E UTF8 --locale=C --no-sync \
  >"$work/initdb.log" 2>&1 || { cat "$work/initdb.log"; fail "initdb failed"; }
install -m 600 "$tls/server.key" "$cluster/data/server.key"
install -m 644 "$tls/server.pem" "$cluster/data/server.crt"
[ "$(id -u)" -ne 0 ] || chown postgres: "$cluster/data/server.key" "$cluster/data/server.crt"
cat >>"$cluster/data/postgresql.conf" <<CONF
listen_addresses = '127.0.0.1'
port = $port
unix_socket_directories = '$cluster'
ssl = on
fsync = off
synchronous_commit = off
full_page_writes = off
CONF
# TLS alone over TCP; the test's own queries come through the Unix socket.
printf 'local all all trust\nhostssl all all 127.0.0.1/32 trust\n' >"$cluster/data/pg_hba.conf"
start_cluster() {
  as_owner "$bin/pg_ctl" -D "$cluster/data" -l "$cluster/server.log" -w -t 60 start >/dev/null ||
    { cat "$cluster/server.log"; fail "the cluster did not start"; }
}
stop_cluster() {
  as_owner "$bin/pg_ctl" -D "$cluster/data" -m fast -w stop >/dev/null ||
    { cat "$cluster/server.log"; fail "the cluster did not stop"; }
}
sql() { "$bin/psql" -h "$cluster" -p "$port" -U postgres -d "${2:-k5}" -qAt -c "$1"; }
start_cluster
sql "CREATE DATABASE k5" postgres >/dev/null
url="postgresql://postgres@localhost:$port/k5?sslmode=verify-full"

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
line_args() {  # NAME DB: the options of a line of the boards in boards
  echo --plan all --no-prompt --time-scale 10 --wait 100s --quit --station win-upload \
    --records "Z:$work/$1.jsonl" --db "$2"
}

# 1. Not trusted: refused before any board (a board that nobody serves would be told).
appdata=$prefix/drive_c/users/$(id -un)/AppData/Roaming
for refused in "$url&sslrootcert=Z:$tls/other-ca.pem" "$url"; do
  status=0
  "${station[@]}" --board 127.0.0.1:9 --plan all --no-prompt --station win-refused \
    --db "$refused" </dev/null >"$work/refused.out" 2>&1 || status=$?
  [ "$status" -eq 2 ] && grep -q 'refused' "$work/refused.out" &&
    grep -Eiq 'certificate' "$work/refused.out" && ! grep -q 'slot 1' "$work/refused.out" ||
    { cat "$work/refused.out"; fail "--db $refused: status $status, expected 2 and the reason"; }
done
[ "$(sql "SELECT COUNT(*) FROM pg_tables WHERE tablename = 'runs'")" = 0 ] ||
  fail "a refused station made its tables on the server"

# 2. The CA where libpq looks for it by default, the user's %APPDATA%\postgresql\root.crt.
mkdir -p "$appdata/postgresql"
cp "$tls/trusted-ca.pem" "$appdata/postgresql/root.crt"
start_boards first 6
status=0
"${station[@]}" "${boards[@]}" $(line_args first "$url") </dev/null >"$work/first.out" 2>&1 &
line=$!
pids+=($line)
# The server is stopped once the first runs have reached it, while the line goes on.
for _ in $(seq 600); do
  [ "$(sql 'SELECT COUNT(*) FROM attempts' 2>/dev/null || echo 0)" -gt 0 ] && break
  kill -0 "$line" 2>/dev/null || break
  sleep 0.05
done
kill -0 "$line" 2>/dev/null || { cat "$work/first.out"; fail "the line ended before the server was stopped"; }
stop_cluster
wait "$line" || status=$?
[ "$status" -eq 0 ] || { cat "$work/first.out"; fail "the first line: status $status, expected 0"; }
grep -q 'database server:' "$work/first.out" ||
  { cat "$work/first.out"; fail "the first line did not tell of the server away"; }
# Its runs wait in the spool: a query tells, and sends nothing.
"${station[@]}" --db "$url" --station win-upload records status --json </dev/null \
  >"$work/down.json" 2>&1 || { cat "$work/down.json"; fail "records status failed"; }
python3 -c 'import json, sys; s = json.load(open(sys.argv[1])); assert s["backlog"] > 0, s' \
  "$work/down.json" || { cat "$work/down.json"; fail "no backlog while the server was away"; }

start_cluster
start_boards second 1
"${station[@]}" "${boards[@]}" $(line_args second "$url") </dev/null >"$work/second.out" 2>&1 ||
  { cat "$work/second.out"; fail "the second line failed"; }
"${station[@]}" --db "$url" --station win-upload records status --json </dev/null \
  >"$work/status.json" 2>&1 || { cat "$work/status.json"; fail "records status failed"; }
# The CA named in the URL instead: the server's yield of both lines.
rm "$appdata/postgresql/root.crt"
"${station[@]}" --db "$url&sslrootcert=Z:$tls/trusted-ca.pem" --station win-upload records yield \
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
echo "windows upload: untrusted servers refused; a line through a server stopped and started, every row once, over TLS"
