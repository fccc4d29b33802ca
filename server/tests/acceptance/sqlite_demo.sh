#!/usr/bin/env bash
# Acceptance: the demo database through the real lumvexdb_server: demo connect and the
# session, the row limit of the query route, the confirmation of writing statements
# (single use, bound to the schema it was issued for), and the catalogue routes.
# usage: sqlite_demo.sh PATH/TO/lumvexdb_server
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
acc_setup
acc_start "$1"

# --- the security baseline in front of every route ---
ACC_STATUS=$(curl -s -o "$ACC_WORK/body" -D "$ACC_WORK/head" -w '%{http_code}' -X POST "$ACC_BASE/api/demo/connect")
acc_check "an API call without the launch cookie is refused" \
  's == 401 and d["error"]["code"] == "AUTH_FAILED"'
ACC_STATUS=$(curl -s -o "$ACC_WORK/body" -D "$ACC_WORK/head" -w '%{http_code}' -b "$ACC_JAR" -X POST \
  -H 'Origin: http://evil.example' "$ACC_BASE/api/demo/connect")
acc_check "a state-changing call from a foreign Origin is refused" 's == 403'

# --- demo connect and the session ---
acc_req POST /api/demo/connect
acc_check "demo connect answers the session body" \
  's == 200 and d["data"]["database_type"] == "sqlite" and len(d["data"]["token"]) > 20'
acc_check "demo connect sets the session cookie" \
  'any(c.startswith("lumvexdb_session=" + d["data"]["token"] + ";") and "HttpOnly" in c and "SameSite=Strict" in c
       for c in h.get("set-cookie", []))'
acc_assert "the cookie jar holds the session cookie" grep -q lumvexdb_session "$ACC_JAR"

acc_req GET /api/session
acc_check "the session describes the demo database" \
  's == 200 and d["data"]["connected"] is True and d["data"]["database_type"] == "Sqlite"
   and d["data"]["host"].endswith("/demo/chinook.db") and d["data"]["schemas"] == ["main"]
   and d["data"]["metadata"]["database_type"] == "sqlite"'

acc_query 'SELECT COUNT(*) FROM Track'
acc_check "the demo holds 3503 tracks" 's == 200 and d["data"]["type"] == "rows" and d["data"]["rows"] == [[3503]]'

acc_query 'SELECT * FROM Track'
acc_check "an unlimited SELECT returns at most the default row limit of 1000" \
  's == 200 and 0 < len(d["data"]["rows"]) <= 1000'
acc_check "an unlimited SELECT cut at the row limit says truncated" 's == 200 and d["data"]["truncated"] is True'

acc_query 'SELECT TrackId FROM Track ORDER BY TrackId LIMIT 5'
acc_check "a SELECT with its own LIMIT returns exactly those rows" \
  's == 200 and d["data"]["rows"] == [[1], [2], [3], [4], [5]] and d["data"]["truncated"] is False'

# --- confirmation of writing statements ---
del1='DELETE FROM InvoiceLine WHERE InvoiceLineId = 1'
acc_query "$del1"
acc_check "a DELETE with WHERE needs confirmation" \
  's == 409 and d["error"]["code"] == "CONFIRMATION_REQUIRED" and d["error"]["operations"] == ["NON_READ_ONLY"]
   and len(d["error"]["confirmation_token"]) == 32'
token1=$(acc_value 'd["error"]["confirmation_token"]')

acc_req POST /api/query/confirm "$(acc_json_body '{"sql": v["q"], "confirm": False, "confirmation_token": v["t"]}' "q=$del1" "t=$token1")"
acc_check "confirm false is refused as UNCONFIRMED" \
  's == 409 and d["error"]["operations"] == ["UNCONFIRMED"] and d["error"]["confirmation_token"] == ""'

confirm_body=$(acc_json_body '{"sql": v["q"], "confirm": True, "confirmation_token": v["t"]}' "q=$del1" "t=$token1")
acc_req POST /api/query/confirm "$confirm_body"
acc_check "the confirmed DELETE removes one row" \
  's == 200 and d["data"]["type"] == "affected" and d["data"]["affected_rows"] == 1'
acc_query 'SELECT COUNT(*), SUM(InvoiceLineId = 1) FROM InvoiceLine'
acc_check "InvoiceLine lost exactly row 1" 's == 200 and d["data"]["rows"][0][0] == 2239 and d["data"]["rows"][0][1] in (0, None)'

acc_req POST /api/query/confirm "$confirm_body"
acc_check "replaying a spent confirmation token is refused" \
  's == 401 and d["error"]["code"] == "AUTH_FAILED"
   and d["error"]["message"] == "Authentication failed: Confirmation token invalid or expired"'

del2='DELETE FROM InvoiceLine WHERE InvoiceLineId = 2'
acc_query "$del2"
token2=$(acc_value 'd["error"]["confirmation_token"]')
acc_req POST /api/query/confirm "$(acc_json_body '{"sql": v["q"] + " ", "confirm": True, "confirmation_token": v["t"]}' "q=$del2" "t=$token2")"
acc_check "a confirmation for other SQL text is refused" \
  's == 401 and d["error"]["message"] == "Authentication failed: Confirmation SQL does not match the pending prompt"'

acc_query "$del2"
token3=$(acc_value 'd["error"]["confirmation_token"]')
acc_req PUT /api/schemas/main/use
acc_check "choosing the schema main succeeds" 's == 200 and d["data"]["schema"] == "main"'
acc_req POST /api/query/confirm "$(acc_json_body '{"sql": v["q"], "confirm": True, "confirmation_token": v["t"]}' "q=$del2" "t=$token3")"
acc_check "a token issued before a schema switch is refused after it" 's == 401 and d["error"]["code"] == "AUTH_FAILED"'
acc_query 'SELECT COUNT(*) FROM InvoiceLine WHERE InvoiceLineId = 2'
acc_check "the refused DELETE left row 2 in place" 's == 200 and d["data"]["rows"] == [[1]]'

# --- catalogue ---
acc_req GET /api/schemas
acc_check "schemas of the demo" 's == 200 and d["data"]["schemas"] == ["main"]'

acc_req GET /api/schemas/main/tables
acc_check "tables of the demo" \
  's == 200 and sorted(x["name"] for x in d["data"]["tables"]) == sorted(["Album", "Artist", "Customer",
   "Employee", "Genre", "Invoice", "InvoiceLine", "MediaType", "Playlist", "PlaylistTrack", "Track"])'

acc_req GET /api/schemas/main/tables/Track/columns
acc_check "columns of Track in table order with the key marked" \
  's == 200 and [c["name"] for c in d["data"]["columns"]] == ["TrackId", "Name", "AlbumId", "MediaTypeId",
   "GenreId", "Composer", "Milliseconds", "Bytes", "UnitPrice"]
   and [c["name"] for c in d["data"]["columns"] if c["is_primary_key"]] == ["TrackId"]
   and [c["nullable"] for c in d["data"]["columns"]][:3] == [False, False, True]'

acc_req GET /api/schemas/main/tables/PlaylistTrack/columns
acc_check "both columns of a composite key are marked" \
  's == 200 and [c["name"] for c in d["data"]["columns"] if c["is_primary_key"]] == ["PlaylistId", "TrackId"]'

acc_req GET /api/schemas/main/tables/Track/indexes
acc_check "indexes of Track" \
  's == 200 and {(i["name"], tuple(i["columns"]), i["is_unique"]) for i in d["data"]["indexes"]} >= {
   ("IFK_TrackAlbumId", ("AlbumId",), False), ("IFK_TrackGenreId", ("GenreId",), False),
   ("IFK_TrackMediaTypeId", ("MediaTypeId",), False)}'

acc_req GET /api/schemas/main/tables/Track/foreign-keys
acc_check "foreign keys of Track" \
  's == 200 and sorted((f["column"], f["referenced_table"], f["referenced_column"]) for f in d["data"]["foreign_keys"]) == [
   ("AlbumId", "Album", "AlbumId"), ("GenreId", "Genre", "GenreId"), ("MediaTypeId", "MediaType", "MediaTypeId")]'

acc_must_run "a view is created through the confirmed query route" \
  'CREATE VIEW "RockTracks" AS SELECT TrackId, Name FROM Track WHERE GenreId = 1'
acc_req GET /api/schemas/main/tables/RockTracks/view-definition
acc_check "the view definition is the view's SELECT" \
  's == 200 and "SELECT TrackId, Name FROM Track WHERE GenreId = 1" in d["data"]["definition"]'
acc_req GET /api/schemas/main/tables/NoSuchView/view-definition
acc_check "a missing view has a null definition" 's == 200 and d["data"]["definition"] is None'
acc_req GET /api/schemas/main/tables/Genre/view-definition
acc_check "a table is no view" 's == 200 and d["data"]["definition"] is None'

acc_req GET /api/schemas/main/tables/Genre/ddl
acc_check "DDL of Genre" \
  's == 200 and d["data"]["ddl"].startswith("CREATE TABLE \"Genre\"") and "PRIMARY KEY (\"GenreId\")" in d["data"]["ddl"]'

acc_req GET '/api/autocomplete?prefix=TR'
acc_check "autocomplete for a prefix, letter case ignored" \
  's == 200 and d["data"]["tables"] == ["Track"]
   and set(d["data"]["columns"]) == {"InvoiceLine.TrackId", "PlaylistTrack.TrackId", "Track.TrackId", "RockTracks.TrackId"}'
acc_req POST /api/autocomplete '{"schema": "main", "prefix": "playlistt"}'
acc_check "autocomplete from a POST body" 's == 200 and d["data"]["tables"] == ["PlaylistTrack"] and d["data"]["columns"] == []'

# --- disconnect ---
acc_req DELETE /api/disconnect
acc_check "disconnect clears the session cookie" \
  's == 200 and any(c.startswith("lumvexdb_session=;") and "Max-Age=0" in c for c in h.get("set-cookie", []))'
acc_req GET /api/session
acc_check "after disconnect there is no session" 's == 401'
