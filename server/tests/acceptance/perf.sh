#!/usr/bin/env bash
# Acceptance: the performance monitor through the real lumvexdb_server: a PostgreSQL lock
# chain held by two psql sessions, kill of the waiter and refusal of the session's own
# connection, the kill bodies, a MariaDB row conflict, its low login and a query sample,
# and the SQLite demo's fixed answers.
# Skips (exit 77) when LUMVEX_TEST_PG_PORT is unset.
# usage: perf.sh PATH/TO/lumvexdb_server
if [ -z "${LUMVEX_TEST_PG_PORT:-}" ]; then
  echo "LUMVEX_TEST_PG_PORT is unset; no PostgreSQL test server"
  exit 77
fi
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
acc_setup

pg_bin="${LUMVEX_TEST_PG_BIN:-/usr/lib/postgresql/15/bin}"
table="perf_accept_$$_$RANDOM"
HELD_PIDS=()

pg() {
  PGPASSWORD="$LUMVEX_TEST_PG_PASSWORD" PGCONNECT_TIMEOUT=10 "$pg_bin/psql" -X -q -At -v ON_ERROR_STOP=1 \
    -h "${LUMVEX_TEST_PG_HOST:-127.0.0.1}" -p "$LUMVEX_TEST_PG_PORT" -U "$LUMVEX_TEST_PG_USER" \
    -d "$LUMVEX_TEST_PG_DATABASE" "$@"
}
my() {
  mariadb --no-defaults -h "${LUMVEX_TEST_MYSQL_HOST:-127.0.0.1}" -P "$LUMVEX_TEST_MYSQL_PORT" \
    -u "$LUMVEX_TEST_MYSQL_USER" -p"$LUMVEX_TEST_MYSQL_PASSWORD" -N -B "$LUMVEX_TEST_MYSQL_DATABASE" "$@"
}

acc_extra_cleanup() {
  local p
  for p in "${HELD_PIDS[@]}"; do kill "$p" 2>/dev/null; done
  exec 7>&- 8>&- 2>/dev/null
  pg -c "DROP TABLE IF EXISTS $table" >/dev/null 2>&1
  if [ -n "${LUMVEX_TEST_MYSQL_PORT:-}" ]; then
    my -e "UPDATE performance_schema.setup_consumers SET ENABLED = 'NO' WHERE NAME LIKE 'events_statements%';
           DROP TABLE IF EXISTS $table" >/dev/null 2>&1
  fi
}

# until_true TRIES COMMAND...: polls a condition the servers reach in the background.
until_true() {
  local n="$1"
  shift
  for _ in $(seq 1 "$n"); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

kill_body() { acc_json_body "$1" "${@:2}"; }

pg -c "CREATE TABLE $table (id int PRIMARY KEY, v int); INSERT INTO $table VALUES (1, 0)" >/dev/null \
  || { acc_fail "cannot create $table"; exit 1; }

acc_start "$1"

# --- PostgreSQL: A holds an exclusive table lock in an open transaction, B waits on it ---
acc_req POST /api/connect "$(acc_json_body '{"type": "postgres", "host": v["h"], "port": int(v["p"]),
  "username": v["u"], "password": v["pw"], "database": v["db"], "ssl_mode": "disable"}' \
  "h=${LUMVEX_TEST_PG_HOST:-127.0.0.1}" "p=$LUMVEX_TEST_PG_PORT" "u=$LUMVEX_TEST_PG_USER" \
  "pw=$LUMVEX_TEST_PG_PASSWORD" "db=$LUMVEX_TEST_PG_DATABASE")"
acc_check "connect to PostgreSQL" 's == 200'

mkfifo "$ACC_WORK/pg_a.in"
PGAPPNAME=perf_accept_a pg <"$ACC_WORK/pg_a.in" >/dev/null 2>&1 &
HELD_PIDS+=($!)
exec 7>"$ACC_WORK/pg_a.in"
echo "BEGIN; LOCK TABLE $table IN ACCESS EXCLUSIVE MODE;" >&7
a_locked() { [ "$(pg -c "SELECT count(*) FROM pg_locks l JOIN pg_stat_activity a ON a.pid = l.pid
  WHERE a.application_name = 'perf_accept_a' AND l.mode = 'AccessExclusiveLock' AND l.granted")" != 0 ]; }
until_true 100 a_locked || acc_fail "session A took no lock"
PGAPPNAME=perf_accept_b pg -c "SELECT * FROM $table" >/dev/null 2>&1 &
b_job=$!
HELD_PIDS+=($b_job)
b_waits() { [ "$(pg -c "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'perf_accept_b'
  AND wait_event_type = 'Lock'")" != 0 ]; }
until_true 100 b_waits || acc_fail "session B is not waiting"
a_pid=$(pg -c "SELECT pid FROM pg_stat_activity WHERE application_name = 'perf_accept_a'")
b_pid=$(pg -c "SELECT pid FROM pg_stat_activity WHERE application_name = 'perf_accept_b'")
export ACC_A="$a_pid" ACC_B="$b_pid"

acc_req GET '/api/perf/snapshot?ignored=1'
acc_check "the snapshot shows the chain A -> [B], B's lock and a waiting session" \
  's == 200 and any(c["blocker_pid"] == __import__("os").environ["ACC_A"] and __import__("os").environ["ACC_B"] in c["blocked_pids"] for c in d["data"]["blocking_chains"])
   and any(l["pid"] == __import__("os").environ["ACC_B"] and l.get("blocked_by") == __import__("os").environ["ACC_A"] for l in d["data"]["locks"])
   and d["data"]["connection_stats"]["waiting_on_locks"] >= 1'

acc_req GET /api/perf/processes
acc_check "the process list names both sessions" \
  's == 200 and {__import__("os").environ["ACC_A"], __import__("os").environ["ACC_B"]} <= {p["pid"] for p in d["data"]}'

acc_req POST /api/perf/kill "$(kill_body '{"pid": v["p"]}' "p=$b_pid")"
acc_check "killing B succeeds" 's == 200 and d["data"] == {"pid": __import__("os").environ["ACC_B"], "success": True, "message": "Process %s terminated" % __import__("os").environ["ACC_B"]}'
wait "$b_job"
acc_assert "B's psql ended with an error" test $? -ne 0
echo "ROLLBACK;" >&7

acc_query 'SELECT pg_backend_pid()'
own_pid=$(acc_value 'str(d["data"]["rows"][0][0])')
acc_req POST /api/perf/kill "$(kill_body '{"pid": v["p"]}' "p=$own_pid")"
acc_check "the session's own pinned connection is refused" 's == 200 and d["data"]["success"] is False'
acc_req POST /api/perf/kill "$(kill_body '{"pid": v["p"], "include_own": True}' "p=$own_pid")"
acc_check "and ended with include_own" 's == 200 and d["data"]["success"] is True'
acc_req POST /api/perf/kill '{"pid": "999999"}'
acc_check "an unknown pid is not reported as ended" 's == 200 and d["data"]["success"] is False'

# --- kill bodies ---
body_of() {  # SIZE: a valid kill body of exactly SIZE bytes
  python3 -c 'import json, sys; n = int(sys.argv[1]); b = json.dumps({"pid": "999999", "pad": ""});
print(json.dumps({"pid": "999999", "pad": "x" * (n - len(b))}), end="")' "$1"
}
acc_req POST /api/perf/kill "$(body_of 65536)"
acc_check "a body of 65536 bytes is read" 's == 200 and d["data"]["pid"] == "999999"'
acc_req POST /api/perf/kill "$(body_of 65537)"
acc_check "a body of 65537 bytes is refused" 's == 400 and "Failed to read body:" in d["error"]["message"]'
acc_req POST /api/perf/kill '{"pid": 4242}'
acc_check "a numeric pid is refused" 's == 400 and d["error"]["message"] == "Query failed: Missing '"'"'pid'"'"' field"'
acc_req POST /api/perf/kill ''
acc_check "an empty body is refused" 's == 400 and "Invalid JSON:" in d["error"]["message"]'
acc_req POST /api/perf/kill-batch '{"pids": ["999998", 102, null, "999997"]}'
acc_check "the batch answers its string pids in order" \
  's == 200 and [r["pid"] for r in d["data"]] == ["999998", "999997"] and not any(r["success"] for r in d["data"])'
acc_req POST /api/perf/kill-batch '{"pids": []}'
acc_check "an empty batch is refused" 's == 400 and "Missing or empty" in d["error"]["message"]'
ACC_STATUS=$(curl -s -o "$ACC_WORK/body" -D "$ACC_WORK/head" -w '%{http_code}' -X POST -b "$ACC_JAR" \
  -H 'Content-Type: text/plain' --data-binary '{"pid": "1"}' "$ACC_BASE/api/perf/kill")
acc_check "a body that is not JSON-typed keeps the 415" 's == 415'
acc_req GET /api/perf/query-sample
acc_check "PostgreSQL answers the fixed sample reason" 's == 200 and d["data"]["sql"] is None and "pg_stat_statements" in d["data"]["reason"]'

# jar_req JAR METHOD PATH [BODY]: acc_req on another session's cookie jar.
jar_req() {
  local jar="$1" method="$2" path="$3"
  local args=(-s -o "$ACC_WORK/body" -D "$ACC_WORK/head" -w '%{http_code}' -X "$method" -b "$jar" -c "$jar" --max-time 60)
  if [ $# -ge 4 ]; then
    printf '%s' "$4" >"$ACC_WORK/request"
    args+=(-H 'Content-Type: application/json' --data-binary "@$ACC_WORK/request")
  fi
  : >"$ACC_WORK/body"
  : >"$ACC_WORK/head"
  ACC_STATUS=$(curl "${args[@]}" "$ACC_BASE$path")
}

# --- SQLite demo: the single "all" entry; kill refused ---
demo_jar="$ACC_WORK/demo.jar"
cp "$ACC_JAR" "$demo_jar"
jar_req "$demo_jar" POST /api/demo/connect
acc_check "open the demo" 's == 200'
jar_req "$demo_jar" GET /api/perf/snapshot
acc_check "the demo snapshot holds the single all entry" \
  's == 200 and [e["area"] for e in d["data"]["permission_errors"]] == ["all"] and d["data"]["processes"] == []'
jar_req "$demo_jar" POST /api/perf/kill '{"pid": "1"}'
acc_check "kill is refused on SQLite" \
  's == 200 and d["data"] == {"pid": "1", "success": False, "message": "SQLite does not support process management"}'
jar_req "$demo_jar" GET /api/perf/processes
acc_check "the demo process list is empty" 's == 200 and d["data"] == []'

# --- MariaDB: a row conflict, the low login's grant hints and a query sample ---
if [ -z "${LUMVEX_TEST_MYSQL_PORT:-}" ]; then
  echo "no MariaDB test server: its part is left out"
  exit 0
fi
my -e "CREATE TABLE $table (id INT PRIMARY KEY, v INT) ENGINE=InnoDB; INSERT INTO $table VALUES (1, 0)" \
  || { acc_fail "cannot create the MariaDB table"; exit 1; }
maria_jar="$ACC_WORK/maria.jar"
cp "$ACC_JAR" "$maria_jar"
jar_req "$maria_jar" POST /api/connect "$(acc_json_body '{"type": "mysql", "host": v["h"], "port": int(v["p"]),
  "username": v["u"], "password": v["pw"], "database": v["db"], "ssl_mode": "disable"}' \
  "h=${LUMVEX_TEST_MYSQL_HOST:-127.0.0.1}" "p=$LUMVEX_TEST_MYSQL_PORT" "u=$LUMVEX_TEST_MYSQL_USER" \
  "pw=$LUMVEX_TEST_MYSQL_PASSWORD" "db=$LUMVEX_TEST_MYSQL_DATABASE")"
acc_check "connect to MariaDB" 's == 200'

mkfifo "$ACC_WORK/my_a.in"
my --unbuffered <"$ACC_WORK/my_a.in" >"$ACC_WORK/my_a.out" 2>&1 &
HELD_PIDS+=($!)
exec 8>"$ACC_WORK/my_a.in"
echo "BEGIN; UPDATE $table SET v = 1 WHERE id = 1; SELECT CONNECTION_ID();" >&8
a_has_id() { [ -s "$ACC_WORK/my_a.out" ]; }
until_true 100 a_has_id || acc_fail "MariaDB session A did not start"
my_a=$(head -n1 "$ACC_WORK/my_a.out")
my -e "UPDATE $table SET v = 2 WHERE id = 1" >/dev/null 2>&1 &
HELD_PIDS+=($!)
my_b_waits() { [ "$(my -e "SELECT COUNT(*) FROM information_schema.INNODB_LOCK_WAITS")" != 0 ]; }
until_true 100 my_b_waits || acc_fail "MariaDB session B is not waiting"
export ACC_MY_A="$my_a"
jar_req "$maria_jar" GET /api/perf/snapshot
acc_check "the MariaDB snapshot shows the row-conflict chain" \
  's == 200 and any(c["blocker_pid"] == __import__("os").environ["ACC_MY_A"] and len(c["blocked_pids"]) == 1 for c in d["data"]["blocking_chains"])'
echo "ROLLBACK;" >&8

if [ -n "${LUMVEX_TEST_MYSQL_LOW_USER:-}" ]; then
  low_jar="$ACC_WORK/low.jar"
  cp "$ACC_JAR" "$low_jar"
  jar_req "$low_jar" POST /api/connect "$(acc_json_body '{"type": "mysql", "host": v["h"], "port": int(v["p"]),
    "username": v["u"], "password": v["pw"], "database": v["db"], "ssl_mode": "disable"}' \
    "h=${LUMVEX_TEST_MYSQL_HOST:-127.0.0.1}" "p=$LUMVEX_TEST_MYSQL_PORT" "u=$LUMVEX_TEST_MYSQL_LOW_USER" \
    "pw=$LUMVEX_TEST_MYSQL_LOW_PASSWORD" "db=$LUMVEX_TEST_MYSQL_DATABASE")"
  acc_check "connect the low login" 's == 200'
  jar_req "$low_jar" GET /api/perf/snapshot
  acc_check "the low login sees the PROCESS and performance_schema grant hints" \
    's == 200 and "GRANT PROCESS ON *.* TO '"'"'<user>'"'"'@'"'"'%'"'"';" in [e["grant_sql"] for e in d["data"]["permission_errors"]]
     and "GRANT SELECT ON performance_schema.* TO '"'"'<user>'"'"'@'"'"'%'"'"';" in [e["grant_sql"] for e in d["data"]["permission_errors"]]'
fi

my -e "UPDATE performance_schema.setup_consumers SET ENABLED = 'YES' WHERE NAME IN
  ('events_statements_current', 'events_statements_history', 'events_statements_history_long');
  SELECT COUNT(*) FROM $table WHERE id = 7" >/dev/null
digest=$(my -e "SELECT DIGEST FROM performance_schema.events_statements_summary_by_digest
  WHERE DIGEST_TEXT LIKE '%$table%' AND DIGEST_TEXT LIKE 'SELECT COUNT%' LIMIT 1")
export ACC_TABLE="$table"
jar_req "$maria_jar" GET "/api/perf/query-sample?digest=$digest"
acc_check "a query sample is found once the consumers are on" \
  's == 200 and d["data"]["reason"] is None and __import__("os").environ["ACC_TABLE"] in d["data"]["sql"]'
jar_req "$maria_jar" GET "/api/perf/query-sample?digest=not-hex"
acc_check "a digest that is not hexadecimal is answered, not sent" 's == 200 and d["data"]["reason"] == "Invalid digest format"'
