#!/usr/bin/env bash
# Acceptance: SQL Server connects through the real lumvexdb_server against the scripted
# TDS test server: logins, refusals, clusters, redirects, time-outs, certificate trust and
# disconnect.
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
  local port=""
  for _ in $(seq 1 100); do
    port=$(sed -n 's/^listening on 127.0.0.1://p' "$ACC_WORK/$name.out" 2>/dev/null)
    [ -n "$port" ] && break
    sleep 0.1
  done
  [ -n "$port" ] || { acc_fail "test server $name did not start"; exit 1; }
  printf -v "${name}_PORT" '%s' "$port"
}

# status NAME KEY: one counter from a test server's status file.
status() { sed -n "s/.*\b$2=\([^ ]*\).*/\1/p" "$ACC_WORK/$1.status" 2>/dev/null; }
wait_status() {  # NAME KEY WANT
  local v
  for _ in $(seq 1 100); do
    v=$(status "$1" "$2")
    [ "$v" = "$3" ] && break
    sleep 0.1
  done
  echo "$v"
}

start_fake good --pki "$ACC_WORK/pki" --tls --ca-out "$ACC_WORK/ca.pem"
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

connect localhost "$hop_PORT"
acc_check "one redirect is followed" 's == 200'
acc_assert "the redirect target served both logins" [ "$(wait_status good logins 4)" = 4 ]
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
acc_assert "the time-out came after about 2 s (${elapsed_ms} ms)" [ "$elapsed_ms" -ge 1800 ] && [ "$elapsed_ms" -lt 10000 ]

connect localhost "$wrong_PORT"
acc_check "a default connect to a wrong-name certificate is a TLS error" \
  's >= 400 and d["error"]["code"] == "TLS_ERROR"'
connect localhost "$wrong_PORT" 'Secret#1' '{"driver": "mssql", "trust_server_certificate": true}'
acc_check "trust_server_certificate true connects" 's == 200'
acc_assert "trusting every certificate sends no SNI" [ -z "$(status wrong sni)" ] && [ "$(status wrong tls)" = 1 ]
acc_req DELETE /api/disconnect
acc_assert "disconnect leaves no open connection at the server" [ "$(wait_status wrong open 0)" = 0 ]
