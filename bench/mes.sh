#!/usr/bin/env bash
# What the factory's MES costs the line: a line of 64 simulated boards with the MES (the
# project's mock, check-in before each board's tests and check-out after) beside the same line
# without, repeated R times, alternating. Prints, with the goals:
#   wall      the line's wall time with the MES over without (median of R; goal at most 1.10)
#   start     what the check-in adds to a board's start (identity read to first test sent,
#             from the frames' times in the records), mean over the boards, beside a bare
#             check-in round trip of the station's HTTP adapter, one at a time and as many
#             at once as there are boards (goal at most 2 round trips)
#   amqp      the same line and round trips with the MES over AMQP 1.0 (the mock's AMQP side
#             through a private broker), where rabbitmq-server is installed; figures, no goal
# In a network namespace of the benchmark's own (unshare -rn); records in its temporary folder.
# Usage: bench/mes.sh [BOARDS] [REPEATS] [SPEED]   (default 64, 3, 10)
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -z "${K5_MES_BENCH_INSIDE:-}" ]; then
  scripts/deps iproute2 python3 python3-qpid-proton rabbitmq-server
  echo "building k5_sim, k5_station and the round-trip bench (preset bench) ..."
  cmake --preset bench >/dev/null
  cmake --build --preset bench --target k5_sim k5_station k5_mes_roundtrip_bench >/dev/null
  exec unshare -rn env K5_MES_BENCH_INSIDE=1 "$0" "$@"
fi

ip link set lo up
boards=${1:-64}
repeats=${2:-3}
speed=${3:-10}
bin=build/bench
work=$(mktemp -d)
mes_pid=""
amqp_mes_pid=""
broker_pid=""

cleanup() {
  for f in "$work"/sim*.pid; do
    [ -e "$f" ] && kill "$(cat "$f")" 2>/dev/null || true
  done
  [ -n "$mes_pid" ] && kill "$mes_pid" 2>/dev/null || true
  [ -n "$amqp_mes_pid" ] && kill "$amqp_mes_pid" 2>/dev/null || true
  [ -n "$broker_pid" ] && kill -TERM "$broker_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

python3 tests/support/mock_mes.py --port 0 >"$work/mes.log" 2>&1 &
mes_pid=$!
for _ in $(seq 100); do
  grep -q 'listening on' "$work/mes.log" && break
  sleep 0.05
done
mes_url="http://$(sed -n 's/^mock_mes: listening on //p' "$work/mes.log")"
echo "$boards boards, speed $speed, $repeats repeats, $(nproc) cores, $(uname -m); MES $mes_url"

plan=(alarm1 alarm2 rs485 rtc ircut-box ircut-box-left ircut-box-right ircut-dome
      ircut-dome-left ircut-dome-right sensor-reset reset-key wps-key)

# One line; prints its wall time in seconds. Its records stay in $work/$1.db.
line() {
  local name=$1
  shift
  rm -f "$work"/sim* "$work/$name.db"*
  local args=()
  for i in $(seq "$boards"); do
    "$bin/sim/k5_sim" --bind "127.0.1.$i" --port 36001 --speed "$speed" \
      --key-samples 1,0,0,1,1 >"$work/sim$i.log" 2>&1 &
    echo $! >"$work/sim$i.pid"
    args+=(--board "127.0.1.$i")
  done
  for i in $(seq "$boards"); do
    for _ in $(seq 200); do
      grep -q 'listening on' "$work/sim$i.log" 2>/dev/null && break
      sleep 0.05
    done
  done
  local start end status=0
  start=$(date +%s.%N)
  "$bin/station/k5_station" "${args[@]}" --no-prompt --time-scale "$speed" --quit \
    --db "$work/$name.db" --station bench "$@" "${plan[@]}" >"$work/$name.log" 2>&1 || status=$?
  end=$(date +%s.%N)
  for i in $(seq "$boards"); do
    kill "$(cat "$work/sim$i.pid")" 2>/dev/null || true
  done
  wait $(cat "$work"/sim*.pid) 2>/dev/null || true
  [ "$status" = 0 ] || echo "(station exit status $status, see its output below)" >&2
  [ "$status" = 0 ] || tail -5 "$work/$name.log" >&2
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f", e - s }'
}

# The mean time from a board's identity report to the station's first test command, in us.
start_delay() {
  python3 - "$1" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
delays = []
for (run_id,) in db.execute('SELECT run_id FROM runs'):
    ident = None
    for seq, t, from_board, data in db.execute(
            'SELECT seq, time_ms, from_board, bytes FROM frames WHERE run_id = ? ORDER BY seq',
            (run_id,)):
        data = bytes(data)
        if ident is None:
            if from_board and b'<TestCode>32512</TestCode>' in data and b'<Result>' in data:
                ident = t
        elif not from_board:
            delays.append(t - ident)
            break
print('%.0f' % (1000 * sum(delays) / len(delays)) if delays else 'nan')
PY
}

walls_without=() walls_with=() delays_without=() delays_with=()
for r in $(seq "$repeats"); do
  w=$(line "without$r")
  walls_without+=("$w")
  delays_without+=("$(start_delay "$work/without$r.db")")
  m=$(line "with$r" --mes "$mes_url")
  walls_with+=("$m")
  delays_with+=("$(start_delay "$work/with$r.db")")
  echo "repeat $r: without $w s (start $(( ${delays_without[-1]} )) us), with the MES $m s (start ${delays_with[-1]} us)"
done
read -r rtt rtt90 < <("$bin/bench/k5_mes_roundtrip_bench" "$mes_url" 500)
# The same check-in from every board at once, each on a new connection: the MES's own queue.
at_once=()
for r in $(seq "$repeats"); do
  read -r mean most < <("$bin/bench/k5_mes_roundtrip_bench" "$mes_url" --at-once "$boards")
  at_once+=("$mean")
done

# The same over AMQP 1.0: a private broker (its start takes seconds) and the mock's AMQP side.
amqp_walls=() amqp_delays=() amqp_at_once=() amqp_rtt="" amqp_rtt90=""
if [ -x /usr/lib/rabbitmq/bin/rabbitmq-server ]; then
  head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$work/broker.pw"
  python3 tests/support/amqp_broker.py --dir "$work/broker" --password-file "$work/broker.pw" \
    >"$work/broker.log" 2>&1 &
  broker_pid=$!
  for _ in $(seq 1200); do
    grep -q 'listening on' "$work/broker.log" && break
    sleep 0.1
  done
  amqp_url="amqp://k5test:$(cat "$work/broker.pw")@$(sed -n 's/^amqp_broker: listening on \([^ ]*\).*/\1/p' "$work/broker.log")"
  python3 tests/support/mock_mes.py --port 0 --amqp "$amqp_url" >"$work/amqp-mes.log" 2>&1 &
  amqp_mes_pid=$!
  for _ in $(seq 100); do
    grep -q 'taking messages' "$work/amqp-mes.log" && break
    sleep 0.05
  done
  echo "AMQP: $(sed -n 's/^amqp_broker: //p' "$work/broker.log")"
  for r in $(seq "$repeats"); do
    a=$(line "amqp$r" --mes "$amqp_url")
    amqp_walls+=("$a")
    amqp_delays+=("$(start_delay "$work/amqp$r.db")")
    echo "repeat $r: with the MES over AMQP $a s (start ${amqp_delays[-1]} us)"
  done
  read -r amqp_rtt amqp_rtt90 < <("$bin/bench/k5_mes_roundtrip_bench" "$amqp_url" 200)
  for r in $(seq "$repeats"); do
    read -r mean most < <("$bin/bench/k5_mes_roundtrip_bench" "$amqp_url" --at-once "$boards")
    amqp_at_once+=("$mean")
  done
fi

median() { printf '%s\n' "$@" | sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
wall_without=$(median "${walls_without[@]}")
wall_with=$(median "${walls_with[@]}")
ratio=$(awk -v a="$wall_with" -v b="$wall_without" 'BEGIN { printf "%.3f", a / b }')
added=$(awk -v a="$(median "${delays_with[@]}")" -v b="$(median "${delays_without[@]}")" \
  'BEGIN { printf "%.0f", a - b }')
per_rtt=$(awk -v a="$added" -v r="$rtt" 'BEGIN { printf "%.2f", a / r }')
at_once_mean=$(median "${at_once[@]}")
per_at_once=$(awk -v a="$added" -v r="$at_once_mean" 'BEGIN { printf "%.2f", a / r }')
verdict() { awk -v v="$1" -v goal="$2" 'BEGIN { print (v <= goal ? "met" : "not met") }'; }
echo
echo "wall time of $boards boards with the MES over without: $wall_with s / $wall_without s = $ratio (goal at most 1.10): $(verdict "$ratio" 1.10)"
echo "bare check-in round trip: median $rtt us, 90th percentile $rtt90 us"
echo "the same check-in from $boards boards at once, each on a new connection: mean $at_once_mean us (median of $repeats)"
echo "check-in added to a board's start: $added us (median of the repeats' means; frames in ms)"
echo "  = $per_rtt bare round trips one at a time (goal at most 2): $(verdict "$per_rtt" 2)"
echo "  = $per_at_once round trips of $boards at once (goal at most 2): $(verdict "$per_at_once" 2)"
if [ -n "$amqp_rtt" ]; then
  amqp_wall=$(median "${amqp_walls[@]}")
  amqp_added=$(awk -v a="$(median "${amqp_delays[@]}")" -v b="$(median "${delays_without[@]}")" \
    'BEGIN { printf "%.0f", a - b }')
  echo "over AMQP 1.0: wall time $amqp_wall s / $wall_without s = $(awk -v a="$amqp_wall" -v b="$wall_without" 'BEGIN { printf "%.3f", a / b }')"
  echo "  bare check-in round trip (the station's one kept connection): median $amqp_rtt us, 90th percentile $amqp_rtt90 us"
  echo "  from $boards threads at once (on that connection): mean $(median "${amqp_at_once[@]}") us"
  echo "  check-in added to a board's start: $amqp_added us = $(awk -v a="$amqp_added" -v r="$amqp_rtt" 'BEGIN { printf "%.2f", a / r }') bare AMQP round trips"
fi
