#!/usr/bin/env bash
# Acceptance: a PostgreSQL session through the real lumvexdb_server against the loopback
# test server: database listing and switching, schema switching, confirmation tokens that
# do not survive a switch, the session's statement time-out (the statement is cancelled on
# the server) and disconnect (the session's connections are closed).
# Skips (exit 77) when LUMVEX_TEST_PG_PORT is unset.
# usage: postgres.sh PATH/TO/lumvexdb_server
here=$(cd "$(dirname "$0")" && pwd)
source "$here/scenario_lib.sh"
acc_need_pg
acc_setup

suffix="$$_$(date +%s)_$RANDOM"
db_a="lvx_accept_${suffix}_a"
db_b="lvx_accept_${suffix}_b"

acc_extra_cleanup() {
  pg_admin "DROP DATABASE IF EXISTS \"$db_a\" WITH (FORCE)" >/dev/null 2>&1
  pg_admin "DROP DATABASE IF EXISTS \"$db_b\" WITH (FORCE)" >/dev/null 2>&1
}

# backends DATABASE [CONDITION]: how many server backends other than ours use DATABASE.
backends() {
  pg_admin "SELECT count(*) FROM pg_stat_activity WHERE datname = '$1' AND pid <> pg_backend_pid() ${2:+AND $2}"
}

# wait_backends DATABASE CONDITION WANT: polls until the count is WANT (the server closes
# connections in the background); prints the last count.
wait_backends() {
  local n
  for _ in $(seq 1 100); do
    n=$(backends "$1" "$2")
    [ "$n" = "$3" ] && break
    sleep 0.1
  done
  echo "$n"
}

pg_admin "CREATE DATABASE \"$db_a\"" >/dev/null || { acc_fail "cannot create $db_a"; exit 1; }
pg_admin "CREATE DATABASE \"$db_b\"" >/dev/null || { acc_fail "cannot create $db_b"; exit 1; }
pg "$db_a" "CREATE SCHEMA second_schema; CREATE TABLE second_schema.items (id int PRIMARY KEY, label text);
            INSERT INTO second_schema.items VALUES (1, 'one'), (2, 'two'); CREATE TABLE public.base (id int)" >/dev/null \
  || { acc_fail "cannot fill $db_a"; exit 1; }

# The session's settings come from the shared profile: a 5-second statement time-out (the
# smallest the engine accepts).
mkdir -p "$LUMVEXDB_DATA_DIR/shared"
printf '{"settings":{"query_timeout":5}}' >"$LUMVEXDB_DATA_DIR/shared/profile.json"

acc_start "$1"

acc_pg_connect "$db_a"
acc_check "connect to PostgreSQL" 's == 200 and d["data"]["database_type"] == "postgres"'

export ACC_DB_A="$db_a" ACC_DB_B="$db_b"
acc_req GET /api/databases
acc_check "the database list holds both new databases" \
  's == 200 and {__import__("os").environ["ACC_DB_A"], __import__("os").environ["ACC_DB_B"]} <= set(d["data"]["databases"])'
acc_req GET /api/schemas
acc_check "the schema list holds public and the second schema" \
  's == 200 and {"public", "second_schema"} <= set(d["data"]["schemas"])'
acc_req GET /api/schemas/second_schema/tables/items/columns
acc_check "columns of a table in the second schema" \
  's == 200 and [(c["name"], c["is_primary_key"]) for c in d["data"]["columns"]] == [("id", True), ("label", False)]'
acc_req GET '/api/data/second_schema/items?page=1&page_size=10'
acc_check "rows of a table in the second schema" 's == 200 and d["data"]["rows"] == [[1, "one"], [2, "two"]]'

# --- schema switch: the statement follows it, and an older token is refused ---
create_sql='CREATE TABLE made_by_token (i int)'
acc_query "$create_sql"
acc_check "a CREATE TABLE needs confirmation" 's == 409 and d["error"]["operations"] == ["NON_READ_ONLY"]'
token=$(acc_value 'd["error"]["confirmation_token"]')
acc_req PUT /api/schemas/second_schema/use
acc_check "use the second schema" 's == 200'
acc_query 'SELECT current_schema(), (SELECT count(*) FROM items)'
acc_check "statements now run in the second schema" 's == 200 and d["data"]["rows"] == [["second_schema", 2]]'
acc_req POST /api/query/confirm "$(acc_json_body '{"sql": v["q"], "confirm": True, "confirmation_token": v["t"]}' "q=$create_sql" "t=$token")"
acc_check "a token issued before the schema switch is refused" 's == 401 and d["error"]["code"] == "AUTH_FAILED"'

# --- database switch ---
acc_query "$create_sql"
token=$(acc_value 'd["error"]["confirmation_token"]')
acc_req POST /api/switch-database "$(acc_json_body '{"database": v["db"]}' "db=$db_b")"
acc_check "switch to the second database" \
  's == 200 and d["data"]["database"] == __import__("os").environ["ACC_DB_B"] and "public" in d["data"]["schemas"]'
acc_query 'SELECT current_database()'
acc_check "current_database() is the second database" \
  's == 200 and d["data"]["rows"] == [[__import__("os").environ["ACC_DB_B"]]]'
acc_req GET /api/session
acc_check "the session names the second database" 's == 200 and d["data"]["database"] == __import__("os").environ["ACC_DB_B"]'
acc_req POST /api/query/confirm "$(acc_json_body '{"sql": v["q"], "confirm": True, "confirmation_token": v["t"]}' "q=$create_sql" "t=$token")"
acc_check "a token issued before the database switch is refused" 's == 401 and d["error"]["code"] == "AUTH_FAILED"'
for db in "$db_a" "$db_b"; do
  n=$(pg "$db" "SELECT count(*) FROM pg_class WHERE relname = 'made_by_token'")
  acc_assert "no refused token created made_by_token in $db (found $n)" [ "$n" = "0" ]
done
acc_req POST /api/switch-database '{"database": "lvx_accept_no_such_database"}'
acc_check "switching to a missing database fails" 's >= 400'
acc_query 'SELECT current_database()'
acc_check "a failed switch leaves the session where it was" \
  's == 200 and d["data"]["rows"] == [[__import__("os").environ["ACC_DB_B"]]]'

# --- hostile schema and table names reach SQL only as quoted names ---
pg "$db_b" "CREATE TABLE public.t (id int); INSERT INTO public.t VALUES (1)" >/dev/null
evil=$(acc_urlencode 'x"; DROP TABLE public.t; --')
for path in "/api/schemas/$evil/tables" "/api/schemas/$evil/tables/t/columns" "/api/schemas/public/tables/$evil/ddl" \
  "/api/schemas/$evil/tables/t/indexes" "/api/schemas/$evil/tables/t/foreign-keys" \
  "/api/schemas/$evil/tables/t/constraints" "/api/schemas/$evil/tables/t/view-definition" \
  "/api/data/$evil/t" "/api/data/public/$evil"; do
  acc_req GET "$path"
done
acc_req POST "/api/data/$evil/t" '{"row": {"id": 2}}'
acc_req PUT "/api/data/$evil/t/update" '{"primary_key": {"id": 1}, "changes": {"id": 3}}'
acc_req POST "/api/data/public/$evil/delete" '{"primary_key": {"id": 1}, "confirm": true}'
acc_req POST /api/export "$(acc_json_body '{"schema": v["s"], "table": "t", "format": "sql"}' 's=x"; DROP TABLE public.t; --')"
acc_req PUT "/api/schemas/$evil/use"
acc_req GET "/api/data/public/t?page=1"
acc_check "public.t is still there, unchanged, after the hostile names" 's == 200 and d["data"]["rows"] == [[1]]'
acc_req PUT /api/schemas/public/use

# --- the statement time-out cancels the statement on the server ---
acc_query 'SELECT pg_backend_pid()'
acc_check "the session has a pinned backend" 's == 200 and isinstance(d["data"]["rows"][0][0], int)'
pinned_pid=$(acc_value 'd["data"]["rows"][0][0]')
acc_query 'SELECT pg_sleep(12)'
acc_check "a statement beyond the 5 s time-out answers 504" \
  's == 504 and d["error"]["code"] == "QUERY_TIMEOUT" and d["error"]["message"] == "Query exceeded 5s timeout"'
n=$(wait_backends "$db_b" "query LIKE '%pg_sleep%' AND state <> 'idle'" 0)
acc_assert "the timed-out pg_sleep runs nowhere on the server (running on $n)" [ "$n" = "0" ]
active=$(backends "$db_b" "state <> 'idle'")
acc_assert "after the time-out no backend of $db_b is busy (busy: $active)" [ "$active" = "0" ]
state=$(pg_admin "SELECT state FROM pg_stat_activity WHERE pid = $pinned_pid")
acc_assert "the session's backend $pinned_pid is idle after the time-out (state '$state')" [ "$state" = "idle" ]
acc_query 'SELECT pg_backend_pid(), 41 + 1'
export ACC_PINNED_PID="$pinned_pid"
acc_check "the session runs statements again on the same backend" \
  's == 200 and d["data"]["rows"] == [[int(__import__("os").environ["ACC_PINNED_PID"]), 42]]'

# --- disconnect closes the session's connections ---
total=$(( $(backends "$db_a") + $(backends "$db_b") ))
acc_assert "the session holds connections before disconnect ($total)" [ "$total" -gt 0 ]
acc_req DELETE /api/disconnect
acc_check "disconnect answers and clears the cookie" \
  's == 200 and d["data"]["disconnected"] is True
   and any(c.startswith("lumvexdb_session=;") and "Max-Age=0" in c for c in h.get("set-cookie", []))'
acc_assert "the cookie jar dropped the session cookie" test -z "$(grep lumvexdb_session "$ACC_JAR")"
acc_req GET /api/session
acc_check "after disconnect there is no session" 's == 401'
left_a=$(wait_backends "$db_a" "" 0)
left_b=$(wait_backends "$db_b" "" 0)
acc_assert "no connection of the session is left on the server ($left_a to $db_a, $left_b to $db_b)" \
  [ "$left_a$left_b" = "00" ]
