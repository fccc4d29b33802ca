#!/usr/bin/env bash
# Acceptance: start-up without storage, each route's body limit and its own error, JSON media
# types, the debug routes' reading errors and the cookieless Entra callback, through the real
# lumvexdb_server and curl.
# usage: limits_and_startup.sh PATH/TO/lumvexdb_server
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
acc_setup

# --- a storage back-end that cannot be built: the server still starts and says why ---
LUMVEXDB_STORAGE=vqm "$1" --port 0 >"$ACC_WORK/nostore.out" 2>"$ACC_WORK/nostore.err" &
nostore_pid=$!
for _ in $(seq 1 100); do
  grep -q '^listening on ' "$ACC_WORK/nostore.out" 2>/dev/null && break
  kill -0 "$nostore_pid" 2>/dev/null || break
  sleep 0.1
done
nostore_addr=$(awk '/^listening on /{print $3; exit}' "$ACC_WORK/nostore.out")
acc_assert "an unknown storage back-end does not stop the start" test -n "$nostore_addr"
ACC_STATUS=$(curl -s -o "$ACC_WORK/body" -D "$ACC_WORK/head" -w '%{http_code}' "http://$nostore_addr/api/health")
acc_check "the server runs without storage" 's == 200 and d["storage"] == "none"'
acc_assert "the log names the cause, not only Internal error" \
  grep -q 'running without storage: Internal error: .\+' "$ACC_WORK/nostore.err"
kill -TERM "$nostore_pid" 2>/dev/null
wait "$nostore_pid"

# The token endpoint is unreachable: a callback that passes the guard fails in the exchange.
export LUMVEXDB_ENTRA_AUTHORITY=http://127.0.0.1:9
acc_start "$1"

acc_req POST /api/demo/connect
acc_check "demo connect" 's == 200'

# --- body limits: each route's own limit and its own error ---
python3 - "$ACC_WORK" <<'PY'
import json, sys
work = sys.argv[1]
def imp(name, size):
    row = [{"Name": "x" * size}]
    with open(f"{work}/{name}", "w") as f:
        json.dump({"schema": "main", "table": "Genre", "format": "json", "data": json.dumps(row), "mode": "append"}, f)
imp("import3", 3 << 20)
imp("import40", 40 << 20)
imp("import51", 51 << 20)
with open(f"{work}/stash33", "w") as f:
    json.dump({"filename": "a.txt", "content": "x" * (33 << 20)}, f)
PY
post_file() {
  ACC_STATUS=$(curl -s -o "$ACC_WORK/body" -D "$ACC_WORK/head" -w '%{http_code}' -b "$ACC_JAR" --max-time 60 \
    -H "Content-Type: ${3:-application/json}" --data-binary "@$ACC_WORK/$2" "$ACC_BASE$1")
}
post_file /api/import import3
acc_check "a 3 MiB import is read" 's == 200 and d["data"]["rows_imported"] == 1'
post_file /api/import import40
acc_check "a 40 MiB import is read" 's == 200 and d["data"]["rows_imported"] == 1'
post_file /api/import import51
acc_check "an import over 50 MiB gets the import error as JSON" \
  's == 400 and d["error"]["code"] == "IMPORT_FAILED" and d["error"]["message"] == "Import error: Request body too large (max 50MB)"'
post_file /api/download stash33
acc_check "a 33 MiB stash body gets the stash route's JSON 413" \
  's == 413 and d == {"error": {"message": "download payload too large or unreadable", "status": 413}}'

# --- JSON media types ---
printf '%s' '{"sql":"SELECT 1 AS one"}' >"$ACC_WORK/q"
post_file /api/query q application/vnd.x+json
acc_check "application/vnd.x+json is taken as JSON" 's == 200 and d["data"]["rows"] == [[1]]'
post_file /api/query q text/plain
acc_check "text/plain is refused with 415" 's == 415 and t == "Expected request with `Content-Type: application/json`"'

# --- the debug routes read records like every reader route ---
printf '%s' '{"level":"info","level":"debug"}' >"$ACC_WORK/dup"
post_file /api/debug/log-level dup
acc_check "a repeated member is refused with its position" \
  's == 422 and t == "Failed to deserialize the JSON body into the target type: duplicate field `level` at line 1 column 23"'
printf '%s' '{"level":null}' >"$ACC_WORK/nul"
post_file /api/debug/log-level nul
acc_check "a null level names its path" \
  's == 422 and t == "Failed to deserialize the JSON body into the target type: level: invalid type: null, expected a string at line 1 column 13"'
printf '%s' '[]' >"$ACC_WORK/arr"
post_file /api/debug/log-level arr
acc_check "the array form is read" \
  's == 422 and t == "Failed to deserialize the JSON body into the target type: invalid length 0, expected struct SetLogLevelRequest with 1 element at line 1 column 2"'
printf '%s' '{"url":5}' >"$ACC_WORK/url"
post_file /api/debug/open-url url
acc_check "open-url reads its record" \
  's == 422 and t == "Failed to deserialize the JSON body into the target type: url: invalid type: integer `5`, expected a string at line 1 column 8"'

# --- the Entra callback from a browser without the launch cookie ---
acc_req POST /api/auth/entra/start '{"open_browser":false}'
acc_check "a sign-in starts from the window" 's == 200 and "&state=" in d["data"]["auth_url"]'
state=$(acc_value 'd["data"]["auth_url"].split("&state=")[1].split("&")[0]')
callback() {
  printf '{"state":"%s","code":"c"}' "$1" >"$ACC_WORK/cb"
  ACC_STATUS=$(curl -s -o "$ACC_WORK/body" -D "$ACC_WORK/head" -w '%{http_code}' --max-time 60 \
    -H 'Content-Type: application/json' --data-binary "@$ACC_WORK/cb" "$ACC_BASE/api/auth/entra/callback")
}
callback "unknown-$state"
acc_check "a cookieless callback with an unknown state is refused" \
  's == 401 and d["error"]["message"] == "Missing or invalid launch secret"'
callback "$state"
acc_check "a cookieless callback with the pending state reaches the sign-in" \
  's == 401 and d["error"]["message"].startswith("Authentication failed: could not reach the Microsoft sign-in service")'
callback "$state"
acc_check "the same state is not admitted twice" 's == 401 and d["error"]["message"] == "Missing or invalid launch secret"'
