#!/usr/bin/env bash
# Independent clients (tedious, FreeTDS tsql, python3-tds) against the test server
# program: each must read the answers our own client reads.
# Usage: run_interop.sh <fake_tds_server>
set -euo pipefail
server=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/tds-interop.XXXX)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

"$server" --tls --ca-out "$work/ca.pem" >"$work/out" 2>"$work/err" &
pid=$!
for _ in $(seq 50); do grep -q listening "$work/out" 2>/dev/null && break; sleep 0.1; done
port=$(sed -n 's/^listening on 127.0.0.1://p' "$work/out")
[ -n "$port" ] || { echo "test server did not start"; cat "$work/err"; exit 1; }

passed=0
failed=0
check() {
  local name=$1
  shift
  if "$@" >"$work/check.log" 2>&1; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAILED: $name"
    sed 's/^/  /' "$work/check.log"
  fi
}

if [ -d "$here/node_modules/tedious" ]; then
  for mode in sql ntlm token cancel params; do
    check "tedious $mode" timeout 30 node "$here/tedious_check.js" "$port" "$work/ca.pem" "$mode"
  done
else
  failed=$((failed + 1))
  echo "FAILED: tedious is not installed in $here (run scripts/setup)"
fi

cat >"$work/freetds.conf" <<CONF
[fake]
	host = localhost
	port = $port
	tds version = 7.4
	encryption = require
	ca file = $work/ca.pem
	check certificate hostname = yes
	use ntlmv2 = yes
CONF
tsql_reads_42() {
  printf 'SELECT 42 AS answer\ngo\nexit\n' | FREETDSCONF="$work/freetds.conf" timeout 30 tsql -S fake -U "$1" -P "$2" |
    grep -qx '42'
}
check "tsql SQL login" tsql_reads_42 sa 'Secret#1'
check "tsql NTLMv2" tsql_reads_42 'CORP\dbuser' 'Secret#1'
check "tsql wrong password is refused" bash -c "! printf 'SELECT 42 AS answer\ngo\nexit\n' | FREETDSCONF='$work/freetds.conf' timeout 30 tsql -S fake -U sa -P wrong 2>/dev/null | grep -qx 42"
tsql_reads_schemas() {
  local q="SELECT s.name AS schema_name FROM sys.schemas s INNER JOIN sys.database_principals dp ON s.principal_id = dp.principal_id WHERE s.name NOT IN ('sys', 'INFORMATION_SCHEMA', 'guest') AND s.name NOT LIKE 'db[_]%' ORDER BY s.name"
  local out
  out=$(printf '%s\ngo\nexit\n' "$q" | FREETDSCONF="$work/freetds.conf" timeout 30 tsql -S fake -U sa -P 'Secret#1')
  grep -qx 'dbo' <<<"$out" && grep -qx 'sales' <<<"$out"
}
bsqldb_drains_a_million() {
  local n
  n=$(printf 'SELECT n FROM million\n' | FREETDSCONF="$work/freetds.conf" timeout 60 bsqldb -S fake -U sa -P 'Secret#1' -q 2>/dev/null |
    grep -cE '^ *7 *$')
  [ "$n" = 1000000 ]
}
check "tsql reads a catalogue answer" tsql_reads_schemas
check "bsqldb drains the million-row stream" bsqldb_drains_a_million
check "python3-tds over TLS" timeout 30 /usr/bin/python3 "$here/pytds_check.py" "$port" "$work/ca.pem"

echo "interop: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
