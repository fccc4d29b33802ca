#!/usr/bin/env bash
# Acceptance: SQL Server connects through the real lumvexdb_server against the scripted
# TDS test server: logins, refusals, clusters, redirects, time-outs, certificate trust,
# browsing, editing, session state across queries, a stalled statement, and disconnect.
# usage: mssql.sh PATH/TO/lumvexdb_server PATH/TO/fake_tds_server
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
acc_setup
fake_bin="$2"
if [ ! -x "$fake_bin" ]; then
  echo "no test server program at '$fake_bin'"
  exit 1
fi

fake_pids=()
acc_extra_cleanup() {
  for p in "${fake_pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
}

# start_fake NAME ARGS...: starts one test server; sets <NAME>_PORT.
start_fake() {
  local name="$1"
  shift
  "$fake_bin" --status-file "$ACC_WORK/$name.status" "$@" >"$ACC_WORK/$name.out" 2>"$ACC_WORK/$name.err" &
  fake_pids+=($!)
  local port
  port=$(acc_listening_port "$ACC_WORK/$name.out") || { acc_fail "test server $name did not start"; exit 1; }
  printf -v "${name}_PORT" '%s' "$port"
}

# status NAME KEY: one counter from a test server's status file.
status() { sed -n "s/.*\b$2=\([^ ]*\).*/\1/p" "$ACC_WORK/$1.status" 2>/dev/null; }
# The test server rewrites its status and log files every 100 ms: a check reads them once
# they have caught up with the request that just ended.
eventually() {
  for _ in $(seq 1 30); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}
wait_status() {  # NAME KEY WANT
  local v
  for _ in $(seq 1 100); do
    v=$(status "$1" "$2")
    [ "$v" = "$3" ] && break
    sleep 0.1
  done
  echo "$v"
}

start_fake good --pki "$ACC_WORK/pki" --tls --ca-out "$ACC_WORK/ca.pem" --log "$ACC_WORK/good.log"
start_fake hop --pki "$ACC_WORK/pki" --tls --route "localhost:$good_PORT"
start_fake hop2 --pki "$ACC_WORK/pki" --tls --route "localhost:$hop_PORT"
start_fake silent --silent
start_fake wrong --pki "$ACC_WORK/pki" --wrong-cert
start_fake gone
kill "${fake_pids[-1]}"
wait "${fake_pids[-1]}" 2>/dev/null
start_fake gone2
kill "${fake_pids[-1]}"
wait "${fake_pids[-1]}" 2>/dev/null

# The test CA plays the system trust store; many connects in a row need a higher limit.
export SSL_CERT_FILE="$ACC_WORK/ca.pem"
export LUMVEXDB_CONNECT_RATE_LIMIT_MAX=1000
# A 5-second statement time-out (the smallest the engine accepts) from the shared profile.
mkdir -p "$LUMVEXDB_DATA_DIR/shared"
printf '{"settings":{"query_timeout":5}}' >"$LUMVEXDB_DATA_DIR/shared/profile.json"
acc_start "$1"

# connect HOST PORT [PASSWORD] [OPTIONS-JSON]
connect() {
  local body
  body=$(acc_json_body '{"type": "mssql", "host": v["h"], "port": int(v["p"]), "username": "sa",
    "password": v["pw"], "database": "sales", **({"advanced_options": __import__("json").loads(v["o"])} if v["o"] else {})}' \
    "h=$1" "p=$2" "pw=${3:-Secret#1}" "o=${4:-}")
  acc_req POST /api/connect "$body"
}

connect localhost "$good_PORT"
acc_check "a SQL login connects" 's == 200 and d["data"]["database_type"] == "mssql"'
acc_assert "the probe and the pool each logged in once" [ "$(wait_status good logins 2)" = 2 ]
acc_assert "default trust verified the certificate with SNI localhost" [ "$(status good sni)" = localhost ]
acc_req GET /api/schemas
acc_check "schemas list from the catalogue" 's == 200 and "dbo" in str(d) and "sales" in str(d)'
acc_query "SELECT TOP 1 42 AS answer"
acc_check "a query returns its row" 's == 200 and "42" in str(d["data"])'
acc_query "SELECT TOP 100000000 n FROM million"
acc_check "a million-row statement comes back cut to the row limit" 's == 200 and d["data"]["truncated"] is True'

# ---- browsing ----
acc_req GET /api/schemas/dbo/tables
acc_check "tables list from the catalogue" \
  's == 200 and [(t["name"], t["table_type"], t["row_count_estimate"]) for t in d["data"]["tables"]] == [("orders", "table", 12)]'
acc_req GET /api/schemas/dbo/tables/orders/columns
acc_check "columns list from the catalogue with the key" \
  's == 200 and [(c["name"], c["nullable"], c["is_primary_key"]) for c in d["data"]["columns"]] == [("id", False, True), ("name", True, False)]'
acc_req GET /api/schemas/dbo/tables/orders/ddl
acc_check "the DDL route gives the table's statement" 's == 200 and d["data"]["ddl"] == "CREATE TABLE [dbo].[orders] (\n    [id] int IDENTITY(1,1) NOT NULL,\n    [name] nvarchar(100) NULL,\n    CONSTRAINT [PK_orders] PRIMARY KEY ([id])\n);"'
filters=$(acc_urlencode '[{"column": "id", "operator": ">", "value": "5"}]')
acc_req GET "/api/data/dbo/orders?page=2&page_size=2&filters=$filters"
acc_check "page 2 of a filtered table shows the server's rows and its 64-bit count" \
  's == 200 and d["data"]["rows"] == [[8, "eighth"], [9, "ninth"]] and d["data"]["total_rows"] == 3000000000'

# ---- editing ----
acc_req POST /api/data/dbo/orders '{"row": {"name": "new"}}'
acc_check "a row is inserted" 's == 200'
acc_req PUT /api/data/dbo/orders/update '{"primary_key": {"id": 1}, "changes": {"name": "x"}}'
acc_check "a row is updated" 's == 200'
acc_req PUT /api/data/dbo/orders/update '{"primary_key": {"id": 99}, "changes": {"name": "x"}}'
acc_check "updating a missing key is NOT_FOUND" 's == 404 and d["error"]["code"] == "NOT_FOUND"'
acc_req POST /api/data/dbo/orders/delete '{"primary_key": {"id": 1}, "confirm": true}'
acc_check "a row is deleted" 's == 200'

# ---- queries on the session's connection ----
# req_conn KIND TEXT: the connection of the last request of that kind and text in the server's log.
req_conn() {
  local line
  for _ in $(seq 1 30); do
    line=$(awk -v k="$1" -v t="$2" '$2 == k { s = $0; sub(/^[0-9]+ [a-z]+ ([01] )?/, "", s); if (s == t) c = $1 } END { print c }' \
      "$ACC_WORK/good.log" 2>/dev/null)
    [ -n "$line" ] && break
    sleep 0.1
  done
  echo "$line"
}
acc_must_run "SELECT * INTO #t FROM x runs" "SELECT * INTO #t FROM x"
acc_query "SELECT * FROM #t"
acc_check "the temporary table is read on the same session" 's == 200 and d["data"]["rows"] == [[5]]'
into_conn=$(req_conn batch "SELECT * INTO #t FROM x")
read_conn=$(req_conn batch "SELECT TOP (1001) * FROM #t")
acc_assert "both arrived as batches on one connection ($into_conn, $read_conn)" \
  [ -n "$into_conn" -a "$into_conn" = "$read_conn" ]
acc_must_run "a WITH ... INSERT runs" "WITH c AS (SELECT 1 AS a) INSERT INTO t SELECT * FROM c"
acc_assert "the WITH ... INSERT reached the server without TOP" \
  [ -n "$(req_conn batch "WITH c AS (SELECT 1 AS a) INSERT INTO t SELECT * FROM c")" ]
acc_assert "no rewritten form of it was sent" [ "$(grep -c 'INSERT INTO t SELECT TOP' "$ACC_WORK/good.log")" = 0 ]

started=$(date +%s%N)
acc_query "SELECT n FROM locked"
elapsed_ms=$((($(date +%s%N) - started) / 1000000))
acc_check "a stalled statement ends at the 5 s query time-out" 's >= 400 and d["error"]["code"] == "QUERY_TIMEOUT"'
acc_assert "after about 5 s (${elapsed_ms} ms)" [ "$elapsed_ms" -ge 4500 -a "$elapsed_ms" -lt 15000 ]
stall_conn=$(req_conn batch "SELECT TOP (1001) n FROM locked")
attention_sent() {
  [ -n "$stall_conn" ] && [ "$(awk -v c="$stall_conn" '$1 == c && $2 == "attentions" { print $3 }' "$ACC_WORK/good.log")" = 1 ]
}
acc_assert "the time-out sent ATTENTION on the statement's connection" eventually attention_sent
acc_query "SELECT TOP 1 42 AS answer"
acc_check "the next query answers" 's == 200 and d["data"]["rows"] == [[42]]'
answered_after() {
  awk -v c="$stall_conn" '$1 == c && $2 == "batch" { s = $0; sub(/^[0-9]+ batch [01] /, "", s);
    if (s == "SELECT TOP (1001) n FROM locked") seen = 1; else if (seen && s == "SELECT TOP 1 42 AS answer") n++ }
    END { print n + 0 }' "$ACC_WORK/good.log"
}
# The pool may hand the next query another connection while the stalled one drains; a few
# more queries reach it.
for _ in 1 2 3 4 5; do
  [ "$(answered_after)" -ge 1 ] && break
  sleep 0.2
  acc_query "SELECT TOP 1 42 AS answer"
done
acc_assert "a later query answers on the stalled statement's connection" [ "$(answered_after)" -ge 1 ]
acc_req DELETE /api/disconnect
acc_check "disconnect answers" 's == 200'
acc_assert "disconnect leaves no open connection at the server" [ "$(wait_status good open 0)" = 0 ]

connect localhost "$good_PORT" wrong
acc_check "a wrong password is InvalidCredentials" 's >= 400 and d["error"]["code"] == "INVALID_CREDENTIALS"'

connect 127.0.0.1 "$gone_PORT"
acc_check "a closed port is HostUnreachable" 's >= 400 and d["error"]["code"] == "HOST_UNREACHABLE"'

export ACC_CLUSTER="127.0.0.1:$gone_PORT,127.0.0.1:$gone2_PORT"
body=$(acc_json_body '{"type": "mssql", "host": v["h"], "username": "sa", "password": "x", "database": "sales"}' \
  "h=$ACC_CLUSTER")
acc_req POST /api/connect "$body"
acc_check "two bad hosts give the cluster message" \
  's >= 400 and "Could not connect to any host in cluster (2 attempted): 127.0.0.1:" in d["error"]["message"]'

logins_before=$(status good logins)
connect localhost "$hop_PORT"
acc_check "one redirect is followed" 's == 200'
acc_assert "the redirect target served both logins" \
  [ "$(wait_status good logins $((logins_before + 2)))" = $((logins_before + 2)) ]
acc_req DELETE /api/disconnect
connect localhost "$hop2_PORT"
acc_check "a second redirect fails" \
  's >= 400 and "requested redirect to localhost:" in d["error"]["message"] and "could not be established" in d["error"]["message"]'

# The silent listener: the connect waits 2 s while the server keeps answering.
body=$(acc_json_body '{"type": "mssql", "host": "127.0.0.1", "port": int(v["p"]), "username": "sa", "password": "x",
  "database": "sales", "advanced_options": {"driver": "mssql", "connect_timeout_secs": 2}}' "p=$silent_PORT")
printf '%s' "$body" >"$ACC_WORK/silent.json"
started=$(date +%s%N)
curl -s -o "$ACC_WORK/silent.body" -w '%{http_code}' -X POST -b "$ACC_JAR" -H 'Content-Type: application/json' \
  --data-binary "@$ACC_WORK/silent.json" --max-time 30 "$ACC_BASE/api/connect" >"$ACC_WORK/silent.code" &
silent_curl=$!
sleep 0.5
health=$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 "$ACC_BASE/api/health")
wait "$silent_curl"
elapsed_ms=$((($(date +%s%N) - started) / 1000000))
acc_assert "/api/health answers while a connect waits ($health)" [ "$health" = 200 ]
cp "$ACC_WORK/silent.body" "$ACC_WORK/body"
ACC_STATUS=$(cat "$ACC_WORK/silent.code")
acc_check "a silent listener gives ConnectTimeout naming 2 s" \
  's >= 400 and d["error"]["code"] == "CONNECT_TIMEOUT" and "2" in d["error"]["message"]'
acc_assert "the time-out came after about 2 s (${elapsed_ms} ms)" [ "$elapsed_ms" -ge 1800 -a "$elapsed_ms" -lt 10000 ]

connect localhost "$wrong_PORT"
acc_check "a default connect to a wrong-name certificate is a TLS error" \
  's >= 400 and d["error"]["code"] == "TLS_ERROR"'
connect localhost "$wrong_PORT" 'Secret#1' '{"driver": "mssql", "trust_server_certificate": true}'
acc_check "trust_server_certificate true connects" 's == 200'
trusted_without_sni() { [ -z "$(status wrong sni)" ] && [ "$(status wrong tls)" = 1 ]; }
acc_assert "trusting every certificate sends no SNI" eventually trusted_without_sni
acc_req DELETE /api/disconnect
acc_assert "disconnect leaves no open connection at the server" [ "$(wait_status wrong open 0)" = 0 ]
