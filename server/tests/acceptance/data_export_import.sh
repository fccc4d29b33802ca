#!/usr/bin/env bash
# Acceptance: table data, export, download and import through the real lumvexdb_server on
# the demo database: paging with filters over a composite-key table, row edits by that key,
# hostile schema/table path parameters, the export formats and their file headers, the
# download stash with a non-ASCII file name, and a CSV round trip and a failed overwrite.
# usage: data_export_import.sh PATH/TO/lumvexdb_server
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
acc_setup
acc_start "$1"

acc_req POST /api/demo/connect
acc_check "demo connect" 's == 200'

# --- a 1,000-row table with a composite primary key, made through the query route ---
acc_must_run "create the composite-key table" \
  'CREATE TABLE grid (a INTEGER NOT NULL, b TEXT NOT NULL, v INTEGER NOT NULL, note TEXT, PRIMARY KEY (a, b))'
acc_must_run "fill it with 1000 rows" \
  "INSERT INTO grid (a, b, v, note) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) SELECT i / 10, printf('k%d', i % 10), i, 'row ' || i FROM n"
acc_query 'SELECT COUNT(*), COUNT(DISTINCT a || b) FROM grid'
acc_check "grid holds 1000 distinct keys" 's == 200 and d["data"]["rows"] == [[1000, 1000]]'

filters=$(acc_urlencode '[{"column":"b","operator":"=","value":"k7"},{"column":"v","operator":">","value":100}]')
acc_req GET "/api/data/main/grid?page=3&page_size=5&filters=$filters"
# Rows with b = k7 and v > 100 are v = 107, 117, ...; page 3 of 5 holds the 11th to 15th.
acc_check "page 3 with filters holds exactly the expected rows" \
  's == 200 and [r[:3] for r in d["data"]["rows"]] == [[20, "k7", 207], [21, "k7", 217], [22, "k7", 227],
   [23, "k7", 237], [24, "k7", 247]] and [c["name"] for c in d["data"]["columns"]] == ["a", "b", "v", "note"]'
sort=$(acc_urlencode '[{"column":"v","direction":"desc"}]')
acc_req GET "/api/data/main/grid?page=3&page_size=5&filters=$filters&sort=$sort"
acc_check "the whole table is sorted before it is paged" \
  's == 200 and [r[:3] for r in d["data"]["rows"]] == [[89, "k7", 897], [88, "k7", 887], [87, "k7", 877],
   [86, "k7", 867], [85, "k7", 857]]'
acc_query "SELECT a, b, v FROM grid WHERE b = 'k7' AND v > 100 ORDER BY v DESC LIMIT 5 OFFSET 10"
acc_check "the same page sorted descending through the query route" \
  's == 200 and d["data"]["rows"] == [[89, "k7", 897], [88, "k7", 887], [87, "k7", 877], [86, "k7", 867], [85, "k7", 857]]'
acc_req GET "/api/data/main/grid?page=1&page_size=5&sort=v"
acc_check "a sort that is not a JSON list is refused by the query-string reader" \
  's == 400 and t.startswith("Failed to deserialize query string")'
acc_req GET '/api/data/main/grid?page=1&page_size=100000'
acc_check "the page size is capped at 500" 's == 200 and len(d["data"]["rows"]) == 500'

# --- row edits by the composite key ---
acc_req POST /api/data/main/grid '{"row": {"a": 5000, "b": "new", "v": -1, "note": "inserted"}}'
acc_check "insert a row" 's == 200 and d["data"]["inserted"] is True'
acc_req PUT /api/data/main/grid/update '{"primary_key": {"a": 5000, "b": "new"}, "changes": {"note": "updated", "v": -2}}'
acc_check "update it by its composite key" 's == 200 and d["data"]["updated"] is True'
acc_req PUT /api/data/main/grid/update '{"primary_key": {"a": 5000, "b": "k1"}, "changes": {"note": "nobody"}}'
acc_check "an update whose key matches no row says so" 's == 404'
acc_query 'SELECT a, b, v, note FROM grid WHERE a = 5000 OR note = '"'nobody'"
acc_check "only the keyed row changed" 's == 200 and d["data"]["rows"] == [[5000, "new", -2, "updated"]]'
acc_req POST /api/data/main/grid/delete '{"primary_key": {"a": 5000, "b": "new"}, "confirm": false}'
acc_check "a delete with confirm false is refused" 's == 409 and d["error"]["operations"] == ["DELETE_ROW"]'
acc_req POST /api/data/main/grid/delete '{"primary_key": {"a": 10, "b": "k3"}, "confirm": true}'
acc_check "delete a row by its composite key" 's == 200 and d["data"]["deleted"] is True'
acc_req POST /api/data/main/grid/delete '{"primary_key": {"a": 5000, "b": "new"}, "confirm": true}'
acc_check "delete the inserted row" 's == 200'
acc_query 'SELECT COUNT(*), SUM(a = 10 AND b = '"'k3'"'), SUM(a = 10) FROM grid'
acc_check "exactly the keyed rows are gone" 's == 200 and d["data"]["rows"] == [[999, 0, 9]]'

# --- hostile path parameters reach SQL only as quoted names ---
acc_must_run "create the victim table t" 'CREATE TABLE t (id INTEGER PRIMARY KEY, x TEXT)'
acc_must_run "put one row in t" "INSERT INTO t (id, x) VALUES (1, 'keep')"
evil=$(acc_urlencode 'x"; DROP TABLE t; --')
acc_req GET "/api/data/main/$evil"
acc_check "a hostile table name reaches SQLite as one quoted name" \
  's == 400 and d["error"]["message"] == "Query failed: no such table: x" + chr(34) + "; DROP TABLE t; --"'
for path in "/api/schemas/$evil/tables" "/api/schemas/main/tables/$evil/columns" \
  "/api/schemas/$evil/tables/t/columns" "/api/schemas/main/tables/$evil/ddl" \
  "/api/schemas/main/tables/$evil/indexes" "/api/schemas/main/tables/$evil/foreign-keys" \
  "/api/schemas/main/tables/$evil/view-definition" "/api/data/main/$evil" "/api/data/$evil/t"; do
  acc_req GET "$path"
done
acc_req POST "/api/data/main/$evil" '{"row": {"id": 2}}'
acc_req PUT "/api/data/main/$evil/update" '{"primary_key": {"id": 1}, "changes": {"x": "y"}}'
acc_req POST "/api/data/main/$evil/delete" '{"primary_key": {"id": 1}, "confirm": true}'
acc_req POST /api/export "$(acc_json_body '{"schema": "main", "table": v["t"], "format": "csv"}' 't=x"; DROP TABLE t; --')"
acc_req PUT "/api/schemas/$evil/use"
acc_req PUT /api/schemas/main/use
acc_query 'SELECT id, x FROM t'
acc_check "t is still there, unchanged, after the hostile names" 's == 200 and d["data"]["rows"] == [[1, "keep"]]'

# --- export ---
stamp='[0-9]{4}-[0-9]{2}-[0-9]{2}-[0-9]{2}-[0-9]{2}-[0-9]{2}'
for fmt in csv json sql; do
  acc_req POST /api/export "{\"schema\": \"main\", \"table\": \"Genre\", \"format\": \"${fmt^^}\"}"
  # attachment; filename="Genre_<stamp>.<ext>"; filename*=UTF-8''Genre_<same stamp>.<ext>
  export ACC_PATTERN="attachment; filename=\"Genre_($stamp)\\.$fmt\"; filename\\*=UTF-8''Genre_\\1\\.$fmt"
  acc_check "export $fmt: the attachment header names the table and a time stamp" \
    's == 200 and len(h["content-disposition"]) == 1
     and __import__("re").fullmatch(__import__("os").environ["ACC_PATTERN"], h["content-disposition"][0])'
  case $fmt in
    csv) acc_check "export csv: text/csv with a header and 25 rows" \
      's == 200 and h["content-type"] == ["text/csv"] and t.split("\n")[0] == "GenreId,Name"
       and t.split("\n")[1] == "1,Rock" and len(t.rstrip("\n").split("\n")) == 26' ;;
    json) acc_check "export json: an array of 25 objects" \
      's == 200 and h["content-type"] == ["application/json"] and len(d) == 25 and d[0] == {"GenreId": 1, "Name": "Rock"}' ;;
    sql) acc_check "export sql: 25 INSERT statements" \
      's == 200 and h["content-type"] == ["application/sql"] and t.count("INSERT INTO") == 25 and "Rock" in t' ;;
  esac
done
acc_req POST /api/export '{"schema": "main", "table": "Genre", "format": "xml"}'
acc_check "an unknown export format is refused" \
  's == 500 and d["error"]["code"] == "EXPORT_FAILED" and d["error"]["message"].endswith("Unsupported format: xml. Use csv, json, or sql")'
acc_req GET '/api/export/download?schema=main&table=Genre&format=json&max_rows=3'
acc_check "export download honours max_rows" 's == 200 and [r["GenreId"] for r in d] == [1, 2, 3]'

# --- download stash with a non-ASCII file name ---
stash_body=$(acc_json_body '{"filename": "Donn\u00e9es \u20ac.csv", "content": "a,b\n1,\u00e9\n"}')
acc_req POST /api/download "$stash_body"
acc_check "stash a download" 's == 200 and __import__("re").fullmatch("[0-9a-f]{32}", d["id"]) is not None'
stash_id=$(acc_value 'd["id"]')
acc_req GET "/api/download/$stash_id"
acc_check "the stashed file comes back with its bytes" \
  's == 200 and t == "a,b\n1,\u00e9\n" and h["content-type"] == ["application/octet-stream"]'
acc_check "its Content-Disposition carries the name in both forms" \
  'h["content-disposition"] == ["attachment; filename=\"Donn__es____.csv\"; filename*=UTF-8'"''"'Donn%C3%A9es%20%E2%82%AC.csv"]'
acc_check "the extended form decodes to the original name" \
  '__import__("urllib.parse").parse.unquote(h["content-disposition"][0].split("filename*=UTF-8'"''"'")[1]) == "Donn\u00e9es \u20ac.csv"'
other_jar="$ACC_WORK/other-cookies"
grep 'lumvexdb_launch' "$ACC_JAR" >"$other_jar"
acc_req POST /api/connect "$(acc_json_body '{"type": "sqlite", "host": v["p"], "create_if_missing": True}' "p=$TMPDIR/other.db")" "$other_jar"
acc_check "a second session on its own SQLite file" 's == 200'
acc_req GET "/api/download/$stash_id" "" "$other_jar"
acc_check "another session cannot fetch the stashed file" 's == 404'
acc_req GET /api/download/00000000000000000000000000000000
acc_check "an unknown download id is 404" 's == 404'

# --- import: CSV round trip ---
acc_must_run "create the source table" 'CREATE TABLE notes (id INTEGER PRIMARY KEY, title TEXT NOT NULL, body TEXT NOT NULL, qty INTEGER NOT NULL)'
acc_must_run "fill the source table" \
  "INSERT INTO notes (id, title, body, qty) VALUES (1, 'plain', 'nothing special', 3), (2, 'a, b, c', 'commas, inside', 0), (3, 'two
lines', 'line one
line two', -7), (4, 'say \"hi\"', 'quote \" and, comma', 42), (5, '007', 'digits-only title', 5),
(6, 'blanks', ' padded ', 6)"
acc_must_run "create the empty copy" 'CREATE TABLE notes_copy (id INTEGER PRIMARY KEY, title TEXT NOT NULL, body TEXT NOT NULL, qty INTEGER NOT NULL)'
acc_req POST /api/export '{"schema": "main", "table": "notes", "format": "csv"}'
acc_check "export the source table" 's == 200 and t.startswith("id,title,body,qty\n")'
cp "$ACC_WORK/body" "$ACC_WORK/notes.csv"
acc_req POST /api/import "$(python3 -c 'import json,sys; print(json.dumps({"schema": "main", "table": "notes_copy",
  "format": "csv", "data": open(sys.argv[1], encoding="utf-8").read()}))' "$ACC_WORK/notes.csv")"
acc_check "import the exported CSV into the empty copy" \
  's == 200 and d["data"] == {"rows_imported": 6, "errors": []}'
acc_query 'SELECT * FROM notes WHERE id <= 5 ORDER BY id'
cp "$ACC_WORK/body" "$ACC_WORK/notes.json"
acc_query 'SELECT * FROM notes_copy WHERE id <= 5 ORDER BY id'
acc_check "the copy holds the same rows as the source (commas, quotes, line breaks)" \
  's == 200 and d["data"]["rows"] == __import__("json").load(open("'"$ACC_WORK/notes.json"'"))["data"]["rows"]'
acc_query 'SELECT id, body FROM notes_copy WHERE id = 6'
acc_check "blanks around an exported text survive the round trip" 's == 200 and d["data"]["rows"] == [[6, " padded "]]'
acc_query 'SELECT title, typeof(title) FROM notes_copy WHERE id = 5'
acc_check "a digits-only cell stays text in a text column" 's == 200 and d["data"]["rows"] == [["007", "text"]]'

# --- import: an overwrite whose last row is broken changes nothing ---
acc_query 'SELECT * FROM notes_copy ORDER BY id'
cp "$ACC_WORK/body" "$ACC_WORK/before.json"
overwrite() {  # overwrite DESCRIPTION CSV
  acc_req POST /api/import "$(acc_json_body '{"schema": "main", "table": "notes_copy", "format": "csv",
    "data": v["csv"], "mode": "overwrite", "confirm": True}' "csv=$2")"
  acc_check "$1: the overwrite fails with an import error" 's == 400 and d["error"]["code"] == "IMPORT_FAILED"'
  acc_query 'SELECT * FROM notes_copy ORDER BY id'
  acc_check "$1: the table is unchanged" \
    's == 200 and d["data"]["rows"] == __import__("json").load(open("'"$ACC_WORK/before.json"'"))["data"]["rows"]'
}
overwrite "last row with a column missing" $'id,title,body,qty\n10,fresh,row,1\n11,"also, fresh",row,2\n12,broken'
overwrite "last row with an open quote" $'id,title,body,qty\n10,fresh,row,1\n11,"never closed,row,2\n'
overwrite "last row repeating a key" $'id,title,body,qty\n10,fresh,row,1\n11,second,row,2\n10,again,row,3\n'
acc_req POST /api/import '{"schema": "main", "table": "notes_copy", "format": "csv", "data": "id,title,body,qty\n", "mode": "overwrite"}'
acc_check "an overwrite without confirm is refused" 's == 409 and d["error"]["operations"] == ["IMPORT_OVERWRITE"]'
