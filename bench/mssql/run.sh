#!/usr/bin/env bash
# Our decoder beside FreeTDS bsqldb on the same 100,000 x 10 result from the test server,
# with and without TLS, and connect p50 beside tsql. Not a timed test: prints figures.
# usage: run.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
work=$(mktemp -d /tmp/bench-mssql.XXXX)
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT
"$build/drivers/mssql/fake_tds_server" --tls --rows 100000 >"$work/out" 2>&1 &
pid=$!
for _ in $(seq 100); do grep -q listening "$work/out" && break; sleep 0.1; done
port=$(sed -n 's/^listening on 127.0.0.1://p' "$work/out")
for enc in off require; do
  cat >"$work/freetds-$enc.conf" <<CONF
[fake]
	host = localhost
	port = $port
	tds version = 7.4
	encryption = $enc
CONF
done
printf 'SELECT * FROM bench\n' >"$work/q.sql"
ms() { local t0 t1; t0=$(date +%s%N); "$@" >/dev/null 2>&1; t1=$(date +%s%N); echo $(((t1 - t0) / 1000000)); }
"$build/bench/mssql/bench_mssql" rows "$port" >/dev/null  # warm the server's encoded answer
for mode in plain tls; do
  enc=off; flag=""
  if [ "$mode" = tls ]; then enc=require; flag=tls; fi
  ours=$("$build/bench/mssql/bench_mssql" rows "$port" $flag | sed -n 's/.*ms=\([0-9.]*\).*/\1/p')
  theirs=$(FREETDSCONF="$work/freetds-$enc.conf" ms bsqldb -S fake -U sa -P 'Secret#1' -i "$work/q.sql" -o /dev/null)
  echo "decode 100000x10 $mode: ours ${ours} ms (including connect-free read), bsqldb ${theirs} ms (process, connect included)"
done
# The statement path: 10,000 x 10 converted and written as JSON, and a million rows kept to 10.
"$build/drivers/mssql/fake_tds_server" --rows 10000 >"$work/out2" 2>&1 &
pid2=$!
for _ in $(seq 100); do grep -q listening "$work/out2" && break; sleep 0.1; done
port2=$(sed -n 's/^listening on 127.0.0.1://p' "$work/out2")
sed "s/port = $port/port = $port2/" "$work/freetds-off.conf" >"$work/freetds-2.conf"
"$build/bench/mssql/bench_mssql" statement "$port2" 'SELECT * FROM bench' 20000 >/dev/null
ours=$("$build/bench/mssql/bench_mssql" statement "$port2" 'SELECT * FROM bench' 20000)
theirs=$(FREETDSCONF="$work/freetds-2.conf" ms bsqldb -S fake -U sa -P 'Secret#1' -i "$work/q.sql" -o /dev/null)
echo "execute 10000x10 to JSON: ours $ours; bsqldb ${theirs} ms (process, connect included)"
printf 'SELECT n FROM million\n' >"$work/m.sql"
ours=$("$build/bench/mssql/bench_mssql" statement "$port2" 'SELECT n FROM million' 10)
theirs=$(FREETDSCONF="$work/freetds-2.conf" ms bsqldb -S fake -U sa -P 'Secret#1' -i "$work/m.sql" -o /dev/null)
echo "million rows, limit 10: ours $ours; bsqldb draining ${theirs} ms"
kill "$pid2" 2>/dev/null || true
"$build/bench/mssql/bench_mssql" rewrite
"$build/bench/mssql/bench_mssql" connect "$port" 50
"$build/bench/mssql/bench_mssql" connect "$port" 50 tls
for enc in off require; do
  samples=()
  for _ in $(seq 15); do
    samples+=("$(printf 'exit\n' | FREETDSCONF="$work/freetds-$enc.conf" ms tsql -S fake -U sa -P 'Secret#1')")
  done
  p50=$(printf '%s\n' "${samples[@]}" | sort -n | sed -n 8p)
  echo "tsql connect+exit p50 (encryption=$enc): ${p50} ms (process start included)"
done
