/*
 * Holds every monitoring statement as a constant, grouped by engine, for the snapshot,
 * process-list and sample code to pick by database type. Column names and aliases here are the
 * contract with the readers: connection stats, blocking rows and parameter values are read by
 * column name, so an alias and its reader must change together. MySQL and MariaDB variants share
 * aliases so one mapper handles both. The Redshift variants are cut-down copies of the PostgreSQL
 * ones.
 */
#pragma once
// The monitoring statements, sent exactly as written here.
#include <string_view>

namespace lumvex::perf::sql {

// PostgreSQL (the client-backend filters and the blocking-pid fallback are left out on Redshift).
// A login without pg_read_all_stats sees other roles' sessions with their type and details
// hidden (NULL); those with a user are kept, the server's own user-less processes are not.
inline constexpr std::string_view kPgClientSessions =
    "(backend_type = 'client backend' OR (backend_type IS NULL AND usesysid IS NOT NULL))";
// Excludes the monitor's own backend through pg_backend_pid(). Duration is whole seconds since the
// current query started, not since connecting, and sessions with no query_start get a NULL
// duration that sorts last.
inline constexpr std::string_view kPgProcesses =
    "SELECT pid, usename, datname, client_addr::text, state, wait_event_type, wait_event, EXTRACT(EPOCH FROM (now() - "
    "query_start))::int AS duration_secs, query FROM pg_stat_activity WHERE pid != pg_backend_pid() AND (backend_type "
    "= 'client backend' OR (backend_type IS NULL AND usesysid IS NOT NULL)) ORDER BY duration_secs DESC NULLS LAST";
inline constexpr std::string_view kRedshiftProcesses =
    "SELECT pid, usename, datname, client_addr::text, state, wait_event_type, wait_event, EXTRACT(EPOCH FROM (now() - "
    "query_start))::int AS duration_secs, query FROM pg_stat_activity WHERE pid != pg_backend_pid() ORDER BY "
    "duration_secs DESC NULLS LAST";
// Returns exactly one row, with each state counted by FILTER in a single scan. For example, 3
// active, 5 idle and 1 idle-in-transaction sessions give a total of 9, so total can exceed active
// plus idle. max_conn comes from pg_settings.
inline constexpr std::string_view kPgConnectionStats =
    "SELECT (SELECT setting::int FROM pg_settings WHERE name = 'max_connections') AS max_conn, count(*) AS total, "
    "count(*) FILTER (WHERE state = 'active') AS active, count(*) FILTER (WHERE state = 'idle') AS idle, count(*) "
    "FILTER (WHERE state = 'idle in transaction') AS idle_in_txn, count(*) FILTER (WHERE wait_event_type = 'Lock') AS "
    "waiting_on_lock FROM pg_stat_activity WHERE backend_type = 'client backend' OR (backend_type IS NULL AND "
    "usesysid IS NOT NULL)";
inline constexpr std::string_view kRedshiftConnectionStats =
    "SELECT (SELECT setting::int FROM pg_settings WHERE name = 'max_connections') AS max_conn, count(*) AS total, "
    "count(*) FILTER (WHERE state = 'active') AS active, count(*) FILTER (WHERE state = 'idle') AS idle, count(*) "
    "FILTER (WHERE state = 'idle in transaction') AS idle_in_txn, count(*) FILTER (WHERE wait_event_type = 'Lock') AS "
    "waiting_on_lock FROM pg_stat_activity";
// Lists only ungranted locks, at most 100. blocked_by first looks for another session holding a
// granted lock on the same relation, then falls back to the first entry of pg_blocking_pids, whose
// arrays start at 1. A lock on no relation shows as locktype and objid, such as "transactionid:"
// when objid is NULL.
inline constexpr std::string_view kPgLocks =
    "SELECT l.pid::text, l.locktype, l.mode, COALESCE(c.relname, l.locktype || ':' || COALESCE(l.objid::text, '')) AS "
    "object, CASE WHEN l.granted THEN 'GRANTED' ELSE 'WAITING' END AS status, COALESCE((SELECT ba.pid::text FROM "
    "pg_locks bl JOIN pg_stat_activity ba ON ba.pid = bl.pid WHERE bl.relation = l.relation AND bl.granted AND bl.pid "
    "!= l.pid LIMIT 1), (pg_blocking_pids(l.pid))[1]::text) AS blocked_by FROM pg_locks l LEFT JOIN pg_class c ON "
    "c.oid = l.relation WHERE NOT l.granted LIMIT 100";
inline constexpr std::string_view kRedshiftLocks =
    "SELECT l.pid::text, l.locktype, l.mode, COALESCE(c.relname, l.locktype || ':' || COALESCE(l.objid::text, '')) AS "
    "object, CASE WHEN l.granted THEN 'GRANTED' ELSE 'WAITING' END AS status, (SELECT ba.pid::text FROM pg_locks bl "
    "JOIN pg_stat_activity ba ON ba.pid = bl.pid WHERE bl.relation = l.relation AND bl.granted AND bl.pid != l.pid "
    "LIMIT 1) AS blocked_by FROM pg_locks l LEFT JOIN pg_class c ON c.oid = l.relation WHERE NOT l.granted LIMIT 100";
// Produces one row per waiting–blocker pair by unnesting pg_blocking_pids, so a session held up by
// two others gives two rows, at most 50 in all. wait_time runs from the waiter's query start, not
// from the start of its lock wait. Redshift snapshots send this same statement.
inline constexpr std::string_view kPgBlocking =
    "SELECT blocked.pid::text AS waiting_pid, blocked.query AS waiting_sql, EXTRACT(EPOCH FROM (now() - "
    "blocked.query_start))::int AS wait_time, blocker.pid::text AS blocker_pid, blocker.query AS blocker_sql FROM "
    "pg_stat_activity blocked JOIN LATERAL unnest(pg_blocking_pids(blocked.pid)) AS blocker_pid ON true JOIN "
    "pg_stat_activity blocker ON blocker.pid = blocker_pid WHERE cardinality(pg_blocking_pids(blocked.pid)) > 0 LIMIT "
    "50";
// setting is expressed in the unit given by the unit column and is not normalized here; a listed
// name the server lacks is simply absent.
inline constexpr std::string_view kPgServerParams =
    "SELECT name, setting, unit, short_desc, category FROM pg_settings WHERE name IN ('max_connections', "
    "'shared_buffers', 'effective_cache_size', 'work_mem', 'maintenance_work_mem', 'wal_buffers', 'lock_timeout', "
    "'deadlock_timeout', 'statement_timeout', 'idle_in_transaction_session_timeout', 'max_parallel_workers', "
    "'max_worker_processes', 'max_locks_per_transaction', 'log_lock_waits', 'temp_buffers') ORDER BY name";
// Yields no row when the extension is not installed, which leaves the caller's version empty.
inline constexpr std::string_view kPgExtVersion =
    "SELECT extversion FROM pg_extension WHERE extname = 'pg_stat_statements' LIMIT 1";

// MySQL and MariaDB.
inline constexpr std::string_view kMysqlVersion = "SELECT VERSION()";
// Has no filter on user or on the current connection, so the monitor's own thread is listed too.
// Sleeping connections appear with a NULL INFO. TIME is seconds in the current state, longest
// first.
inline constexpr std::string_view kMysqlProcesses =
    "SELECT ID, USER, HOST, DB, COMMAND, TIME, STATE, INFO FROM information_schema.PROCESSLIST ORDER BY TIME DESC";
// Returns one Variable_name and Value row per name present. The snapshot reads only
// Threads_connected and Threads_running.
inline constexpr std::string_view kMysqlStatus =
    "SHOW GLOBAL STATUS WHERE Variable_name IN ('Threads_connected', 'Threads_running', 'Max_used_connections', "
    "'Aborted_connects')";
// One row whose Value column holds the limit.
inline constexpr std::string_view kMysqlMaxConnections = "SHOW GLOBAL VARIABLES WHERE Variable_name = 'max_connections'";
// The MySQL lock table, capped at 100 rows. It holds both granted and waiting locks, told apart by
// LOCK_STATUS.
inline constexpr std::string_view kMysqlLocks =
    "SELECT ENGINE_TRANSACTION_ID, OBJECT_SCHEMA, OBJECT_NAME, LOCK_TYPE, LOCK_MODE, LOCK_STATUS, THREAD_ID FROM "
    "performance_schema.data_locks LIMIT 100";
// Joins data_lock_waits through performance_schema.threads to PROCESSLIST, so both pids are
// processlist IDs, the same IDs as the ID column of kMysqlProcesses. That lets the snapshot merge
// them into one waiting set. wait_time is the waiter's TIME in its current state.
inline constexpr std::string_view kMysqlBlocking =
    "SELECT wt.PROCESSLIST_ID AS waiting_pid, wp.INFO AS waiting_sql, wp.TIME AS wait_time, bt.PROCESSLIST_ID AS "
    "blocking_pid, bp.INFO AS blocking_sql FROM performance_schema.data_lock_waits r JOIN performance_schema.threads wt "
    "ON wt.THREAD_ID = r.REQUESTING_THREAD_ID JOIN performance_schema.threads bt ON bt.THREAD_ID = "
    "r.BLOCKING_THREAD_ID JOIN information_schema.PROCESSLIST wp ON wp.ID = wt.PROCESSLIST_ID JOIN "
    "information_schema.PROCESSLIST bp ON bp.ID = bt.PROCESSLIST_ID LIMIT 50";
// MariaDB keeps no data_locks tables: InnoDB's own lock views answer the same questions.
inline constexpr std::string_view kMariadbLocks =
    "SELECT l.lock_trx_id AS ENGINE_TRANSACTION_ID, t.trx_mysql_thread_id AS THREAD_ID, l.lock_table AS OBJECT_NAME, "
    "l.lock_type AS LOCK_TYPE, l.lock_mode AS LOCK_MODE, CASE WHEN EXISTS (SELECT 1 FROM "
    "information_schema.INNODB_LOCK_WAITS w WHERE w.requested_lock_id = l.lock_id) THEN 'WAITING' ELSE 'GRANTED' END "
    "AS LOCK_STATUS FROM information_schema.INNODB_LOCKS l JOIN information_schema.INNODB_TRX t ON t.trx_id = "
    "l.lock_trx_id LIMIT 100";
// Uses the same aliases as kMysqlBlocking so one chain layout reads both. wait_time is seconds
// since the transaction began waiting.
inline constexpr std::string_view kMariadbBlocking =
    "SELECT r.trx_mysql_thread_id AS waiting_pid, r.trx_query AS waiting_sql, TIMESTAMPDIFF(SECOND, "
    "r.trx_wait_started, NOW()) AS wait_time, b.trx_mysql_thread_id AS blocking_pid, b.trx_query AS blocking_sql FROM "
    "information_schema.INNODB_LOCK_WAITS w JOIN information_schema.INNODB_TRX r ON r.trx_id = w.requesting_trx_id "
    "JOIN information_schema.INNODB_TRX b ON b.trx_id = w.blocking_trx_id LIMIT 50";
// Returns Variable_name and Value rows for fifteen settings; a name the server lacks produces no
// row.
inline constexpr std::string_view kMysqlServerParams =
    "SHOW GLOBAL VARIABLES WHERE Variable_name IN ('max_connections', 'innodb_buffer_pool_size', "
    "'innodb_log_file_size', 'wait_timeout', 'interactive_timeout', 'lock_wait_timeout', 'innodb_lock_wait_timeout', "
    "'max_allowed_packet', 'tmp_table_size', 'max_heap_table_size', 'sort_buffer_size', 'join_buffer_size', "
    "'thread_cache_size', 'table_open_cache', 'innodb_io_capacity')";
// query_sample reads ENABLED per consumer name; the MariaDB variant below adds
// events_statements_current.
inline constexpr std::string_view kMysqlConsumers =
    "SELECT NAME, ENABLED FROM performance_schema.setup_consumers WHERE NAME IN ('events_statements_history', "
    "'events_statements_history_long')";
inline constexpr std::string_view kMariadbConsumers =
    "SELECT NAME, ENABLED FROM performance_schema.setup_consumers WHERE NAME IN ('events_statements_current', "
    "'events_statements_history', 'events_statements_history_long')";

// SQL Server.
inline constexpr std::string_view kMssqlProcesses =
    "SELECT r.session_id, s.login_name, s.host_name, DB_NAME(r.database_id) AS db_name, r.status, r.command, "
    "r.wait_type, r.wait_time, r.cpu_time, r.total_elapsed_time / 1000 AS elapsed_secs, SUBSTRING(t.text, "
    "(r.statement_start_offset/2)+1, CASE WHEN r.statement_end_offset = -1 THEN LEN(t.text) ELSE "
    "(r.statement_end_offset - r.statement_start_offset)/2 + 1 END) AS sql_text FROM sys.dm_exec_requests r JOIN "
    "sys.dm_exec_sessions s ON r.session_id = s.session_id CROSS APPLY sys.dm_exec_sql_text(r.sql_handle) t WHERE "
    "s.is_user_process = 1 ORDER BY r.total_elapsed_time DESC";
// Starts from dm_exec_requests, so only sessions with a running request appear. Offsets are byte
// positions in UTF-16 text, so halving and adding one gives a 1-based character: start 20 begins
// at character 11. An end of -1 means the end of the batch. elapsed_secs truncates milliseconds.
inline constexpr std::string_view kMssqlProcessList =
    "SELECT r.session_id, s.login_name, s.host_name, DB_NAME(r.database_id) AS db_name, r.status, r.command, "
    "r.wait_type, r.wait_time, r.total_elapsed_time / 1000 AS elapsed_secs, SUBSTRING(t.text, "
    "(r.statement_start_offset/2)+1, CASE WHEN r.statement_end_offset = -1 THEN LEN(t.text) ELSE "
    "(r.statement_end_offset - r.statement_start_offset)/2 + 1 END) AS sql_text FROM sys.dm_exec_requests r JOIN "
    "sys.dm_exec_sessions s ON r.session_id = s.session_id CROSS APPLY sys.dm_exec_sql_text(r.sql_handle) t WHERE "
    "s.is_user_process = 1 ORDER BY r.total_elapsed_time DESC";
// Returns one row built from scalar subqueries. active counts requests of user sessions, while
// waiting counts any request with a non-zero blocking_session_id, whether from a user session or
// not.
inline constexpr std::string_view kMssqlConnectionStats =
    "SELECT (SELECT CAST(value_in_use AS INT) FROM sys.configurations WHERE name = 'user connections') AS max_conn, "
    "(SELECT COUNT(*) FROM sys.dm_exec_sessions WHERE is_user_process = 1) AS total, (SELECT COUNT(*) FROM "
    "sys.dm_exec_requests r JOIN sys.dm_exec_sessions s ON r.session_id = s.session_id WHERE s.is_user_process = 1) AS "
    "active, (SELECT COUNT(*) FROM sys.dm_exec_sessions WHERE is_user_process = 1 AND status = 'sleeping') AS idle, "
    "(SELECT COUNT(*) FROM sys.dm_exec_requests WHERE blocking_session_id != 0) AS waiting";
// Returns one row per blocked request. wait_secs truncates milliseconds, so a 1999 ms wait shows
// as 1.
inline constexpr std::string_view kMssqlBlocking =
    "SELECT r.session_id AS waiting_pid, r.blocking_session_id AS blocker_pid, r.wait_type, r.wait_time / 1000 AS "
    "wait_secs, t.text AS waiting_sql FROM sys.dm_exec_requests r CROSS APPLY sys.dm_exec_sql_text(r.sql_handle) t "
    "WHERE r.blocking_session_id != 0";
// Lists only lock requests still waiting, ordered by session.
inline constexpr std::string_view kMssqlLocks =
    "SELECT request_session_id AS pid, resource_type, request_mode, resource_description AS object, request_status AS "
    "status FROM sys.dm_tran_locks WHERE request_status = 'WAIT' ORDER BY request_session_id";
// value_in_use is cast to text so every row's value column reads the same way.
inline constexpr std::string_view kMssqlServerParams =
    "SELECT name, CAST(value_in_use AS NVARCHAR(256)) AS value, description FROM sys.configurations WHERE name IN "
    "('max degree of parallelism', 'cost threshold for parallelism', 'max server memory (MB)', 'min server memory "
    "(MB)', 'user connections', 'locks', 'max worker threads', 'blocked process threshold (s)', 'query wait (s)') ORDER "
    "BY name";

// Oracle.
inline constexpr std::string_view kOracleAccessProbe =
    "SELECT COUNT(*) FROM ( SELECT 1 FROM SESSION_PRIVS WHERE PRIVILEGE IN ('SELECT ANY TABLE','SELECT ANY "
    "DICTIONARY') UNION ALL SELECT 1 FROM SESSION_ROLES WHERE ROLE IN ('SELECT_CATALOG_ROLE','OEM_MONITOR') UNION ALL "
    "SELECT 1 FROM ( SELECT COUNT(DISTINCT TABLE_NAME) AS n FROM USER_TAB_PRIVS WHERE TABLE_NAME IN "
    "('V_$SESSION','V_$SQL','V_$LOCK','V_$PARAMETER','V_$SQLSTATS') AND PRIVILEGE IN ('SELECT','READ') ) WHERE n >= 5 "
    "/* must equal the number of views listed above; keep in sync with the V$ queries in get_snapshot */ ) WHERE "
    "ROWNUM = 1";
// Covers user sessions with a username only. The text comes from the first V$SQL row for the
// session's SQL_ID, so with several child cursors any one of them may be shown. Sessions with a
// NULL wait time sort last.
inline constexpr std::string_view kOracleProcesses =
    "SELECT s.SID, s.SERIAL#, s.USERNAME, s.OSUSER, s.MACHINE, s.STATUS, s.STATE, s.WAIT_CLASS, s.EVENT, "
    "s.SECONDS_IN_WAIT, (SELECT SQL_TEXT FROM V$SQL WHERE SQL_ID = s.SQL_ID AND ROWNUM = 1) AS SQL_TEXT FROM V$SESSION "
    "s WHERE s.TYPE = 'USER' AND s.USERNAME IS NOT NULL ORDER BY s.SECONDS_IN_WAIT DESC NULLS LAST";
// Returns one row from DUAL. max_conn is the sessions parameter. waiting excludes only the Idle
// wait class, so it counts sessions on any non-idle event, not only lock waits.
inline constexpr std::string_view kOracleConnectionStats =
    "SELECT (SELECT VALUE FROM V$PARAMETER WHERE NAME = 'sessions') AS max_conn, (SELECT COUNT(*) FROM V$SESSION WHERE "
    "TYPE = 'USER') AS total, (SELECT COUNT(*) FROM V$SESSION WHERE TYPE = 'USER' AND STATUS = 'ACTIVE') AS active, "
    "(SELECT COUNT(*) FROM V$SESSION WHERE TYPE = 'USER' AND STATUS = 'INACTIVE') AS idle, (SELECT COUNT(*) FROM "
    "V$SESSION WHERE TYPE = 'USER' AND STATE = 'WAITING' AND WAIT_CLASS != 'Idle') AS waiting FROM DUAL";
// REQUEST > 0 marks a session asking for a lock mode it does not yet hold; LMODE is the mode it
// already holds.
inline constexpr std::string_view kOracleLocks =
    "SELECT l.SID, l.TYPE, l.LMODE, l.REQUEST, l.ID1, l.ID2 FROM V$LOCK l WHERE l.REQUEST > 0 ORDER BY l.SID";
// Self-joins V$SESSION on BLOCKING_SESSION; a blocker of NULL or zero means not blocked. wait_secs
// is the waiter's SECONDS_IN_WAIT.
inline constexpr std::string_view kOracleBlocking =
    "SELECT w.SID AS waiting_sid, w.SERIAL# AS waiting_serial, (SELECT SQL_TEXT FROM V$SQL WHERE SQL_ID = w.SQL_ID AND "
    "ROWNUM = 1) AS waiting_sql, h.SID AS blocker_sid, h.SERIAL# AS blocker_serial, (SELECT SQL_TEXT FROM V$SQL WHERE "
    "SQL_ID = h.SQL_ID AND ROWNUM = 1) AS blocker_sql, w.SECONDS_IN_WAIT AS wait_secs FROM V$SESSION w JOIN V$SESSION "
    "h ON w.BLOCKING_SESSION = h.SID WHERE w.BLOCKING_SESSION IS NOT NULL AND w.BLOCKING_SESSION != 0";
// Returns NAME, VALUE and DESCRIPTION for ten parameters, ordered by name.
inline constexpr std::string_view kOracleServerParams =
    "SELECT NAME, VALUE, DESCRIPTION FROM V$PARAMETER WHERE NAME IN ('sessions', 'processes', 'open_cursors', "
    "'sga_target', 'pga_aggregate_target', 'db_cache_size', 'shared_pool_size', 'cursor_sharing', "
    "'parallel_max_servers', 'undo_retention') ORDER BY NAME";

}  // namespace lumvex::perf::sql
