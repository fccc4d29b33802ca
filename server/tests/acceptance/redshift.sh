#!/usr/bin/env bash
# Acceptance: a Redshift session through the real lumvexdb_server against a stand-in
# database on the loopback PostgreSQL server (Redshift speaks its protocol): metadata, a
# table's DDL that runs again and regenerates identically, bound filters and edits with
# backslash strings off, comment-led queries and a wrong password.
# Skips (exit 77) when LUMVEX_TEST_PG_PORT is unset.
# usage: redshift.sh PATH/TO/lumvexdb_server
here=$(cd "$(dirname "$0")" && pwd)
source "$here/scenario_lib.sh"
acc_need_pg
acc_setup
acc_extra_cleanup() { acc_drop_scratch_db; }
acc_scratch_db lvx_redshift
pg_admin "ALTER DATABASE \"$db\" SET standard_conforming_strings = off" >/dev/null
pg "$db" "CREATE DOMAIN public.super AS jsonb; CREATE DOMAIN public.varbyte AS bytea;
  CREATE VIEW public.svv_columns AS SELECT table_schema, table_name, column_name, ordinal_position, column_default,
    is_nullable, COALESCE(domain_name::text, data_type::text) AS data_type FROM information_schema.columns;
  CREATE SCHEMA wh; CREATE SCHEMA wh2;
  CREATE TABLE wh.p (a int, b int, PRIMARY KEY (b, a));
  CREATE TABLE wh2.p (a int, b int, PRIMARY KEY (b, a));
  CREATE TABLE wh.c (x int, y int, z text UNIQUE, PRIMARY KEY (y, x),
    FOREIGN KEY (x, y) REFERENCES wh.p (b, a) ON UPDATE CASCADE);
  CREATE TABLE wh.t (id int PRIMARY KEY, x text, ok boolean);
  INSERT INTO wh.t VALUES (1, 'a', true), (2, 'b', false), (3, 'c', true)" >/dev/null \
  || { acc_fail "cannot fill $db"; exit 1; }

acc_start "$1"

connect() {
  acc_json_body '{"type": "redshift", "host": v["h"], "port": int(v["p"]), "username": v["u"],
    "password": v["pw"], "database": v["db"], "ssl_mode": "disable"}' "h=$LUMVEX_TEST_PG_HOST" \
    "p=$LUMVEX_TEST_PG_PORT" "u=$LUMVEX_TEST_PG_USER" "pw=$1" "db=$db"
}
acc_req POST /api/connect "$(connect wrong-password)"
acc_check "a wrong password is INVALID_CREDENTIALS" 's == 401 and d["error"]["code"] == "INVALID_CREDENTIALS"'
acc_req POST /api/connect "$(connect "$LUMVEX_TEST_PG_PASSWORD")"
acc_check "connect to the stand-in as Redshift" 's == 200 and d["data"]["database_type"] == "redshift"'

acc_req GET /api/metadata
acc_check "13 types, 14 operators" 's == 200 and len(d["data"]["type_definitions"]) == 13 and len(d["data"]["operators"]) == 14'

acc_req GET /api/schemas/wh/tables/c/ddl
acc_check "the DDL route answers" 's == 200 and "PRIMARY KEY (\"y\", \"x\")" in d["data"]["ddl"]'
ddl=$(acc_value 'd["data"]["ddl"]')
moved=${ddl//\"wh\"./\"wh2\".}
pg "$db" "${moved//wh./wh2.}" >/dev/null 2>"$ACC_WORK/ddl_err"
acc_assert "the DDL runs in a fresh schema" test ! -s "$ACC_WORK/ddl_err"
acc_req GET /api/schemas/wh2/tables/c/ddl
export ACC_DDL="$ddl"
acc_check "the DDL regenerates identically" \
  's == 200 and d["data"]["ddl"].replace("wh2.", "wh.").replace("\"wh2\".", "\"wh\".") == __import__("os").environ["ACC_DDL"]'

# filters: the JSON list as the data route reads it.
page() { acc_req GET "/api/data/wh/t?page=1&page_size=50&filters=$(acc_urlencode "$1")"; }
page '[{"column": "x", "operator": "=", "value": "x\\'"'"' OR 1=1 --"}]'
acc_check "an injection filter matches nothing" 's == 200 and d["data"]["rows"] == []'
acc_req POST /api/data/wh/t '{"row": {"id": 4, "x": "\\'"'"'", "ok": false}}'
acc_check "an int, text and bool insert" 's == 200'
page '[{"column": "x", "operator": "=", "value": "\\'"'"'"}]'
acc_check "an inserted backslash quote round-trips" 's == 200 and d["data"]["rows"] == [[4, "\\'"'"'", False]]'
page '[{"column": "id", "operator": "IN", "value": [1, 3]}]'
acc_check "IN" 's == 200 and [r[0] for r in d["data"]["rows"]] == [1, 3]'
page '[{"column": "id", "operator": "BETWEEN", "value": [2, 3]}]'
acc_check "BETWEEN" 's == 200 and sorted(r[0] for r in d["data"]["rows"]) == [2, 3]'

acc_query $'-- c\nSELECT 1'
acc_check "a comment-led SELECT returns rows" 's == 200 and d["data"]["rows"] == [[1]]'

