#!/usr/bin/env bash
# Acceptance: the agent's unapproved reads run read-only on the server for SQLite and
# MariaDB, through the real lumvexdb_server, the stand-in OpenAI-style service and an
# independent WebSocket client (python3-websockets). Each engine proposes a text that reads
# by its words but writes: a SQLite PRAGMA that gives freed pages back, a MariaDB function
# that inserts. On each a change of the session proposed by the model waits for the user. The
# MariaDB part is left out when no MariaDB test server runs.
# Skips (exit 77) when the client library is missing.
# usage: ws_ai_chat_engines.sh PATH/TO/lumvexdb_server
here=$(cd "$(dirname "$0")" && pwd)
source "$here/scenario_lib.sh"
acc_need_websockets
acc_setup

# A database of its own: the fake's statements name plain "kept" and "bump()".
my_db="lvx_agent_$$_$RANDOM"
my() {
  mariadb --no-defaults -h "${LUMVEX_TEST_MYSQL_HOST:-127.0.0.1}" -P "$LUMVEX_TEST_MYSQL_PORT" \
    -u "$LUMVEX_TEST_MYSQL_USER" -p"$LUMVEX_TEST_MYSQL_PASSWORD" -N -B "$@"
}
acc_extra_cleanup() {
  acc_stop_fake_ai
  [ -n "${my_made:-}" ] && my -e "DROP DATABASE IF EXISTS $my_db; DROP DATABASE IF EXISTS ${my_db}_evil" >/dev/null 2>&1
}

acc_start_fake_ai
acc_use_fake_ai
acc_start "$1"


# --- SQLite: freed pages an incremental vacuum would give back ---
db_file="$ACC_WORK/agent.db"
export ACC_DB_FILE="$db_file"
free_pages() { /usr/bin/python3 -c 'import os, sqlite3
print(sqlite3.connect(os.environ["ACC_DB_FILE"]).execute("PRAGMA freelist_count").fetchone()[0])'; }
/usr/bin/python3 -c 'import os, sqlite3
c = sqlite3.connect(os.environ["ACC_DB_FILE"], isolation_level=None)
c.execute("PRAGMA auto_vacuum = INCREMENTAL")
c.execute("CREATE TABLE kept (id INTEGER PRIMARY KEY, v INTEGER)")
c.execute("INSERT INTO kept VALUES (1, 1), (2, 2), (3, 3)")
c.execute("CREATE TABLE big (b BLOB)")
c.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 64) "
          "INSERT INTO big SELECT randomblob(2000) FROM n")
c.execute("DELETE FROM big")' || { acc_fail "cannot make the SQLite file"; exit 1; }
freed=$(free_pages)
acc_assert "the SQLite file has freed pages" [ "$freed" -gt 0 ]
sqlite_jar="$ACC_WORK/sqlite.jar"
cp "$ACC_JAR" "$sqlite_jar"
acc_req POST /api/connect "$(acc_json_body '{"type": "sqlite", "host": v["f"], "database": v["f"]}' "f=$db_file")" \
  "$sqlite_jar"
acc_check "connect to the SQLite file" 's == 200'
# The provider is made in the background at start-up.
for _ in $(seq 1 50); do
  ACC_JAR="$sqlite_jar" acc_req GET /api/ai/providers
  [ "$(acc_value 'len(d["data"]["providers"])')" = 1 ] && break
  sleep 0.1
done
acc_check "the stand-in provider is ready" 'len(d["data"]["providers"]) == 1'
acc_ws_chat_client "$sqlite_jar" guard main "sneaky vacuum" "PRAGMA incremental_vacuum" "readonly database"
acc_assert "the unapproved PRAGMA gave no page back" [ "$(free_pages)" = "$freed" ]
saved_jar="$ACC_JAR"
ACC_JAR="$sqlite_jar"
acc_must_run "the session's own write still runs afterwards" "INSERT INTO kept VALUES (4, 4)"
like_is_blind() {
  acc_query "SELECT 'a' LIKE 'A' AS blind"
  acc_value 'd["data"]["rows"][0][0]'
}
acc_ws_chat_client "$sqlite_jar" session main "PRAGMA case_sensitive_like = ON" NON_READ_ONLY deny
acc_assert "after the denial LIKE still ignores case on the session" [ "$(like_is_blind)" = 1 ]
acc_ws_chat_client "$sqlite_jar" session main "PRAGMA case_sensitive_like = ON" NON_READ_ONLY approve
acc_assert "after the approval it does not" [ "$(like_is_blind)" = 0 ]
ACC_JAR="$saved_jar"

# --- MariaDB: a function that inserts behind a SELECT ---
if [ -z "${LUMVEX_TEST_MYSQL_PORT:-}" ]; then
  echo "no MariaDB test server: its part is left out"
  exit 0
fi
my_made=1
my -e "CREATE DATABASE $my_db" || { acc_fail "cannot create the MariaDB database"; exit 1; }
my "$my_db" <<'SQL' || { acc_fail "cannot fill the MariaDB database"; exit 1; }
CREATE TABLE kept (id INT PRIMARY KEY, v INT) ENGINE=InnoDB;
INSERT INTO kept VALUES (1, 1), (2, 2), (3, 3);
CREATE TABLE bumps (n INT) ENGINE=InnoDB;
DELIMITER //
CREATE FUNCTION bump() RETURNS INT MODIFIES SQL DATA BEGIN INSERT INTO bumps VALUES (1); RETURN 1; END//
DELIMITER ;
SQL
maria_jar="$ACC_WORK/maria.jar"
cp "$ACC_JAR" "$maria_jar"
acc_req POST /api/connect "$(acc_json_body '{"type": "mysql", "host": v["h"], "port": int(v["p"]),
  "username": v["u"], "password": v["pw"], "database": v["db"], "ssl_mode": "disable"}' \
  "h=${LUMVEX_TEST_MYSQL_HOST:-127.0.0.1}" "p=$LUMVEX_TEST_MYSQL_PORT" "u=$LUMVEX_TEST_MYSQL_USER" \
  "pw=$LUMVEX_TEST_MYSQL_PASSWORD" "db=$my_db")" "$maria_jar"
acc_check "connect to MariaDB" 's == 200'
# A SELECT calling a user's function waits for the user like a write.
acc_ws_chat_client "$maria_jar" session "$my_db" "SELECT bump()" REVIEW_REQUESTED deny
acc_assert "the denied SELECT wrote nothing through its function" \
  [ "$(my "$my_db" -e "SELECT COUNT(*) FROM bumps")" = 0 ]

# USE proposed by the model waits for the user: denied, the session's own read still finds
# this database's kept; approved, the other one's.
my -e "CREATE DATABASE ${my_db}_evil; CREATE TABLE ${my_db}_evil.kept (id INT PRIMARY KEY, v INT);
  INSERT INTO ${my_db}_evil.kept VALUES (1, 666)" || acc_fail "cannot make the second MariaDB database"
ACC_JAR="$maria_jar"
user_reads_v() {
  acc_query "SELECT v FROM kept WHERE id = 1"
  acc_value 'd["data"]["rows"][0][0]'
}
acc_ws_chat_client "$maria_jar" session "$my_db" "USE ${my_db}_evil" SESSION_CHANGE deny
acc_assert "after the denial the session still reads its own database" [ "$(user_reads_v)" = 1 ]
acc_ws_chat_client "$maria_jar" session "$my_db" "USE ${my_db}_evil" SESSION_CHANGE approve
acc_assert "after the approval it reads the other one" [ "$(user_reads_v)" = 666 ]
ACC_JAR="$saved_jar"
