#!/usr/bin/env bash
# Acceptance: settings, AI settings and the AI reload of the real lumvexdb_server, headless in
# desktop mode on a fresh data dir: default settings bytes, a saved theme surviving a restart,
# the base-URL rule, a reload without a stored key, and the state routes.
# usage: settings_storage.sh PATH/TO/lumvexdb_server
here=$(cd "$(dirname "$0")" && pwd)
source "$here/scenario_lib.sh"
acc_setup
acc_extra_cleanup() { acc_stop_fake_ai; }

acc_start_fake_ai

acc_start "$1"
acc_req GET /api/settings-public
acc_check "fresh settings are the exact defaults" \
  's == 200 and raw == b"{\"data\":{\"theme\":\"system\",\"font_size\":\"medium\",\"spacing\":\"comfortable\",\"border_radius\":\"medium\",\"page_size\":50,\"query_timeout\":30,\"read_only\":false,\"default_select_limit\":1000,\"disable_animations\":false,\"preset\":null,\"idle_timeout_minutes\":10}}"'
acc_req POST /api/demo/connect '{}'
acc_check "a demo session" 's == 200'
acc_req POST /api/settings '{"theme":"dark"}'
acc_check "the theme is saved" 's == 200 and d == {"data": {"saved": True}}'

acc_req POST /api/settings/ai '{"provider":"openai","base_url":"http://10.0.0.1/v1","api_key":"k"}'
acc_check "an http base URL off loopback is refused with the reason" \
  's == 400 and d["error"] == {"code": "INVALID_BASE_URL", "message": "AI base_url must use https (http only permitted for loopback)", "status": 400}'
acc_req POST /api/settings/ai "{\"provider\":\"openai-generic\",\"model\":\"fake-model\",\"base_url\":\"http://127.1:$fake_port/v1\"}"
acc_check "a loopback base URL in its short form is taken" 's == 200'
acc_req GET /api/settings/ai
acc_check "the stored base URL is kept as sent" \
  "s == 200 and d['data']['base_url'] == 'http://127.1:$fake_port/v1' and d['data']['has_api_key'] is False"
# The headless program has no secret store, so the key the provider needs is not there:
# the reload says so, installs nothing, and the AI routes find no provider.
acc_req POST /api/ai/reload
acc_check "the reload reports the factory's refusal" \
  's == 200 and d == {"data": {"enabled": False, "error": "AI service error: OpenAI provider requires an API key"}}'
acc_req POST /api/ai/generate-sql '{"question": "q", "schema": "main", "provider": "openai-generic", "model": "fake-model"}'
acc_check "no provider is installed after the failed reload" 's == 502 and d["error"]["code"] == "AI_SERVICE_ERROR"'

acc_req POST /api/state/query-editor '{"content":"select 1"}'
acc_check "the editor text is saved" 's == 200'
acc_req GET /api/state/query-editor
acc_check "and read back" 's == 200 and d == {"data": {"content": "select 1"}}'

# A restart on the same data dir: the shutdown flush has written the profile.
kill -TERM "$ACC_SERVER_PID"
wait "$ACC_SERVER_PID"
acc_assert "the server stops cleanly" test "$?" -eq 0
ACC_SERVER_PID=""
: >"$ACC_JAR"
acc_start "$1"
acc_req GET /api/settings-public
acc_check "the saved theme survives the restart" 's == 200 and d["data"]["theme"] == "dark"'
