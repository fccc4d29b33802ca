#!/bin/sh
# Settings and state routes under load on one server thread over loopback, beside the
# authenticated-404 rate of the same run: GET /api/settings (served from the cache),
# POST /api/state/query-editor of 10 KB on a workspace of about 5 MiB, and
# GET /api/connections/saved with 500 entries.
# Usage: bench/server/run_state_wrk.sh [path-to-lumvexdb_server] [duration]
# The server runs on SERVER_CPUS (default 0,1, the cores kept for timing) and wrk on
# WRK_CPUS (default 2-7).
set -eu
server=${1:-build/server/lumvexdb_server}
duration=${2:-10s}
server_cpus=${SERVER_CPUS:-0,1}
wrk_cpus=${WRK_CPUS:-2-7}
wrk() { taskset -c "$wrk_cpus" env wrk "$@"; }
out=$(mktemp)
data=$(mktemp -d)
LUMVEXDB_RATE_LIMIT_MAX=1000000000 LUMVEXDB_STORAGE=memory LUMVEXDB_DATA_DIR=$data \
  taskset -c "$server_cpus" "$server" --port 0 --threads 1 --standalone >"$out" 2>/dev/null &
pid=$!
jar=$(mktemp)
lua=$(mktemp --suffix=.lua)
trap 'kill -TERM $pid 2>/dev/null; wait $pid 2>/dev/null; rm -rf "$out" "$jar" "$data" "$lua"' EXIT
while ! grep -q "listening on" "$out"; do
  kill -0 $pid || exit 1
  sleep 0.1
done
addr=$(awk '{print $3; exit}' "$out")
launch=$(grep -o 'http://[^ ]*?launch=[^ ]*' "$out" | head -n 1)
curl -s -c "$jar" -o /dev/null "$launch"
curl -s -b "$jar" -c "$jar" -o /dev/null -X POST -H "Content-Type: application/json" -d '{}' "http://$addr/api/demo/connect"
cookie=$(sed -n 's/^#HttpOnly_//; /^#/d; /^$/d; p' "$jar" | awk -F '\t' '{printf "%s%s=%s", sep, $6, $7; sep="; "}')
post() { curl -s -o /dev/null -w '%{http_code}' -b "$jar" -X "$1" -H "Content-Type: application/json" --data-binary "@$2" "http://$addr$3"; }

# A workspace of about 5 MiB: one scratchpad cell of 5 MiB of text.
python3 -c 'import json; print(json.dumps({"title":"big","cells":[{"id":"c","cell_type":"sql","content":"x"*(5*1024*1024)}]}))' >"$data/pad.json"
echo "scratchpad: $(post PUT "$data/pad.json" /api/scratchpads/big)"
i=0
while [ $i -lt 500 ]; do
  printf '{"name":"c%d","database_type":"sqlite","host":"%s/db%d.sqlite","database":""}' $i "$data" $i >"$data/conn.json"
  post POST "$data/conn.json" /api/connections/saved >/dev/null
  i=$((i + 1))
done
echo "saved connections: $(curl -s -b "$jar" "http://$addr/api/connections/saved" | python3 -c 'import json,sys; print(len(json.load(sys.stdin)["data"]))')"

echo "== GET /api/download/no-such-id with a session (authenticated 404)"
wrk -t2 -c16 -d"$duration" --latency -H "Cookie: $cookie" "http://$addr/api/download/no-such-id"
echo "== GET /api/settings"
wrk -t2 -c16 -d"$duration" --latency -H "Cookie: $cookie" "http://$addr/api/settings"
echo "== GET /api/connections/saved (500 entries)"
wrk -t2 -c16 -d"$duration" --latency -H "Cookie: $cookie" "http://$addr/api/connections/saved"
python3 - "$lua" <<'PY'
import sys
body = '{"content":"' + 'y' * 10240 + '"}'
open(sys.argv[1], "w").write('wrk.method = "POST"\nwrk.body = \'%s\'\nwrk.headers["Content-Type"] = "application/json"\n' % body)
PY
echo "== POST /api/state/query-editor (10 KB) on a 5 MiB workspace"
wrk -t2 -c16 -d"$duration" --latency -H "Cookie: $cookie" -s "$lua" "http://$addr/api/state/query-editor"
