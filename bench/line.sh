#!/usr/bin/env bash
# The line station's cost as the line grows: lines of 1, 8 and 64 simulated boards, all at the
# same speed, each tested at once by one k5_station. Prints, with the goals:
#   wall     the line's wall time as a ratio to one board's (goal at most 1.05 at 64 boards)
#   cpu      the station's CPU time per board run beside one k5_sim's CPU time per run
#            (goal at most 5 % for the plan all, 10 % without the SD test)
#   memory   the station's peak resident memory per board
#   durable  the 99th percentile of the time from an attempt's arrival to its commit being
#            durable, beside one fsync of a small write on the same disk (goal at most 3 times):
#            the fsync of the idle disk before the lines, and the fsyncs of a probe that runs on
#            the same disk while the line runs (so that a disk slowed by the line's own writes,
#            or by anyone else's, is seen as such)
#   split    the station's CPU time on the line's thread and on the record store's writer
#   floor    the least any station pays for the same line: a bare client's kernel time for the
#            same exchange, and the store's commits at one fsync's CPU each; the goal is the
#            station's CPU per board run at most twice that, and the time to durable (above)
#            at most 3 times the 99th percentile of the probe's fsyncs during the line
# K5_LINE_WRAP: words put before the station's command, to profile it (e.g. "valgrind
# --tool=callgrind --separate-threads=yes"; perf cannot count inside the benchmark's namespace,
# attach it from outside with perf record -p).
# Once with the plan all and once with all but the SD test (each SD run writes 10 MiB to the
# simulated card, which at 64 boards is the disk's work more than the station's).
# The boards listen on 127.0.1.N of a network namespace of the benchmark's own (unshare -rn).
# Each line stores its runs, as every line does, in a fresh record database of the
# benchmark's temporary folder (--db; $TMPDIR, else /tmp: it should be a real disk, as the
# figures are printed with its file system's type), never in the user's.
# Usage: bench/line.sh [SPEED] [SIZES...]   (default 10, and 1 8 64)
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -z "${K5_LINE_BENCH_INSIDE:-}" ]; then
  scripts/deps iproute2 time
  echo "building k5_sim and k5_station (preset bench) ..."
  cmake --preset bench >/dev/null
  cmake --build --preset bench --target k5_sim k5_station >/dev/null
  exec unshare -rn env K5_LINE_BENCH_INSIDE=1 "$0" "$@"
fi

ip link set lo up
speed=${1:-10}
shift || true
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(1 8 64)
bin=build/bench
work=$(mktemp -d)

cleanup() {
  for f in "$work"/sim*.pid; do
    [ -e "$f" ] && kill "$(cat "$f")" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# CPU times come from bash's times (milliseconds; time(1) rounds them to 10 ms), peak memory
# from time(1).
seconds() {  # the last line of times, "0m0.123s 0m0.045s", as user+sys seconds
  awk '{ for (i = 1; i <= 2; ++i) { split($i, p, "m"); sub("s", "", p[2]); t += p[1] * 60 + p[2] } }
       END { printf "%.6f", t }' <(tail -1 "$1")
}

echo "speed $speed, $(nproc) cores, $(uname -m), records on $(df -T "$work" | awk 'NR == 2 { print $2 }') ($work)"

# Fsyncs of a small write on the records' disk: 4 KiB appended, then fsync, every PAUSE
# seconds, COUNT times or until the file STOP exists; prints the median and the 99th
# percentile in µs, and the CPU time (user and system) of a write and its fsync (mean, µs).
fsync_probe() {  # FILE COUNT PAUSE STOP
  python3 - "$@" <<'PY'
import os, resource, sys, time
path, count, pause, stop = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
fd = os.open(path, os.O_WRONLY | os.O_CREAT, 0o600)
times = []
cpu = 0.0
def used():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime
while len(times) < count and not os.path.exists(stop):
    c = used()
    os.write(fd, b"x" * 4096)
    t = time.perf_counter()
    os.fsync(fd)
    times.append(time.perf_counter() - t)
    cpu += used() - c
    time.sleep(pause)
os.close(fd)
os.unlink(path)
n = max(1, len(times))
times.sort() if times else times.append(0)
print(int(times[len(times) // 2] * 1e6), int(times[min(len(times) - 1, len(times) * 99 // 100)] * 1e6),
      int(cpu / n * 1e6))
PY
}
read -r fsync_us fsync_p99_us fsync_cpu_us < <(fsync_probe "$work/fsync.probe" 200 0 "$work/no.stop")
echo "one fsync of 4 KiB on that disk: $fsync_us us (median of 200; p99 $fsync_p99_us us);" \
  "CPU of the write and its fsync $fsync_cpu_us us"

user_sys() {  # the last line of times as "user/sys" in ms
  awk '{ for (i = 1; i <= 2; ++i) { split($i, p, "m"); sub("s", "", p[2]); t[i] = p[1] * 60 + p[2] } }
       END { printf "%.0f/%.0f", 1000 * t[1], 1000 * t[2] }' <(tail -1 "$1")
}

# The mean CPU time (s) of the n boards' k5_sim, once they have ended.
sim_cpu_mean() {  # N
  local n=$1 total=0
  for i in $(seq "$n"); do
    total=$(awk -v a="$total" -v b="$(seconds "$work/sim$i.cpu")" 'BEGIN { print a + b }')
  done
  awk -v c="$total" -v n="$n" 'BEGIN { printf "%.6f", c / n }'
}

# One line of n boards: prints "wall station_cpu station_peak_kib sim_cpu_mean status
# station_user/sys_ms durable_p99_us commits calls line_user/sys_ms writer_user/sys_ms
# probe_fsync_p50_us probe_fsync_p99_us".
line() {
  local n=$1
  shift
  rm -f "$work"/sim* "$work"/records.db*
  local args=()
  for i in $(seq "$n"); do
    (
      "$bin/sim/k5_sim" --bind "127.0.1.$i" --port 36001 --speed "$speed" \
        --key-samples 1,0,0,1,1 >"$work/sim$i.log" 2>&1 &
      echo $! >"$work/sim$i.pid"
      wait $! || true
      times >"$work/sim$i.cpu"
    ) &
    args+=(--board "127.0.1.$i")
  done
  for i in $(seq "$n"); do
    for _ in $(seq 200); do
      grep -q 'listening on' "$work/sim$i.log" 2>/dev/null && break
      sleep 0.05
    done
  done
  if [ "${1:-}" = --bare ]; then
    # The bare client instead of the station (see bench/bare_client.py): prints its CPU.
    local codes=$2 addresses=()
    for i in $(seq "$n"); do addresses+=("127.0.1.$i:36001"); done
    python3 bench/bare_client.py "$codes" "${addresses[@]}" >"$work/bare.cpu"
    wait
    echo "$(cat "$work/bare.cpu")" "$(sim_cpu_mean "$n")"
    return
  fi
  local start end
  rm -f "$work/probe.stop"
  fsync_probe "$work/line.probe" 100000 0.02 "$work/probe.stop" >"$work/probe.out" &
  local probe=$!
  start=$(date +%s.%N)
  (
    status=0
    # shellcheck disable=SC2086 # K5_LINE_WRAP is a command's words, e.g. a profiler's
    K5_STORE_STATS=1 /usr/bin/time -f '%M' -o "$work/station.peak" ${K5_LINE_WRAP:-} \
      "$bin/station/k5_station" "${args[@]}" \
      --no-prompt --time-scale "$speed" --quit --db "$work/records.db" "$@" \
      >"$work/station.log" 2>&1 || status=$?
    times >"$work/station.cpu"
    echo "$status" >"$work/station.status"
  )
  end=$(date +%s.%N)
  touch "$work/probe.stop"
  wait
  echo "$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f", e - s }')" \
    "$(seconds "$work/station.cpu")" "$(tail -1 "$work/station.peak")" \
    "$(sim_cpu_mean "$n")" \
    "$(cat "$work/station.status")" "$(user_sys "$work/station.cpu")" \
    "$(sed -n 's/.*store: \([0-9]*\) calls in \([0-9]*\) commits.*p99 \([0-9]*\) us.*line \([0-9/-]*\), writer \([0-9/-]*\).*/\3 \2 \1 \4 \5/p' \
      "$work/station.log")" \
    "$(cat "$work/probe.out")"
  : "$probe"
}

verdict() { awk -v v="$1" -v goal="$2" 'BEGIN { print (v <= goal ? "met" : "not met") }'; }

no_sd=(alarm1 alarm2 rs485 rtc ircut-box ircut-box-left ircut-box-right ircut-dome
       ircut-dome-left ircut-dome-right sensor-reset reset-key wps-key)
for plan in all no-sd; do
  if [ "$plan" = all ]; then plan_args=(--plan all); goal=5; else plan_args=("${no_sd[@]}"); goal=10; fi
  echo
  echo "== plan $plan (station cpu: total, then user/sys)"
  printf '%7s %8s %7s %18s %13s %9s %12s %9s %17s\n' boards "wall s" ratio "station cpu ms" \
    "per board ms" "sim ms" "station/sim" "peak KiB" "durable p99 us"
  base=""
  for n in "${sizes[@]}"; do
    read -r wall cpu peak sim status split p99 commits calls line_split writer_split probe_p50 probe_p99 _ \
      < <(line "$n" "${plan_args[@]}")
    [ -n "$base" ] || { base=$wall; base_n=$n; base_peak=$peak; base_cpu=$cpu; }
    ratio=$(awk -v w="$wall" -v b="$base" 'BEGIN { printf "%.3f", w / b }')
    per_board=$(awk -v c="$cpu" -v n="$n" 'BEGIN { printf "%.1f", 1000 * c / n }')
    sim_ms=$(awk -v s="$sim" 'BEGIN { printf "%.1f", 1000 * s }')
    share=$(awk -v c="$cpu" -v n="$n" -v s="$sim" 'BEGIN { printf "%.2f", (s > 0) ? 100 * c / n / s : 0 }')
    printf '%7s %8s %7s %18s %13s %9s %11s%% %9s' "$n" "$wall" "$ratio" \
      "$(awk -v c="$cpu" 'BEGIN { printf "%.0f", 1000 * c }') (${split})" "$per_board" "$sim_ms" \
      "$share" "$peak"
    printf ' %8s (%s in %s)' "${p99:-?}" "${calls:-?}" "${commits:-?}"
    printf '  line %s writer %s ms, fsync during %s/%s us' "${line_split:-?}" "${writer_split:-?}" \
      "${probe_p50:-?}" "${probe_p99:-?}"
    [ "$status" = 0 ] || printf '   (station exit status %s)' "$status"
    echo
    last_n=$n last_ratio=$ratio last_share=$share last_peak=$peak last_p99=${p99:-0}
    last_cpu=$cpu last_sim=$sim last_commits=${commits:-0} last_probe=${probe_p50:-0} last_probe_p99=${probe_p99:-0}
  done
  echo "wall time of $last_n boards over one: $last_ratio (goal at most 1.05): $(verdict "$last_ratio" 1.05)"
  echo "station CPU per board run over one k5_sim's: $last_share % (goal at most $goal %): $(verdict "$last_share" "$goal")"
  # Without the station's start (its cost at one board), each board beyond the first.
  echo "  each board beyond the first: $(awk -v c="$last_cpu" -v b="$base_cpu" -v n="$last_n" -v m="$base_n" -v s="$last_sim" \
    'BEGIN { d = (n > m) ? (c - b) / (n - m) : 0; printf "%.1f ms = %.2f %% of one k5_sim", 1000 * d, (s > 0) ? 100 * d / s : 0 }')"
  fsyncs=$(awk -v p="$last_p99" -v f="$fsync_us" 'BEGIN { printf "%.2f", (f > 0) ? p / f : 0 }')
  echo "attempt to durable, p99 at $last_n boards: $last_p99 us = $fsyncs fsyncs of the idle disk (goal at most 3): $(verdict "$fsyncs" 3)"
  over_probe=$(awk -v p="$last_p99" -v f="$last_probe_p99" 'BEGIN { printf "%.2f", (f > 0) ? p / f : 0 }')
  echo "attempt to durable, p99 at $last_n boards, over the p99 of the fsyncs on the same disk during" \
    "that line ($last_probe_p99 us; median $last_probe us): $over_probe (goal at most 3): $(verdict "$over_probe" 3)"
  # The kernel's part of the same exchange, by a client that does nothing else: a floor under
  # any station's CPU on this machine.
  codes=$(python3 -c 'import sqlite3, sys; print(sqlite3.connect(sys.argv[1]).execute("SELECT planned_codes FROM runs LIMIT 1").fetchone()[0])' "$work/records.db")
  read -r bare_user bare_sys bare_sim < <(line "$last_n" --bare "$codes")
  echo "  a bare client's exchange with $last_n boards (epoll, nothing parsed, judged or stored):" \
    "kernel $(awk -v c="$bare_sys" -v n="$last_n" 'BEGIN { printf "%.2f", 1000 * c / n }') ms per board run =" \
    "$(awk -v c="$bare_sys" -v n="$last_n" -v s="$bare_sim" 'BEGIN { printf "%.2f", (s > 0) ? 100 * c / n / s : 0 }') % of one k5_sim's CPU in that line" \
    "($(awk -v s="$bare_sim" 'BEGIN { printf "%.1f", 1000 * s }') ms)"
  # And the kernel's part of making each commit durable: the fsyncs alone, at the CPU of one.
  echo "  the store's $last_commits commits at one fsync's CPU each ($fsync_cpu_us us):" \
    "$(awk -v c="$last_commits" -v f="$fsync_cpu_us" -v n="$last_n" 'BEGIN { printf "%.2f", c * f / 1000 / n }') ms per board run =" \
    "$(awk -v c="$last_commits" -v f="$fsync_cpu_us" -v n="$last_n" -v s="$last_sim" 'BEGIN { printf "%.2f", (s > 0) ? 100 * c * f / 1e6 / n / s : 0 }') % of one k5_sim"
  # The goal: the station's CPU per board run at most twice the two floors together.
  floor_ms=$(awk -v b="$bare_sys" -v c="$last_commits" -v f="$fsync_cpu_us" -v n="$last_n" \
    'BEGIN { printf "%.3f", (1000 * b + c * f / 1000) / n }')
  cpu_ms=$(awk -v c="$last_cpu" -v n="$last_n" 'BEGIN { printf "%.3f", 1000 * c / n }')
  over_floor=$(awk -v c="$cpu_ms" -v f="$floor_ms" 'BEGIN { printf "%.2f", (f > 0) ? c / f : 0 }')
  echo "station CPU per board run at $last_n boards over the floor: $cpu_ms ms over $floor_ms ms" \
    "= $over_floor (goal at most 2): $(verdict "$over_floor" 2)"
  echo "station peak memory per board at $last_n boards: $(awk -v p="$last_peak" -v n="$last_n" 'BEGIN { printf "%.0f", p / n }') KiB;" \
    "each board beyond the first $(awk -v p="$last_peak" -v n="$last_n" -v b="$base_peak" -v m="$base_n" \
      'BEGIN { printf "%.0f", (n > m) ? (p - b) / (n - m) : 0 }') KiB"
  beyond_kib=$(awk -v p="$last_peak" -v n="$last_n" -v b="$base_peak" -v m="$base_n" \
    'BEGIN { printf "%.1f", (n > m) ? (p - b) / (n - m) : 0 }')
  echo "  each board beyond the first: $beyond_kib KiB (goal at most 64 KiB): $(verdict "$beyond_kib" 64)"
done
