#!/usr/bin/env bash
# Acceptance: the query socket of the real lumvexdb_server against the loopback PostgreSQL
# test server, driven by an independent WebSocket client (python3-websockets): batches,
# batch-size forms, confirmation of dangerous statements, the statement time-out with its
# server-side cancel, frame and message limits, the Origin check and ping answers.
# Skips (exit 77) when LUMVEX_TEST_PG_PORT is unset or the client library is missing.
# usage: ws_query.sh PATH/TO/lumvexdb_server
if [ -z "${LUMVEX_TEST_PG_PORT:-}" ]; then
  echo "LUMVEX_TEST_PG_PORT is unset; no PostgreSQL test server"
  exit 77
fi
if ! /usr/bin/python3 -c 'import websockets' 2>/dev/null; then
  echo "python3-websockets is not installed"
  exit 77
fi
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
acc_setup

pg_bin="${LUMVEX_TEST_PG_BIN:-/usr/lib/postgresql/15/bin}"
db="lvx_ws_$$_$(date +%s)_$RANDOM"
pg() {
  PGPASSWORD="$LUMVEX_TEST_PG_PASSWORD" PGCONNECT_TIMEOUT=10 "$pg_bin/psql" -X -q -At -v ON_ERROR_STOP=1 \
    -h "${LUMVEX_TEST_PG_HOST:-127.0.0.1}" -p "$LUMVEX_TEST_PG_PORT" -U "$LUMVEX_TEST_PG_USER" -d "$1" -c "$2"
}
pg_admin() { pg "${LUMVEX_TEST_PG_DATABASE:-postgres}" "$1"; }
acc_extra_cleanup() { pg_admin "DROP DATABASE IF EXISTS \"$db\" WITH (FORCE)" >/dev/null 2>&1; }

pg_admin "CREATE DATABASE \"$db\"" >/dev/null || { acc_fail "cannot create $db"; exit 1; }
pg "$db" "CREATE TABLE kept (id int PRIMARY KEY, v int); INSERT INTO kept VALUES (1, 1), (2, 2), (3, 3)" >/dev/null \
  || { acc_fail "cannot fill $db"; exit 1; }

# The smallest statement time-out the engine takes, so the sleep case ends in 5 s.
mkdir -p "$LUMVEXDB_DATA_DIR/shared"
printf '{"settings":{"query_timeout":5}}' >"$LUMVEXDB_DATA_DIR/shared/profile.json"

acc_start "$1"
connect_body=$(acc_json_body '{"type": "postgres", "host": v["h"], "port": int(v["p"]), "username": v["u"],
  "password": v["pw"], "database": v["db"], "ssl_mode": "disable"}' "h=$LUMVEX_TEST_PG_HOST" \
  "p=$LUMVEX_TEST_PG_PORT" "u=$LUMVEX_TEST_PG_USER" "pw=$LUMVEX_TEST_PG_PASSWORD" "db=$db")
acc_req POST /api/connect "$connect_body"
acc_check "connect to PostgreSQL" 's == 200'

while IFS= read -r line; do
  case "$line" in
    "ok "*) acc_assert "${line#ok }" true ;;
    "FAIL "*) acc_assert "${line#FAIL }" false ;;
    *) echo "$line" ;;
  esac
done < <(/usr/bin/python3 "$here/ws_query_client.py" "$ACC_BASE" "$ACC_JAR" kept 2>&1)

acc_assert "the table survived the DROP and UPDATE attempts" [ "$(pg "$db" "SELECT count(*) || '/' || sum(v) FROM kept")" = "3/6" ]
