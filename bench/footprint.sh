#!/usr/bin/env bash
# Footprint and idle cost of k5_server; prints its figures beside the goals.
#   size     stripped k5_server for 32-bit and 64-bit ARM, dynamic and static
#            (goal: dynamic 32-bit ARM under 128 KiB)
#   memory   peak resident memory of a session that runs every test: k5_sim on the host, and
#            the real k5_server on the host without the board's devices
#            (goal: under 4 MiB, the SD test's 1 MiB buffer included)
#   idle     CPU time of the real k5_server over 60 s of heartbeats on the host
#            (goal: under 10 ms a minute)
# The host sessions run in a network namespace of their own; only loopback is used.
# Usage: bench/footprint.sh [IDLE_SECONDS]   (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."

idle_seconds=${1:-60}
out=build/footprint
scripts/deps-board
scripts/deps iproute2

quiet() {  # runs a command, shows its output only if it fails
  local log
  log=$(mktemp)
  if ! "$@" >"$log" 2>&1; then
    cat "$log"
    rm -f "$log"
    return 1
  fi
  rm -f "$log"
}

kib() { awk -v b="$1" 'BEGIN { printf "%.1f KiB", b / 1024 }'; }
progress() { echo "... $*"; }
verdict() { if [ "$1" -eq 1 ]; then echo met; else echo "not met"; fi; }

# Follows a process until it is reaped; prints its peak resident memory and, of that, the pages
# of the program and its shared libraries (their most, sampled every 20 ms), in KiB. The
# difference is about the peak of its own memory: heap, stacks, buffers.
peak_memory() {
  local pid=$1 hwm=0 file=0 key value
  while [ -r "/proc/$pid/status" ]; do
    while read -r key value _; do
      case $key in
        VmHWM:) hwm=$value ;;
        RssFile:) [ "$value" -gt "$file" ] && file=$value ;;
      esac
    done <"/proc/$pid/status" 2>/dev/null || break
    sleep 0.02
  done
  echo "$hwm $file"
}

# Prints one memory line: label, peak and file pages in KiB.
memory_line() {
  printf '  %-44s %6s KiB (program and libraries %5s KiB, own about %5s KiB)\n' "$1" "$2" "$3" \
    $(($2 - $3))
}

# --- size -----------------------------------------------------------------------------------
progress "building k5_server for 32-bit and 64-bit ARM, dynamic and static"
echo "== stripped size of k5_server (MinSizeRel)"
printf '%-8s %-8s %12s   %s\n' target link size "needs on the board"
for target in arm32:arm-linux-gnueabihf arm64:aarch64-linux-gnu; do
  preset=${target%%:*}
  triple=${target#*:}
  for link in dynamic static; do
    dir=$out/$preset-$link
    static=OFF
    [ "$link" = static ] && static=ON
    quiet cmake --preset "$preset" -B "$dir" -DK5_STATIC=$static -DK5_TESTS=OFF -DK5_SIM=OFF
    quiet cmake --build "$dir" --target k5_server
    "$triple-strip" -o "$dir/k5_server.stripped" "$dir/k5_server"
    bytes=$(stat -c %s "$dir/k5_server.stripped")
    needs=$("$triple-readelf" -d "$dir/k5_server" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | xargs)
    printf '%-8s %-8s %12s   %s\n' "$preset" "$link" "$(kib "$bytes")" "${needs:-nothing}"
    [ "$preset-$link" = arm32-dynamic ] && arm32_dynamic=$bytes
  done
done
echo "goal: dynamic 32-bit ARM under 128 KiB: $(verdict $((arm32_dynamic < 128 * 1024)))"
echo "largest symbols of the dynamic 32-bit ARM build:"
arm-linux-gnueabihf-nm -C --size-sort -S "$out/arm32-dynamic/k5_server" | tail -n 6 |
  while read -r _ size _ name; do printf '  %6d B  %s\n' "0x$size" "$name"; done

# --- host build -----------------------------------------------------------------------------
echo
progress "building k5_server, k5_sim and k5_station for the host"
host=$out/host
quiet cmake -S . -B "$host" -G Ninja -DCMAKE_BUILD_TYPE=Release -DK5_TESTS=OFF
quiet cmake --build "$host" --target k5_server k5_sim k5_station
# Statically linked, a process maps only what it uses of the libraries: near its own cost on a
# board whose libraries no other program shares.
host_static=$out/host-static
quiet cmake -S . -B "$host_static" -G Ninja -DCMAKE_BUILD_TYPE=Release -DK5_TESTS=OFF -DK5_SIM=OFF \
  -DK5_STATIC=ON
quiet cmake --build "$host_static" --target k5_server

# --- memory: k5_sim ------------------------------------------------------------------------
echo
echo "== peak resident memory of a session running every test"
sim_log=$out/footprint-sim.log
sd_dir=$(mktemp -d)
trap 'rm -rf "$sd_dir"' EXIT
progress "every test on k5_sim at speed 10"
"$host/sim/k5_sim" --port 0 --speed 10 --sd-dir "$sd_dir" >"$sim_log" 2>&1 &
sim=$!
peak_memory "$sim" >"$out/footprint-sim.peak" &
sampler=$!
port=""
for _ in $(seq 100); do
  port=$(sed -n 's/^k5_sim: listening on [0-9.]*:\([0-9]*\)$/\1/p' "$sim_log")
  [ -n "$port" ] && break
  sleep 0.1
done
if [ -z "$port" ]; then
  cat "$sim_log"
  kill "$sim" 2>/dev/null || true
  echo "footprint: k5_sim did not listen" >&2
  exit 1
fi
station_rc=0
"$host/station/k5_station" --no-prompt --port "$port" --quit all >"$out/footprint-sim-station.log" 2>&1 ||
  station_rc=$?
wait "$sim" || true
wait "$sampler"
read -r hwm file <"$out/footprint-sim.peak"
memory_line "k5_sim, every test (station status $station_rc):" "$hwm" "$file"
sim_own=$((hwm - file))

# --- memory and idle cost of the real k5_server, in a network namespace ----------------------
export -f peak_memory memory_line progress verdict
unshare -rn bash -s "$host" "$host_static" "$idle_seconds" "$out" "$sim_own" <<'SESSION'
set -euo pipefail
host=$1
host_static=$2
idle_seconds=$3
out=$4
sim_own=$5
ip link set lo up

# CPU time of every thread of a process so far, in nanoseconds.
cpu_ns() {
  local total=0 ns rest f
  for f in /proc/"$1"/task/*/schedstat; do
    read -r ns rest <"$f" || continue
    total=$((total + ns))
  done
  echo "$total"
}

quit_frame() {  # the quit command as a frame: 4-byte little-endian length, then the text
  local text=$'<?xml version="1.0" encoding="GBK"?>\r\n<TestItem>\r\n<TestCode>62208</TestCode>\r\n</TestItem>\r\n'
  local n=${#text}
  printf "\\x$(printf %02x $((n & 255)))\\x$(printf %02x $((n >> 8)))\\x00\\x00%s" "$text"
}

# Every test on the host, where the board's devices are missing: the tests fail early.
no_devices_session() {  # label, server program
  progress "every test on $2, without the board's devices"
  "$2" >/dev/null 2>&1 &
  server=$!
  peak_memory "$server" >"$out/footprint-server.peak" &
  sampler=$!
  for _ in $(seq 100); do
    rc=0
    "$host/station/k5_station" --no-prompt --quit all >/dev/null 2>&1 || rc=$?
    [ "$rc" -ne 3 ] && break  # 3: not listening yet
    sleep 0.1
  done
  wait "$server" || true
  wait "$sampler"
  read -r hwm file <"$out/footprint-server.peak"
  rm -f "$out/footprint-server.peak"
  memory_line "$1 (status $rc):" "$hwm" "$file"
  last_peak=$hwm
}
no_devices_session "k5_server on the host, no devices" "$host/k5_server"
no_devices_session "the same, linked statically" "$host_static/k5_server"
# On a board: the static server's whole peak, plus the SD test's buffer it did not allocate here
# (no card); k5_sim's own memory holds that buffer.
board=$((last_peak + 1024))
echo "goal: a session running every test under 4 MiB: about $board KiB on a board (static" \
  "server $last_peak KiB + the SD buffer 1024 KiB; k5_sim's own memory $sim_own KiB):" \
  "$(verdict $((board < 4096 && sim_own < 4096)))"

# An idle session: connected, heartbeats only.
"$host/k5_server" >/dev/null 2>&1 &
server=$!
connected=""
for _ in $(seq 100); do
  if exec 3<>/dev/tcp/127.0.0.1/36001; then connected=yes; break; fi 2>/dev/null
  sleep 0.1
done
[ -n "$connected" ] || { echo "footprint: k5_server did not listen" >&2; exit 1; }
cat <&3 >/dev/null &
reader=$!
progress "an idle session: $idle_seconds s of heartbeats"
sleep 1  # start-up and the first heartbeat are not idle time
before=$(cpu_ns "$server")
sleep "$idle_seconds"
after=$(cpu_ns "$server")
peak=$(sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB$/\1/p' /proc/"$server"/status)
file=$(sed -n 's/^RssFile:[[:space:]]*\([0-9]*\) kB$/\1/p' /proc/"$server"/status)
quit_frame >&3
status=0
wait "$server" || status=$?
exec 3>&-
wait "$reader" || true
echo
echo "== idle cost of k5_server on the host (status $status after the quit code)"
awk -v ns=$((after - before)) -v s="$idle_seconds" 'BEGIN {
  per_minute = ns / 1e6 * 60 / s
  printf "  CPU time over %d s of heartbeats: %.3f ms (%.3f ms a minute)\n", s, ns / 1e6, per_minute
  printf "goal: under 10 ms a minute: %s\n", per_minute < 10 ? "met" : "not met"
}'
memory_line "peak resident memory of the idle session:" "$peak" "$file"
SESSION
