#!/bin/sh
# Bounded load on the headless server over loopback: GET /api/health and an
# authenticated-path 404 (a path under /api/ without a session answers 401 in the
# middleware; with LUMVEX_BENCH_COOKIE set it reaches the fallback).
# Usage: bench/server/run_wrk.sh [path-to-lumvexdb_server] [duration] [connections]
set -eu
server=${1:-build-server/server/lumvexdb_server}
duration=${2:-10s}
connections=${3:-64}
out=$(mktemp)
"$server" --port 0 --threads 1 >"$out" 2>/dev/null &
pid=$!
trap 'kill -TERM $pid 2>/dev/null; wait $pid 2>/dev/null; rm -f "$out"' EXIT
while ! grep -q "listening on" "$out"; do
  kill -0 $pid || exit 1
  sleep 0.1
done
addr=$(awk '{print $3; exit}' "$out")
rss() { awk '/VmRSS/ {print $2 " kB"}' /proc/$pid/status; }
echo "server $addr, RSS before: $(rss)"
echo "== GET /api/health"
wrk -t2 -c"$connections" -d"$duration" --latency "http://$addr/api/health"
echo "RSS after health: $(rss)"
echo "== GET /api/no-such-route (refused by the auth layer)"
if [ -n "${LUMVEX_BENCH_COOKIE:-}" ]; then
  wrk -t2 -c"$connections" -d"$duration" --latency -H "Cookie: $LUMVEX_BENCH_COOKIE" "http://$addr/api/no-such-route"
else
  wrk -t2 -c"$connections" -d"$duration" --latency "http://$addr/api/no-such-route"
fi
echo "RSS after: $(rss)"
