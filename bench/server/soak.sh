#!/bin/sh
# Soak: GET /api/health for a while and print the server's RSS every 30 s.
# Usage: bench/server/soak.sh [path-to-lumvexdb_server] [seconds]
set -eu
server=${1:-build-server/server/lumvexdb_server}
seconds=${2:-300}
out=$(mktemp)
data=$(mktemp -d)
LUMVEXDB_DATA_DIR=$data "$server" --port 0 --threads 1 >"$out" 2>/dev/null &
pid=$!
trap 'kill -TERM $pid 2>/dev/null; wait $pid 2>/dev/null; rm -rf "$out" "$data"' EXIT
while ! grep -q "listening on" "$out"; do
  kill -0 $pid || exit 1
  sleep 0.1
done
addr=$(awk '{print $3; exit}' "$out")
wrk -t2 -c64 -d"${seconds}s" "http://$addr/api/health" >/dev/null &
load=$!
elapsed=0
while [ $elapsed -le "$seconds" ]; do
  echo "t=${elapsed}s RSS $(awk '/VmRSS/ {print $2 " kB"}' /proc/$pid/status)"
  sleep 30
  elapsed=$((elapsed + 30))
done
wait $load
