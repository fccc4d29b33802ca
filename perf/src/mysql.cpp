// MySQL and MariaDB.
#include <set>
#include <string>

#include "engines.hpp"
#include "statements.hpp"

namespace lumvex::perf {
namespace {

constexpr std::string_view kProcess = "PROCESS";
constexpr std::string_view kProcessGrant = "GRANT PROCESS ON *.* TO '<user>'@'%';";

// Matches any state text containing "lock", "Lock" or "Waiting". For example, "Waiting for table
// metadata lock" matches and "Sending data" does not.
bool waiting_state(std::string_view s) {
  return s.find("lock") != std::string_view::npos || s.find("Lock") != std::string_view::npos ||
         s.find("Waiting") != std::string_view::npos;
}

}  // namespace

// Runs the version query and returns true only when its first cell contains "MariaDB". A failed,
// empty or cell-less result counts as MySQL, so the MySQL statements are then used.
Task<bool> is_mariadb(DatabaseDriver& driver) {
  auto v = co_await perf_query_rows(driver, sql::kMysqlVersion);
  co_return v && !v->rows.empty() && !v->rows.front().empty() &&
      v->rows.front().front().find("MariaDB") != std::string::npos;
}

// Maps a sort key to a digest-summary column. Unknown keys, "total_exec_ms" among them, sort by
// SUM_TIMER_WAIT. Statements touching performance_schema are excluded so the monitor's own reads
// do not rank, and at most 25 rows return.
std::string mysql_top_queries_sql(std::string_view sort_key, std::string_view order) {
  std::string_view by = "SUM_TIMER_WAIT";
  if (sort_key == "rows_sent") by = "SUM_ROWS_SENT";
  else if (sort_key == "call_count") by = "COUNT_STAR";
  else if (sort_key == "avg_exec_ms") by = "AVG_TIMER_WAIT";
  else if (sort_key == "max_exec_ms") by = "MAX_TIMER_WAIT";
  else if (sort_key == "rows_examined") by = "SUM_ROWS_EXAMINED";
  else if (sort_key == "no_index_used") by = "SUM_NO_INDEX_USED";
  return "SELECT DIGEST, DIGEST_TEXT, COUNT_STAR, SUM_TIMER_WAIT, AVG_TIMER_WAIT, MAX_TIMER_WAIT, SUM_ROWS_EXAMINED, "
         "SUM_ROWS_SENT, SUM_NO_INDEX_USED, SUM_NO_GOOD_INDEX_USED FROM "
         "performance_schema.events_statements_summary_by_digest WHERE DIGEST_TEXT IS NOT NULL AND DIGEST_TEXT NOT "
         "LIKE '%performance_schema%' ORDER BY " +
         std::string(by) + " " + std::string(order_direction(order)) + " LIMIT 25";
}

Task<PerfSnapshot> mysql_snapshot(DatabaseDriver& driver) {
  // Asked first because the lock and blocking areas need different statements on MariaDB.
  const bool mariadb = co_await is_mariadb(driver);
  Areas a{driver, {}};
  // Each area runs in turn. A failure is either a recorded permission error or an empty table, and
  // the next area is still read.
  const auto procs = co_await a.read(sql::kMysqlProcesses, "processes", kProcess, kProcessGrant);
  if (procs) map_rows(*procs, map_mysql_process, a.snapshot.processes);
  auto& s = a.snapshot.connection_stats;
  if (auto t = co_await a.read(sql::kMysqlStatus, "connection_stats", kProcess, kProcessGrant)) {
    s.current_connections = mysql_variable_value(*t, "Threads_connected");
    s.active_queries = mysql_variable_value(*t, "Threads_running");
    // Everything connected but not running counts as idle: 12 connected and 3 running gives 9.
    s.idle_connections = s.current_connections - s.active_queries;
  }
  if (auto t = co_await a.read(sql::kMysqlMaxConnections, "max_connections", kProcess, kProcessGrant);
      t && !t->rows.empty())
    s.max_connections = parse_perf_int(row_get_text(t->columns, t->rows.front(), "Value"));
  // A session waiting on a table or metadata lock says so in its state; one waiting on a row
  // lock does not (it reads as "Updating" and the like), so the lock waits count too.
  std::set<std::string> waiting;
  // The processes must already be mapped, since the waiting set starts from their states.
  for (const auto& p : a.snapshot.processes)
    if (waiting_state(p.state)) waiting.insert(p.pid);
  if (auto t = co_await a.read(mariadb ? sql::kMariadbLocks : sql::kMysqlLocks, "locks", kProcess, kProcessGrant))
    map_rows(*t, map_mysql_lock, a.snapshot.locks);
  if (auto t = co_await a.read(mariadb ? sql::kMariadbBlocking : sql::kMysqlBlocking, "blocking", kProcess,
                               kProcessGrant)) {
    // A failure here adds no permission error because Areas::read skips the "blocking" area. The
    // chains stay empty and only process states feed the count.
    a.snapshot.blocking_chains = build_blocking_chains(ChainColumns::Mysql, t->columns, t->rows);
    // The set counts a session once when both its state and a lock-wait row name it. For example,
    // pid 7 from both sources plus pid 9 from a wait row gives 2.
    for (const auto& r : t->rows)
      if (auto pid = row_get_text(t->columns, r, "waiting_pid"); !pid.empty()) waiting.insert(pid);
  }
  s.waiting_on_locks = static_cast<std::int64_t>(waiting.size());
  if (auto t = co_await a.read(sql::kMysqlServerParams, "server_params", kProcess, kProcessGrant))
    map_rows(*t, map_mysql_server_param, a.snapshot.server_params);
  const std::string top = mysql_top_queries_sql("total_exec_ms", "desc");
  // Top queries need a different privilege from the other areas, so the texts are given inline
  // here.
  if (auto t = co_await a.read(top, "top_queries", "SELECT ON performance_schema.*",
                               "GRANT SELECT ON performance_schema.* TO '<user>'@'%';"))
    a.snapshot.top_queries = collect_mysql_top_queries(*t);
  co_return std::move(a.snapshot);
}

}  // namespace lumvex::perf
