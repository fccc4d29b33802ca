#!/usr/bin/env bash
# The PostgreSQL load of run.sh (30 x 1,000 rows x 10 types through /api/query) under
# perf record -g on the server process; prints the top 25 symbols by self time.
# usage: bench/result_pipeline/profile.sh [--build DIR] [ROUNDS]
#   LUMVEX_BENCH_PERF_DATA=FILE keeps the perf.data for perf report of your own.
set -Eeuo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=()
if [ "${1:-}" = --build ]; then
  build=(--build "$2")
  shift 2
fi
rounds=${1:-10}
if ! command -v perf >/dev/null 2>&1; then
  if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
    apt-get install -y linux-perf >/dev/null || { echo "linux-perf could not be installed" >&2; exit 1; }
  else
    echo "perf is missing: install linux-perf" >&2
    exit 1
  fi
fi
exec "$here/run.sh" "${build[@]}" --profile "$rounds"
