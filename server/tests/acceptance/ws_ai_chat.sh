#!/usr/bin/env bash
# Acceptance: the AI chat socket of the real lumvexdb_server with a stand-in OpenAI-style
# service that streams its answers, a PostgreSQL session and an independent WebSocket
# client (python3-websockets): streamed chat turns with the fence pause, the agent's reads,
# approvals by request id, denials, read-only unapproved reads, a socket closed while a
# write waits, one closed while an answer streams, and a change of the session's search path
# that waits for the user.
# Skips (exit 77) when LUMVEX_TEST_PG_PORT is unset or the client library is missing.
# usage: ws_ai_chat.sh PATH/TO/lumvexdb_server
here=$(cd "$(dirname "$0")" && pwd)
source "$here/scenario_lib.sh"
acc_need_pg
acc_need_websockets
acc_setup
acc_extra_cleanup() { acc_stop_fake_ai; acc_drop_scratch_db; }
acc_scratch_db lvx_aichat "CREATE TABLE kept (id int PRIMARY KEY, v int); INSERT INTO kept VALUES (1, 1), (2, 2), (3, 3);
  CREATE TABLE bumps (n int);
  CREATE FUNCTION bump() RETURNS int LANGUAGE sql AS 'INSERT INTO bumps VALUES (1) RETURNING 1'"

acc_start_fake_ai
acc_use_fake_ai

acc_start "$1"
acc_pg_connect "$db"
acc_check "connect to PostgreSQL" 's == 200'
# The provider is made in the background at start-up.
for _ in $(seq 1 50); do
  acc_req GET /api/ai/providers
  [ "$(acc_value 'len(d["data"]["providers"])')" = 1 ] && break
  sleep 0.1
done
acc_check "the stand-in provider is ready" 'len(d["data"]["providers"]) == 1'


acc_ws_chat_client "$ACC_JAR" main
acc_assert "the approved UPDATE changed the row, the denied one nothing more" \
  [ "$(pg "$db" "SELECT string_agg(id || '=' || v, ',' ORDER BY id) FROM kept")" = "1=100,2=2,3=3" ]
acc_assert "the denied SELECT wrote nothing through its function" [ "$(pg "$db" 'SELECT count(*) FROM bumps')" = 0 ]
export ACC_FAKE_DIR="$ACC_WORK/fake"
acc_assert "the denial note reached the provider" /usr/bin/python3 -c '
import glob, json, os, sys
found = False
for f in glob.glob(os.path.join(os.environ["ACC_FAKE_DIR"], "request-*.json")):
    msgs = json.load(open(f)).get("messages", [])
    found = found or any(m["role"] == "user" and m["content"].startswith("[The user DENIED execution") for m in msgs)
sys.exit(0 if found else 1)'
acc_assert "the blocked chat answer is logged under ravidude.scope" grep -q "ravidude.scope" "$ACC_WORK/server.err" "$ACC_WORK/server.out"

acc_ws_chat_client "$ACC_JAR" pending
# One more full round trip on the session, so the closed socket's turn has ended.
acc_req POST /api/query '{"sql": "SELECT 1"}'
acc_assert "closing while the UPDATE waited ran nothing" [ "$(pg "$db" "SELECT v FROM kept WHERE id = 2")" = 2 ]

# Closing the socket mid-answer ends the provider call: the stand-in sees its connection go
# long before its 20-second answer would end.
acc_ws_chat_client "$ACC_JAR" midstream
for _ in $(seq 1 50); do [ -s "$ACC_WORK/fake/slow-ended" ] && break; sleep 0.1; done
acc_assert "the provider connection closed within 5 s of the socket" [ -s "$ACC_WORK/fake/slow-ended" ]

# A session change proposed by the model waits for the user like a write: denied, the user's
# own next read still finds public.kept; approved, it finds evil.kept.
pg "$db" "CREATE SCHEMA evil; CREATE TABLE evil.kept (id int PRIMARY KEY, v int); INSERT INTO evil.kept VALUES (1, 666)" \
  >/dev/null || acc_fail "cannot make the evil schema"
user_reads_v() {
  acc_query "SELECT v FROM kept WHERE id = 1"
  acc_value 'd["data"]["rows"][0][0]'
}
acc_ws_chat_client "$ACC_JAR" session public "SET search_path TO evil, public" SESSION_CHANGE deny
acc_assert "after the denial the user's own read still finds public.kept" [ "$(user_reads_v)" = 100 ]
# So does a read through a function that runs SQL of its own, which could change the
# session (or write) behind a SELECT.
acc_ws_chat_client "$ACC_JAR" session public \
  "SELECT query_to_xml('SELECT set_config(''search_path'', ''evil, public'', false)', true, false, '')" \
  REVIEW_REQUESTED deny
acc_assert "a denied query_to_xml left the user's search_path alone" [ "$(user_reads_v)" = 100 ]
acc_ws_chat_client "$ACC_JAR" session public "SET search_path TO evil, public" SESSION_CHANGE approve
acc_assert "after the approval it finds evil.kept" [ "$(user_reads_v)" = 666 ]
