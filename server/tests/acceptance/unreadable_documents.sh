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

# While the unreadable bytes cannot be copied aside (a folder stands where each copy would
# go), a save over them is refused rather than answered and never written.
kill -TERM "$ACC_SERVER_PID"
wait "$ACC_SERVER_PID"
ACC_SERVER_PID=""
export LUMVEXDB_DATA_DIR="$ACC_WORK/blocked"
mkdir -p "$LUMVEXDB_DATA_DIR/shared"
printf '%s' '{"theme": "dark",' >"$LUMVEXDB_DATA_DIR/shared/profile.json"
# One folder for each second of the next two minutes: the copy's name carries the time.
python3 -c '
import os, sys, time
for t in range(int(time.time()) - 5, int(time.time()) + 120):
    os.mkdir(sys.argv[1] + time.strftime("%Y%m%dT%H%M%SZ", time.gmtime(t)))
' "$LUMVEXDB_DATA_DIR/shared/profile.json.corrupt-"
acc_start "$1"
acc_req POST /api/demo/connect
acc_check "demo connect over the unreadable profile" 's == 200'
acc_req POST /api/settings '{"theme":"light"}'
acc_check "a save while no copy can be made is refused" 's == 500'
acc_req GET /api/settings
acc_check "and changed nothing" 's == 200 and d["data"]["theme"] == "system"'
acc_req GET /api/health
acc_check "the health answer says no copy exists" \
  's == 200 and [(u["key"], u["kept_as"]) for u in d["unreadable_documents"]] == [("shared/profile.json", None)]'
find "$LUMVEXDB_DATA_DIR/shared" -name 'profile.json.corrupt-*' -type d -empty -delete
acc_req POST /api/settings '{"theme":"light"}'
acc_check "once the copy can be made the save is taken" 's == 200'
acc_assert "the save copied the bytes aside first" \
  grep -qxF '{"theme": "dark",' "$(find "$LUMVEXDB_DATA_DIR/shared" -name 'profile.json.corrupt-*' -type f | head -n 1)"
kill -TERM "$ACC_SERVER_PID"
wait "$ACC_SERVER_PID"
ACC_SERVER_PID=""
acc_assert "the shutdown flush wrote the new document" \
  python3 -c 'import json,sys; sys.exit(json.load(open(sys.argv[1]))["settings"]["theme"] != "light")' \
  "$LUMVEXDB_DATA_DIR/shared/profile.json"
