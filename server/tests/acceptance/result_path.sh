#!/usr/bin/env bash
# Acceptance: the statement result path through the real lumvexdb_server, one session each
# on PostgreSQL, MariaDB and a SQLite file:
#  - one table of statement texts gives the same answer on every engine (the row limit's
#    clause never breaks a text; the answer is the last statement that returned rows);
#  - a PostgreSQL result of 1,000 rows of 1 MB stays within a coarse memory ceiling;
#  - a PostgreSQL table of every built-in type exported as SQL loads back unchanged;
#  - a table page keeps its rows in key order: an edited first row stays the first row;
#  - table browsing answers while a long statement holds the session's connection;
#  - a SQLite file that does not exist is refused unless the connect asks to make it.
# Skips (exit 77) when LUMVEX_TEST_PG_PORT is unset; the MariaDB part needs its server too.
# usage: result_path.sh PATH/TO/lumvexdb_server
here=$(cd "$(dirname "$0")" && pwd)
source "$here/scenario_lib.sh"
acc_need_pg
if [ -z "${LUMVEX_TEST_MYSQL_PORT:-}" ]; then
  echo "LUMVEX_TEST_MYSQL_PORT is unset; no MariaDB test server"
  exit 77
fi
acc_setup

my_db="lvx_result_$$_$RANDOM"
my() {
  mariadb --no-defaults -h "${LUMVEX_TEST_MYSQL_HOST:-127.0.0.1}" -P "$LUMVEX_TEST_MYSQL_PORT" \
    -u "$LUMVEX_TEST_MYSQL_USER" -p"$LUMVEX_TEST_MYSQL_PASSWORD" -N -B "$@"
}
acc_extra_cleanup() {
  acc_drop_scratch_db
  [ -n "${my_made:-}" ] && my -e "DROP DATABASE IF EXISTS $my_db" >/dev/null 2>&1
}

# The same tables on every engine: `big` has more rows than the driver keeps (10,000), so
# a text whose first statement passes that cap still has to run its later statements.
acc_scratch_db lvx_result "
CREATE TABLE big (id int PRIMARY KEY);
INSERT INTO big SELECT g FROM generate_series(1, 20000) g;
CREATE TABLE pages (id int PRIMARY KEY, v text);
INSERT INTO pages SELECT g, 'row ' || g FROM generate_series(1, 120) g;"
pg_db="$db"
my_made=1
my -e "CREATE DATABASE $my_db CHARACTER SET utf8mb4" || { acc_fail "cannot create the MariaDB database"; exit 1; }
my "$my_db" -e "
CREATE TABLE big (id INT PRIMARY KEY) ENGINE=InnoDB;
INSERT INTO big SELECT seq FROM seq_1_to_20000;
CREATE TABLE pages (id INT PRIMARY KEY, v TEXT) ENGINE=InnoDB;
INSERT INTO pages SELECT seq, CONCAT('row ', seq) FROM seq_1_to_120;" || { acc_fail "cannot fill the MariaDB database"; exit 1; }
sqlite_file="$ACC_WORK/result.db"
export ACC_SQLITE_FILE="$sqlite_file"
/usr/bin/python3 -c 'import os, sqlite3
c = sqlite3.connect(os.environ["ACC_SQLITE_FILE"])
c.execute("CREATE TABLE big (id INTEGER PRIMARY KEY)")
c.executemany("INSERT INTO big VALUES (?)", ((i,) for i in range(1, 20001)))
# A text key: the rows lie in the order they were written, not in key order.
c.execute("CREATE TABLE pages (id TEXT PRIMARY KEY, v TEXT)")
c.executemany("INSERT INTO pages VALUES (?, ?)", (("k%03d" % i, "row %d" % i) for i in range(120, 0, -1)))
c.commit()' || { acc_fail "cannot make the SQLite file"; exit 1; }

# Statements stop after 5 s (the smallest time-out the engine takes), rows at 1,000.
mkdir -p "$LUMVEXDB_DATA_DIR/shared"
printf '{"settings":{"query_timeout":5,"default_select_limit":1000}}' >"$LUMVEXDB_DATA_DIR/shared/profile.json"
acc_start "$1"

pg_jar="$ACC_WORK/pg.jar"
my_jar="$ACC_WORK/my.jar"
lite_jar="$ACC_WORK/lite.jar"
for j in "$pg_jar" "$my_jar" "$lite_jar"; do cp "$ACC_JAR" "$j"; done
acc_req POST /api/connect "$(acc_json_body '{"type": "postgres", "host": v["h"], "port": int(v["p"]),
  "username": v["u"], "password": v["pw"], "database": v["db"], "ssl_mode": "disable"}' \
  "h=$LUMVEX_TEST_PG_HOST" "p=$LUMVEX_TEST_PG_PORT" "u=$LUMVEX_TEST_PG_USER" "pw=$LUMVEX_TEST_PG_PASSWORD" \
  "db=$pg_db")" "$pg_jar"
acc_check "connect to PostgreSQL" 's == 200'
acc_req POST /api/connect "$(acc_json_body '{"type": "mysql", "host": v["h"], "port": int(v["p"]),
  "username": v["u"], "password": v["pw"], "database": v["db"], "ssl_mode": "disable"}' \
  "h=${LUMVEX_TEST_MYSQL_HOST:-127.0.0.1}" "p=$LUMVEX_TEST_MYSQL_PORT" "u=$LUMVEX_TEST_MYSQL_USER" \
  "pw=$LUMVEX_TEST_MYSQL_PASSWORD" "db=$my_db")" "$my_jar"
acc_check "connect to MariaDB" 's == 200'
acc_req POST /api/connect "$(acc_json_body '{"type": "sqlite", "host": v["f"]}' "f=$sqlite_file")" "$lite_jar"
acc_check "connect to the SQLite file" 's == 200'

declare -A jar_of=([postgres]="$pg_jar" [mariadb]="$my_jar" [sqlite]="$lite_jar")
declare -A schema_of=([postgres]=public [mariadb]="$my_db" [sqlite]=main)
engines=(postgres mariadb sqlite)

# on ENGINE METHOD PATH [BODY]: a request in that engine's session.
on() {
  local engine="$1"
  shift
  local ACC_JAR="${jar_of[$engine]}"
  acc_req "$@"
}
query_on() { on "$1" POST /api/query "$(acc_json_body '{"sql": v["q"]}' "q=$2")"; }

# --- one table of texts, one answer on every engine -----------------------------------
# Each case: the text (with {lock}: the engine's share lock; a case whose text needs one
# is left out where the engine has none), then the answer's columns, its first row (or
# None for no row), its row count and whether it says it was cut.
cases=(
  'SELECT 1 AS a; -- done|["a"]|[1]|1|False'
  'SELECT 1 AS a -- note|["a"]|[1]|1|False'
  'SELECT id FROM big ORDER BY id /* tail; */|["id"]|[1]|1000|True'
  'SELECT * FROM big; SELECT 1 AS one|["one"]|[1]|1|False'
  'SELECT 1 AS a; SELECT 3 AS c FROM big WHERE id < 0|[]|None|0|False'
  'SELECT id FROM big ORDER BY id LIMIT 3|["id"]|[1]|3|False'
  'SELECT id FROM big ORDER BY id {lock}|["id"]|[1]|1000|True'
)
declare -A lock_of=([postgres]="FOR SHARE" [mariadb]="LOCK IN SHARE MODE" [sqlite]="")
for engine in "${engines[@]}"; do
  for c in "${cases[@]}"; do
    IFS='|' read -r text columns first count cut <<<"$c"
    if [[ "$text" == *"{lock}"* ]]; then
      [ -n "${lock_of[$engine]}" ] || continue
      text=${text//\{lock\}/${lock_of[$engine]}}
    fi
    query_on "$engine" "$text"
    acc_check "$engine: $text" \
      "s == 200 and [c['name'] for c in d['data']['columns']] == $columns
       and (d['data']['rows'][0] if d['data']['rows'] else None) == $first
       and len(d['data']['rows']) == $count and d['data']['truncated'] == $cut"
  done
done

# --- a reading text that calls a function that writes --------------------------------
# nextval() proves no read: the text gets no limit clause and waits for confirmation with
# the sequence untouched; confirmed, it runs once and whole, 5,000 calls (not 1,001). The
# answer's shape differs from the table's above (409, then the confirmed rows), hence its
# own table; SQLite has no sequences.
pg "$pg_db" "CREATE SEQUENCE s" >/dev/null || acc_fail "cannot make the PostgreSQL sequence"
my "$my_db" -e "CREATE SEQUENCE s NOCACHE" || acc_fail "cannot make the MariaDB sequence"
seq_state() {
  case "$1" in
    postgres) pg "$pg_db" "SELECT last_value || '/' || is_called FROM s" ;;
    mariadb) my "$my_db" -e "SELECT next_not_cached_value FROM s" ;;
  esac
}
# Each case: the engine, the text, and the sequence's state once the text has run.
writing_calls=(
  "postgres|SELECT nextval('s') AS n FROM generate_series(1,5000)|5000/true"
  "mariadb|SELECT nextval(s) AS n FROM seq_1_to_5000|5001"
)
for c in "${writing_calls[@]}"; do
  IFS='|' read -r engine text after <<<"$c"
  before=$(seq_state "$engine")
  query_on "$engine" "$text"
  acc_check "$engine: $text waits for confirmation" \
    "s == 409 and d['error']['code'] == 'CONFIRMATION_REQUIRED' and d['error']['operations'] == ['NON_READ_ONLY']"
  token=$(acc_value 'd["error"]["confirmation_token"]')
  now=$(seq_state "$engine")
  acc_assert "$engine: unconfirmed, the sequence did not move ($before, now $now)" [ "$now" = "$before" ]
  on "$engine" POST /api/query/confirm \
    "$(acc_json_body '{"sql": v["q"], "confirm": True, "confirmation_token": v["t"]}' "q=$text" "t=$token")"
  acc_check "$engine: confirmed, all 5,000 rows answer" \
    "s == 200 and len(d['data']['rows']) == 5000 and d['data']['rows'][-1] == [5000]"
  now=$(seq_state "$engine")
  acc_assert "$engine: the sequence moved by exactly 5,000 (now $now, want $after)" [ "$now" = "$after" ]
done

# --- memory: 1,000 rows of 1 MB under the default limit -------------------------------
# Rows are read one at a time and the answer stops at its 256 MiB budget: the server's
# peak stays far below the gigabyte the whole result holds.
if echo 5 >"/proc/$ACC_SERVER_PID/clear_refs" 2>/dev/null; then
  base_kb=$(awk '/^VmRSS/ {print $2}' "/proc/$ACC_SERVER_PID/status")
  echo 5 >"/proc/$ACC_SERVER_PID/clear_refs"
  # A slow machine may need longer than the 5 s the time-out cases below rely on.
  on postgres POST /api/settings '{"query_timeout":120}'
  query_on postgres "SELECT repeat('x', 1000000) AS r FROM generate_series(1, 1000)"
  peak_kb=$(awk '/^VmHWM/ {print $2}' "/proc/$ACC_SERVER_PID/status")
  # The members after the rows tell it; the 260 MB of rows themselves need no parsing.
  tail -c 2000 "$ACC_WORK/body" >"$ACC_WORK/tail"
  export ACC_TAIL="$ACC_WORK/tail"
  export ACC_STATUS_NOW="$ACC_STATUS"
  acc_assert "1,000 rows of 1 MB are cut by size with a notice (status $ACC_STATUS)" /usr/bin/python3 -c '
import os, re, sys
t = open(os.environ["ACC_TAIL"]).read()
n = re.search(r"\"total_rows\":(\d+)", t)
sys.exit(0 if os.environ["ACC_STATUS_NOW"] == "200" and n and 0 < int(n.group(1)) < 300
         and "\"truncated\":true" in t and "\"notice\":" in t else 1)'
  : >"$ACC_WORK/body"
  grew_mib=$(((peak_kb - base_kb) / 1024))
  acc_assert "the server's peak grew by $grew_mib MiB for it (ceiling 320 MiB)" [ "$grew_mib" -lt 320 ]
  # Once sent, the answer's memory goes back to the system rather than staying with the heap.
  held_mib=$grew_mib
  for _ in $(seq 1 50); do
    held_mib=$((($(awk '/^VmRSS/ {print $2}' "/proc/$ACC_SERVER_PID/status") - base_kb) / 1024))
    [ "$held_mib" -lt 64 ] && break
    sleep 0.1
  done
  acc_assert "afterwards the server holds $held_mib MiB more than before (under 64 MiB)" [ "$held_mib" -lt 64 ]
else
  echo "this kernel cannot reset the peak RSS: the memory ceiling is left out"
fi

on postgres POST /api/settings '{"query_timeout":5}'

# --- every built-in type exported as SQL loads back unchanged (PostgreSQL) -------------
pg "$pg_db" "
CREATE TABLE typed (id int PRIMARY KEY, b bool, i2 int2, i4 int4, i8 int8, f4 float4, f8 float8, n numeric(12,4),
  m money, t text, vc varchar(20), ch char(5), nm name, by bytea, d date, tm time, ttz timetz, ts timestamp,
  tstz timestamptz, iv interval, u uuid, j json, jb jsonb, ip inet, net cidr, mac macaddr, mac8 macaddr8,
  pt point, ln line, sg lseg, bx box, ph path, pg polygon, cr circle, bt bit(4), vb varbit, tv tsvector,
  tq tsquery, r4 int4range, r8 int8range, rn numrange, rts tsrange, rtz tstzrange, rd daterange, x xml,
  o oid, ai int4[], at text[], lsn pg_lsn, jp jsonpath, ch1 \"char\");
INSERT INTO typed VALUES (1, true, -2, 40000, 9000000000, 0.1, 0.1, 1.5, 1234.56, 'it''s', 'v', 'ab', 'nm',
  '\\x00ff10', '2024-02-29', '12:00:00.5', '12:00:00+02', '2024-01-02 03:04:05.123456',
  '2024-01-02 03:04:05.25+01', '1 mon 2 days 00:00:03.5', 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11', '{\"b\":1,\"a\":[1,2]}',
  '{\"k\": \"v\"}', '127.0.0.1', '10.0.0.0/8', '08:00:2b:01:02:03', '08:00:2b:01:02:03:04:05', '(1,2)', '{1,-1,0}',
  '[(0,0),(1,1)]', '(1,1),(0,0)', '[(0,0),(1,1),(2,0)]', '((0,0),(1,1),(1,0))', '<(1,1),2>', B'1010', B'101',
  'a fat cat', 'fat & cat', '[1,5)', '[10,20)', '(1.5,2.5]', '[2024-01-01,2024-02-01)',
  '[2024-01-01 00:00+00,2024-02-01 00:00+00)', '[2024-01-01,2024-01-31]', '<a>1</a>', 42, '{1,2,NULL}',
  '{\"x y\",z}', '16/B374D848', '\$.a[*] ? (@ > 1)', 'q');
INSERT INTO typed (id) VALUES (2);" >/dev/null || acc_fail "cannot make the table of types"
acc_req POST /api/export '{"schema": "public", "table": "typed", "format": "sql"}' "$pg_jar"
acc_check "export the table of every type as SQL" 's == 200 and t.count("INSERT INTO") == 2'
cp "$ACC_WORK/body" "$ACC_WORK/typed.sql"
pg "$pg_db" "ALTER TABLE typed RENAME TO typed_orig; CREATE TABLE typed (LIKE typed_orig INCLUDING ALL)" >/dev/null
loaded=$(PGPASSWORD="$LUMVEX_TEST_PG_PASSWORD" "$pg_bin/psql" -X -q -At -v ON_ERROR_STOP=1 -h "$LUMVEX_TEST_PG_HOST" \
  -p "$LUMVEX_TEST_PG_PORT" -U "$LUMVEX_TEST_PG_USER" -d "$pg_db" -f "$ACC_WORK/typed.sql" 2>&1 && echo loaded)
acc_assert "the exported SQL loads into a new table ($loaded)" [ "${loaded##*$'\n'}" = loaded ]
differ=$(pg "$pg_db" "SELECT count(*) FROM ((SELECT t::text FROM typed t EXCEPT ALL SELECT t::text FROM typed_orig t)
  UNION ALL (SELECT t::text FROM typed_orig t EXCEPT ALL SELECT t::text FROM typed t)) x")
acc_assert "every value came back as it was ($differ rows differ)" [ "$differ" = 0 ]

# --- a page keeps its rows in key order while they are edited --------------------------
declare -A first_key=([postgres]=1 [mariadb]=1 [sqlite]='"k001"')
for engine in "${engines[@]}"; do
  schema=${schema_of[$engine]}
  on "$engine" GET "/api/data/$schema/pages?page=1&page_size=50"
  acc_check "$engine: page 1 starts at the first key" "s == 200 and d['data']['rows'][0][0] == ${first_key[$engine]}"
  on "$engine" PUT "/api/data/$schema/pages/update" \
    "$(acc_json_body '{"primary_key": {"id": json.loads(v["k"])}, "changes": {"v": "edited"}}' "k=${first_key[$engine]}")"
  acc_check "$engine: edit the first row of page 1" 's == 200'
  on "$engine" GET "/api/data/$schema/pages?page=1&page_size=50"
  acc_check "$engine: the edited row is still the first row of page 1" \
    "s == 200 and d['data']['rows'][0] == [${first_key[$engine]}, 'edited'] and len(d['data']['rows']) == 50"
done

# --- browsing does not wait behind a running statement ---------------------------------
# Each session runs a statement that outlasts the 5 s time-out; meanwhile its table pages
# answer at once (a coarse 2.5 s bound, against the 4 s the statement still holds).
declare -A long_of=(
  [postgres]='SELECT pg_sleep(8)'
  [mariadb]='SELECT SLEEP(8)'
  [sqlite]='WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c')
declare -A long_pid
for engine in "${engines[@]}"; do
  printf '%s' "$(acc_json_body '{"sql": v["q"]}' "q=${long_of[$engine]}")" >"$ACC_WORK/long-$engine.json"
  curl -s -o "$ACC_WORK/long-$engine.out" -w '%{http_code}' -b "${jar_of[$engine]}" -H 'Content-Type: application/json' \
    --data-binary "@$ACC_WORK/long-$engine.json" --max-time 60 "$ACC_BASE/api/query" >"$ACC_WORK/long-$engine.status" &
  long_pid[$engine]=$!
done
sleep 1
# SQLite first: the one whose statement and pages once shared a single connection.
for engine in sqlite postgres mariadb; do
  started=$EPOCHREALTIME
  on "$engine" GET "/api/data/${schema_of[$engine]}/big?page=2&page_size=10"
  took_ms=$(awk -v a="$started" -v b="$EPOCHREALTIME" 'BEGIN { printf "%d", (b - a) * 1000 }')
  acc_check "$engine: a table page while a statement runs" 's == 200 and d["data"]["rows"][0] == [11]'
  acc_assert "$engine: the page answered in $took_ms ms, not behind the statement" [ "$took_ms" -lt 2500 ]
done
for engine in "${engines[@]}"; do
  wait "${long_pid[$engine]}"
  acc_assert "$engine: the long statement ended at its time-out ($(cat "$ACC_WORK/long-$engine.status"))" \
    [ "$(cat "$ACC_WORK/long-$engine.status")" = 504 ]
done

# --- a SQLite file that does not exist -------------------------------------------------
missing="$ACC_WORK/typo.db"
acc_req POST /api/connect "$(acc_json_body '{"type": "sqlite", "host": v["f"]}' "f=$missing")"
acc_check "a missing SQLite file is refused as not found" \
  's == 404 and d["error"]["code"] == "DATABASE_NOT_FOUND" and "does not exist" in d["error"]["message"]'
acc_assert "the refused connect made no file" [ ! -e "$missing" ]
acc_req POST /api/connect "$(acc_json_body '{"type": "sqlite", "host": v["f"], "create_if_missing": True}' "f=$missing")"
acc_check "asked to, the connect makes the file" 's == 200'
acc_assert "the new file is there" [ -f "$missing" ]
