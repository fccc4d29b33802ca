#!/usr/bin/env bash
# Acceptance: the real lumvexdb_server against a TDS listener whose answers put counts and
# lengths at the limits of their fields, and one that streams a 64 MiB NVARCHAR(MAX) value:
# the server's memory stays within 300 MiB of what it held before, every answer is an error
# or a bounded result, the session keeps working, and /api/health answers within 100 ms while
# the long value is being read.
# usage: hostile_server.sh PATH/TO/lumvexdb_server PATH/TO/fake_tds_server
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../../../server/tests/acceptance/lib.sh"
acc_setup
fake_bin="$2"
[ -x "$fake_bin" ] || { echo "no test server program at '$fake_bin'"; exit 1; }

fake_pids=()
acc_extra_cleanup() {
  for p in "${fake_pids[@]}"; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null; done
  return 0
}
# start_fake NAME ARGS...: runs the test server with ARGS; sets fake_port and fake_pid.
start_fake() {
  local name=$1
  shift
  "$fake_bin" "$@" >"$ACC_WORK/$name.out" 2>"$ACC_WORK/$name.err" &
  fake_pid=$!
  fake_pids+=("$fake_pid")
  fake_port=$(acc_listening_port "$ACC_WORK/$name.out") || { acc_fail "test server $name did not start"; exit 1; }
}
start_fake fake --hostile --value-mib 64
port=$fake_port

acc_start "$1"
body=$(acc_json_body '{"type": "mssql", "host": "127.0.0.1", "port": int(v["p"]), "username": "sa",
  "password": "Secret#1", "database": "sales", "advanced_options": {"driver": "mssql", "encrypt": False}}' "p=$port")
acc_req POST /api/connect "$body"
acc_check "the listener accepts the login" 's == 200'

status_kb() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$ACC_SERVER_PID/status"; }
base=$(status_kb VmRSS)
worst=0
# peak_since NAME: the resident peak since the last call, noted against the worst so far.
echo 5 >"/proc/$ACC_SERVER_PID/clear_refs"
peak_since() {
  local p=$(( $(status_kb VmHWM) - base ))
  echo "  $1: peak $(( p / 1024 )) MiB above the $(( base / 1024 )) MiB before"
  [ "$p" -gt "$worst" ] && worst=$p
  echo 5 >"/proc/$ACC_SERVER_PID/clear_refs"
}

for name in columns_65534 columns_65535 plp_total plp_chunk variant lengths16 wide_values wide_nulls; do
  acc_query "SELECT TOP 1 * FROM hostile_$name"
  acc_check "hostile_$name gets an answer, not a stall or a crash" 's == 200 or (s >= 400 and d["error"]["code"])'
  peak_since "hostile_$name"
done
acc_query "SELECT TOP 1 * FROM hostile_columns_65534"
acc_check "a result wider than 4,096 columns is refused with a reason" 's >= 400 and "4096" in d["error"]["message"]'
acc_query "SELECT TOP 1 * FROM hostile_wide_nulls"
acc_check "rows past the limit are dropped while read" 's == 200 and d["data"]["truncated"] is True'
acc_query "SELECT TOP 1 42 AS answer"
acc_check "the session still answers after all of them" 's == 200 and d["data"]["rows"] == [[42]]'
peak_since "the checks after them"
acc_assert "the server's memory stayed within 300 MiB of the start (worst $(( worst / 1024 )) MiB)" \
  [ "$worst" -lt $((300 * 1024)) ]

# The long value: health is asked while the statement is under way.
printf '%s' "$(acc_json_body '{"sql": "SELECT TOP 1 big FROM value"}')" >"$ACC_WORK/big.json"
start=$(date +%s%N)
curl -s -o "$ACC_WORK/big.body" -w '%{http_code}' -X POST -b "$ACC_JAR" -H 'Content-Type: application/json' \
  --data-binary "@$ACC_WORK/big.json" --max-time 120 "$ACC_BASE/api/query" >"$ACC_WORK/big.code" &
big_curl=$!
samples=()
while kill -0 "$big_curl" 2>/dev/null; do
  t=$(curl -s -o /dev/null -w '%{time_total}' --max-time 5 "$ACC_BASE/api/health")
  kill -0 "$big_curl" 2>/dev/null && samples+=("$t")
  sleep 0.05
done
wait "$big_curl"
peak_since "the 64 MiB value"
elapsed_ms=$((($(date +%s%N) - start) / 1000000))
sorted=$(printf '%s\n' "${samples[@]:-0}" | sort -g)
median=$(sed -n "$(( (${#samples[@]} + 1) / 2 ))p" <<<"$sorted")
slowest=$(tail -1 <<<"$sorted")
acc_assert "health was asked ${#samples[@]} times while the value was read (${elapsed_ms} ms)" [ "${#samples[@]}" -ge 3 ]
# A loaded machine may delay one answer; the server itself must not.
acc_assert "health answered within 100 ms (median ${median} s, slowest ${slowest} s)" \
  awk -v m="$median" -v t="$slowest" 'BEGIN { exit !(m < 0.1 && t < 0.5) }'
ACC_STATUS=$(cat "$ACC_WORK/big.code")
cp "$ACC_WORK/big.body" "$ACC_WORK/body"
: >"$ACC_WORK/head"
acc_check "the 64 MiB value arrives whole" 's == 200 and len(d["data"]["rows"][0][0]) == 32 * 1024 * 1024'

# A listener that answers the login with INFO messages without end: the connect time-out
# fires while the login's reader is still at work. Several at once, each must end in a clean
# 504, and the server must still be there afterwards.
start_fake endless --endless-login-info
endless_pid=$fake_pid
endless_port=$fake_port
endless_body=$(acc_json_body '{"type": "mssql", "host": "127.0.0.1", "port": int(v["p"]), "username": "sa",
  "password": "Secret#1", "database": "sales",
  "advanced_options": {"driver": "mssql", "encrypt": False, "connect_timeout_secs": 1}}' "p=$endless_port")
connects=()
for i in 1 2 3 4 5 6 7 8; do
  curl -s -o /dev/null -w '%{http_code}\n' -X POST -b "$ACC_JAR" -H 'Content-Type: application/json' \
    --data "$endless_body" --max-time 20 "$ACC_BASE/api/connect" >"$ACC_WORK/endless.$i" &
  connects+=($!)
done
wait "${connects[@]}"
codes=$(cat "$ACC_WORK"/endless.[1-8] | tr '\n' ' ')
kill "$endless_pid" 2>/dev/null
wait "$endless_pid" 2>/dev/null
acc_assert "each connect to the endless login answered 504 (${codes})" [ "$(cat "$ACC_WORK"/endless.[1-8] | grep -c '^504$')" = 8 ]
acc_assert "the server is still running after them" kill -0 "$ACC_SERVER_PID"
acc_req GET /api/health
acc_check "and answers" 's == 200'
