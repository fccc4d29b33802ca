#!/usr/bin/env bash
# Acceptance: a stored profile that cannot be read is kept aside once, reported by the health
# answer and written anew by the next save, through the real lumvexdb_server and curl.
# usage: unreadable_documents.sh PATH/TO/lumvexdb_server
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
acc_setup

mkdir -p "$LUMVEXDB_DATA_DIR/shared"
printf '%s' '{"theme": "dark",' >"$LUMVEXDB_DATA_DIR/shared/profile.json"
copies() { find "$LUMVEXDB_DATA_DIR/shared" -name 'profile.json.corrupt-*' | wc -l; }

acc_start "$1"
acc_req POST /api/demo/connect
acc_check "demo connect over an unreadable profile" 's == 200'
acc_req POST /api/query '{"sql":"SELECT 1 AS one"}'
acc_check "a query runs on the defaults" 's == 200 and d["data"]["rows"] == [[1]]'
acc_req GET /api/health
acc_check "the health answer names the unreadable document and its copy" \
  's == 200 and [u["key"] for u in d["unreadable_documents"]] == ["shared/profile.json"] and d["unreadable_documents"][0]["kept_as"].startswith("shared/profile.json.corrupt-")'
acc_assert "the bytes are kept aside once" test "$(copies)" -eq 1
acc_assert "the copy holds the unreadable bytes" \
  grep -qxF '{"theme": "dark",' "$(find "$LUMVEXDB_DATA_DIR/shared" -name 'profile.json.corrupt-*' | head -n 1)"
acc_assert "a WARN line names the key" grep -q 'WARN.*shared/profile.json' "$ACC_WORK/server.err"
