#!/usr/bin/env bash
# The operator panel in headless Chromium: the time from a report arriving at the station to
# its tile changing, the records on a disk, beside a bare server-sent-events echo plus one
# fsync of the same bytes (goal at most 1.5 times), and the station's CPU while 10 pages watch
# a line of 64 boards, beside no page, and the page's own cost at a line of 250 slots. In a
# network namespace of the benchmark's own.
# Usage: bench/panel.sh [--reports N] [--seconds S] [--speed N] [--slots N] [--rate R]
#                       [--only latency|cpu|page]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps >/dev/null
echo "building k5_sim and k5_station (preset bench) ..."
cmake --preset bench >/dev/null
cmake --build --preset bench --target k5_sim k5_station >/dev/null
exec python3 bench/panel_bench.py --station build/bench/station/k5_station \
  --sim build/bench/sim/k5_sim "$@"
