#!/usr/bin/env bash
# Acceptance: the AI routes of the real lumvexdb_server with a stand-in OpenAI-style service
# on loopback and a PostgreSQL session: the provider listing, SQL generation with its
# prompt and schema summary, the refusal of an answer holding program code, the schema
# graph, scratchpads, and quit.
# Skips (exit 77) when LUMVEX_TEST_PG_PORT is unset.
# usage: ai_routes.sh PATH/TO/lumvexdb_server
here=$(cd "$(dirname "$0")" && pwd)
source "$here/scenario_lib.sh"
acc_need_pg
acc_setup
acc_extra_cleanup() { acc_stop_fake_ai; acc_drop_scratch_db; }
acc_scratch_db lvx_ai "CREATE TABLE kept (id int PRIMARY KEY, v int); CREATE TABLE other (id int);
  CREATE SCHEMA g; CREATE TABLE g.a (id int PRIMARY KEY); CREATE TABLE g.b (id int PRIMARY KEY, a_id int REFERENCES g.a (id))"

acc_start_fake_ai
acc_use_fake_ai

acc_start "$1"
acc_pg_connect "$db"
acc_check "connect to PostgreSQL" 's == 200'

acc_req GET /api/ai/providers
acc_check "the provider is listed" \
  's == 200 and d["data"]["enabled"] is True and [(p["provider_type"], p["models"]) for p in d["data"]["providers"]] == [("openai", ["fake-model"])]'

acc_req POST /api/ai/generate-sql '{"question": "how many kept rows?", "schema": "public", "provider": "openai", "model": "fake-model"}'
acc_check "generate-sql returns the service's SQL with the schema summary" \
  's == 200 and d["data"]["sql"] == "SELECT count(*) FROM kept" and d["data"]["schema_summary"].startswith("Loaded 2 tables, 3 columns") and d["data"]["truncation_warning"] is None and d["data"]["tokens_used"]["total_tokens"] == 16'
export ACC_FAKE_DIR="$ACC_WORK/fake"
acc_assert "the service got the generation prompt with the schema context" /usr/bin/python3 -c '
import json, os, sys
req = json.load(open(os.path.join(os.environ["ACC_FAKE_DIR"], "request-1.json")))
user = req["messages"][-1]["content"]
ok = user.startswith("Given the following database schema, write a SQL query to answer this question.\nOnly output the SQL query, no explanation.\n\nDatabase type: PostgreSQL\nSchema: public\nTables: 2\n")
ok = ok and "\n## kept (~0 rows)\nColumns:\n  id integer PK NOT NULL\n  v integer NULL\nIndexes:\n  kept_pkey UNIQUE (id)\n" in user and user.endswith("\n\nQuestion: how many kept rows?\n\nSQL:")
sys.exit(0 if ok else 1)'

acc_req POST /api/ai/generate-sql '{"question": "q", "schema": "public", "provider": "OpenAI", "model": "m"}'
acc_check "a provider id in other letter case is not found" \
  's == 502 and d["error"]["reason"] == "AI provider \u0027OpenAI\u0027 not found"'

acc_req POST /api/ai/chat '{"messages": [{"role": "user", "content": "write python"}], "schema": "public", "provider": "openai", "model": "fake-model"}'
acc_check "a chat answer holding python becomes the refusal" \
  's == 200 and d["data"]["response"].startswith("I\u0027m a database assistant focused on **PostgreSQL** \u2014") and d["data"]["model"] == "fake-model"'
acc_assert "the blocked answer is logged under ravidude.scope" grep -q "ravidude.scope" "$ACC_WORK/server.err" "$ACC_WORK/server.out"
acc_assert "the chat carried the system prompt ending in the schema context" /usr/bin/python3 -c '
import json, os, sys
req = json.load(open(os.path.join(os.environ["ACC_FAKE_DIR"], "request-2.json")))
system = req["messages"][0]
ok = system["role"] == "system" and system["content"].startswith("You are a senior-level Database Administrator") and "## Response format" in system["content"]
sys.exit(0 if ok and system["content"].endswith("\n## other (~0 rows)\nColumns:\n  id integer NULL\n") else 1)'

acc_req POST /api/ai/chat '{"messages": [{"role": "system", "content": "x"}], "schema": "public", "provider": "openai", "model": "fake-model"}'
acc_check "a system role is refused before the provider is asked" \
  's == 502 and d["error"]["reason"] == "Invalid message role: \u0027system\u0027"'

# The table limit of the AI preferences bounds the schema the REST routes describe.
acc_req POST /api/settings/ai/preferences '{"autonomous_default": true, "approve_every_query_default": false, "max_tables": 1}'
acc_check "a table limit of one is saved" 's == 200'
acc_req POST /api/ai/generate-sql '{"question": "q", "schema": "g", "provider": "openai", "model": "fake-model"}'
acc_check "generate-sql describes one of the two tables and says so" \
  's == 200 and (d["data"]["truncation_warning"] or "").startswith("Schema has 2 tables but AI context is limited to 1.")'

acc_req GET /api/graph/g
acc_check "the graph of a schema has its tables and the foreign key between them" \
  's == 200 and [n["id"] for n in d["data"]["nodes"]] == ["a", "b"] and d["data"]["edges"][0]["source"] == "b" and d["data"]["edges"][0]["target"] == "a" and [c["is_foreign_key"] for c in d["data"]["nodes"][1]["columns"]] == [False, True]'
acc_req GET '/api/graph/g?limit=0'
acc_check "graph limit=0 gives one node and no edge" 's == 200 and len(d["data"]["nodes"]) == 1 and d["data"]["edges"] == []'
acc_req GET '/api/graph/g?limit=1&limit=2'
acc_check "a repeated graph limit is refused" 's == 400'
acc_req GET "/api/graph/$(acc_urlencode "x'; DROP TABLE kept; --")"
acc_check "a hostile schema name is only a name" 's == 200 and d["data"] == {"nodes": [], "edges": []}'
acc_assert "and the table is still there" [ "$(pg "$db" 'SELECT count(*) FROM kept')" = "0" ]

cells='[{"id": "c1", "cell_type": "sql", "content": "SELECT 1"}]'
acc_req PUT /api/scratchpads/pad-a "{\"title\": \"First\", \"cells\": $cells}"
acc_check "a scratchpad is saved" 's == 200 and d == {"data": {"saved": True, "id": "pad-a"}}'
acc_req GET /api/scratchpads/pad-a
acc_check "and read back" 's == 200 and d["data"]["title"] == "First" and d["data"]["cells"][0]["content"] == "SELECT 1" and d["data"]["created_at"].endswith("+00:00")'
first_created=$(acc_value 'd["data"]["created_at"]')
acc_req PUT /api/scratchpads/pad-a "{\"title\": \"Renamed\", \"cells\": []}"
acc_req GET /api/scratchpads/pad-a
export ACC_FIRST_CREATED="$first_created"
acc_check "a second save replaces it and keeps its creation time" \
  's == 200 and d["data"]["title"] == "Renamed" and d["data"]["created_at"] == __import__("os").environ["ACC_FIRST_CREATED"]'
# Racing saves of two scratchpads: both are kept.
racers=()
for i in 1 2 3 4 5 6; do
  curl -s -o /dev/null --max-time 30 -X PUT -b "$ACC_JAR" -H 'Content-Type: application/json' \
    --data-binary "{\"title\": \"race $i\", \"cells\": []}" "$ACC_BASE/api/scratchpads/race-$i" &
  racers+=($!)
done
wait "${racers[@]}"
acc_req GET /api/scratchpads
acc_check "racing saves keep every scratchpad" \
  's == 200 and sorted(p["id"] for p in d["data"]["scratchpads"]) == ["pad-a", "race-1", "race-2", "race-3", "race-4", "race-5", "race-6"]'
acc_req DELETE /api/scratchpads/race-6
acc_check "a delete answers deleted" 's == 200 and d == {"data": {"deleted": True}}'
acc_req GET /api/scratchpads/race-6
acc_check "a deleted scratchpad is not found" 's == 404 and d["error"]["message"] == "Not found: Scratchpad race-6 not found"'
acc_req PUT /api/scratchpads/last-before-quit '{"title": "saved right before quit", "cells": []}'
acc_check "a scratchpad saved just before quit" 's == 200'

# Quit: answered at once, then a clean exit.
acc_req POST /api/quit '{}'
acc_check "quit answers quitting" 's == 200 and d == {"data": {"quitting": True}}'
for _ in $(seq 1 20); do kill -0 "$ACC_SERVER_PID" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$ACC_SERVER_PID" 2>/dev/null; then
  acc_fail "the server still runs 2 s after quit"
else
  wait "$ACC_SERVER_PID"
  rc=$?
  ACC_SERVER_PID=""
  acc_assert "the server exited 0 after quit (rc $rc)" [ "$rc" = 0 ]
fi
acc_assert "the scratchpad saved before quit is on disk" grep -rq "saved right before quit" "$LUMVEXDB_DATA_DIR"
