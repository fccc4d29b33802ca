#!/usr/bin/env bash
# Acceptance: the factory reset through the page's routes, on a data folder that also holds
# the user's own files. After the reset, 15 s later while the server still runs its
# background flush, and after the quit that follows, the foreign files are there byte for
# byte and no document of the program is, though a scratchpad and settings were saved just
# before the reset. The real lumvexdb_server and curl.
# usage: factory_reset.sh PATH/TO/lumvexdb_server
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
acc_setup
data="$LUMVEXDB_DATA_DIR"

mkdir -p "$data/code/repo"
printf '%s' '{"folders":[{"path":"."}]}' >"$data/code/repo/workspace.json"
printf '%s' 'keep me' >"$data/code/keep.txt"
ln -s "$ACC_WORK/nowhere" "$data/code/dangling"
foreign_sum() { (cd "$data" && find code -print0 | sort -z | xargs -0 ls -ld --time-style=+ | awk '{print $1, $NF}' && cat code/repo/workspace.json code/keep.txt) | sha256sum; }
before=$(foreign_sum)
program_documents() { find "$data" \( -name profile.json -o -name workspace.json -o -name 'secrets.enc' \) -not -path "$data/code/*" | wc -l; }

acc_start "$1"
acc_req POST /api/demo/connect '{}'
acc_check "a demo session" 's == 200'
acc_req PUT /api/scratchpads/pad-1 '{"title":"saved just before","cells":[]}'
acc_check "a scratchpad is saved" 's == 200 and d["data"]["saved"] is True'
acc_req POST /api/settings '{"theme":"dark"}'
acc_check "and a setting" 's == 200'
acc_req POST /api/reset/factory '{}'
acc_check "the reset answers its report without errors" 's == 200 and d["data"]["errors"] == []'
acc_req PUT /api/scratchpads/pad-2 '{"title":"after the reset","cells":[]}'
acc_check "a save after the reset is refused" 's == 500'
acc_assert "right after the reset the foreign files are untouched" test "$(foreign_sum)" = "$before"
acc_assert "and no document of the program is there" test "$(program_documents)" -eq 0
# The server keeps running: the background flush (every 5 s for files) writes nothing back.
sleep 15
acc_assert "15 s later the foreign files are still untouched" test "$(foreign_sum)" = "$before"
acc_assert "and still no document of the program is there" test "$(program_documents)" -eq 0
acc_req POST /api/quit '{}'
acc_check "the quit answers at once" 's == 200 and d == {"data": {"quitting": True}}'
for _ in $(seq 1 300); do kill -0 "$ACC_SERVER_PID" 2>/dev/null || break; sleep 0.1; done
wait "$ACC_SERVER_PID"
acc_assert "the program ends with status 0 after its shutdown flush" test "$?" -eq 0
ACC_SERVER_PID=""
acc_assert "the shutdown flushed nothing back" grep -q "LumvexDB shutdown complete" "$ACC_WORK/server.err"
acc_assert "the foreign files and the link are untouched" test "$(foreign_sum)" = "$before"
acc_assert "no document of the program is left" test "$(program_documents)" -eq 0
acc_assert "and no namespace folder" test ! -e "$data/shared"
