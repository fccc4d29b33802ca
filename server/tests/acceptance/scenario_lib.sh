# Start-up of the scenarios that need the loopback PostgreSQL test server or the stand-in
# OpenAI-style service. Sourced in place of lib.sh, which it brings along:
#   source "$here/scenario_lib.sh"; acc_need_pg; acc_setup; acc_scratch_db PREFIX; ...

ACC_LIB_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$ACC_LIB_DIR/lib.sh"

# acc_need_pg: exits 77 (skipped) without the PostgreSQL test server.
acc_need_pg() {
  if [ -z "${LUMVEX_TEST_PG_PORT:-}" ]; then
    echo "LUMVEX_TEST_PG_PORT is unset; no PostgreSQL test server"
    exit 77
  fi
}

# acc_need_websockets: exits 77 without the independent WebSocket client library.
acc_need_websockets() {
  if ! /usr/bin/python3 -c 'import websockets' 2>/dev/null; then
    echo "python3-websockets is not installed"
    exit 77
  fi
}

pg_bin="${LUMVEX_TEST_PG_BIN:-/usr/lib/postgresql/15/bin}"

# pg DATABASE SQL: one statement as the test user, unaligned output.
pg() {
  PGPASSWORD="$LUMVEX_TEST_PG_PASSWORD" PGCONNECT_TIMEOUT=10 "$pg_bin/psql" -X -q -At -v ON_ERROR_STOP=1 \
    -h "${LUMVEX_TEST_PG_HOST:-127.0.0.1}" -p "$LUMVEX_TEST_PG_PORT" -U "$LUMVEX_TEST_PG_USER" -d "$1" -c "$2"
}
pg_admin() { pg "${LUMVEX_TEST_PG_DATABASE:-postgres}" "$1"; }

# acc_scratch_db PREFIX [SQL]: creates a database of its own for this run, names it in $db
# and runs SQL in it; acc_drop_scratch_db (for acc_extra_cleanup) drops it again.
acc_scratch_db() {
  db="${1}_$$_$(date +%s)_$RANDOM"
  pg_admin "CREATE DATABASE \"$db\"" >/dev/null || { acc_fail "cannot create $db"; exit 1; }
  if [ $# -ge 2 ]; then
    pg "$db" "$2" >/dev/null || { acc_fail "cannot fill $db"; exit 1; }
  fi
}
acc_drop_scratch_db() {
  [ -n "${db:-}" ] && pg_admin "DROP DATABASE IF EXISTS \"$db\" WITH (FORCE)" >/dev/null 2>&1
}

# acc_pg_connect DATABASE: POST /api/connect to DATABASE on the test server as the test user.
acc_pg_connect() {
  acc_req POST /api/connect "$(acc_json_body '{"type": "postgres", "host": v["h"], "port": int(v["p"]),
    "username": v["u"], "password": v["pw"], "database": v["db"], "ssl_mode": "disable"}' \
    "h=$LUMVEX_TEST_PG_HOST" "p=$LUMVEX_TEST_PG_PORT" "u=$LUMVEX_TEST_PG_USER" \
    "pw=$LUMVEX_TEST_PG_PASSWORD" "db=$1")"
}

# acc_start_fake_ai: the stand-in OpenAI-style service on loopback, writing what it was sent
# to $ACC_WORK/fake; sets fake_pid and fake_port. acc_stop_fake_ai ends it.
acc_start_fake_ai() {
  mkdir -p "$ACC_WORK/fake"
  /usr/bin/python3 "$ACC_LIB_DIR/fake_openai.py" "$ACC_WORK/fake" >"$ACC_WORK/fake/port" &
  fake_pid=$!
  for _ in $(seq 1 100); do [ -s "$ACC_WORK/fake/port" ] && break; sleep 0.1; done
  fake_port=$(cat "$ACC_WORK/fake/port")
}
acc_stop_fake_ai() { [ -n "${fake_pid:-}" ] && kill "$fake_pid" 2>/dev/null; }

# acc_use_fake_ai: the server's provider, read from the environment at start-up, is the
# stand-in service.
acc_use_fake_ai() {
  export LUMVEXDB_AI_PROVIDER=openai LUMVEXDB_AI_API_KEY=test-key LUMVEXDB_AI_MODEL=fake-model
  export LUMVEXDB_AI_BASE_URL="http://127.0.0.1:$fake_port/v1"
}

# Runs the AI chat socket client (JAR PHASE [ARGS...]) and turns its "ok"/"FAIL" lines into
# checks; a client that dies before its own report fails too.
acc_ws_chat_client() {
  local jar="$1" out status=0
  shift
  out=$(/usr/bin/python3 "$(dirname "${BASH_SOURCE[0]}")/ws_ai_chat_client.py" "$ACC_BASE" "$jar" "$@" 2>&1) || status=$?
  while IFS= read -r line; do
    case "$line" in
      "ok "*) acc_assert "${line#ok }" true ;;
      "FAIL "*) acc_assert "${line#FAIL }" false ;;
      *) echo "$line" ;;
    esac
  done <<<"$out"
  acc_assert "the socket client $1 ended cleanly (exit $status)" [ "$status" = 0 ]
}
