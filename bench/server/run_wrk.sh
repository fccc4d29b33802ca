#!/bin/sh
# Bounded load on the headless server over loopback: GET /api/health and an
# API path refused without a session, and an authenticated route answering 404 (a
# download id that does not exist, with a demo session).
# Usage: bench/server/run_wrk.sh [path-to-lumvexdb_server] [duration] [connections]
set -eu
server=${1:-build-server/server/lumvexdb_server}
duration=${2:-10s}
connections=${3:-64}
out=$(mktemp)
data=$(mktemp -d)
# The per-session limiter (600 a minute) would answer most of the load with 429.
LUMVEXDB_RATE_LIMIT_MAX=1000000000 LUMVEXDB_DATA_DIR=$data "$server" --port 0 --threads 1 --standalone >"$out" 2>/dev/null &
pid=$!
jar=$(mktemp)
trap 'kill -TERM $pid 2>/dev/null; wait $pid 2>/dev/null; rm -rf "$out" "$jar" "$data"' EXIT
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
echo "== GET /api/no-such-route without a session (refused by the auth layer)"
wrk -t2 -c"$connections" -d"$duration" --latency "http://$addr/api/no-such-route"
# The launch address gives this client the desktop cookie; a session on the demo
# database then lets the same path pass authentication and reach the router's 404.
launch=$(grep -o 'http://[^ ]*?launch=[^ ]*' "$out" | head -n 1)
curl -s -c "$jar" -o /dev/null "$launch"
curl -s -b "$jar" -c "$jar" -o /dev/null -X POST -H "Content-Type: application/json" -d '{}' \
  "http://$addr/api/demo/connect"
cookie=$(sed -n 's/^#HttpOnly_//; /^#/d; /^$/d; p' "$jar" | awk -F '\t' '{printf "%s%s=%s", sep, $6, $7; sep="; "}')
case "$cookie" in *lumvexdb_session=*) ;; *) echo "demo connect gave no session cookie" >&2; exit 1 ;; esac
echo "== GET /api/download/no-such-id with a session (authenticated 404)"
wrk -t2 -c"$connections" -d"$duration" --latency -H "Cookie: $cookie" "http://$addr/api/download/no-such-id"
echo "RSS after: $(rss)"
