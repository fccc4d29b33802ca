#!/usr/bin/env bash
# Acceptance: Oracle thick mode through the real lumvexdb_server over the stand-in client
# library, which answers from a script and logs every call: client status, an "auto" connect
# that picks thick, a query, a filtered page, an edit of a missing row, a statement past the
# query time-out, and disconnect.
# usage: oracle_thick.sh PATH/TO/lumvexdb_server PATH/TO/FOLDER/OF/libclntsh.so
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
acc_setup
fake_dir="$2"
if [ ! -f "$fake_dir/libclntsh.so" ]; then
  echo "no stand-in client library in '$fake_dir'"
  exit 1
fi

export LUMVEXDB_ORACLE_CLIENT_DIR="$fake_dir"
export LUMVEX_FAKE_CLNTSH_SCRIPT="$ACC_WORK/script.json"
export LUMVEX_FAKE_CLNTSH_LOG="$ACC_WORK/calls.log"
export LUMVEXDB_CONNECT_RATE_LIMIT_MAX=1000
cat >"$LUMVEX_FAKE_CLNTSH_SCRIPT" <<'JSON'
{"statements": [
  {"sql": "SELECT SYS_CONTEXT('USERENV', 'CURRENT_SCHEMA') AS s FROM DUAL", "type": "select",
   "columns": [{"name": "S"}], "rows": [["HR"]]},
  {"sql": "SELECT 1 FROM DUAL", "type": "select", "columns": [{"name": "1", "type": "NUMBER"}], "rows": [["1"]]},
  {"sql": "SELECT username FROM all_users", "prefix": true, "type": "select",
   "columns": [{"name": "USERNAME"}], "rows": [["HR"]]},
  {"sql": "SELECT c.column_name, c.data_type, c.nullable, c.data_default", "prefix": true, "type": "select",
   "columns": [{"name": "COLUMN_NAME"}, {"name": "DATA_TYPE"}, {"name": "NULLABLE"}, {"name": "DATA_DEFAULT"},
               {"name": "IS_PK", "type": "NUMBER"}],
   "rows": [["ID", "NUMBER", "N", null, "1"], ["NAME", "VARCHAR2", "Y", null, "0"]]},
  {"sql": "SELECT COUNT(*) FROM \"HR\".\"EMP\"", "prefix": true, "type": "select",
   "columns": [{"name": "COUNT(*)", "type": "NUMBER"}], "rows": [["2"]]},
  {"sql": "SELECT * FROM \"HR\".\"EMP\"", "prefix": true, "type": "select",
   "columns": [{"name": "ID", "type": "NUMBER", "precision": 10}, {"name": "NAME", "type": "VARCHAR2", "size": 20}],
   "rows": [["1", "Ada"], ["2", "Bo"]]},
  {"sql": "SELECT ID, NAME FROM EMP", "prefix": true, "type": "select",
   "columns": [{"name": "ID", "type": "NUMBER", "precision": 10}, {"name": "NAME", "type": "VARCHAR2", "size": 20}],
   "rows": [["1", "Ada"], ["2", "Bo"]]},
  {"sql": "UPDATE \"HR\".\"EMP\" SET", "prefix": true, "type": "update", "row_count": 0},
  {"sql": "UPDATE SLOW SET A = 1", "type": "update", "block": true}
]}
JSON
# A 5-second statement time-out (the smallest the engine accepts) from the shared profile.
mkdir -p "$LUMVEXDB_DATA_DIR/shared"
printf '{"settings":{"query_timeout":5}}' >"$LUMVEXDB_DATA_DIR/shared/profile.json"
acc_start "$1"

calls() { cat "$ACC_WORK/calls.log" 2>/dev/null; }
# after LINE: the call log after the last line that is exactly LINE.
after() { awk -v l="$1" '$0 == l { buf = ""; seen = 1; next } seen { buf = buf $0 "\n" } END { printf "%s", buf }' "$ACC_WORK/calls.log"; }

acc_req GET /api/oracle/client-status
acc_check "the client library is found" 's == 200 and d["data"]["found"] is True'

acc_req POST /api/connect '{"type": "oracle", "host": "127.0.0.1", "port": 1521, "username": "scott", "password": "tiger",
  "database": "ORCLPDB1", "ssl_mode": "disable", "advanced_options": {"driver": "oracle", "driver_mode": "auto"}}'
acc_check "an auto connect succeeds" 's == 200 and d["data"]["database_type"] == "oracle"'
acc_assert "auto resolved to thick (INFO event)" grep -q 'Oracle driver mode resolved.*effective=Thick' "$ACC_WORK/server.err"
acc_assert "the client library logged on" grep -q '^OCISessionBegin user=scott$' "$ACC_WORK/calls.log"

acc_query "SELECT ID, NAME FROM EMP"
acc_check "a query returns the client's rows" 's == 200 and d["data"]["rows"] == [[1, "Ada"], [2, "Bo"]]'

filters=$(acc_urlencode '[{"column": "ID", "operator": "IN", "value": [1, 2]}, {"column": "ID", "operator": "BETWEEN", "value": [1, 2]}]')
acc_req GET "/api/data/HR/EMP?page=1&page_size=10&filters=$filters"
acc_check "a filtered page returns rows and the count" 's == 200 and d["data"]["rows"] == [[1, "Ada"], [2, "Bo"]] and d["data"]["total_rows"] == 2'
page_sql='OCIStmtPrepare2 SELECT * FROM "HR"."EMP" WHERE "ID" IN (1, 2) AND "ID" BETWEEN 1 AND 2 ORDER BY "ID" ASC OFFSET 0 ROWS FETCH NEXT 10 ROWS ONLY'
acc_assert "the page statement is valid SQL, ordered by the key" grep -qxF "$page_sql" "$ACC_WORK/calls.log"

acc_req PUT /api/data/HR/EMP/update '{"primary_key": {"ID": 99}, "changes": {"NAME": "x"}}'
acc_check "updating a missing row is NOT_FOUND" 's == 404 and d["error"]["code"] == "NOT_FOUND"'

started=$(date +%s%N)
acc_run_confirmed "UPDATE SLOW SET A = 1"
elapsed_ms=$((($(date +%s%N) - started) / 1000000))
acc_check "an UPDATE past the query time-out fails with QUERY_TIMEOUT" 's >= 400 and d["error"]["code"] == "QUERY_TIMEOUT"'
acc_assert "after about 5 s (${elapsed_ms} ms)" [ "$elapsed_ms" -ge 4500 -a "$elapsed_ms" -lt 15000 ]
tail_log=$(after "OCIStmtExecute UPDATE SLOW SET A = 1")
acc_assert "the statement was broken" grep -q '^OCIBreak$' <<<"$tail_log"
acc_assert "and rolled back" grep -q '^OCITransRollback$' <<<"$tail_log"
acc_assert "and never committed" bash -c "! grep -q '^OCITransCommit$' <<<\"\$1\"" _ "$tail_log"

acc_query "SELECT ID, NAME FROM EMP"
acc_check "the session answers after the time-out" 's == 200 and len(d["data"]["rows"]) == 2'

acc_req DELETE /api/disconnect
acc_check "disconnect succeeds" 's == 200'
for _ in $(seq 1 50); do grep -q '^OCISessionEnd$' "$ACC_WORK/calls.log" && break; sleep 0.1; done
acc_assert "the client library logged off" grep -q '^OCISessionEnd$' "$ACC_WORK/calls.log"

# ---- without a client library ----
kill -TERM "$ACC_SERVER_PID"
wait "$ACC_SERVER_PID"
acc_assert "the server stopped cleanly" [ $? -eq 0 ]
ACC_SERVER_PID=""
unset LUMVEXDB_ORACLE_CLIENT_DIR
mv "$ACC_WORK/server.err" "$ACC_WORK/server-thick.err"
acc_start "$1"
acc_req GET /api/oracle/client-status
acc_check "without the folder no client is found" 's == 200 and d["data"]["found"] is False'
acc_req POST /api/connect '{"type": "oracle", "host": "127.0.0.1", "port": 1521, "username": "scott", "password": "tiger",
  "database": "ORCLPDB1", "ssl_mode": "disable", "advanced_options": {"driver": "oracle", "driver_mode": "thick"}}'
acc_check "thick without a client fails with the 174-character text" \
  's >= 400 and d["error"]["code"] == "CONNECTION_FAILED" and d["error"]["message"].startswith("Connection failed: ") and len(d["error"]["message"][19:]) == 174 and d["error"]["message"][19:].startswith("Oracle thick mode requires Oracle Instant Client")'
