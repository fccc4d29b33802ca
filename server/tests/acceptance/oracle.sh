#!/usr/bin/env bash
# Acceptance: Oracle thin mode through the real lumvexdb_server against the fake listener and
# its HR fixture: connect, catalogue, DDL, a query, a 150-row result, a large value read while
# the server answers, hostile answers at the limits within a memory ceiling, a filtered page,
# edits that commit, a lost session repaired before the next query, and disconnect with LOGOFF.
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

# --- a large value while the server stays responsive, then hostile answers at the limits ---
# The paced CLOB takes about a second to arrive: /api/health answers meanwhile. Answers with
# counts and lengths at the client's limits, or without end, fail or are cut, and the server's
# memory grows by less than 300 MiB for all of them (the result it keeps is at most 256 MiB).
acc_req POST /api/connect "{\"type\": \"oracle\", \"host\": \"127.0.0.1\", \"port\": $port, \"username\": \"hr\",
  \"password\": \"hr_pw\", \"database\": \"FREEPDB1\", \"ssl_mode\": \"disable\", \"advanced_options\": {\"driver\": \"oracle\", \"driver_mode\": \"thin\"}}"
acc_check "a thin connect for the large values" 's == 200'
if echo 5 >"/proc/$ACC_SERVER_PID/clear_refs" 2>/dev/null; then
  base_kb=$(awk '/^VmRSS/ {print $2}' "/proc/$ACC_SERVER_PID/status")
  echo 5 >"/proc/$ACC_SERVER_PID/clear_refs"
  acc_json_body '{"sql": v["q"]}' "q=SELECT * FROM PACED_CLOB" >"$ACC_WORK/clob_request"
  curl -s -o "$ACC_WORK/clob_body" -w '%{http_code}' -X POST -b "$ACC_JAR" -c "$ACC_JAR" --max-time 60 \
    -H 'Content-Type: application/json' --data-binary "@$ACC_WORK/clob_request" "$ACC_BASE/api/query" \
    >"$ACC_WORK/clob_status" &
  clob_pid=$!
  samples=()
  sleep 0.2
  while kill -0 "$clob_pid" 2>/dev/null && [ "${#samples[@]}" -lt 20 ]; do
    samples+=("$(curl -s -o /dev/null -w '%{time_total}' --max-time 5 "$ACC_BASE/api/health")")
    sleep 0.05
  done
  probes=${#samples[@]}
  sorted=$(printf '%s\n' "${samples[@]:-0}" | sort -g)
  median=$(sed -n "$(( (probes + 1) / 2 ))p" <<<"$sorted")
  slowest=$(tail -1 <<<"$sorted")
  wait "$clob_pid"
  export ACC_CLOB="$ACC_WORK/clob_body"
  acc_assert "the paced 8 MiB CLOB arrives whole ($(cat "$ACC_WORK/clob_status"))" /usr/bin/python3 -c '
import json, os, sys
d = json.load(open(os.environ["ACC_CLOB"]))
sys.exit(0 if d["data"]["rows"][0][1] == "".join("\n" if i % 64 == 63 else "abcdefghijklmnopqrstuvwxyz0123456789"[i % 36] for i in range(8 << 20)) else 1)'
  # A loaded machine may delay one answer; the server itself must not.
  acc_assert "/api/health answered $probes times within 100 ms while it was read (median ${median} s, slowest ${slowest} s)" \
    awk -v n="$probes" -v m="$median" -v t="$slowest" 'BEGIN { exit !(n > 0 && m < 0.1 && t < 0.5) }'
  : >"$ACC_WORK/clob_body"

  acc_query "SELECT * FROM VALUES_AT_LIMIT"
  tail -c 2000 "$ACC_WORK/body" >"$ACC_WORK/tail"
  export ACC_TAIL="$ACC_WORK/tail"
  export ACC_STATUS_NOW="$ACC_STATUS"
  acc_assert "24 values of 16 MiB are cut at the byte limit with a notice (status $ACC_STATUS)" /usr/bin/python3 -c '
import os, re, sys
t = open(os.environ["ACC_TAIL"]).read()
n = re.search(r"\"total_rows\":(\d+)", t)
sys.exit(0 if os.environ["ACC_STATUS_NOW"] == "200" and n and 0 < int(n.group(1)) < 24
         and "\"truncated\":true" in t and "\"notice\":" in t else 1)'
  : >"$ACC_WORK/body"
  acc_query "SELECT * FROM ENDLESS_VALUE"
  acc_check "a value that never ends fails at the 16 MiB a value may have" 's >= 400 and "error" in d'
  acc_query "SELECT * FROM EXTRA_ROWS"
  acc_check "more rows than were asked for fail the statement" 's >= 400 and "error" in d'
  acc_query "SELECT * FROM WIDE_DESCRIBE"
  acc_check "a describe of 2^32-1 columns fails the statement" 's >= 400 and "error" in d'
  acc_query "SELECT * FROM DEEP_JSON"
  acc_check "JSON nested 1,000 deep is answered, as its text" \
    's == 200 and d["data"]["rows"][0][0] == "[" * 1000 + "]" * 1000'
  acc_query "SELECT id, name FROM emp"
  acc_check "the session is repaired after the hostile answers" 's == 200 and len(d["data"]["rows"]) == 3'
  peak_kb=$(awk '/^VmHWM/ {print $2}' "/proc/$ACC_SERVER_PID/status")
  grew_mib=$(((peak_kb - base_kb) / 1024))
  acc_assert "the server's peak grew by $grew_mib MiB for all of them (ceiling 300 MiB)" [ "$grew_mib" -lt 300 ]
else
  echo "this kernel cannot reset the peak RSS: the large values are left out"
fi
acc_req DELETE /api/disconnect
