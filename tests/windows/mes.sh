#!/usr/bin/env bash
# The Windows station (k5_station.exe under wine) with the factory's MES over HTTP(S):
# 1. the MES scenarios that the Linux station passes over HTTP (k5_mes_tests of the Linux build,
#    its station replaced by the Windows one): check-in allowed and refused and the mock's ledger
#    equal to the records, the MES away under block and under allow, an unsteady MES, a station
#    killed before its check-outs and each run checked out exactly once;
# 2. https against a test CA put into the prefix's Root store: trusted, the certificate's
#    revocation status not to be had (best-effort takes it and tells once, check refuses), and an
#    untrusted server refused before any board is tested;
# 3. the MES through the proxy that the prefix's user settings name (tinyproxy), then a PAC file;
# 4. the record database on a mapped network drive or a share refused before any board.
#   tests/windows/mes.sh WINDOWS_BUILD LINUX_BUILD
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
win=$(realpath "$1")
linux=$(realpath "$2")
work=$win/mes-test
cache() { sed -n "s/^$1:FILEPATH=//p" "$win/CMakeCache.txt"; }
wineserver=$(cache K5_WINESERVER_PROGRAM)
wine=$(cache K5_WINE_PROGRAM)

fail() {
  echo "windows mes: $*" >&2
  exit 1
}

# A prefix of these tests' own, copied from the build's once its wine server has ended: the
# Root store and the proxy settings changed here reach no other test.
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

# 1. Each test in a process of its own, so in a network namespace of its own; the wine server
# is ended before each, since it makes the sockets of wine's programs in its own namespace.
# The scenario of a GBK shell is the Linux locale's and stays out.
tests=$("$linux/tests/mes/k5_mes_tests" --gtest_list_tests --gtest_filter='MesLine.*:MesFaults.*' |
  awk '/^[A-Za-z]/ { suite = $1 } /^  / { print suite $1 }' | grep -v 'GbkShell')
[ -n "$tests" ] || fail "no MES scenarios in $linux"
for test in $tests; do
  end_wine
  K5_STATION="${station[*]}" "$linux/tests/mes/k5_mes_tests" --gtest_filter="$test" \
    >"$work/scenario.log" 2>&1 || { cat "$work/scenario.log"; fail "$test"; }
done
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
  for _ in $(seq 100); do
    grep -q "$2" "$1" && break
    sleep 0.1
  done
  sed -n "s/^$2.*:\([0-9]*\).*$/\1/p" "$1" | head -n 1
}

# 2. A test CA and the MES's certificate for localhost, without revocation lists; a second CA,
# never trusted, signs the other server's.
tls=$work/tls
mkdir -p "$tls"
for ca in trusted untrusted; do
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=k5 test $ca CA" \
    -keyout "$tls/$ca-ca.key" -out "$tls/$ca-ca.pem" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout "$tls/$ca.key" \
    -out "$tls/$ca.csr" 2>/dev/null
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >"$tls/ext"
  openssl x509 -req -in "$tls/$ca.csr" -CA "$tls/$ca-ca.pem" -CAkey "$tls/$ca-ca.key" \
    -CAcreateserial -days 2 -extfile "$tls/ext" -out "$tls/$ca.pem" 2>/dev/null
done
openssl x509 -in "$tls/trusted-ca.pem" -outform DER -out "$tls/trusted-ca.der"
x86_64-w64-mingw32-g++-posix -O2 -static \
  -o "$work/add_root_cert.exe" "$src/tests/windows/add_root_cert.cpp" -lcrypt32
"${station[@]:0:4}" "$work/add_root_cert.exe" "Z:$tls/trusted-ca.der" ||
  fail "the test CA was not put into the Root store"

start_mock() {  # NAME ARGS...: a mock MES; its port in the variable named NAME
  local name=$1
  shift
  python3 "$src/tests/support/mock_mes.py" --port 0 --ledger "$work/$name.jsonl" "$@" \
    >"$work/$name.log" 2>&1 &
  pids+=($!)
  printf -v "$name" '%s' "$(listening_port "$work/$name.log" 'mock_mes: listening on')"
  [ -n "${!name}" ] || { cat "$work/$name.log"; fail "the mock MES $name did not listen"; }
}
start_mock trusted --tls "$tls/trusted.pem" "$tls/trusted.key"
start_mock untrusted --tls "$tls/untrusted.pem" "$tls/untrusted.key"

line() {  # NAME URL [OPTIONS...]: a board of its own with the MES at URL; the status in $status
  local name=$1 url=$2 board
  shift 2
  "$linux/sim/k5_sim" --bind 127.0.0.1 --port 0 --speed 20 --utf8 >"$work/$name-board.log" 2>&1 &
  pids+=($!)
  board=$(listening_port "$work/$name-board.log" 'k5_sim: listening on')
  [ -n "$board" ] || { cat "$work/$name-board.log"; fail "the board did not listen"; }
  status=0
  "${station[@]}" --board "127.0.0.1:$board" --plan all --no-prompt --time-scale 20 --wait 100s \
    --quit --station "win-$name" --db "Z:$work/$name.db" --records "Z:$work/$name.jsonl" \
    --mes "$url" "$@" </dev/null >"$work/$name.out" 2>&1 || status=$?
}
checked_out() {  # PORT [HOST]: the count of the runs that the mock at HOST:PORT took
  python3 - "$1" "${2:-127.0.0.1}" <<'LEDGER'
import json, ssl, sys, urllib.request
context = ssl._create_unverified_context()
for scheme in ("https", "http"):
    try:
        with urllib.request.urlopen("%s://%s:%s/_mock/ledger" % (scheme, sys.argv[2], sys.argv[1]),
                                    context=context if scheme == "https" else None) as r:
            print(len(json.load(r)["checkouts"]))
            break
    except Exception:
        pass
LEDGER
}
revocation_config() {
  printf '[mes]\nrevocation = "%s"\ntimeout = "5s"\nretry = "200ms"\n' "$1" >"$work/$1.toml"
}

# Trusted through the Root store. The test CA names no revocation list: best-effort (the
# default) takes the certificate and says so once, off says nothing, check refuses it.
line trusted "https://localhost:$trusted/"
[ "$status" -eq 1 ] || { cat "$work/trusted.out"; fail "https: status $status, expected 1"; }
[ "$(checked_out "$trusted")" = 1 ] || fail "https: the mock took no check-out"
warned=$(grep -c 'revocation status of the MES' "$work/trusted.out" || true)
[ "$warned" = 1 ] || { cat "$work/trusted.out"; fail "best-effort told $warned times, not once"; }
revocation_config off
line off "https://localhost:$trusted/" --config "Z:$work/off.toml"
[ "$status" -eq 1 ] && ! grep -q 'revocation' "$work/off.out" ||
  { cat "$work/off.out"; fail "revocation off: status $status"; }
revocation_config check
line check "https://localhost:$trusted/" --config "Z:$work/check.toml"
[ "$status" -eq 3 ] && grep -q 'revocation status' "$work/check.out" &&
  grep -q 'mes.unreachable' "$work/check.jsonl" ||
  { cat "$work/check.out"; fail "revocation check: status $status, expected 3 and the reason"; }

# Another CA's server: refused at check-in, the board not tested.
line untrusted "https://localhost:$untrusted/"
[ "$status" -eq 3 ] && grep -q 'not trusted' "$work/untrusted.out" &&
  [ "$(grep -c 'revocation status of the MES' "$work/untrusted.out")" = 0 ] ||
  { cat "$work/untrusted.out"; fail "untrusted: status $status, expected 3 and the reason"; }
python3 - "$work/untrusted.jsonl" <<'RECORD' || fail "untrusted: a board was tested"
import json, sys
runs = [json.loads(l) for l in open(sys.argv[1], encoding="utf-8")]
assert len(runs) == 1 and runs[0]["reason_code"] == "mes.unreachable", runs
assert not any(a.get("outcome") in ("pass", "fail") for a in runs[0]["attempts"]), runs
RECORD

# 3. The proxy of the user's settings: every request of the station goes through it.
if command -v tinyproxy >/dev/null; then
  # The MES on another loopback address than the proxy's: wine names the whole URL to a proxy
  # only for another host's name.
  start_mock plain --bind 127.0.0.2
  proxy_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  cat >"$work/tinyproxy.conf" <<CONF
Port $proxy_port
Listen 127.0.0.1
Allow 127.0.0.1
Timeout 30
LogLevel Connect
LogFile "$work/tinyproxy.log"
CONF
  tinyproxy -d -c "$work/tinyproxy.conf" >/dev/null 2>&1 &
  pids+=($!)
  # The user's settings as the system keeps them: a named proxy, then a PAC file that names it.
  connections() {  # FLAGS PROXY PAC_URL: the prefix's DefaultConnectionSettings
    local blob
    blob=$(python3 - "$@" <<'BLOB'
import struct, sys
flags, proxy, pac = int(sys.argv[1]), sys.argv[2].encode(), sys.argv[3].encode()
field = lambda b: struct.pack("<I", len(b)) + b
print((struct.pack("<III", 0x46, 0, flags) + field(proxy) + field(b"<-loopback>") + field(pac) +
       bytes(32)).hex())
BLOB
)
    "${station[@]:0:4}" reg add \
      'HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings\Connections' \
      /v DefaultConnectionSettings /t REG_BINARY /d "$blob" /f >/dev/null
  }
  connections 3 "127.0.0.1:$proxy_port" ""
  line proxy "http://127.0.0.2:$plain/"
  [ "$status" -eq 1 ] && [ "$(checked_out "$plain" 127.0.0.2)" = 1 ] ||
    { cat "$work/proxy.out"; fail "through the proxy: status $status"; }
  grep -q "127.0.0.2:$plain" "$work/tinyproxy.log" ||
    { cat "$work/tinyproxy.log"; fail "the station did not go through the proxy"; }
  mkdir -p "$work/pac"
  printf 'function FindProxyForURL(url, host) { return "PROXY 127.0.0.1:%s"; }\n' "$proxy_port" \
    >"$work/pac/proxy.pac"
  python3 -m http.server --bind 127.0.0.1 --directory "$work/pac" 0 >"$work/pac.log" 2>&1 &
  pids+=($!)
  pac_port=$(listening_port "$work/pac.log" 'Serving HTTP on')
  connections 5 "" "http://127.0.0.1:$pac_port/proxy.pac"
  : >"$work/tinyproxy.log"
  line pac "http://127.0.0.2:$plain/"
  [ "$status" -eq 1 ] && [ "$(checked_out "$plain" 127.0.0.2)" = 2 ] ||
    { cat "$work/pac.out"; fail "through the PAC file's proxy: status $status"; }
  grep -q "proxy.pac" "$work/pac.log" || { cat "$work/pac.log"; fail "the PAC file was not read"; }
  grep -q "127.0.0.2:$plain" "$work/tinyproxy.log" ||
    { cat "$work/tinyproxy.log"; fail "the station did not go through the PAC file's proxy"; }
else
  echo "windows mes: no tinyproxy (scripts/deps-windows installs it): the proxy is not tried"
fi

# 4. The record database on a mapped network drive (wine's drive N: of the type "network") or
# on a share: refused before any board, status 2, with what to do; nothing written there.
mkdir -p "$work/share"
ln -s "$work/share" "$prefix/dosdevices/n:"
"${station[@]:0:4}" reg add 'HKLM\Software\Wine\Drives' /v n: /t REG_SZ /d network /f >/dev/null
end_wine  # the drives' types are read as wine starts
for db in 'N:\records.db' '\\server\share\records.db'; do
  status=0
  "${station[@]}" --board 127.0.0.1:9 --plan all --no-prompt --station win-share --db "$db" \
    </dev/null >"$work/share.out" 2>&1 || status=$?
  [ "$status" -eq 2 ] && grep -q 'network' "$work/share.out" && grep -q 'local disk' "$work/share.out" &&
    ! grep -q 'slot 1' "$work/share.out" ||
    { cat "$work/share.out"; fail "--db $db: status $status, expected 2 and the reason"; }
done
[ -z "$(ls -A "$work/share")" ] || fail "the station wrote on the network drive"
echo "windows mes: the HTTP scenarios, https trusted and untrusted, revocation, the proxy, a network drive refused"
