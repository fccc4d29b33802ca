#!/usr/bin/env bash
# Acceptance: a storage push into the vault service, cancelled while one record's upsert is
# held in flight by the fake service. The push stops before the next connection, its
# progress counts exactly the records written, the entries it wrote keep their record uids,
# a second push meanwhile is refused, a cancel sent before a push's body starts stops it,
# and the next push writes only what is missing. The real program with --keyring, against the fake.
# usage (in a D-Bus session, through auth/tests/with_keyring.sh):
#   storage_push_cancel.sh PATH/TO/lumvexdb_server PATH/TO/fake_vault.py
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] || ! /usr/bin/python3 -c 'import cryptography' 2>/dev/null; then
  echo "needs a D-Bus session with a keyring and python3-cryptography"
  exit 77
fi
acc_setup
server="$1"
fake_script="$2"

mkdir -p "$ACC_WORK/vault"
/usr/bin/python3 "$fake_script" --dir "$ACC_WORK/vault" >"$ACC_WORK/vault/out" 2>"$ACC_WORK/vault/err" &
vault_pid=$!
acc_extra_cleanup() { kill "$vault_pid" 2>/dev/null; }
for _ in $(seq 1 100); do grep -q '^SERVICE ' "$ACC_WORK/vault/out" 2>/dev/null && break; sleep 0.1; done
vault_port=$(awk '/^PORT /{print $2}' "$ACC_WORK/vault/out")
export LUMVEXDB_VAULT_SERVICE_FILE=$(awk '/^SERVICE /{print $2}' "$ACC_WORK/vault/out")
[ -n "$vault_port" ] || { acc_fail "the fake vault did not start"; cat "$ACC_WORK/vault/err" >&2; exit 1; }

# vault_ctl METHOD WHAT [BODY]: one control request to the fake; the answer on stdout.
vault_ctl() {
  curl -s --max-time 30 --cacert "$ACC_WORK/vault/vault-cert.pem" -X "$1" -H 'Content-Type: application/json' \
    ${3:+--data-binary "$3"} "https://localhost:$vault_port/control/$2"
}
# vault_connection_titles: the sorted titles of the connection records the fake holds.
vault_connection_titles() {
  vault_ctl GET state | /usr/bin/python3 -c '
import json, sys
recs = json.load(sys.stdin)["records"].values()
print(" ".join(sorted(r["data"]["title"] for r in recs if r["data"]["title"].startswith("push-"))))'
}
# wait_held: until the fake holds a request back (at most 30 s).
wait_held() {
  for _ in $(seq 1 300); do
    [ "$(vault_ctl GET held | /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["held"])')" = 1 ] && return 0
    sleep 0.1
  done
  return 1
}

acc_start "$server" --keyring
acc_req POST /api/demo/connect '{}'
acc_check "a demo session" 's == 200'
for n in 1 2 3; do
  acc_req POST /api/connections/saved "{\"name\":\"push-$n\",\"database_type\":\"postgres\",\"host\":\"127.0.0.1\",\"port\":5432,\"database\":\"d$n\",\"username\":\"u$n\",\"password\":\"push-pw-$n\"}"
  acc_check "connection push-$n is saved" 's == 200'
done
folder="SF-push-cancel-00000"
vault_ctl POST seed "{\"shared\": [{\"uid\": \"$folder\", \"name\": \"Conns\"}]}" >/dev/null
token=$(vault_ctl POST token '{}' | /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])')
acc_req POST /api/lumvex-vault-public "{\"name\":\"Team\",\"token\":\"$token\"}"
acc_check "the vault is attached" 's == 200 and len(d["data"]["vault_id"]) == 36'
vault_id=$(acc_value 'd["data"]["vault_id"]')

# The second record's creation waits at the fake while the binding's push runs.
vault_ctl POST hold '{"endpoint": "create_secret", "skip": 1}' >/dev/null
acc_req_bg() {
  curl -s -o "$ACC_WORK/push.body" -w '%{http_code}' -X POST -b "$ACC_JAR" --max-time 120 \
    -H 'Content-Type: application/json' --data-binary "$1" "$ACC_BASE/api/storage/vault" >"$ACC_WORK/push.status"
}
acc_req_bg "{\"vault_id\":\"$vault_id\",\"parent_folder_uid\":\"$folder\"}" &
push_pid=$!
acc_assert "the push reaches the second record and is held there" wait_held
acc_req GET /api/storage/sync/progress
acc_check "mid-upsert the progress counts the one record written" \
  's == 200 and d == {"data": {"total": 4, "completed": 1, "in_progress": True}}'
acc_assert "the service holds the first record only" test "$(vault_connection_titles)" = "push-1"
acc_req POST /api/storage/sync
acc_check "a second push while one runs is refused" 's == 500 and d["error"]["code"] == "INTERNAL_ERROR"'
acc_req POST /api/storage/sync/cancel
acc_check "the cancel is taken at once" 's == 200 and d == {"data": {"cancelled": True}}'
vault_ctl POST release '{}' >/dev/null
wait "$push_pid"
ACC_STATUS=$(cat "$ACC_WORK/push.status")
cp "$ACC_WORK/push.body" "$ACC_WORK/body"
acc_check "the cancelled push answers its failure" 's == 500 and d["error"]["code"] == "INTERNAL_ERROR"'
acc_req GET /api/storage/sync/progress
acc_check "the progress counts the two records written and the push has ended" \
  's == 200 and d == {"data": {"total": 4, "completed": 2, "in_progress": False}}'
acc_assert "the service keeps the two records written, and nothing after them" \
  test "$(vault_connection_titles)" = "push-1 push-2"
acc_req GET /api/connections/saved-public
acc_check "each connection is listed once: the records written are their entries' own" \
  's == 200 and sorted(c["name"] for c in d["data"]) == ["push-1", "push-2", "push-3"]
   and all(c["source"] == "local" for c in d["data"])'
acc_check "the entries written before the stop keep their record uids, the one after none" \
  's == 200 and sorted((c["name"], c.get("vqm_record_uid") is not None) for c in d["data"])
   == [("push-1", True), ("push-2", True), ("push-3", False)]'

# The next push finds the records already written and creates only the rest.
acc_req POST /api/storage/sync
acc_check "the next push creates the missing record and the preferences" \
  's == 200 and d == {"data": {"pushed": 2, "updated": 0, "deleted": 0, "errors": []}}'
acc_assert "each connection has exactly one record" test "$(vault_connection_titles)" = "push-1 push-2 push-3"
acc_req GET /api/storage/sync/progress
acc_check "and the progress is complete" 's == 200 and d == {"data": {"total": 4, "completed": 4, "in_progress": False}}'
acc_assert "the refusal and the cancel are logged with their reasons" \
  bash -c 'grep -q "Storage sync already running" "$1" && grep -q "sync cancelled by user" "$1"' _ "$ACC_WORK/server.err"
acc_assert "no log holds a password" bash -c '! grep -q "push-pw-" "$1"/server.out "$1"/server.err' _ "$ACC_WORK"
acc_req POST /api/storage/sync/cancel
acc_req POST /api/storage/sync
acc_check "a cancel sent while no push ran does not stop the next one" \
  's == 200 and d == {"data": {"pushed": 0, "updated": 0, "deleted": 0, "errors": []}}'

# A cancel that comes once a push is claimed, before its first record, stops it too.
acc_req DELETE /api/storage/vault
acc_check "the binding is cleared" 's == 200'
acc_req POST /api/connections/saved '{"name":"push-4","database_type":"postgres","host":"127.0.0.1","port":5432,"database":"d4","username":"u4"}'
acc_check "connection push-4 is saved while nothing is bound" 's == 200'
vault_ctl POST hold '{"endpoint": "get_folders"}' >/dev/null
acc_req_bg "{\"vault_id\":\"$vault_id\",\"parent_folder_uid\":\"$folder\"}" &
push_pid=$!
acc_assert "binding again, the request is held at its folder lookup" wait_held
acc_req POST /api/storage/sync/cancel
vault_ctl POST release '{}' >/dev/null
wait "$push_pid"
ACC_STATUS=$(cat "$ACC_WORK/push.status")
cp "$ACC_WORK/push.body" "$ACC_WORK/body"
acc_check "the push cancelled before it began answers its failure" \
  's == 500 and d["error"]["code"] == "INTERNAL_ERROR"'
acc_assert "logged as the user's cancel, a second time" \
  test "$(grep -c "sync cancelled by user" "$ACC_WORK/server.err")" -ge 2
acc_assert "and wrote no record" test "$(vault_connection_titles)" = "push-1 push-2 push-3"

# A save while a push runs queues its own push behind the running one instead of starting
# beside it, and the user's cancel of the running push holds: neither writes past it.
acc_req DELETE /api/storage/vault
acc_check "the binding is cleared again" 's == 200'
for n in 5 6; do
  acc_req POST /api/connections/saved "{\"name\":\"push-$n\",\"database_type\":\"postgres\",\"host\":\"127.0.0.1\",\"port\":5432,\"database\":\"d$n\",\"username\":\"u$n\"}"
  acc_check "connection push-$n is saved while nothing is bound" 's == 200'
done
vault_ctl POST hold '{"endpoint": "create_secret"}' >/dev/null
acc_req_bg "{\"vault_id\":\"$vault_id\",\"parent_folder_uid\":\"$folder\"}" &
push_pid=$!
acc_assert "the binding's push is held at its first new record" wait_held
acc_req POST /api/storage/sync/cancel
acc_check "the cancel is taken" 's == 200'
curl -s -o "$ACC_WORK/save.body" -w '%{http_code}' -X POST -b "$ACC_JAR" --max-time 120 -H 'Content-Type: application/json' \
  --data-binary '{"name":"push-7","database_type":"postgres","host":"127.0.0.1","port":5432,"database":"d7","username":"u7"}' \
  "$ACC_BASE/api/connections/saved" >"$ACC_WORK/save.status" &
save_pid=$!
for _ in $(seq 1 100); do grep -q "push after save waits for the push under way" "$ACC_WORK/server.err" && break; sleep 0.1; done
acc_assert "the save's push waits for the one under way" grep -q "push after save waits for the push under way" "$ACC_WORK/server.err"
vault_ctl POST release '{}' >/dev/null
wait "$push_pid"
wait "$save_pid"
ACC_STATUS=$(cat "$ACC_WORK/push.status")
cp "$ACC_WORK/push.body" "$ACC_WORK/body"
acc_check "the cancelled push answers its failure" 's == 500 and d["error"]["code"] == "INTERNAL_ERROR"'
ACC_STATUS=$(cat "$ACC_WORK/save.status")
cp "$ACC_WORK/save.body" "$ACC_WORK/body"
acc_check "the save itself is kept" 's == 200 and d["data"]["saved"] is True'
acc_assert "nothing was written past the cancel: only the record in flight was finished" \
  test "$(vault_connection_titles)" = "push-1 push-2 push-3 push-4"
acc_req GET /api/storage/sync/progress
acc_check "no push runs any more" 's == 200 and d["data"]["in_progress"] is False'
acc_assert "the save's push was stopped by the same cancel" \
  grep -q "auto-sync after save failed.*sync cancelled by user\|sync cancelled by user.*auto-sync after save failed" "$ACC_WORK/server.err"
