// PostgreSQL and Redshift.
#include <algorithm>

#include "engines.hpp"
#include "statements.hpp"

namespace lumvex::perf {
namespace {

constexpr std::string_view kMonitorPrivilege = "pg_monitor role";
constexpr std::string_view kMonitorGrant = "GRANT pg_monitor TO <user>;";
// PostgreSQL's own text for a statement the login may not see.
constexpr std::string_view kHiddenQuery = "<insufficient privilege>";
constexpr std::string_view kTopPrivilege = "pg_read_all_stats role or CREATE EXTENSION pg_stat_statements";
constexpr std::string_view kTopGrant =
    "GRANT pg_read_all_stats TO <user>;\n-- Or as superuser: CREATE EXTENSION IF NOT EXISTS pg_stat_statements;";

// True only for extension versions "1.0" through "1.7", which name the timing columns total_time,
// mean_time and max_time. "1.8" and later use the *_exec_time names; "1.10" is four characters and
// so gives false. An empty version also gives false.
bool old_time_columns(std::string_view v) { return v.size() == 3 && v[0] == '1' && v[1] == '.' && v[2] >= '0' && v[2] <= '7'; }

// Reads the installed pg_stat_statements version first. If that probe fails or finds no row, the
// version stays empty and the newer column names are assumed. Only failures that run_perf_query
// classes as permission errors come back as errors; others arrive as an empty table and so as no
// top queries.
Task<std::expected<std::vector<TopQuery>, PermissionError>> postgres_top_queries(DatabaseDriver& driver,
                                                                                  std::string_view sort_key,
                                                                                  std::string_view order) {
  std::string version;
  auto probe = co_await perf_query_rows(driver, sql::kPgExtVersion);
  if (probe && !probe->rows.empty()) version = row_get_text(probe->columns, probe->rows.front(), "extversion");
  const std::string statement = postgres_top_queries_sql(version, sort_key, order);
  auto rows = co_await run_perf_query(driver, statement, "top_queries", kTopPrivilege, kTopGrant);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  co_return collect_postgres_top_queries(*rows);
}

}  // namespace

// Sort keys other than rows_sent, call_count, avg_exec_ms and max_exec_ms fall back to total time.
// For example, version "1.7" with "avg_exec_ms" orders by mean_time.
std::string postgres_top_queries_sql(std::string_view extversion, std::string_view sort_key, std::string_view order) {
  const bool old = old_time_columns(extversion);
  const std::string total = old ? "total_time" : "total_exec_time";
  const std::string mean = old ? "mean_time" : "mean_exec_time";
  const std::string max = old ? "max_time" : "max_exec_time";
  std::string by = total;
  if (sort_key == "rows_sent") by = "rows";
  else if (sort_key == "call_count") by = "calls";
  else if (sort_key == "avg_exec_ms") by = mean;
  else if (sort_key == "max_exec_ms") by = max;
  return "SELECT queryid, query, calls, " + total + " AS total_ms, " + mean + "  AS mean_ms, " + max +
         "   AS max_ms, rows FROM pg_stat_statements WHERE query NOT ILIKE '%pg_stat_statements%' AND query NOT ILIKE "
         "'%pg_stat_activity%' ORDER BY " +
         by + " " + std::string(order_direction(order)) + " LIMIT 25";
}

Task<PerfSnapshot> postgres_snapshot(DatabaseDriver& driver) {
  // Redshift reuses this path with its own statements for processes, connection stats and locks.
  // Blocking and server parameters send the PostgreSQL statements to both.
  const bool redshift = driver.database_type() == DatabaseType::Redshift;
  Areas a{driver, {}};
  if (auto t = co_await a.read(redshift ? sql::kRedshiftProcesses : sql::kPgProcesses, "processes",
                               "pg_monitor role or superuser", kMonitorGrant)) {
    // Mapping must come first, because the check below inspects the mapped statements. It adds a
    // single error however many sessions are hidden.
    map_rows(*t, map_postgres_process, a.snapshot.processes);
    // Other roles' sessions are listed, but the page must say why their details are blank.
    if (std::any_of(a.snapshot.processes.begin(), a.snapshot.processes.end(),
                    [](const ActiveProcess& p) { return p.sql == kHiddenQuery; }))
      a.snapshot.permission_errors.push_back(PermissionError{
          "processes",
          "This login sees other roles' sessions without their state, statement or client address.",
          "pg_read_all_stats role", "GRANT pg_read_all_stats TO <user>;"});
  }
  if (auto t = co_await a.read(redshift ? sql::kRedshiftConnectionStats : sql::kPgConnectionStats, "connection_stats",
                               kMonitorPrivilege, kMonitorGrant);
      t && !t->rows.empty()) {
    const auto& r = t->rows.front();
    auto& s = a.snapshot.connection_stats;
    s.max_connections = parse_perf_int(row_get_text(t->columns, r, "max_conn"));
    s.current_connections = parse_perf_int(row_get_text(t->columns, r, "total"));
    s.active_queries = parse_perf_int(row_get_text(t->columns, r, "active"));
    s.idle_connections = parse_perf_int(row_get_text(t->columns, r, "idle"));
    // Counts sessions whose wait_event_type is Lock. The statement's idle_in_txn column is not
    // read.
    s.waiting_on_locks = parse_perf_int(row_get_text(t->columns, r, "waiting_on_lock"));
  }
  if (auto t = co_await a.read(redshift ? sql::kRedshiftLocks : sql::kPgLocks, "locks", kMonitorPrivilege,
                               kMonitorGrant))
    map_rows(*t, map_postgres_lock, a.snapshot.locks);
  if (auto t = co_await a.read(sql::kPgBlocking, "blocking", kMonitorPrivilege, kMonitorGrant))
    a.snapshot.blocking_chains = build_blocking_chains(ChainColumns::Postgres, t->columns, t->rows);
  // Readable by any login, so the privilege texts only describe that; a non-permission failure
  // leaves the area empty.
  if (auto t = co_await a.read(sql::kPgServerParams, "server_params", "any user",
                               "-- pg_settings is readable by all users"))
    map_rows(*t, map_postgres_server_param, a.snapshot.server_params);
  // Top queries are read only on PostgreSQL. Redshift returns here without them and without a
  // permission error.
  if (driver.database_type() != DatabaseType::Postgres) co_return std::move(a.snapshot);
  auto top = co_await postgres_top_queries(driver, "total_exec_ms", "desc");
  if (top) a.snapshot.top_queries = std::move(*top);
  else a.snapshot.permission_errors.push_back(std::move(top.error()));
  co_return std::move(a.snapshot);
}

}  // namespace lumvex::perf
