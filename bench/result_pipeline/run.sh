#!/usr/bin/env bash
# shellcheck disable=SC2317  # functions run from the exit trap or by name
# End-to-end result pipeline benchmarks over HTTP, each side by side with the engine's own
# client in the same run (best of three, interleaved):
#   PostgreSQL  30 x 1,000 rows of a 10-type table via /api/query  vs  psql -At -f
#   PostgreSQL  990 x SELECT 1 via /api/query  vs  psql -At -f (one connection, one process)
#   SQLite      30 x SELECT * FROM Track ORDER BY TrackId LIMIT 1000  vs  the sqlite3 shell
#   MariaDB     30 x 1,000 rows of the same table's MariaDB form  vs  mariadb -B
# plus a 500-row page through GET /api/data/..., a 10,000-row x 10-column result with the
# row limit raised to 10,000, generate_series(1, 50000000) and 1,000 rows of 1 MB under the
# default limit, SELECT * FROM big1m; SELECT 1, and big1m with the row limit at 1,000,000:
# server time, the server's peak RSS (VmHWM, reset before each measure) and what it holds after.
#
# usage: bench/result_pipeline/run.sh [--smoke] [--rounds N] [--only select1] [--profile N [--load NAME]] [--build DIR] [--server PATH]
#   --smoke        a few queries per engine; checks only that the answers arrive
#   --only select1 only the SELECT 1 comparison on PostgreSQL
#   --rounds N     timed rounds per engine, best taken (default 3)
#   --profile N    N batches of one load under perf record -g on the server, then its top
#                  symbols (profile.sh calls this);
#                  LUMVEX_BENCH_PERF_CALL_GRAPH=dwarf unwinds through libc (memmove's callers)
#   --load NAME    the profiled load: postgres (30 x 1,000 rows, the default), select1
#                  (990 x SELECT 1 on PostgreSQL) or sqlite (30 x Track on the demo)
#   --build DIR    the build tree holding server/lumvexdb_server and the client (default: build)
#   --server PATH  another server program (say, a copy of an earlier build) to measure
# Private database services are started for the run and stopped on exit.
# LUMVEX_BENCH_SERVER_ARGS: more arguments for the server (say, --threads 1).
set -Eeuo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
smoke=0
profile=0
rounds=""
load=postgres
only=""
server_bin=""
build="$repo/build"
while [ $# -gt 0 ]; do
  case "$1" in
    --smoke) smoke=1 ;;
    --profile) profile=$2; shift ;;
    --rounds) rounds=$2; shift ;;
    --load) load=$2; shift ;;
    --only)
      [ "$2" = select1 ] || { echo "--only takes select1" >&2; exit 2; }
      only=$2
      shift
      ;;
    --server) server_bin=$2; shift ;;
    --build) build=$(cd "$2" && pwd); shift ;;
    *) echo "usage: $0 [--smoke] [--rounds N] [--only select1] [--profile N [--load NAME]] [--build DIR] [--server PATH]" >&2; exit 2 ;;
  esac
  shift
done
case "$load" in
  postgres | select1 | sqlite) ;;
  *) echo "unknown load $load (postgres, select1 or sqlite)" >&2; exit 2 ;;
esac
[ -n "$server_bin" ] || server_bin="$build/server/lumvexdb_server"
client_bin="$build/bench/result_pipeline/bench_result_client"
for b in "$server_bin" "$client_bin"; do
  [ -x "$b" ] || { echo "missing $b (build lumvexdb_server and bench_result_client)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/lumvex-bench-rp.XXXXXX")
chmod 700 "$work"
# Services already started by the caller (./scripts/test exports their env) are used as
# they are; otherwise a private set runs for this script alone, in a dir kept apart from
# the work dir since the database servers run as their own users and must reach it.
own_services=1
if [ -n "${LUMVEX_SERVICES_DIR:-}" ] && [ -f "$LUMVEX_SERVICES_DIR/env" ] &&
  "$repo/scripts/services" status >/dev/null 2>&1; then
  own_services=0
else
  export LUMVEX_SERVICES_DIR
  LUMVEX_SERVICES_DIR=$(mktemp -d "${TMPDIR:-/tmp}/lumvex-bench-svc.XXXXXX")
  chmod 711 "$LUMVEX_SERVICES_DIR"
fi
server_pid=""
client_pid=""
services_started=0
# Private databases, so that running beside the test suite's services adds no tables to theirs.
bench_db="lvx_bench_rp_$$_$RANDOM"
pg_made=0
my_made=0

cleanup() {
  local rc=$?
  set +e
  trap '' PIPE
  client_close
  server_stop
  if [ "$pg_made" = 1 ]; then pg_admin -c "DROP DATABASE IF EXISTS $bench_db WITH (FORCE)" >/dev/null 2>&1; fi
  if [ "$my_made" = 1 ]; then myq -e "DROP DATABASE IF EXISTS $bench_db" >/dev/null 2>&1; fi
  if [ "$own_services" = 1 ]; then
    [ "$services_started" = 1 ] && "$repo/scripts/services" stop >/dev/null 2>&1
    rm -rf "$LUMVEX_SERVICES_DIR"
  fi
  rm -rf "$work"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

now_us() { local t=${EPOCHREALTIME/./}; echo "$t"; }
ms_since() { awk -v a="$1" -v b="$(now_us)" 'BEGIN { printf "%.3f", (b - a) / 1000 }'; }
kb_to_mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

# --- the server -------------------------------------------------------------------------
# server_start NAME [PROFILE_JSON]: a standalone server with its own data dir and TMPDIR
# (the demo database lives under TMPDIR).
server_start() {
  local dir="$work/$1"
  mkdir -p "$dir/data/shared" "$dir/tmp"
  chmod 700 "$dir/tmp"
  if [ -n "${2:-}" ]; then printf '%s' "$2" >"$dir/data/shared/profile.json"; fi
  # The per-session limiter would answer a long run with 429.
  LUMVEXDB_DATA_DIR="$dir/data" TMPDIR="$dir/tmp" LUMVEXDB_RATE_LIMIT_MAX=1000000000 \
    "$server_bin" --standalone --host 127.0.0.1 --port 0 ${LUMVEX_BENCH_SERVER_ARGS:-} >"$dir/server.out" 2>"$dir/server.err" &
  server_pid=$!
  server_tmp="$dir/tmp"
  local line=""
  for _ in $(seq 1 300); do
    line=$(grep -m1 '^listening on ' "$dir/server.out" 2>/dev/null || true)
    [ -n "$line" ] && break
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$line" ]; then
    echo "server did not start:" >&2
    tail -n 20 "$dir/server.err" >&2
    exit 1
  fi
  # "listening on 127.0.0.1:PORT http://127.0.0.1:PORT/?launch=SECRET"
  server_addr=$(awk '{print $3}' <<<"$line")
  local url
  url=$(awk '{print $4}' <<<"$line")
  server_launch="/${url#http://*/}"
}

server_stop() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid"
    wait "$server_pid" 2>/dev/null
  fi
  server_pid=""
}

# Peak RSS since the last reset, in kB; the reset needs a kernel with clear_refs 5.
rss_reset() { echo 5 >"/proc/$server_pid/clear_refs" 2>/dev/null || true; }
rss_peak() { awk '/^VmHWM/ {print $2}' "/proc/$server_pid/status"; }
rss_now() { awk '/^VmRSS/ {print $2}' "/proc/$server_pid/status"; }
# The server's user + system CPU time so far, in ms (clock-tick resolution).
clk_tck=$(getconf CLK_TCK)
cpu_ms() {
  local stat
  stat=$(<"/proc/$server_pid/stat")
  stat=${stat##*) }
  awk -v t="$clk_tck" '{ printf "%.0f", ($12 + $13) * 1000 / t }' <<<"$stat"
}

# --- the load client, driven over two FIFOs ---------------------------------------------
client_open() {
  rm -f "$work/cin" "$work/cout"
  mkfifo "$work/cin" "$work/cout"
  "$client_bin" "$server_addr" "$server_launch" <"$work/cin" >"$work/cout" 2>"$work/client.err" &
  client_pid=$!
  exec {CIN}>"$work/cin"
  exec {COUT}<"$work/cout"
  local line=""
  read -r -u "$COUT" line || true
  if [ "$line" != ready ]; then
    echo "load client did not log in: $(cat "$work/client.err")" >&2
    exit 1
  fi
}

client_close() {
  if [ -n "$client_pid" ]; then
    kill -0 "$client_pid" 2>/dev/null && echo quit 1>&"$CIN" 2>/dev/null
    exec {CIN}>&- {COUT}<&-
    wait "$client_pid" 2>/dev/null
  fi
  client_pid=""
}

# client_do COMMAND...: sends one command; an error answer ends the run. The answer stays in
# $reply and its wall milliseconds in $reply_ms.
client_do() {
  echo "$*" 1>&"$CIN"
  read -r -u "$COUT" reply || reply="error load client gone"
  case "$reply" in
    ok\ *) ;;
    *) echo "'$*' failed: $reply" >&2; exit 1 ;;
  esac
  reply_ms=$(reply_field ms)
}
myq() { mariadb --defaults-file="$work/my.cnf" "$@"; }
reply_field() { local v=${reply#*"$1"=}; echo "${v%% *}"; }

# --- measures ---------------------------------------------------------------------------
declare -A ratios
if [ -z "$rounds" ]; then
  rounds=3
  [ "$smoke" = 1 ] && rounds=1
fi

# compare NAME QUERY_FILE NATIVE_FUNCTION: warm-up, then $rounds interleaved rounds of the
# API batch and the native client batch; best of each and their ratio.
compare() {
  local name="$1" file="$2" native="$3"
  local best_api="" best_native="" api native_ms t
  client_do queries "$file"
  "$native" "$file"
  local cpu
  for r in $(seq 1 "$rounds"); do
    cpu=$(cpu_ms)
    client_do queries "$file"
    api=$reply_ms
    cpu=$(($(cpu_ms) - cpu))
    t=$(now_us)
    "$native" "$file"
    native_ms=$(ms_since "$t")
    printf '  %-10s round %d: api %8.1f ms (server CPU %5d ms, %s requests, %s body bytes)  native %8.1f ms\n' \
      "$name" "$r" "$api" "$cpu" "$(reply_field requests)" "$(reply_field bytes)" "$native_ms"
    best_api=$(awk -v a="$api" -v b="$best_api" 'BEGIN { print (b == "" || a < b) ? a : b }')
    best_native=$(awk -v a="$native_ms" -v b="$best_native" 'BEGIN { print (b == "" || a < b) ? a : b }')
  done
  ratios[$name]=$(awk -v a="$best_api" -v b="$best_native" 'BEGIN { printf "%.2f", a / b }')
  # What the native side spends on start-up and connecting alone, to read the ratio by.
  echo "SELECT 1;" >"$work/one.sql"
  local best_start="" start_ms
  for _ in $(seq 1 "$rounds"); do
    t=$(now_us)
    "$native" "$work/one.sql"
    start_ms=$(ms_since "$t")
    best_start=$(awk -v a="$start_ms" -v b="$best_start" 'BEGIN { print (b == "" || a < b) ? a : b }')
  done
  printf '  %-10s best: api %.1f ms, native %.1f ms (of which start-up and one SELECT 1: %.1f ms), ratio %s\n' \
    "$name" "$best_api" "$best_native" "$best_start" "${ratios[$name]}"
}

# memory NAME COMMAND...: one command on a fresh RSS peak; prints time, peak RSS and what
# the server still holds a second after the answer.
memory() {
  local name="$1"
  shift
  local before ms cpu peak bytes after
  before=$(rss_now)
  rss_reset
  cpu=$(cpu_ms)
  client_do "$@"
  ms=$reply_ms
  cpu=$(($(cpu_ms) - cpu))
  peak=$(rss_peak)
  bytes=$(reply_field bytes)
  sleep 1
  after=$(rss_now)
  # Growth over the RSS before, against the body size: what building the answer held.
  printf '  %-40s %8.1f ms (server CPU %5d ms)  %9s body bytes  RSS before %5s MiB, peak %5s MiB (+%s MiB = %sx body), after %5s MiB\n' \
    "$name" "$ms" "$cpu" "$bytes" "$(kb_to_mib "$before")" "$(kb_to_mib "$peak")" \
    "$(kb_to_mib $((peak - before)))" "$(awk -v g=$((peak - before)) -v b="$bytes" 'BEGIN { printf "%.1f", g * 1024 / b }')" \
    "$(kb_to_mib "$after")"
}

# profile_load FILE: $profile batches of the queries in FILE with perf sampling the server.
profile_load() {
  local file="$1"
  client_do queries "$file"
  perf record --call-graph "${LUMVEX_BENCH_PERF_CALL_GRAPH:-fp}" -F 999 -p "$server_pid" -o "$work/perf.data" >"$work/perf.log" 2>&1 &
  local perf_pid=$!
  sleep 1
  if ! kill -0 "$perf_pid" 2>/dev/null; then
    echo "perf record cannot run here:" >&2
    cat "$work/perf.log" >&2
    exit 1
  fi
  local cpu
  cpu=$(cpu_ms)
  for _ in $(seq 1 "$profile"); do client_do queries "$file"; done
  cpu=$(($(cpu_ms) - cpu))
  kill -INT "$perf_pid"
  wait "$perf_pid" || true
  echo "== $load: $profile x $(wc -l <"$file") queries under perf (server CPU $cpu ms); top symbols, self time"
  perf report -i "$work/perf.data" --stdio --no-children -g none --sort dso,symbol 2>/dev/null |
    grep -v -e '^#' -e '^$' | sed -E 's/[[:space:]]+-[[:space:]]+-[[:space:]]*$//; s/[[:space:]]+$//' |
    cut -c1-150 | head -n 25 || true
  # The shares the result path is judged by: the allocator and copies, and the JSON reader.
  perf report -i "$work/perf.data" --stdio --no-children -g none --sort symbol 2>/dev/null | awk '
    /^#/ || NF < 3 { next }
    { pct = $1; sub(/%/, "", pct); sym = $0; sub(/^[^]]*\] /, "", sym) }
    sym ~ /^(malloc|_int_malloc|_int_free|cfree|free|malloc_consolidate|unlink_chunk|__libc_malloc|__libc_free|_int_realloc|realloc|operator new|operator delete)/ { alloc += pct }
    sym ~ /memmove|memcpy/ { copy += pct }
    sym ~ /JsonReader/ { reader += pct }
    END { printf "  allocator %.1f%%, memmove/memcpy %.1f%%, JsonReader %.1f%% of the samples\n", alloc, copy, reader }'
  if [ -n "${LUMVEX_BENCH_PERF_DATA:-}" ]; then cp "$work/perf.data" "$LUMVEX_BENCH_PERF_DATA"; fi
}

n_queries=30
[ "$smoke" = 1 ] && n_queries=3
big_rows=1000000
[ "$smoke" = 1 ] && big_rows=20000
table_rows=$((n_queries * 1000))
[ "$smoke" = 0 ] && [ "$table_rows" -lt 10000 ] && table_rows=10000

# The same queries for the API and the native client: one statement per line.
range_queries() {  # FILE TABLE
  : >"$1"
  for i in $(seq 0 $((n_queries - 1))); do
    echo "SELECT * FROM $2 WHERE id > $((i * 1000)) AND id <= $(((i + 1) * 1000)) ORDER BY id;" >>"$1"
  done
}

json_body() {  # PYEXPR NAME=VALUE...: a JSON text built by python, no shell quoting
  /usr/bin/python3 - "$@" <<'PY'
import json, sys
v = dict(a.split("=", 1) for a in sys.argv[2:])
print(json.dumps(eval(sys.argv[1])))
PY
}

if [ "$own_services" = 1 ]; then
  services_started=1
  "$repo/scripts/services" start >"$work/services.log" 2>&1 || { tail -n 20 "$work/services.log" >&2; exit 1; }
fi
set -a
# shellcheck disable=SC1091
. "$LUMVEX_SERVICES_DIR/env"
set +a

echo "result pipeline benchmarks ($([ "$smoke" = 1 ] && echo smoke || echo full)), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "server: $server_bin"

# --- PostgreSQL -------------------------------------------------------------------------
pg_bin=${LUMVEX_TEST_PG_BIN:-/usr/lib/postgresql/15/bin}
pg_on() {  # DATABASE ARGS...
  local db="$1"
  shift
  PGPASSWORD="$LUMVEX_TEST_PG_PASSWORD" "$pg_bin/psql" -X -q -v ON_ERROR_STOP=1 -h "${LUMVEX_TEST_PG_HOST:-127.0.0.1}" \
    -p "$LUMVEX_TEST_PG_PORT" -U "$LUMVEX_TEST_PG_USER" -d "$db" "$@"
}
pg_admin() { pg_on "$LUMVEX_TEST_PG_DATABASE" "$@"; }
pgq() { pg_on "$bench_db" "$@"; }
pg_native() { pgq -At -f "$1" >/dev/null; }

pg_ok=0
if [ -n "${LUMVEX_TEST_PG_PORT:-}" ]; then
  pg_made=1
  pg_admin -c "CREATE DATABASE $bench_db" >/dev/null
  [ -n "$only" ] || pgq >/dev/null <<SQL
CREATE TABLE bench10 (id bigint PRIMARY KEY, amount numeric(16,4), label text, created timestamptz,
  doc jsonb, raw bytea, flag bool, uid uuid, ratio float8, day date);
INSERT INTO bench10
SELECT g, g * 12.3457, 'label ' || g || ' ' || repeat('x', g % 40),
       timestamptz '2024-01-01 00:00:00+00' + g * interval '37.25 seconds',
       jsonb_build_object('id', g, 'name', 'item ' || g, 'tags', jsonb_build_array('a', 'b', g % 7),
                          'nested', jsonb_build_object('ok', g % 2 = 0, 'score', g / 3.0)),
       decode(md5(g::text) || md5((g + 1)::text), 'hex'), g % 3 = 0, md5(g::text)::uuid, g / 7.0,
       date '2020-01-01' + (g % 2000)
FROM generate_series(1, $table_rows) g;
ANALYZE bench10;
CREATE TABLE big1m AS SELECT g AS id, md5(g::text) AS t FROM generate_series(1, $big_rows) g;
SQL
  pg_ok=1
else
  echo "PostgreSQL: no test server, skipped"
  [ -z "$only" ] || { echo "--only select1 needs the PostgreSQL test server" >&2; exit 1; }
fi

if [ "$profile" != 0 ] && [ "$load" != sqlite ] && [ "$pg_ok" = 0 ]; then
  echo "the profile needs the PostgreSQL test server" >&2
  exit 1
fi
server_start main
echo "server pid $server_pid at $server_addr, RSS at start $(kb_to_mib "$(rss_now)") MiB"

if [ "$pg_ok" = 1 ] && { [ "$profile" = 0 ] || [ "$load" != sqlite ]; }; then
  [ "$profile" = 0 ] && echo "== PostgreSQL: $n_queries x 1,000 rows x 10 types, /api/query vs psql -At -f (start-up included)"
  json_body '{"type": "postgres", "host": v["h"], "port": int(v["p"]), "username": v["u"], "password": v["pw"],
    "database": v["db"], "ssl_mode": "disable"}' "h=$LUMVEX_TEST_PG_HOST" "p=$LUMVEX_TEST_PG_PORT" \
    "u=$LUMVEX_TEST_PG_USER" "pw=$LUMVEX_TEST_PG_PASSWORD" "db=$bench_db" >"$work/pg.json"
  range_queries "$work/pg.sql" bench10
  client_open
  client_do connect "$work/pg.json"
  : >"$work/select1.sql"
  for _ in $(seq 1 $((n_queries * 33))); do echo 'SELECT 1;' >>"$work/select1.sql"; done
  if [ "$profile" != 0 ]; then
    if [ "$load" = select1 ]; then profile_load "$work/select1.sql"; else profile_load "$work/pg.sql"; fi
    exit 0
  fi
  [ -n "$only" ] || compare postgres "$work/pg.sql" pg_native
  echo "== PostgreSQL: SELECT 1 x $((n_queries * 33)), /api/query vs psql -At -f on one connection"
  compare pg_select1 "$work/select1.sql" pg_native
  if [ -n "$only" ]; then
    echo "== ratio (server time / psql time, best of $rounds; target <= 1.5): pg_select1 ${ratios[pg_select1]}"
    exit 0
  fi
  echo "== PostgreSQL: a 500-row page and the default limit on a huge result"
  memory "GET /api/data page_size=500" get 1 "/api/data/public/bench10?page=1&page_size=500"
  [ "$smoke" = 1 ] || memory "GET /api/data page_size=500 x 30" get 30 "/api/data/public/bench10?page=1&page_size=500"
  series=50000000
  [ "$smoke" = 1 ] && series=200000
  echo "SELECT * FROM generate_series(1, $series)" >"$work/series.sql"
  memory "generate_series(1, $series), limit 1000" queries "$work/series.sql"
  mb_rows=1000
  [ "$smoke" = 1 ] && mb_rows=20
  echo "SELECT repeat('x', 1000000) FROM generate_series(1, $mb_rows)" >"$work/mb.sql"
  memory "$mb_rows x 1 MB, limit 1000" queries "$work/mb.sql"
  echo "SELECT * FROM big1m; SELECT 1" >"$work/two.sql"
  memory "SELECT * FROM big1m ($big_rows); SELECT 1" queries "$work/two.sql"
  client_close
fi

# --- SQLite (the demo database) ---------------------------------------------------------
[ "$profile" = 0 ] && echo "== SQLite demo: $n_queries x SELECT * FROM Track ORDER BY TrackId LIMIT 1000, /api/query vs sqlite3"
: >"$work/sqlite.sql"
for _ in $(seq 1 "$n_queries"); do echo 'SELECT * FROM Track ORDER BY TrackId LIMIT 1000;' >>"$work/sqlite.sql"; done
client_open
client_do connect -
demo_db=$(find "$server_tmp" -name chinook.db -print -quit)
[ -n "$demo_db" ] || { echo "the demo database was not found under $server_tmp" >&2; exit 1; }
if [ "$profile" != 0 ]; then
  profile_load "$work/sqlite.sql"
  exit 0
fi
sqlite_native() { sqlite3 "$demo_db" <"$1" >/dev/null; }
compare sqlite "$work/sqlite.sql" sqlite_native
client_close

# --- MariaDB ----------------------------------------------------------------------------
if [ -n "${LUMVEX_TEST_MYSQL_PORT:-}" ]; then
  echo "== MariaDB: $n_queries x 1,000 rows x 10 types, /api/query vs mariadb -B"
  cat >"$work/my.cnf" <<EOF
[client]
host=${LUMVEX_TEST_MYSQL_HOST:-127.0.0.1}
port=$LUMVEX_TEST_MYSQL_PORT
user=$LUMVEX_TEST_MYSQL_USER
password=$LUMVEX_TEST_MYSQL_PASSWORD
protocol=tcp
EOF
  chmod 600 "$work/my.cnf"
  mysql_native() { myq -B "$bench_db" <"$1" >/dev/null; }
  my_made=1
  myq -e "CREATE DATABASE $bench_db CHARACTER SET utf8mb4"
  myq "$bench_db" <<SQL
CREATE TABLE bench10 (id BIGINT PRIMARY KEY, amount DECIMAL(16,4), label TEXT, created TIMESTAMP(6) NULL,
  doc JSON, raw VARBINARY(32), flag BOOL, uid UUID, ratio DOUBLE, day DATE);
SET SESSION time_zone = '+00:00';
SET SESSION max_recursive_iterations = 1000000;
INSERT INTO bench10
WITH RECURSIVE s(g) AS (SELECT 1 UNION ALL SELECT g + 1 FROM s WHERE g < $table_rows)
SELECT g, g * 12.3457, CONCAT('label ', g, ' ', REPEAT('x', g % 40)),
       TIMESTAMP('2024-01-01 00:00:00') + INTERVAL (g * 37.25) SECOND,
       JSON_OBJECT('id', g, 'name', CONCAT('item ', g), 'tags', JSON_ARRAY('a', 'b', g % 7),
                   'nested', JSON_OBJECT('ok', g % 2 = 0, 'score', g / 3.0)),
       UNHEX(CONCAT(MD5(g), MD5(g + 1))), g % 3 = 0,
       CONCAT_WS('-', SUBSTR(MD5(g), 1, 8), SUBSTR(MD5(g), 9, 4), CONCAT('4', SUBSTR(MD5(g), 14, 3)),
                 CONCAT('8', SUBSTR(MD5(g), 18, 3)), SUBSTR(MD5(g), 21, 12)),
       g / 7.0, DATE('2020-01-01') + INTERVAL (g % 2000) DAY
FROM s;
SQL
  json_body '{"type": "mysql", "host": v["h"], "port": int(v["p"]), "username": v["u"], "password": v["pw"],
    "database": v["db"], "ssl_mode": "disable"}' "h=$LUMVEX_TEST_MYSQL_HOST" "p=$LUMVEX_TEST_MYSQL_PORT" \
    "u=$LUMVEX_TEST_MYSQL_USER" "pw=$LUMVEX_TEST_MYSQL_PASSWORD" "db=$bench_db" >"$work/my.json"
  range_queries "$work/my.sql" bench10
  client_open
  client_do connect "$work/my.json"
  compare mariadb "$work/my.sql" mysql_native
  client_close
else
  echo "MariaDB: no test server, skipped"
fi
server_stop

# --- 10,000 rows x 10 columns with the row limit raised ---------------------------------
if [ "$pg_ok" = 1 ]; then
  big=10000
  [ "$smoke" = 1 ] && big=$table_rows
  echo "== PostgreSQL: $big rows x 10 columns through /api/query, row limit 10,000 (fresh server)"
  server_start big '{"settings":{"default_select_limit":10000}}'
  echo "SELECT * FROM bench10 WHERE id <= $big ORDER BY id" >"$work/big.sql"
  client_open
  client_do connect "$work/pg.json"
  memory "$big x 10 /api/query (first)" queries "$work/big.sql"
  memory "$big x 10 /api/query (again)" queries "$work/big.sql"
  client_close
  server_stop
fi

# --- the row limit raised to 1,000,000 on a 1,000,000-row table ----------------------
if [ "$pg_ok" = 1 ]; then
  echo "== PostgreSQL: SELECT * FROM big1m with the row limit at 1,000,000 (fresh server; 10,000 rows answered)"
  server_start raised '{"settings":{"default_select_limit":1000000}}'
  echo "SELECT * FROM big1m" >"$work/big1m.sql"
  client_open
  client_do connect "$work/pg.json"
  memory "big1m ($big_rows rows), row limit 1,000,000" queries "$work/big1m.sql"
  client_close
  server_stop
fi

echo "== ratios (server time / engine client time, best of $rounds; target <= 0.8, SELECT 1 <= 1.5)"
for k in postgres pg_select1 sqlite mariadb; do
  [ -n "${ratios[$k]:-}" ] && printf '  %-10s %s\n' "$k" "${ratios[$k]}"
done
[ "$smoke" = 1 ] && echo "smoke run: answers arrived"
exit 0
