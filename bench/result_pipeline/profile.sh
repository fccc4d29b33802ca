#!/usr/bin/env bash
# One load of run.sh under perf record -g on the server process; prints the top 25 symbols
# by self time. The load: postgres (30 x 1,000 rows x 10 types through /api/query, the
# default), select1 (990 x SELECT 1 on PostgreSQL) or sqlite (30 x Track on the demo).
# usage: bench/result_pipeline/profile.sh [--build DIR] [--load NAME] [ROUNDS]
#   LUMVEX_BENCH_PERF_DATA=FILE keeps the perf.data for perf report of your own.
set -Eeuo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=()
load=(--load postgres)
while [ $# -gt 1 ]; do
  case "$1" in
    --build) build=(--build "$2") ;;
    --load) load=(--load "$2") ;;
    *) break ;;
  esac
  shift 2
done
rounds=${1:-10}
if ! command -v perf >/dev/null 2>&1; then
  if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
    apt-get install -y linux-perf >/dev/null || { echo "linux-perf could not be installed" >&2; exit 1; }
  else
    echo "perf is missing: install linux-perf" >&2
    exit 1
  fi
fi
exec "$here/run.sh" "${build[@]}" "${load[@]}" --profile "$rounds"
