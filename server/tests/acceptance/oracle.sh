#!/usr/bin/env bash
# Acceptance: Oracle thin mode through the real lumvexdb_server against the fake listener and
# its HR fixture: connect, catalogue, DDL, a query, a 150-row result, a filtered page, edits
# that commit, a lost session repaired before the next query, and disconnect with LOGOFF.
# usage: oracle.sh PATH/TO/lumvexdb_server PATH/TO/fake_oracle_listener
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
acc_setup
fake="$2"
if [ ! -x "$fake" ]; then
  echo "no fake listener at '$fake'"
  exit 1
fi
export LUMVEXDB_CONNECT_RATE_LIMIT_MAX=1000
unset LUMVEXDB_ORACLE_CLIENT_DIR
fake_log="$ACC_WORK/fake.log"
"$fake" --fixture hr --log "$fake_log" >"$ACC_WORK/fake.port" 2>"$ACC_WORK/fake.err" &
fake_pid=$!
acc_extra_cleanup() { kill "$fake_pid" 2>/dev/null; }
for _ in $(seq 1 50); do [ -s "$ACC_WORK/fake.port" ] && break; sleep 0.1; done
port=$(head -1 "$ACC_WORK/fake.port")
acc_start "$1"

acc_req POST /api/connect "{\"type\": \"oracle\", \"host\": \"127.0.0.1\", \"port\": $port, \"username\": \"hr\",
  \"password\": \"hr_pw\", \"database\": \"FREEPDB1\", \"ssl_mode\": \"disable\", \"advanced_options\": {\"driver\": \"oracle\", \"driver_mode\": \"thin\"}}"
acc_check "a thin connect succeeds" 's == 200 and d["data"]["database_type"] == "oracle"'

acc_req GET /api/schemas
acc_check "schemas" 's == 200 and "HR" in str(d["data"]) and "SALES" in str(d["data"])'
acc_req GET /api/schemas/HR/tables
acc_check "HR's tables and its view" 's == 200 and "EMP" in str(d["data"]) and "EMP_VIEW" in str(d["data"])'
acc_req GET /api/schemas/HR/tables/EMP/columns
acc_check "EMP's columns with its key" 's == 200 and "UPDATED_AT" in str(d["data"]) and "NOTES" in str(d["data"])'
acc_req GET /api/schemas/HR/tables/EMP/ddl
acc_check "the table DDL comes through the LONG define" 's == 200 and "CREATE TABLE" in str(d["data"])'

acc_query "SELECT id, name FROM emp"
acc_check "a query returns the rows" 's == 200 and d["data"]["rows"] == [[1, "King"], [2, "O'"'"'Brien"], [3, "Ng"]]'
acc_query "SELECT * FROM BIG150"
acc_check "a 150-row result is whole" 's == 200 and len(d["data"]["rows"]) == 150 and d["data"]["truncated"] is False'

filters=$(acc_urlencode '[{"column": "NAME", "operator": "=", "value": "King"}]')
acc_req GET "/api/data/HR/EMP?page=1&page_size=50&filters=$filters"
acc_check "a filtered page shows only matching rows" 's == 200 and len(d["data"]["rows"]) == 1 and d["data"]["total_rows"] == 1'

acc_req PUT /api/data/HR/EMP/update '{"primary_key": {"ID": 1}, "changes": {"NAME": "Kong"}}'
acc_check "an update succeeds" 's == 200'
acc_req POST /api/data/HR/EMP/delete '{"primary_key": {"ID": 999}, "confirm": true}'
acc_check "deleting a missing row is NOT_FOUND" 's == 404 and d["error"]["code"] == "NOT_FOUND"'

acc_query "SELECT * FROM KILLED"
acc_check "ORA-03113 is reported" 's >= 400 and "ORA-03113" in d["error"]["message"]'
acc_query "SELECT id, name FROM emp"
acc_check "the next query reconnects first" 's == 200 and len(d["data"]["rows"]) == 3'

acc_req DELETE /api/disconnect
acc_check "disconnect succeeds" 's == 200'
# The fake writes a session's lines when it ends: the first (lost) and the repaired one.
for _ in $(seq 1 80); do
  [ "$(grep -c '^SESSION' "$fake_log" 2>/dev/null || true)" = "2" ] && break
  sleep 0.1
done
acc_assert "the repaired session logged off at disconnect" grep -q '^SESSION logged_off=1' "$fake_log"
update_opts=$(grep -F 'UPDATE "HR"."EMP" SET "NAME" = '"'"'Kong'"'"' WHERE "ID" = 1' "$fake_log" | head -1 | cut -d' ' -f2)
acc_assert "the update was sent with the commit option ($update_opts)" [ -n "$update_opts" ] && [ $((0x${update_opts:-0} & 0x100)) -ne 0 ]
acc_assert "the unsorted page was asked for in key order" \
  grep -qF 'SELECT * FROM "HR"."EMP" WHERE "NAME" = '"'"'King'"'"' ORDER BY "ID" ASC OFFSET 0 ROWS' "$fake_log"
