#!/usr/bin/env bash
# Acceptance: lumvexdb_server keeps its documents in a vault (LUMVEXDB_STORAGE=vqm) served by
# the fake vault service on loopback, and starts with a warning on a vault without folders.
# usage: vqm_server.sh PATH/TO/lumvexdb_server PATH/TO/vault_bind_tool
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
source "$root/server/tests/acceptance/lib.sh"
acc_setup
server="$1"
bind_tool="$2"
FAKE_PIDS=()
acc_extra_cleanup() {
  for p in "${FAKE_PIDS[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
}

# start_fake NAME: a fake vault in its own dir; sets FAKE_PORT, FAKE_DIR and the service file.
start_fake() {
  FAKE_DIR="$ACC_WORK/$1"
  mkdir -p "$FAKE_DIR"
  # The interpreter itself, not lib.sh's wrapper function, so the pid kept is the fake's.
  local py=/usr/bin/python3
  [ -x "$py" ] || py=$(type -P python3)
  "$py" "$root/vault-sdk/tests/fake_vault.py" --dir "$FAKE_DIR" >"$FAKE_DIR/out" 2>"$FAKE_DIR/err" &
  FAKE_PIDS+=($!)
  for _ in $(seq 1 100); do
    grep -q '^SERVICE ' "$FAKE_DIR/out" 2>/dev/null && break
    sleep 0.1
  done
  FAKE_PORT=$(awk '/^PORT /{print $2}' "$FAKE_DIR/out")
  export LUMVEXDB_VAULT_SERVICE_FILE=$(awk '/^SERVICE /{print $2}' "$FAKE_DIR/out")
  if [ -z "$FAKE_PORT" ]; then
    acc_fail "the fake vault did not start"
    exit 1
  fi
}
ctl() {
  curl -s --cacert "$FAKE_DIR/vault-cert.pem" -H 'Content-Type: application/json' --data-binary "$2" \
    "https://localhost:$FAKE_PORT/control/$1"
}
bound_config() {
  ctl token '{}' | python3 -c 'import json, sys; print(json.load(sys.stdin)["token"])' | "$bind_tool"
}

folder=SF-acceptance-00000001
start_fake with-folder
ctl seed '{"shared": [{"uid": "'$folder'", "name": "Storage"}],
  "records": [{"uid": "acc-seed", "folder": "'$folder'", "data": {"title": "seed", "type": "login"}}]}' >/dev/null
export LUMVEXDB_STORAGE=vqm LUMVEXDB_VQM_FOLDER=$folder
LUMVEXDB_VQM_CONFIG=$(bound_config)
export LUMVEXDB_VQM_CONFIG
acc_assert "a token binds to a stored configuration" test -n "$LUMVEXDB_VQM_CONFIG"

acc_start "$server"
acc_req GET /api/health
acc_check "the health answer names the vault storage" 's == 200 and d["storage"] == "vqm"'
acc_req POST /api/demo/connect
acc_check "a connect works over vault storage" 's == 200'
acc_req GET /api/health
acc_check "after a connect the storage location is the folder" \
  "s == 200 and d['storage_location'] == 'folder:$folder'"

# A record lookup that fails while a document is written fails that write: no second record
# of the same title is made beside the first, where it would hide every later write.
# shared_profile: "<records titled lumvexdb:shared> <the themes of their profile.json files>",
# as the fake service itself decrypts them.
shared_profile() {
  curl -s --cacert "$FAKE_DIR/vault-cert.pem" "https://localhost:$FAKE_PORT/control/state" | python3 -c '
import json, sys
st = json.load(sys.stdin)
recs = [r for r in st["records"].values() if r["data"]["title"] == "lumvexdb:shared"]
themes = []
for r in recs:
    for uid in r["files"]:
        f = st["files"][uid]
        if f["meta"]["name"] == "profile.json" and f["content_hex"] is not None:
            themes.append(json.loads(bytes.fromhex(f["content_hex"]))["settings"]["theme"])
print(len(recs), *themes)'
}
# stop_server: SIGTERM, whose shutdown flush writes what is still unwritten; keeps the log.
stop_server() {
  kill -TERM "$ACC_SERVER_PID"
  wait "$ACC_SERVER_PID"
  acc_assert "the server stops with status 0" test "$?" -eq 0
  ACC_SERVER_PID=""
  cp "$ACC_WORK/server.err" "$ACC_WORK/server.err.$1"
  : >"$ACC_JAR"
}
# start_and_save BEFORE AFTER: a new start reads the theme BEFORE, then AFTER is saved in memory.
start_and_save() {
  acc_start "$server"
  acc_req GET /api/settings-public
  acc_check "the start reads $1" "s == 200 and d['data']['theme'] == '$1'"
  acc_req POST /api/demo/connect
  acc_req POST /api/settings "{\"theme\":\"$2\"}"
  acc_check "$2 is saved in memory" 's == 200'
}
acc_req POST /api/settings '{"theme":"old"}'
acc_check "the theme old is saved" 's == 200'
stop_server first
acc_assert "the shutdown wrote it into one record" test "$(shared_profile)" = "1 old"

start_and_save old new
# The service answers the flush's lookup of the record by its title with a gateway error.
ctl script '{"responses": [{"endpoint": "get_secret", "status": 502, "body": "<html>bad gateway</html>",
  "content_type": "text/html"}]}' >/dev/null
stop_server lookup
acc_assert "the write behind a failed lookup fails" grep -q 'WARN.*Storage flush on shutdown failed' "$ACC_WORK/server.err.lookup"
acc_assert "and left the one record as it was" test "$(shared_profile)" = "1 old"

# The failed write left old in place; the next good write is the one that counts.
start_and_save old new
stop_server good
acc_assert "the good write replaced the document in the same record" test "$(shared_profile)" = "1 new"
acc_start "$server"
acc_req GET /api/settings-public
acc_check "and the read answers new" 's == 200 and d["data"]["theme"] == "new"'

# A vault without folders: the server warns and starts all the same.
start_fake without-folders
ctl seed '{"records": [{"uid": "loose-rec", "data": {"title": "loose", "type": "login"}}]}' >/dev/null
second="$ACC_WORK/second"
mkdir -p "$second/data"
LUMVEXDB_VQM_CONFIG=$(bound_config) LUMVEXDB_DATA_DIR="$second/data" \
  "$server" --standalone --host 127.0.0.1 --port 0 >"$second/out" 2>"$second/err" &
pid=$!
for _ in $(seq 1 300); do
  grep -q '^listening on ' "$second/out" 2>/dev/null && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
acc_assert "a vault without folders still starts" grep -q '^listening on ' "$second/out"
acc_assert "and logs the Nested Shared Subfolders warning" grep -q 'WARN.*Nested Shared Subfolders' "$second/err"
kill -TERM "$pid" 2>/dev/null
wait "$pid" 2>/dev/null
