// SQL Server.
#include "engines.hpp"
#include "statements.hpp"

namespace lumvex::perf {
namespace {
// Passed with every area so that a refused read can name the privilege to ask for and the
// statement that grants it.
constexpr std::string_view kPrivilege = "VIEW SERVER STATE";
constexpr std::string_view kGrant = "GRANT VIEW SERVER STATE TO [<user>];";
}  // namespace

// Maps a sort key to the expression to order by. Unknown keys fall back to total elapsed time, and
// order_direction limits the direction to ASC or DESC. For example, call_count with asc ends in
// ORDER BY qs.execution_count ASC.
std::string mssql_top_queries_sql(std::string_view sort_key, std::string_view order) {
  std::string_view by = "qs.total_elapsed_time";
  if (sort_key == "rows_sent") by = "qs.total_rows";
  else if (sort_key == "call_count") by = "qs.execution_count";
  else if (sort_key == "avg_exec_ms") by = "qs.total_elapsed_time / qs.execution_count";
  else if (sort_key == "max_exec_ms") by = "qs.max_elapsed_time";
  else if (sort_key == "rows_examined") by = "qs.total_logical_reads";
  // The server's elapsed times are in microseconds, hence the division by 1000.0. Offsets count
  // bytes of UTF-16 text, hence the halving, and -1 means up to the end. Texts that name the
  // system views are excluded, which also leaves out this statement itself.
  return "SELECT TOP 25 CONVERT(VARCHAR(64), qs.query_hash, 2) AS digest, SUBSTRING(st.text, "
         "(qs.statement_start_offset/2)+1, CASE WHEN qs.statement_end_offset = -1 THEN LEN(st.text) ELSE "
         "(qs.statement_end_offset - qs.statement_start_offset)/2 + 1 END) AS sql_text, qs.execution_count AS "
         "call_count, qs.total_elapsed_time / 1000.0 AS total_exec_ms, qs.total_elapsed_time / 1000.0 / "
         "qs.execution_count AS avg_exec_ms, qs.max_elapsed_time / 1000.0 AS max_exec_ms, qs.total_logical_reads AS "
         "rows_examined, qs.total_rows AS rows_sent FROM sys.dm_exec_query_stats qs CROSS APPLY "
         "sys.dm_exec_sql_text(qs.sql_handle) st WHERE st.text NOT LIKE '%sys.dm[_]%' AND st.text NOT LIKE "
         "'%sys.configurations%' AND st.text NOT LIKE '%INFORMATION[_]SCHEMA%' ORDER BY " +
         std::string(by) + " " + std::string(order_direction(order));
}

// Reads each area in turn and independently: a refused or empty area leaves its part of the
// snapshot at its defaults, and the other areas still fill.
Task<PerfSnapshot> mssql_snapshot(DatabaseDriver& driver) {
  Areas a{driver, {}};
  if (auto t = co_await a.read(sql::kMssqlProcesses, "processes", kPrivilege, kGrant))
    map_rows(*t, map_mssql_process, a.snapshot.processes);
  if (auto t = co_await a.read(sql::kMssqlConnectionStats, "connection_stats", kPrivilege, kGrant);
      t && !t->rows.empty()) {
    const auto& r = t->rows.front();
    auto& s = a.snapshot.connection_stats;
    s.max_connections = parse_perf_int(row_get_text(t->columns, r, "max_conn"));
    if (s.max_connections == 0) s.max_connections = 32767;  // 0 means no fixed limit
    s.current_connections = parse_perf_int(row_get_text(t->columns, r, "total"));
    s.active_queries = parse_perf_int(row_get_text(t->columns, r, "active"));
    s.idle_connections = parse_perf_int(row_get_text(t->columns, r, "idle"));
    s.waiting_on_locks = parse_perf_int(row_get_text(t->columns, r, "waiting"));
  }
  // A refused blocking read is not added to permission_errors, as Areas::read specifies.
  if (auto t = co_await a.read(sql::kMssqlBlocking, "blocking", kPrivilege, kGrant))
    a.snapshot.blocking_chains = build_blocking_chains(ChainColumns::Mssql, t->columns, t->rows);
  if (auto t = co_await a.read(sql::kMssqlLocks, "locks", kPrivilege, kGrant))
    map_rows(*t, map_mssql_lock, a.snapshot.locks);
  if (auto t = co_await a.read(sql::kMssqlServerParams, "server_params", kPrivilege, kGrant))
    map_rows(*t, map_mssql_server_param, a.snapshot.server_params);
  // The snapshot uses the default order, with the most total time first.
  const std::string top = mssql_top_queries_sql("total_exec_ms", "desc");
  if (auto t = co_await a.read(top, "top_queries", kPrivilege, kGrant))
    a.snapshot.top_queries = collect_mssql_top_queries(*t);
  co_return std::move(a.snapshot);
}

}  // namespace lumvex::perf
