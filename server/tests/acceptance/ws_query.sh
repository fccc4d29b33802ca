#!/usr/bin/env bash
# Acceptance: the query socket of the real lumvexdb_server against the loopback PostgreSQL
# test server, driven by an independent WebSocket client (python3-websockets): batches,
# batch-size forms, confirmation of dangerous statements, the statement time-out with its
# server-side cancel, frame and message limits, the Origin check and ping answers.
# Skips (exit 77) when LUMVEX_TEST_PG_PORT is unset or the client library is missing.
# usage: ws_query.sh PATH/TO/lumvexdb_server
here=$(cd "$(dirname "$0")" && pwd)
source "$here/scenario_lib.sh"
acc_need_pg
acc_need_websockets
acc_setup
acc_extra_cleanup() { acc_drop_scratch_db; }
acc_scratch_db lvx_ws "CREATE TABLE kept (id int PRIMARY KEY, v int); INSERT INTO kept VALUES (1, 1), (2, 2), (3, 3)"

# The smallest statement time-out the engine takes, so the sleep case ends in 5 s.
mkdir -p "$LUMVEXDB_DATA_DIR/shared"
printf '{"settings":{"query_timeout":5}}' >"$LUMVEXDB_DATA_DIR/shared/profile.json"

acc_start "$1"
acc_pg_connect "$db"
acc_check "connect to PostgreSQL" 's == 200'

while IFS= read -r line; do
  case "$line" in
    "ok "*) acc_assert "${line#ok }" true ;;
    "FAIL "*) acc_assert "${line#FAIL }" false ;;
    *) echo "$line" ;;
  esac
done < <(/usr/bin/python3 "$here/ws_query_client.py" "$ACC_BASE" "$ACC_JAR" kept 2>&1)

acc_assert "the table survived the DROP and UPDATE attempts" [ "$(pg "$db" "SELECT count(*) || '/' || sum(v) FROM kept")" = "3/6" ]
