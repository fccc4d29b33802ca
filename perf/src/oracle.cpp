// Oracle.
#include "engines.hpp"
#include "statements.hpp"

namespace lumvex::perf {
namespace {

// Used for every area when the access probe fails, so the page shows the same explanation in each
// area.
constexpr std::string_view kNoAccessMessage = "Insufficient privileges to query Oracle V$ monitoring views";
constexpr std::string_view kNoAccessPrivilege =
    "SELECT_CATALOG_ROLE (or DBA) \u2014 or individual GRANTs on V_$SESSION, V_$SQL, V_$LOCK, V_$PARAMETER, "
    "V_$SQLSTATS";
constexpr std::string_view kNoAccessGrant =
    "GRANT SELECT_CATALOG_ROLE TO <user>;-- or grant individual views:GRANT SELECT ON V_$SESSION TO <user>;GRANT "
    "SELECT ON V_$SQL TO <user>;GRANT SELECT ON V_$LOCK TO <user>;GRANT SELECT ON V_$PARAMETER TO <user>;GRANT SELECT "
    "ON V_$SQLSTATS TO <user>;";

}  // namespace

// Unknown keys, "total_exec_ms" included, sort by ELAPSED_TIME. For the average, NULLIF turns a
// zero execution count into NULL, and NULLS LAST then moves those rows to the end.
std::string oracle_top_queries_sql(std::string_view sort_key, std::string_view order) {
  std::string_view by = "ELAPSED_TIME";
  if (sort_key == "rows_sent") by = "ROWS_PROCESSED";
  else if (sort_key == "call_count") by = "EXECUTIONS";
  else if (sort_key == "avg_exec_ms" || sort_key == "max_exec_ms") by = "ELAPSED_TIME / NULLIF(EXECUTIONS, 0)";
  else if (sort_key == "rows_examined") by = "DISK_READS";
  // ELAPSED_TIME is in microseconds, so dividing by 1000.0 gives milliseconds: 2,500,000 over 10
  // executions gives 2500 total and 250 average. ROWNUM is applied in the outer query so the 25
  // rows kept are the first 25 after sorting, not before.
  return "SELECT * FROM (SELECT SQL_ID, SQL_TEXT, EXECUTIONS, ELAPSED_TIME / 1000.0 AS total_exec_ms, ELAPSED_TIME / "
         "1000.0 / NULLIF(EXECUTIONS, 0) AS avg_exec_ms, DISK_READS, ROWS_PROCESSED FROM V$SQLSTATS WHERE EXECUTIONS > "
         "0 AND SQL_TEXT NOT LIKE '%V$SQLSTATS%' AND SQL_TEXT NOT LIKE '%V$SESSION%' ORDER BY " +
         std::string(by) + " " + std::string(order_direction(order)) + " NULLS LAST) WHERE ROWNUM <= 25";
}

Task<PerfSnapshot> oracle_snapshot(DatabaseDriver& driver) {
  Areas a{driver, {}};
  // Unless the probe confirms access, no V$ statement runs. Each listed area gets the same error
  // and the snapshot returns otherwise empty. Blocking is not listed, matching the silence
  // Areas::read keeps for that area.
  if (!co_await has_vsession_access(driver)) {
    for (std::string_view area : {"processes", "connection_stats", "locks", "server_params", "top_queries"})
      a.snapshot.permission_errors.push_back(PermissionError{std::string(area), std::string(kNoAccessMessage),
                                                             std::string(kNoAccessPrivilege),
                                                             std::string(kNoAccessGrant)});
    co_return std::move(a.snapshot);
  }
  // The privilege and grant here name only this area's views, unlike the all-areas texts used when
  // the probe fails.
  if (auto t = co_await a.read(sql::kOracleProcesses, "processes", "SELECT on V$SESSION and V$SQL",
                               "GRANT SELECT ON V_$SESSION TO <user>; GRANT SELECT ON V_$SQL TO <user>;"))
    map_rows(*t, map_oracle_process, a.snapshot.processes);
  // All five counts come from the single row the statement returns, read by column name.
  if (auto t = co_await a.read(sql::kOracleConnectionStats, "connection_stats", "SELECT on V$SESSION and V$PARAMETER",
                               "GRANT SELECT ON V_$SESSION TO <user>; GRANT SELECT ON V_$PARAMETER TO <user>;");
      t && !t->rows.empty()) {
    const auto& r = t->rows.front();
    auto& s = a.snapshot.connection_stats;
    s.max_connections = parse_perf_int(row_get_text(t->columns, r, "MAX_CONN"));
    s.current_connections = parse_perf_int(row_get_text(t->columns, r, "TOTAL"));
    s.active_queries = parse_perf_int(row_get_text(t->columns, r, "ACTIVE"));
    s.idle_connections = parse_perf_int(row_get_text(t->columns, r, "IDLE"));
    s.waiting_on_locks = parse_perf_int(row_get_text(t->columns, r, "WAITING"));
  }
  if (auto t = co_await a.read(sql::kOracleLocks, "locks", "SELECT on V$LOCK", "GRANT SELECT ON V_$LOCK TO <user>;"))
    map_rows(*t, map_oracle_lock, a.snapshot.locks);
  // Blocking failures are dropped by Areas::read, so a missing V$SESSION grant here only leaves
  // the chains empty.
  if (auto t = co_await a.read(sql::kOracleBlocking, "blocking", "SELECT on V$SESSION",
                               "GRANT SELECT ON V_$SESSION TO <user>;"))
    a.snapshot.blocking_chains = build_blocking_chains(ChainColumns::Oracle, t->columns, t->rows);
  if (auto t = co_await a.read(sql::kOracleServerParams, "server_params", "SELECT on V$PARAMETER",
                               "GRANT SELECT ON V_$PARAMETER TO <user>;"))
    map_rows(*t, map_oracle_server_param, a.snapshot.server_params);
  // Sorted by total elapsed time, descending.
  const std::string top = oracle_top_queries_sql("total_exec_ms", "desc");
  if (auto t = co_await a.read(top, "top_queries", "SELECT on V$SQLSTATS", "GRANT SELECT ON V_$SQLSTATS TO <user>;"))
    a.snapshot.top_queries = collect_oracle_top_queries(*t);
  co_return std::move(a.snapshot);
}

}  // namespace lumvex::perf
