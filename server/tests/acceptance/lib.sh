# Shared helpers of the acceptance scripts: start lumvexdb_server headless in desktop mode
# with a throw-away data dir, talk to it with curl and check its JSON answers with python3.
# Sourced, not run: source lib.sh; acc_setup; acc_start SERVER; acc_req/acc_check ...; the
# exit trap stops the server and gives the script's status.

set -u

# The system's python3: it has the Debian modules the checks use, and a version manager's
# shim in front of it on PATH costs up to a second per call.
if [ -x /usr/bin/python3 ]; then
  python3() { /usr/bin/python3 "$@"; }
fi

ACC_FAILS=0
ACC_CHECKS=0
ACC_SERVER_PID=""

acc_fail() {
  ACC_FAILS=$((ACC_FAILS + 1))
  echo "FAIL: $*" >&2
}

acc_ok() {
  echo "ok: $*"
}

# Stops the server with SIGTERM, checks it exits 0, removes the work dir and exits
# non-zero when any check failed.
acc_cleanup() {
  local rc=0
  if [ -n "$ACC_SERVER_PID" ]; then
    if kill -0 "$ACC_SERVER_PID" 2>/dev/null; then
      kill -TERM "$ACC_SERVER_PID"
      for _ in $(seq 1 300); do
        kill -0 "$ACC_SERVER_PID" 2>/dev/null || break
        sleep 0.1
      done
      if kill -0 "$ACC_SERVER_PID" 2>/dev/null; then
        acc_fail "lumvexdb_server did not stop within 30 s of SIGTERM"
        kill -KILL "$ACC_SERVER_PID"
      fi
    else
      acc_fail "lumvexdb_server was gone before the end of the script"
    fi
    wait "$ACC_SERVER_PID"
    rc=$?
    if [ "$rc" -ne 0 ]; then
      acc_fail "lumvexdb_server exited with status $rc (expected 0 after SIGTERM)"
      tail -n 40 "$ACC_WORK/server.err" >&2 || true
    fi
  fi
  ACC_SERVER_PID=""
  if declare -F acc_extra_cleanup >/dev/null; then acc_extra_cleanup || true; fi
  [ -n "${ACC_WORK:-}" ] && rm -rf "$ACC_WORK"
  if [ "$ACC_FAILS" -ne 0 ]; then
    echo "$ACC_FAILS of $ACC_CHECKS checks failed" >&2
    exit 1
  fi
  echo "all $ACC_CHECKS checks passed"
  exit 0
}

# acc_setup: the work dir (data dir, TMPDIR, cookie jar) and the exit trap.
acc_setup() {
  ACC_WORK=$(mktemp -d "${TMPDIR:-/tmp}/lumvex-accept.XXXXXX")
  mkdir -p "$ACC_WORK/data" "$ACC_WORK/tmp"
  chmod 700 "$ACC_WORK" "$ACC_WORK/tmp"
  export LUMVEXDB_DATA_DIR="$ACC_WORK/data"
  export TMPDIR="$ACC_WORK/tmp"
  export AWS_EC2_METADATA_DISABLED=true
  ACC_JAR="$ACC_WORK/cookies"
  : >"$ACC_JAR"
  trap acc_cleanup EXIT
  trap 'exit 1' INT TERM
}

# acc_listening_port FILE: waits up to 30 s for a test server's "listening on 127.0.0.1:PORT"
# line in FILE and prints PORT; fails when none comes.
acc_listening_port() {
  local port=""
  for _ in $(seq 1 300); do
    port=$(sed -n 's/^listening on 127.0.0.1://p' "$1" 2>/dev/null)
    [ -n "$port" ] && break
    sleep 0.1
  done
  [ -n "$port" ] && printf '%s\n' "$port"
}

# acc_start SERVER_BINARY [FLAG...]: starts the program on port 0 (with the extra flags),
# reads its "listening on" line and takes the launch cookie from the launch URL it prints.
acc_start() {
  local bin="$1"
  shift
  if [ ! -x "$bin" ]; then
    echo "no server program at '$bin'" >&2
    exit 1
  fi
  "$bin" --standalone "$@" --host 127.0.0.1 --port 0 >"$ACC_WORK/server.out" 2>"$ACC_WORK/server.err" &
  ACC_SERVER_PID=$!
  local line=""
  for _ in $(seq 1 300); do
    line=$(grep -m1 '^listening on ' "$ACC_WORK/server.out" 2>/dev/null || true)
    [ -n "$line" ] && break
    if ! kill -0 "$ACC_SERVER_PID" 2>/dev/null; then break; fi
    sleep 0.1
  done
  if [ -z "$line" ]; then
    acc_fail "server printed no 'listening on' line"
    cat "$ACC_WORK/server.err" >&2
    exit 1
  fi
  # "listening on 127.0.0.1:PORT http://127.0.0.1:PORT/?launch=SECRET"
  ACC_ADDR=$(echo "$line" | awk '{print $3}')
  ACC_LAUNCH=$(echo "$line" | awk '{print $4}')
  ACC_BASE="http://$ACC_ADDR"
  if [ -z "$ACC_LAUNCH" ]; then
    acc_fail "standalone server printed no launch URL: $line"
    exit 1
  fi
  local code
  code=$(curl -s -o /dev/null -w '%{http_code}' -c "$ACC_JAR" -b "$ACC_JAR" "$ACC_LAUNCH")
  if [ "$code" != "303" ] || ! grep -q 'lumvexdb_launch' "$ACC_JAR"; then
    acc_fail "launch URL gave $code and no launch cookie"
    exit 1
  fi
}

# acc_assert DESCRIPTION COMMAND...: a check made by a shell command (usually a test).
acc_assert() {
  local desc="$1"
  shift
  ACC_CHECKS=$((ACC_CHECKS + 1))
  if "$@"; then acc_ok "$desc"; else acc_fail "$desc"; fi
}

# acc_req METHOD PATH [BODY] [JAR]: one request; sets ACC_STATUS and leaves the body in
# $ACC_WORK/body and the response head in $ACC_WORK/head.
acc_req() {
  local method="$1" path="$2" body="${3-}" jar="${4:-$ACC_JAR}"
  local args=(-s -o "$ACC_WORK/body" -D "$ACC_WORK/head" -w '%{http_code}' -X "$method" -b "$jar" -c "$jar"
    --max-time 60)
  if [ $# -ge 3 ]; then
    printf '%s' "$body" >"$ACC_WORK/request"
    args+=(-H 'Content-Type: application/json' --data-binary "@$ACC_WORK/request")
  fi
  # A request that never got an answer must not leave the previous answer to be checked.
  : >"$ACC_WORK/body"
  : >"$ACC_WORK/head"
  ACC_STATUS=$(curl "${args[@]}" "$ACC_BASE$path")
}

# acc_json_body PYEXPR...: prints a JSON text built by python from named values, so SQL
# and file contents never need shell quoting. The values come as NAME=VALUE arguments
# after the expression and are visible as v["NAME"].
acc_json_body() {
  python3 - "$@" <<'PY'
import json, sys
expr = sys.argv[1]
v = dict(a.split("=", 1) for a in sys.argv[2:])
print(json.dumps(eval(expr), ensure_ascii=False))
PY
}

# acc_check DESCRIPTION PYEXPR: evaluates PYEXPR with s (status, int), d (parsed body or
# None), t (body text) and h (lower-cased header name -> list of values); a false result
# or an exception is a failure.
acc_check() {
  local desc="$1" expr="$2"
  ACC_CHECKS=$((ACC_CHECKS + 1))
  if python3 - "$expr" "$ACC_STATUS" "$ACC_WORK/body" "$ACC_WORK/head" <<'PY'; then
import json, sys
expr, status, body_path, head_path = sys.argv[1:5]
raw = open(body_path, "rb").read()
t = raw.decode("utf-8", "replace")
try:
    d = json.loads(t)
except ValueError:
    d = None
h = {}
for line in open(head_path, "rb").read().decode("latin-1").split("\r\n")[1:]:
    if ":" in line:
        k, val = line.split(":", 1)
        h.setdefault(k.strip().lower(), []).append(val.strip())
s = int(status)
try:
    ok = bool(eval("(" + expr + "\n)"))
except Exception as e:  # a missing member counts as a failed check
    print("  (%s: %s)" % (type(e).__name__, e), file=sys.stderr)
    ok = False
if not ok:
    # Long row lists say little: show their size and the first rows.
    def brief(x):
        if isinstance(x, dict):
            return {k: (("%d rows, first %s" % (len(w), json.dumps(w[:3], ensure_ascii=False))) if k == "rows" and isinstance(w, list)
                        else [c.get("name") for c in w] if k == "columns" and isinstance(w, list)
                        and all(isinstance(c, dict) for c in w) else brief(w)) for k, w in x.items()}
        return x
    shown = json.dumps(brief(d), ensure_ascii=False) if d is not None else t
    print("  status %d, body: %s" % (s, shown[:700]), file=sys.stderr)
sys.exit(0 if ok else 1)
PY
    acc_ok "$desc"
  else
    acc_fail "$desc"
  fi
}

# acc_value PYEXPR: prints a value of the last answer (d, s, t as in acc_check); JSON
# text for containers, plain text for strings and numbers.
acc_value() {
  python3 - "$1" "$ACC_WORK/body" <<'PY'
import json, sys
t = open(sys.argv[2], "rb").read().decode("utf-8", "replace")
try:
    d = json.loads(t)
except ValueError:
    d = None
try:
    r = eval("(" + sys.argv[1] + "\n)")
except Exception:
    r = ""
print(r if isinstance(r, str) else json.dumps(r))
PY
}

# acc_query SQL: POST /api/query with the SQL text.
acc_query() {
  acc_req POST /api/query "$(acc_json_body '{"sql": v["q"]}' "q=$1")"
}

# acc_run_confirmed SQL: sends the statement, and when it answers 409 confirms it with the
# token it gave; ACC_STATUS and the body are those of the last answer.
acc_run_confirmed() {
  acc_query "$1"
  if [ "$ACC_STATUS" = "409" ]; then
    local token
    token=$(acc_value 'd["error"]["confirmation_token"]')
    acc_req POST /api/query/confirm \
      "$(acc_json_body '{"sql": v["q"], "confirm": True, "confirmation_token": v["t"]}' "q=$1" "t=$token")"
  fi
}

# acc_must_run DESCRIPTION SQL: acc_run_confirmed and a check that it answered 200.
acc_must_run() {
  acc_run_confirmed "$2"
  acc_check "$1" 's == 200'
}

# acc_urlencode TEXT: percent-encodes every byte but unreserved ones.
acc_urlencode() {
  python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' "$1"
}
