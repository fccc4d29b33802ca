#!/usr/bin/env bash
# The socket benchmarks against the real lumvexdb_server and the PostgreSQL of
# scripts/services (source its env first):
#  1. 10,000 rows x 10 mixed columns over /api/ws/query at batch 1000, against
#     `psql -At -c` to /dev/null in the same run (target: ratio <= 1.5);
#  2. provider fragment to client, one chat turn of 1,000 fragments (target: p99 <= 5 ms);
#  3. 500 idle chat sockets: no thread more, under 64 KiB each.
# usage: bench/ws/ws_bench.sh PATH/TO/lumvexdb_server [ROUNDS]
set -u
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../server/tests/acceptance/scenario_lib.sh"
acc_need_pg
acc_need_websockets
rounds="${2:-7}"
acc_setup
acc_extra_cleanup() {
  [ -n "${fake_pid:-}" ] && kill "$fake_pid" 2>/dev/null
  acc_drop_scratch_db
}
acc_scratch_db lvx_wsbench "CREATE TABLE bench AS SELECT i AS id, i * 7919::bigint AS big, 'name ' || i AS name,
  (i * 1.25)::numeric(12,2) AS amount, i % 2 = 0 AS flag, timestamptz '2024-01-01' + i * interval '1 minute' AS at,
  date '2024-01-01' + i % 365 AS day, i / 3.0::float8 AS ratio, md5(i::text)::uuid AS uid,
  jsonb_build_object('k', i, 'tag', 't' || i % 10) AS doc FROM generate_series(1, 10000) i"

mkdir -p "$ACC_WORK/fake"
/usr/bin/python3 "$here/timed_provider.py" 1000 >"$ACC_WORK/fake/port" &
fake_pid=$!
for _ in $(seq 1 100); do [ -s "$ACC_WORK/fake/port" ] && break; sleep 0.1; done
export LUMVEXDB_AI_PROVIDER=openai LUMVEXDB_AI_API_KEY=bench-key LUMVEXDB_AI_MODEL=fake-model
export LUMVEXDB_AI_BASE_URL="http://127.0.0.1:$(cat "$ACC_WORK/fake/port")/v1"
acc_start "$1"
acc_pg_connect "$db"
acc_check "connect" 's == 200'
acc_req POST /api/settings '{"default_select_limit": 10000}'
acc_check "the select limit takes the whole table" 's == 200'
for _ in $(seq 1 50); do
  acc_req GET /api/ai/providers
  [ "$(acc_value 'len(d["data"]["providers"])')" = 1 ] && break
  sleep 0.1
done

client() { /usr/bin/python3 "$here/ws_bench.py" "$ACC_BASE" "$ACC_JAR" "$@"; }
sql="SELECT * FROM bench ORDER BY id"

# 1. The query socket against psql, alternating so both see the same machine.
client query "$sql" 1 >/dev/null
ws_times=() psql_times=()
for _ in $(seq 1 "$rounds"); do
  read -r t rows < <(client query "$sql" 1)
  ws_times+=("$t")
  start=$(date +%s.%N)
  PGPASSWORD="$LUMVEX_TEST_PG_PASSWORD" "$pg_bin/psql" -X -At -h "$LUMVEX_TEST_PG_HOST" -p "$LUMVEX_TEST_PG_PORT" \
    -U "$LUMVEX_TEST_PG_USER" -d "$db" -c "$sql" >/dev/null
  psql_times+=("$(echo "$(date +%s.%N) - $start" | bc -l)")
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }
ws_med=$(median "${ws_times[@]}")
psql_med=$(median "${psql_times[@]}")
ratio=$(echo "$ws_med / $psql_med" | bc -l)
printf 'query socket: %s rows, median %.1f ms; psql -At: median %.1f ms; ratio %.2f (target <= 1.5)\n' \
  "$rows" "$(echo "$ws_med * 1000" | bc -l)" "$(echo "$psql_med * 1000" | bc -l)" "$ratio"
acc_assert "the socket returned all 10,000 rows" [ "$rows" = 10000 ]

# 2. Provider fragment to client.
read -r n p50 p99 max < <(client fragments)
printf 'fragment to client: %s fragments, p50 %s ms, p99 %s ms, max %s ms (target p99 <= 5 ms)\n' "$n" "$p50" "$p99" "$max"
read -r n p50 p99 max < <(client direct "$(cat "$ACC_WORK/fake/port")")
printf 'the same stream read straight from the provider: p50 %s ms, p99 %s ms, max %s ms\n' "$p50" "$p99" "$max"

# 3. Idle chat sockets.
ulimit -n 4096 2>/dev/null
read -r t0 r0 t1 r1 < <(client idle 500 "$ACC_SERVER_PID")
printf 'idle chat sockets: threads %s -> %s; resident %s KiB -> %s KiB, %.1f KiB a socket (target: no thread, < 64 KiB)\n' \
  "$t0" "$t1" "$r0" "$r1" "$(echo "($r1 - $r0) / 500" | bc -l)"
