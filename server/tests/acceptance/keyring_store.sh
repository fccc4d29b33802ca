#!/usr/bin/env bash
# Acceptance: the headless program with --keyring opens secrets.enc with the master key kept
# in the Secret Service, as the window does. A saved PostgreSQL password never shows in an
# answer, a log or a file in the clear, survives a restart and connects; AI settings with a
# stored key reach the provider after the reload and again after a restart; without its key
# the store stays locked.
# usage (in a D-Bus session, through auth/tests/with_keyring.sh):
#   keyring_store.sh PATH/TO/lumvexdb_server PATH/TO/ai_fake_server
here=$(cd "$(dirname "$0")" && pwd)
source "$here/scenario_lib.sh"
acc_need_pg
if ! command -v secret-tool >/dev/null || [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  echo "needs secret-tool and a D-Bus session with a keyring"
  exit 77
fi
acc_setup
server="$1"
ai_fake="$2"
export LUMVEXDB_LOG=debug

# The test server's role has a password made for this run: a text no other output holds.
role="$LUMVEX_TEST_PG_USER"
secret="$LUMVEX_TEST_PG_PASSWORD"
ai_key="kr-ai-key-$$-$RANDOM"
acc_extra_cleanup() { [ -n "${ai_pid:-}" ] && kill "$ai_pid" 2>/dev/null; }

# Every answer of the run, to look for the planted secrets at the end.
: >"$ACC_WORK/answers"
kr_req() {
  acc_req "$@"
  cat "$ACC_WORK/head" "$ACC_WORK/body" >>"$ACC_WORK/answers"
}
kr_stop() {
  kill -TERM "$ACC_SERVER_PID"
  wait "$ACC_SERVER_PID"
  acc_assert "the server stops cleanly" test "$?" -eq 0
  ACC_SERVER_PID=""
  cat "$ACC_WORK/server.out" "$ACC_WORK/server.err" >>"$ACC_WORK/logs"
  : >"$ACC_JAR"
}

acc_start "$server" --keyring
acc_assert "the first start makes the master key in the Secret Service" \
  test -n "$(secret-tool lookup service com.lumvexdb.desktop account master-key)"
kr_req POST /api/demo/connect '{}'
acc_check "a demo session" 's == 200'
kr_req POST /api/connections/saved "$(acc_json_body '{"name": "kr", "database_type": "postgres", "host": v["h"],
  "port": int(v["p"]), "database": v["db"], "username": v["u"], "password": v["pw"], "ssl_mode": "disable"}' \
  "h=$LUMVEX_TEST_PG_HOST" "p=$LUMVEX_TEST_PG_PORT" "db=${LUMVEX_TEST_PG_DATABASE:-postgres}" "u=$role" "pw=$secret")"
acc_check "the connection is saved with its password" 's == 200 and d["data"]["saved"] is True'
conn_id=$(acc_value 'd["data"]["id"]')
kr_req GET /api/connections/saved
acc_check "the list says a password is stored" \
  "s == 200 and [c['has_password'] for c in d['data'] if c['id'] == '$conn_id'] == [True]"
# Saved again by its id without a password: the stored one stays, and the restart below
# connects with it.
kr_req POST /api/connections/saved "$(acc_json_body '{"id": v["id"], "name": "kr", "database_type": "postgres",
  "host": v["h"], "port": int(v["p"]), "database": v["db"], "username": v["u"], "ssl_mode": "disable"}' \
  "id=$conn_id" "h=$LUMVEX_TEST_PG_HOST" "p=$LUMVEX_TEST_PG_PORT" "db=${LUMVEX_TEST_PG_DATABASE:-postgres}" "u=$role")"
acc_check "re-saved by its id without a password" "s == 200 and d['data']['id'] == '$conn_id'"
kr_req GET /api/connections/saved
acc_check "the entry still says a password is stored" \
  "s == 200 and [c['has_password'] for c in d['data'] if c['id'] == '$conn_id'] == [True]"
saved_at=$(acc_value "[c['updated_at'] for c in d['data'] if c['id'] == '$conn_id'][0]")

# The AI settings keep their key in the same store; the reload builds the provider from it.
mkfifo "$ACC_WORK/ai_in"
"$ai_fake" "$ACC_WORK" <"$ACC_WORK/ai_in" >"$ACC_WORK/ai_port" &
ai_pid=$!
exec 3>"$ACC_WORK/ai_in"
for _ in $(seq 1 100); do [ -s "$ACC_WORK/ai_port" ] && break; sleep 0.1; done
ai_port=$(cat "$ACC_WORK/ai_port")
kr_req POST /api/settings/ai "{\"provider\":\"openai-generic\",\"model\":\"fake-model\",\"base_url\":\"http://127.0.0.1:$ai_port/v1\",\"api_key\":\"$ai_key\"}"
acc_check "the AI settings are saved" 's == 200'
kr_req GET /api/settings/ai
acc_check "the key is kept in the store, not in the answer" "s == 200 and d['data']['has_api_key'] is True"
kr_req POST /api/ai/reload
acc_check "the reload installs the provider from the stored key" \
  's == 200 and d == {"data": {"enabled": True, "provider": "openai-generic"}}'
kr_req GET /api/ai/providers
acc_check "one provider is listed" 's == 200 and d["data"]["enabled"] is True and len(d["data"]["providers"]) == 1'
ai_id=$(acc_value 'd["data"]["providers"][0]["provider_type"]')
kr_req POST /api/ai/generate-sql "{\"question\": \"q\", \"schema\": \"main\", \"provider\": \"$ai_id\", \"model\": \"fake-model\"}"
acc_check "the next AI request is answered by the provider's service" \
  "s == 200 and 'H\u00e9llo' in json.dumps(d, ensure_ascii=False)"
# Locked, session routes wait for the unlock, which reads the master key from the Secret
# Service again; the provider of the last reload is still in place afterwards.
kr_req POST /api/lock
acc_check "the store locks" 's == 200 and d == {"data": {"locked": True}}'
kr_req POST /api/ai/reload
acc_check "a reload while locked is refused" 's == 423 and d["error"]["code"] == "LOCKED"'
kr_req POST /api/lock/unlock
acc_check "the unlock opens the store with the key in the Secret Service" 's == 200 and d == {"data": {"unlocked": True}}'
kr_req GET /api/lock
acc_check "and the store is open" 's == 200 and d["data"]["locked"] is False'
kr_req POST /api/ai/generate-sql "{\"question\": \"q\", \"schema\": \"main\", \"provider\": \"$ai_id\", \"model\": \"fake-model\"}"
acc_check "the provider of the last reload still answers" \
  "s == 200 and 'H\u00e9llo' in json.dumps(d, ensure_ascii=False)"
kr_stop

acc_start "$server" --keyring
kr_req GET /api/connections/saved-public
acc_check "after a restart the entry still has its password" \
  "s == 200 and [c['has_password'] for c in d['data'] if c['id'] == '$conn_id'] == [True] and 'password' not in d['data'][0]"
kr_req POST "/api/connections/saved-public/$conn_id/connect" '{}'
acc_check "the public connect opens a session from the stored password" \
  "s == 200 and 'lumvexdb_session=' + d['data']['token'] + '; HttpOnly; SameSite=Strict; Path=/; Max-Age=31536000' in h['set-cookie']"
acc_query "select current_user"
acc_check "the session runs as the saved role" "s == 200 and d['data']['rows'] == [['$role']]"
# The AI settings saved before the restart are in use without being saved or reloaded again.
kr_req POST /api/ai/generate-sql "{\"question\": \"q\", \"schema\": \"public\", \"provider\": \"$ai_id\", \"model\": \"fake-model\"}"
acc_check "after a restart the stored AI settings answer at once" \
  "s == 200 and 'H\u00e9llo' in json.dumps(d, ensure_ascii=False)"
kr_req GET /api/ai/providers
acc_check "and the provider is listed" \
  "s == 200 and [p['provider_type'] for p in d['data']['providers']] == ['$ai_id']"
kr_req GET /api/connections/saved-public
acc_check "the connect changed nothing of the entry" \
  "s == 200 and [c['updated_at'] for c in d['data'] if c['id'] == '$conn_id'] == ['$saved_at']"
kr_stop

# The key gone from the Secret Service: the file stays as it is and the store stays locked.
secret-tool clear service com.lumvexdb.desktop account master-key
acc_start "$server" --keyring
kr_req POST "/api/connections/saved-public/$conn_id/connect" '{}'
acc_check "without its key the store stays locked" 's == 423 and d["error"]["code"] == "LOCKED"'
kr_stop

acc_assert "secrets.enc was written" test -s "$LUMVEXDB_DATA_DIR/secrets.enc"
acc_assert "no answer holds the password" bash -c '! grep -qF -- "$1" "$2"' _ "$secret" "$ACC_WORK/answers"
acc_assert "no log holds the password" bash -c '! grep -qF -- "$1" "$2"' _ "$secret" "$ACC_WORK/logs"
acc_assert "no stored file holds the password" bash -c '! grep -rqF -- "$1" "$2"' _ "$secret" "$LUMVEXDB_DATA_DIR"
acc_assert "no answer, log or file holds the AI key" \
  bash -c '! grep -rqF -- "$1" "$2" "$3" "$4"' _ "$ai_key" "$ACC_WORK/answers" "$ACC_WORK/logs" "$LUMVEXDB_DATA_DIR"
