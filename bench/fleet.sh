#!/usr/bin/env bash
# The fleet's queries at a factory's scale: a history of 2 million runs with their attempts from
# 100 stations, generated on a private PostgreSQL cluster (fsync on), its aggregates built by the
# migration's own statement; each query of the fleet page and of the quality engineer's figures
# timed at a tenth of the history and at all of it, beside its plans; and the upload's cost per
# run with the aggregates kept beside the same upload without them. Goal: every query within
# 1 s, the same at a tenth and at all of the history.
# Usage: bench/fleet.sh [RUNS] [STATIONS] [DAYS]   (default 2000000, 100, 90)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps postgresql
echo "building k5_fleet_bench (preset bench) ..."
cmake --preset bench >/dev/null
cmake --build --preset bench --target k5_fleet_bench >/dev/null
# The stations' spools on a tmpfs, so that what the figures show is the server's.
spool=$(mktemp -d /dev/shm/k5-fleet.XXXXXX 2>/dev/null || mktemp -d)
trap 'rm -rf "$spool"' EXIT
chmod 755 "$spool"
build/bench/bench/k5_fleet_bench --runs "${1:-2000000}" --stations "${2:-100}" \
  --days "${3:-90}" --dir "$spool"
