#!/usr/bin/env bash
# Acceptance: the AI chat socket of the real lumvexdb_server with a stand-in OpenAI-style
# service that streams its answers, a PostgreSQL session and an independent WebSocket
# client (python3-websockets): streamed chat turns with the fence pause, the agent's reads,
# approvals by request id, denials, read-only unapproved reads and a socket closed while a
# write waits.
# Skips (exit 77) when LUMVEX_TEST_PG_PORT is unset or the client library is missing.
# usage: ws_ai_chat.sh PATH/TO/lumvexdb_server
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
db="lvx_aichat_$$_$(date +%s)_$RANDOM"
pg() {
  PGPASSWORD="$LUMVEX_TEST_PG_PASSWORD" PGCONNECT_TIMEOUT=10 "$pg_bin/psql" -X -q -At -v ON_ERROR_STOP=1 \
    -h "${LUMVEX_TEST_PG_HOST:-127.0.0.1}" -p "$LUMVEX_TEST_PG_PORT" -U "$LUMVEX_TEST_PG_USER" -d "$1" -c "$2"
}
pg_admin() { pg "${LUMVEX_TEST_PG_DATABASE:-postgres}" "$1"; }
acc_extra_cleanup() {
  [ -n "${fake_pid:-}" ] && kill "$fake_pid" 2>/dev/null
  pg_admin "DROP DATABASE IF EXISTS \"$db\" WITH (FORCE)" >/dev/null 2>&1
}

pg_admin "CREATE DATABASE \"$db\"" >/dev/null || { acc_fail "cannot create $db"; exit 1; }
pg "$db" "CREATE TABLE kept (id int PRIMARY KEY, v int); INSERT INTO kept VALUES (1, 1), (2, 2), (3, 3);
  CREATE TABLE bumps (n int);
  CREATE FUNCTION bump() RETURNS int LANGUAGE sql AS 'INSERT INTO bumps VALUES (1) RETURNING 1'" >/dev/null \
  || { acc_fail "cannot fill $db"; exit 1; }

mkdir -p "$ACC_WORK/fake"
/usr/bin/python3 "$here/fake_openai.py" "$ACC_WORK/fake" >"$ACC_WORK/fake/port" &
fake_pid=$!
for _ in $(seq 1 100); do [ -s "$ACC_WORK/fake/port" ] && break; sleep 0.1; done
export LUMVEXDB_AI_PROVIDER=openai LUMVEXDB_AI_API_KEY=test-key LUMVEXDB_AI_MODEL=fake-model
export LUMVEXDB_AI_BASE_URL="http://127.0.0.1:$(cat "$ACC_WORK/fake/port")/v1"

acc_start "$1"
connect_body=$(acc_json_body '{"type": "postgres", "host": v["h"], "port": int(v["p"]), "username": v["u"],
  "password": v["pw"], "database": v["db"], "ssl_mode": "disable"}' "h=$LUMVEX_TEST_PG_HOST" \
  "p=$LUMVEX_TEST_PG_PORT" "u=$LUMVEX_TEST_PG_USER" "pw=$LUMVEX_TEST_PG_PASSWORD" "db=$db")
acc_req POST /api/connect "$connect_body"
acc_check "connect to PostgreSQL" 's == 200'
# The provider is made in the background at start-up.
for _ in $(seq 1 50); do
  acc_req GET /api/ai/providers
  [ "$(acc_value 'len(d["data"]["providers"])')" = 1 ] && break
  sleep 0.1
done

run_client() {
  while IFS= read -r line; do
    case "$line" in
      "ok "*) acc_assert "${line#ok }" true ;;
      "FAIL "*) acc_assert "${line#FAIL }" false ;;
      *) echo "$line" ;;
    esac
  done < <(/usr/bin/python3 "$here/ws_ai_chat_client.py" "$ACC_BASE" "$ACC_JAR" "$1" 2>&1)
}

run_client main
acc_assert "the approved UPDATE changed the row, the denied one nothing more" \
  [ "$(pg "$db" "SELECT string_agg(id || '=' || v, ',' ORDER BY id) FROM kept")" = "1=100,2=2,3=3" ]
acc_assert "the read-only SELECT wrote nothing through its function" [ "$(pg "$db" 'SELECT count(*) FROM bumps')" = 0 ]
export ACC_FAKE_DIR="$ACC_WORK/fake"
acc_assert "the denial note reached the provider" /usr/bin/python3 -c '
import glob, json, os, sys
found = False
for f in glob.glob(os.path.join(os.environ["ACC_FAKE_DIR"], "request-*.json")):
    msgs = json.load(open(f)).get("messages", [])
    found = found or any(m["role"] == "user" and m["content"].startswith("[The user DENIED execution") for m in msgs)
sys.exit(0 if found else 1)'
acc_assert "the blocked chat answer is logged under ravidude.scope" grep -q "ravidude.scope" "$ACC_WORK/server.err" "$ACC_WORK/server.out"

run_client pending
# One more full round trip on the session, so the closed socket's turn has ended.
acc_req POST /api/query '{"sql": "SELECT 1"}'
acc_assert "closing while the UPDATE waited ran nothing" [ "$(pg "$db" "SELECT v FROM kept WHERE id = 2")" = 2 ]
