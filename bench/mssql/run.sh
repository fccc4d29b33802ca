#!/usr/bin/env bash
# Our client beside FreeTDS on the same test server in the same run: decoding 100,000 x 10
# rows (with and without TLS), the statement path to JSON, a million rows kept to 10, the
# TOP rewrite of 1 MB, and connect p50 beside tsql. Not a timed test: prints figures.
# Each figure is the best of three runs.
# usage: run.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
work=$(mktemp -d /tmp/bench-mssql.XXXX)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT
bench="$build/bench/mssql/bench_mssql"

# start_server NAME ARGS...: the test server program; sets <NAME>_port.
start_server() {
  local name=$1
  shift
  "$build/drivers/mssql/fake_tds_server" "$@" >"$work/$name.out" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do grep -q listening "$work/$name.out" && break; sleep 0.1; done
  printf -v "${name}_port" '%s' "$(sed -n 's/^listening on 127.0.0.1://p' "$work/$name.out")"
}
# conf PORT ENCRYPTION: a FreeTDS configuration naming the server "fake".
conf() {
  local f="$work/freetds-$1-$2.conf"
  printf '[fake]\n\thost = localhost\n\tport = %s\n\ttds version = 7.4\n\tencryption = %s\n' "$1" "$2" >"$f"
  echo "$f"
}
# bsqldb_ms CONF SQL ROWS: best wall time of bsqldb printing every row to /dev/null. A run
# that fails or prints another row count stops the script: an error exit is no figure.
bsqldb_ms() {
  local best=999999 t0 t1 i
  printf '%s\n' "$2" >"$work/q.sql"
  for i in 1 2 3; do
    t0=$(date +%s%N)
    FREETDSCONF="$1" bsqldb -S fake -U sa -P 'Secret#1' -i "$work/q.sql" -o /dev/null >/dev/null 2>"$work/bsqldb.err" ||
      { echo "bsqldb failed: $(head -c 300 "$work/bsqldb.err")" >&2; exit 1; }
    t1=$(date +%s%N)
    grep -q "^$3 rows affected" "$work/bsqldb.err" || { echo "bsqldb did not read $3 rows" >&2; exit 1; }
    best=$(((t1 - t0) / 1000000 < best ? (t1 - t0) / 1000000 : best))
  done
  echo "$best"
}
# ours_best FIELD ARGS...: best value of FIELD=... over three runs of bench_mssql ARGS.
ours_best() {
  local field=$1 best="" v i
  shift
  for i in 1 2 3; do
    v=$("$bench" "$@" | sed -n "s/.*$field=\([0-9.]*\).*/\1/p")
    [ -n "$v" ] || { echo "bench_mssql $* failed" >&2; exit 1; }
    if [ -z "$best" ] || awk -v a="$v" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$v; fi
  done
  echo "$best"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

start_server big --tls --rows 100000
"$bench" rows "$big_port" >/dev/null  # warms the server's encoded answer
for mode in plain tls; do
  enc=off flag=""
  if [ "$mode" = tls ]; then enc=require flag=tls; fi
  ours=$(ours_best ms rows "$big_port" $flag)
  theirs=$(bsqldb_ms "$(conf "$big_port" "$enc")" 'SELECT * FROM bench' 100000)
  echo "decode 100000x10 $mode: ours ${ours} ms (read and convert), bsqldb ${theirs} ms (process and connect included), ratio $(ratio "$ours" "$theirs")"
done

start_server small --rows 10000
"$bench" statement "$small_port" 'SELECT * FROM bench' 20000 >/dev/null
ours=$(ours_best ms statement "$small_port" 'SELECT * FROM bench' 20000)
theirs=$(bsqldb_ms "$(conf "$small_port" off)" 'SELECT * FROM bench' 10000)
echo "execute 10000x10 to JSON: ours ${ours} ms, bsqldb ${theirs} ms, ratio $(ratio "$ours" "$theirs")"
"$bench" statement "$small_port" 'SELECT n FROM million' 10 >/dev/null
ours=$(ours_best ms statement "$small_port" 'SELECT n FROM million' 10)
theirs=$(bsqldb_ms "$(conf "$small_port" off)" 'SELECT n FROM million' 1000000)
echo "million rows, limit 10: ours ${ours} ms, bsqldb draining ${theirs} ms, ratio $(ratio "$ours" "$theirs")"

# One long NVARCHAR(MAX) value (the size is its bytes on the wire) through the driver's
# statement path beside python3-tds on the same test server, and the driver's peak memory.
field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p"; }
for mib in 16 64; do
  start_server "value$mib" --value-mib "$mib"
  port_var="value${mib}_port"
  ours=$(ours_best ms statement "${!port_var}" 'SELECT big FROM value' 10)
  peak_kb=$("$bench" statement "${!port_var}" 'SELECT big FROM value' 10 | field peak_growth_kb)
  theirs=$(/usr/bin/python3 "$(dirname "$0")/pytds_value.py" "${!port_var}" | field ms)
  echo "NVARCHAR(MAX) of ${mib} MiB: ours ${ours} ms, python3-tds ${theirs} ms, ratio $(ratio "$ours" "$theirs"); peak $((peak_kb / 1024)) MiB above the start ($(ratio "$peak_kb" $((mib * 1024)))x the value)"
done
# Rows of NULL in every column: 65,534 columns (refused by their description) and 4,096.
for cols in 65534 4096; do
  start_server "wide$cols" --wide "$cols" 300
  port_var="wide${cols}_port"
  line=$("$bench" statement "${!port_var}" 'SELECT TOP 1 * FROM wide' 1000)
  echo "$cols NULL columns x 300 rows: $line"
done

"$bench" rewrite
"$bench" connect "$big_port" 50
"$bench" connect "$big_port" 50 tls
for enc in off require; do
  samples=()
  for _ in $(seq 15); do
    t0=$(date +%s%N)
    printf 'exit\n' | FREETDSCONF="$(conf "$big_port" "$enc")" tsql -S fake -U sa -P 'Secret#1' >/dev/null 2>&1
    t1=$(date +%s%N)
    samples+=("$(((t1 - t0) / 1000000))")
  done
  p50=$(printf '%s\n' "${samples[@]}" | sort -n | sed -n 8p)
  echo "tsql connect+exit p50 (encryption=$enc): ${p50} ms (process start included)"
done
