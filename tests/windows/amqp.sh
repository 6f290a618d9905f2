#!/usr/bin/env bash
# The Windows station (k5_station.exe under wine) with the factory's MES over AMQP 1.0, through
# Qpid Proton's IOCP proactor and Schannel:
# 1. the MES scenarios that the Linux station passes over AMQP (k5_mes_cfx_tests of the Linux
#    build, its station replaced by the Windows one), against the private broker they start:
#    check-in allowed and refused and the mock's ledger equal to the records, the MES away under
#    block and under allow, the broker stopped in the middle of a line and late answers;
# 2. a station killed in the middle of a line and started again: every recorded run in the
#    mock's ledger once, whole;
# 3. amqps:// against the broker's test CA: refused and no board tested while the CA is not
#    trusted, taken once it is in the prefix's Root store, refused by a name that its
#    certificate does not hold.
# A Windows build without AMQP (K5_MES_AMQP=OFF) is not tried.
#   tests/windows/amqp.sh WINDOWS_BUILD LINUX_BUILD
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
win=$(realpath "$1")
linux=$(realpath "$2")
work=$win/amqp-test
cache() { sed -n "s/^$1:[A-Z]*=//p" "$win/CMakeCache.txt"; }
wineserver=$(cache K5_WINESERVER_PROGRAM)
wine=$(cache K5_WINE_PROGRAM)

fail() {
  echo "windows amqp: $*" >&2
  exit 1
}

if [ "$(cache K5_MES_AMQP)" != ON ]; then
  echo "windows amqp: the Windows build has no AMQP (K5_MES_AMQP=OFF): not tried"
  exit 0
fi

# A prefix of these tests' own, copied from the build's once its wine server has ended: the
# Root store changed here reaches no other test.
WINEPREFIX=$win/wineprefix "$wineserver" -k 2>/dev/null || true
WINEPREFIX=$win/wineprefix "$wineserver" -w
rm -rf "$work"
mkdir -p "$work"
cp -a "$win/wineprefix" "$work/wineprefix"
prefix=$work/wineprefix
station=("$src/cmake/wine-run.sh" "$prefix" "$wineserver" "$wine" "$win/station/k5_station.exe")
end_wine() {
  WINEPREFIX=$prefix "$wineserver" -k 2>/dev/null || true
  WINEPREFIX=$prefix "$wineserver" -w
}

# 1. The scenarios share one broker in one process, in a network namespace of its own: the wine
# server is ended before, so that the one they start makes the station's sockets in that
# namespace. The test of trusted CAs is OpenSSL's (SSL_CERT_FILE) and the GBK shell's is the
# Linux locale's: both stay out; 3. tries TLS the Windows way.
end_wine
K5_STATION="${station[*]}" "$linux/tests/mes/k5_mes_cfx_tests" \
  --gtest_filter='-*TheBrokersCertificate*:*GbkShell*' >"$work/scenarios.log" 2>&1 ||
  { cat "$work/scenarios.log"; fail "the AMQP scenarios"; }
grep -q '^\[  PASSED  \] [1-9]' "$work/scenarios.log" ||
  { cat "$work/scenarios.log"; fail "no AMQP scenario ran"; }
end_wine

# Only the processes started here are stopped, by their process ids.
pids=()
stop_all() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  end_wine
}
trap stop_all EXIT

listening_port() {  # LOG TEXT: the port after TEXT's address in LOG
  for _ in $(seq 600); do
    grep -q "$2" "$1" && break
    sleep 0.1
  done
  sed -n "s/^$2[^:]*:\([0-9]*\).*$/\1/p" "$1" | head -n 1
}

# A broker of these tests on loopback, with its TLS listener and test CA.
head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$work/broker-password"
python3 "$src/tests/support/amqp_broker.py" --dir "$work/broker" --user k5test \
  --password-file "$work/broker-password" --tls >"$work/broker.log" 2>&1 &
pids+=($!)
port=$(listening_port "$work/broker.log" 'amqp_broker: listening on')
tls_port=$(listening_port "$work/broker.log" 'amqp_broker: tls on')
[ -n "$port" ] && [ -n "$tls_port" ] || { cat "$work/broker.log"; fail "the broker did not start"; }
userinfo="k5test:$(cat "$work/broker-password")"
url="amqp://$userinfo@127.0.0.1:$port"

python3 "$src/tests/support/mock_mes.py" --port 0 --ledger "$work/ledger.jsonl" --amqp "$url" \
  >"$work/mock.log" 2>&1 &
pids+=($!)
mock=$(listening_port "$work/mock.log" 'mock_mes: listening on')
[ -n "$mock" ] || { cat "$work/mock.log"; fail "the mock MES did not start"; }

boards=()
for n in 1 2 3 4; do
  log=$work/board-$n.log
  "$linux/sim/k5_sim" --bind 127.0.0.1 --port 0 --speed 20 --utf8 --again >"$log" 2>&1 &
  pids+=($!)
  board=$(listening_port "$log" 'k5_sim: listening on')
  [ -n "$board" ] || { cat "$log"; fail "a board did not listen"; }
  boards+=(--board "127.0.0.1:$board")
done

line() {  # NAME URL OPTIONS...: the station's line in the background, its pid in $line_pid
  local name=$1
  printf '[mes]\nurl = "%s"\npolicy = "block"\ntimeout = "2s"\nretry = "100ms"\n' "$2" \
    >"$work/$name.toml"
  shift 2
  "${station[@]}" "$@" --config "Z:$work/$name.toml" --no-prompt --time-scale 20 \
    --station "win-$name" --db "Z:$work/$name.db" --records "Z:$work/$name.jsonl" \
    alarm1 alarm2 ircut-box sensor-reset </dev/null >>"$work/$name.out" 2>&1 &
  line_pid=$!
}
# The runs in NAME's store against the mock's ledger: every one checked out once, its three
# messages each once by UniqueID; no check-out of a run it does not hold. RUNS: how many.
ledger_matches() {  # NAME RUNS
  python3 - "$work/$1.db" "win-$1" "$2" "http://127.0.0.1:$mock/_mock/ledger" <<'LEDGER'
import json, sqlite3, sys, time, urllib.request
db, name, count, url = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
runs = {r for (r,) in sqlite3.connect(db).execute("SELECT run_id FROM runs")}
assert len(runs) == count, (len(runs), count)
until = time.monotonic() + 30
while True:  # the mock takes a run's messages one by one
    mine = {i: m for i, m in json.load(urllib.request.urlopen(url))["checkouts"].items()
            if any(x.get("Source") == "k5.station." + name for x in m)}
    if (len(mine) >= count and all(len(m) >= 3 for m in mine.values())) or \
            time.monotonic() > until:
        break
    time.sleep(0.1)
assert set(mine) == runs, (sorted(mine), sorted(runs))
for run, messages in mine.items():
    names = sorted(m["MessageName"] for m in messages)
    assert names == ["CFX.Production.TestAndInspection.UnitsTested",
                     "CFX.Production.WorkCompleted", "CFX.Production.WorkStarted"], (run, names)
    assert len({m["UniqueID"] for m in messages}) == 3, (run, messages)
LEDGER
}

# 2. A continuous line killed once its boards passed three times, the next runs in the middle;
# started again for one run a slot, it sends what its spool holds, and every run it recorded is
# checked out once.
line kill "$url" "${boards[@]}" --continuous
for _ in $(seq 600); do
  [ "$(grep -c '^slot [0-9]: PASS' "$work/kill.out")" -ge 3 ] && break
  sleep 0.1
done
kill -KILL "$line_pid"
wait "$line_pid" 2>/dev/null || true
end_wine
first=$(sqlite3 "$work/kill.db" 'SELECT COUNT(*) FROM runs')
[ "$first" -ge 3 ] || { cat "$work/kill.out"; fail "kill: $first runs recorded before the kill"; }
line kill "$url" "${boards[@]}"
status=0
wait "$line_pid" || status=$?
[ "$status" -eq 0 ] || { cat "$work/kill.out"; fail "kill: the second line's status $status"; }
ledger_matches kill $((first + 4)) || { cat "$work/kill.out"; fail "kill: the ledger"; }

# 3. amqps:// to the broker by the name its certificate holds. Its CA not trusted yet: the
# station never reaches the MES, says why, and tests no board.
tls_url="amqps://$userinfo@localhost:$tls_port"
line untrusted "$tls_url" "${boards[@]:0:4}" --wait 100s
status=0
wait "$line_pid" || status=$?
[ "$status" -eq 3 ] && grep -q 'certificate' "$work/untrusted.out" ||
  { cat "$work/untrusted.out"; fail "untrusted: status $status, expected 3 and the reason"; }
python3 - "$work/untrusted.jsonl" <<'RECORD' || { cat "$work/untrusted.out"; fail "untrusted: a board was tested"; }
import json, sys
runs = [json.loads(l) for l in open(sys.argv[1], encoding="utf-8")]
assert runs and all(r["reason_code"] == "mes.unreachable" for r in runs), runs
assert not any(a.get("outcome") in ("pass", "fail") for r in runs for a in r["attempts"]), runs
RECORD
# The broker's CA in the prefix's Root store: taken, the runs checked out.
openssl x509 -in "$work/broker/ca.pem" -outform DER -out "$work/ca.der"
x86_64-w64-mingw32-g++-posix -O2 -static \
  -o "$work/add_root_cert.exe" "$src/tests/windows/add_root_cert.cpp" -lcrypt32
"${station[@]:0:4}" "$work/add_root_cert.exe" "Z:$work/ca.der" ||
  fail "the test CA was not put into the Root store"
line trusted "$tls_url" "${boards[@]:0:4}"
status=0
wait "$line_pid" || status=$?
[ "$status" -eq 0 ] || { cat "$work/trusted.out"; fail "trusted: status $status"; }
ledger_matches trusted 2 || { cat "$work/trusted.out"; fail "trusted: the ledger"; }
# The same broker by a name its certificate does not hold (this machine's own name, where it is
# 127.0.0.1 and the broker listens): refused, no board tested.
host=$(hostname)
if [ "$(getent ahostsv4 "$host" | awk 'NR == 1 { print $1 }')" = 127.0.0.1 ]; then
  line wrong-name "amqps://$userinfo@$host:$tls_port" "${boards[@]:0:2}" --wait 100s
  status=0
  wait "$line_pid" || status=$?
  [ "$status" -eq 3 ] && grep -q 'MES unreachable' "$work/wrong-name.out" &&
    ! grep -q '^slot 1: PASS' "$work/wrong-name.out" ||
    { cat "$work/wrong-name.out"; fail "a name not in the certificate: status $status, expected 3"; }
else
  echo "windows amqp: this machine's name is not 127.0.0.1: a wrong name is not tried"
fi
echo "windows amqp: the AMQP scenarios, a station killed mid-line, amqps trusted, untrusted and by a wrong name"
