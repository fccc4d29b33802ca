/*
 * Builds, once, a list of thirteen reply records: six for "mssql" first, then seven for "oracle".
 * Each record holds an area label, the full SQL text, the column names and one row of text cells.
 * A fake server can look up an incoming statement by its sql field and answer with the matching
 * columns and rows. Every field is a view over a string literal, so the records stay valid for as
 * long as the program runs.
 */
#pragma once
// The statements the monitor sends to SQL Server and Oracle, in order, each with rows in the
// engine's own column case. Engine-neutral, so a wire fake of either server can replay it.
#include <string_view>
#include <vector>

namespace lumvex::perf::testing {

// One scripted reply. It owns no character storage, so copying a record only copies views that
// point into static literals.
struct GoldenStatement {
  std::string_view engine;  // "mssql" or "oracle"
  // Names the snapshot part the statement feeds. Both engines share "processes",
  // "connection_stats", "blocking", "locks", "server_params" and "top_queries", and only oracle
  // has "probe".
  std::string_view area;
  // Each statement is written as adjacent literals that the compiler joins with no separator. The
  // space at the end or start of each piece is therefore part of the statement, and dropping one
  // changes the text a fake must match.
  std::string_view sql;
  // Columns use the case the server reports. SQL Server keeps each alias as written, while Oracle
  // folds unquoted aliases to upper case, so the oracle alias max_conn is listed as MAX_CONN. The
  // unaliased probe column is listed as COUNT(*).
  std::vector<std::string_view> columns;
  // Every entry has exactly one row, and that row has one cell per column. Derived cells agree
  // with their inputs: in mssql top_queries, 10.5 total ms over 4 calls gives the 2.625 avg cell,
  // and in oracle, 5 ms over 2 executions gives 2.5.
  std::vector<std::vector<std::string_view>> rows;
};

// Returns a reference to a function-local static. C++ initialises it once, on the first call, with
// thread-safe initialisation, and never rebuilds it. Every caller sees the same vector.
inline const std::vector<GoldenStatement>& golden_statements() {
  // Within oracle the privilege probe comes first. Its outer ROWNUM = 1 keeps at most one row from
  // three routes: session privileges, session roles, or SELECT/READ on all five listed views, so
  // the expected count is 0 or 1. In mssql top_queries, [_] makes LIKE match a literal underscore,
  // which filters out statements that read sys.dm_ views, sys.configurations or
  // INFORMATION_SCHEMA.
  static const std::vector<GoldenStatement> list = {
      {"mssql", "processes",
       "SELECT r.session_id, s.login_name, s.host_name, DB_NAME(r.database_id) AS db_name, r.status, "
       "r.command, r.wait_type, r.wait_time, r.cpu_time, r.total_elapsed_time / 1000 AS elapsed_secs, "
       "SUBSTRING(t.text, (r.statement_start_offset/2)+1, CASE WHEN r.statement_end_offset = -1 THEN "
       "LEN(t.text) ELSE (r.statement_end_offset - r.statement_start_offset)/2 + 1 END) AS sql_text FROM "
       "sys.dm_exec_requests r JOIN sys.dm_exec_sessions s ON r.session_id = s.session_id CROSS APPLY "
       "sys.dm_exec_sql_text(r.sql_handle) t WHERE s.is_user_process = 1 ORDER BY r.total_elapsed_time DESC",
       {"session_id", "login_name", "host_name", "db_name", "status", "command", "wait_type", "wait_time", "cpu_time", "elapsed_secs", "sql_text"},
       {{"57", "app", "web1", "shop", "running", "SELECT", "", "0", "3", "2", "SELECT 1"}}},
      {"mssql", "connection_stats",
       "SELECT (SELECT CAST(value_in_use AS INT) FROM sys.configurations WHERE name = 'user connections') AS"
       " max_conn, (SELECT COUNT(*) FROM sys.dm_exec_sessions WHERE is_user_process = 1) AS total, (SELECT "
       "COUNT(*) FROM sys.dm_exec_requests r JOIN sys.dm_exec_sessions s ON r.session_id = s.session_id "
       "WHERE s.is_user_process = 1) AS active, (SELECT COUNT(*) FROM sys.dm_exec_sessions WHERE "
       "is_user_process = 1 AND status = 'sleeping') AS idle, (SELECT COUNT(*) FROM sys.dm_exec_requests "
       "WHERE blocking_session_id != 0) AS waiting",
       {"max_conn", "total", "active", "idle", "waiting"},
       {{"0", "12", "3", "9", "1"}}},
      {"mssql", "blocking",
       "SELECT r.session_id AS waiting_pid, r.blocking_session_id AS blocker_pid, r.wait_type, r.wait_time /"
       " 1000 AS wait_secs, t.text AS waiting_sql FROM sys.dm_exec_requests r CROSS APPLY "
       "sys.dm_exec_sql_text(r.sql_handle) t WHERE r.blocking_session_id != 0",
       {"waiting_pid", "blocker_pid", "wait_type", "wait_secs", "waiting_sql"},
       {{"58", "57", "LCK_M_S", "4", "SELECT * FROM t"}}},
      {"mssql", "locks",
       "SELECT request_session_id AS pid, resource_type, request_mode, resource_description AS object, "
       "request_status AS status FROM sys.dm_tran_locks WHERE request_status = 'WAIT' ORDER BY "
       "request_session_id",
       {"pid", "resource_type", "request_mode", "object", "status"},
       {{"58", "OBJECT", "S", "1:2", "WAIT"}}},
      {"mssql", "server_params",
       "SELECT name, CAST(value_in_use AS NVARCHAR(256)) AS value, description FROM sys.configurations WHERE"
       " name IN ('max degree of parallelism', 'cost threshold for parallelism', 'max server memory (MB)', "
       "'min server memory (MB)', 'user connections', 'locks', 'max worker threads', 'blocked process "
       "threshold (s)', 'query wait (s)') ORDER BY name",
       {"name", "value", "description"},
       {{"user connections", "0", "Number of user connections allowed"}}},
      {"mssql", "top_queries",
       "SELECT TOP 25 CONVERT(VARCHAR(64), qs.query_hash, 2) AS digest, SUBSTRING(st.text, "
       "(qs.statement_start_offset/2)+1, CASE WHEN qs.statement_end_offset = -1 THEN LEN(st.text) ELSE "
       "(qs.statement_end_offset - qs.statement_start_offset)/2 + 1 END) AS sql_text, qs.execution_count AS "
       "call_count, qs.total_elapsed_time / 1000.0 AS total_exec_ms, qs.total_elapsed_time / 1000.0 / "
       "qs.execution_count AS avg_exec_ms, qs.max_elapsed_time / 1000.0 AS max_exec_ms, "
       "qs.total_logical_reads AS rows_examined, qs.total_rows AS rows_sent FROM sys.dm_exec_query_stats qs "
       "CROSS APPLY sys.dm_exec_sql_text(qs.sql_handle) st WHERE st.text NOT LIKE '%sys.dm[_]%' AND st.text "
       "NOT LIKE '%sys.configurations%' AND st.text NOT LIKE '%INFORMATION[_]SCHEMA%' ORDER BY "
       "qs.total_elapsed_time DESC",
       {"digest", "sql_text", "call_count", "total_exec_ms", "avg_exec_ms", "max_exec_ms", "rows_examined", "rows_sent"},
       {{"0A1B", "SELECT * FROM t", "4", "10.5", "2.625", "7", "80", "40"}}},
      {"oracle", "probe",
       "SELECT COUNT(*) FROM ( SELECT 1 FROM SESSION_PRIVS WHERE PRIVILEGE IN ('SELECT ANY TABLE','SELECT "
       "ANY DICTIONARY') UNION ALL SELECT 1 FROM SESSION_ROLES WHERE ROLE IN "
       "('SELECT_CATALOG_ROLE','OEM_MONITOR') UNION ALL SELECT 1 FROM ( SELECT COUNT(DISTINCT TABLE_NAME) AS"
       " n FROM USER_TAB_PRIVS WHERE TABLE_NAME IN "
       "('V_$SESSION','V_$SQL','V_$LOCK','V_$PARAMETER','V_$SQLSTATS') AND PRIVILEGE IN ('SELECT','READ') ) "
       "WHERE n >= 5 /* must equal the number of views listed above; keep in sync with the V$ queries in "
       "get_snapshot */ ) WHERE ROWNUM = 1",
       {"COUNT(*)"},
       {{"1"}}},
      {"oracle", "processes",
       "SELECT s.SID, s.SERIAL#, s.USERNAME, s.OSUSER, s.MACHINE, s.STATUS, s.STATE, s.WAIT_CLASS, s.EVENT, "
       "s.SECONDS_IN_WAIT, (SELECT SQL_TEXT FROM V$SQL WHERE SQL_ID = s.SQL_ID AND ROWNUM = 1) AS SQL_TEXT "
       "FROM V$SESSION s WHERE s.TYPE = 'USER' AND s.USERNAME IS NOT NULL ORDER BY s.SECONDS_IN_WAIT DESC "
       "NULLS LAST",
       {"SID", "SERIAL#", "USERNAME", "OSUSER", "MACHINE", "STATUS", "STATE", "WAIT_CLASS", "EVENT", "SECONDS_IN_WAIT", "SQL_TEXT"},
       {{"123", "4567", "APP", "app", "web1", "ACTIVE", "WAITING", "User I/O", "db file sequential read", "3", "SELECT 1 FROM DUAL"}}},
      {"oracle", "connection_stats",
       "SELECT (SELECT VALUE FROM V$PARAMETER WHERE NAME = 'sessions') AS max_conn, (SELECT COUNT(*) FROM "
       "V$SESSION WHERE TYPE = 'USER') AS total, (SELECT COUNT(*) FROM V$SESSION WHERE TYPE = 'USER' AND "
       "STATUS = 'ACTIVE') AS active, (SELECT COUNT(*) FROM V$SESSION WHERE TYPE = 'USER' AND STATUS = "
       "'INACTIVE') AS idle, (SELECT COUNT(*) FROM V$SESSION WHERE TYPE = 'USER' AND STATE = 'WAITING' AND "
       "WAIT_CLASS != 'Idle') AS waiting FROM DUAL",
       {"MAX_CONN", "TOTAL", "ACTIVE", "IDLE", "WAITING"},
       {{"472", "10", "2", "8", "1"}}},
      {"oracle", "locks",
       "SELECT l.SID, l.TYPE, l.LMODE, l.REQUEST, l.ID1, l.ID2 FROM V$LOCK l WHERE l.REQUEST > 0 ORDER BY "
       "l.SID",
       {"SID", "TYPE", "LMODE", "REQUEST", "ID1", "ID2"},
       {{"124", "TX", "0", "6", "65544", "1234"}}},
      {"oracle", "blocking",
       "SELECT w.SID AS waiting_sid, w.SERIAL# AS waiting_serial, (SELECT SQL_TEXT FROM V$SQL WHERE SQL_ID ="
       " w.SQL_ID AND ROWNUM = 1) AS waiting_sql, h.SID AS blocker_sid, h.SERIAL# AS blocker_serial, (SELECT"
       " SQL_TEXT FROM V$SQL WHERE SQL_ID = h.SQL_ID AND ROWNUM = 1) AS blocker_sql, w.SECONDS_IN_WAIT AS "
       "wait_secs FROM V$SESSION w JOIN V$SESSION h ON w.BLOCKING_SESSION = h.SID WHERE w.BLOCKING_SESSION "
       "IS NOT NULL AND w.BLOCKING_SESSION != 0",
       {"WAITING_SID", "WAITING_SERIAL", "WAITING_SQL", "BLOCKER_SID", "BLOCKER_SERIAL", "BLOCKER_SQL", "WAIT_SECS"},
       {{"124", "9", "UPDATE t SET a = 1", "123", "4567", "", "30"}}},
      {"oracle", "server_params",
       "SELECT NAME, VALUE, DESCRIPTION FROM V$PARAMETER WHERE NAME IN ('sessions', 'processes', "
       "'open_cursors', 'sga_target', 'pga_aggregate_target', 'db_cache_size', 'shared_pool_size', "
       "'cursor_sharing', 'parallel_max_servers', 'undo_retention') ORDER BY NAME",
       {"NAME", "VALUE", "DESCRIPTION"},
       {{"sessions", "472", "user and system sessions"}}},
      {"oracle", "top_queries",
       "SELECT * FROM (SELECT SQL_ID, SQL_TEXT, EXECUTIONS, ELAPSED_TIME / 1000.0 AS total_exec_ms, "
       "ELAPSED_TIME / 1000.0 / NULLIF(EXECUTIONS, 0) AS avg_exec_ms, DISK_READS, ROWS_PROCESSED FROM "
       "V$SQLSTATS WHERE EXECUTIONS > 0 AND SQL_TEXT NOT LIKE '%V$SQLSTATS%' AND SQL_TEXT NOT LIKE "
       "'%V$SESSION%' ORDER BY ELAPSED_TIME DESC NULLS LAST) WHERE ROWNUM <= 25",
       {"SQL_ID", "SQL_TEXT", "EXECUTIONS", "TOTAL_EXEC_MS", "AVG_EXEC_MS", "DISK_READS", "ROWS_PROCESSED"},
       {{"abc123", "SELECT * FROM t", "2", "5", "2.5", "7", "8"}}},
  };
  // The list lives until program exit, so the returned reference and every view inside it never
  // dangle.
  return list;
}

}  // namespace lumvex::perf::testing
