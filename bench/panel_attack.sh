#!/usr/bin/env bash
# The panel's HTTP server under a thousand hostile connections: the two prototypes of its
# transport (Boost.Beast, the one the station uses, and libmicrohttpd) side by side, then the
# station itself serving a line of 8 boards. In a network namespace of the benchmark's own.
# Usage: bench/panel_attack.sh [--seconds S] [--boards N]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps >/dev/null
echo "building k5_panel_http_bench, k5_sim and k5_station (preset bench) ..."
cmake --preset bench >/dev/null
cmake --build --preset bench --target k5_panel_http_bench k5_sim k5_station >/dev/null
exec python3 bench/panel_attack.py --proto build/bench/bench/k5_panel_http_bench \
  --station build/bench/station/k5_station --sim build/bench/sim/k5_sim "$@"
