// The process list and query samples.
#include "engines.hpp"
#include "statements.hpp"

namespace lumvex::perf {
namespace {

// Collects one table into a fresh vector, for callers that return the list instead of filling a
// snapshot.
template <class Map>
std::vector<ActiveProcess> map_all(const TextTable& t, Map map) {
  std::vector<ActiveProcess> out;
  map_rows(t, map, out);
  return out;
}

constexpr std::string_view kPostgresReason =
    "Postgres stores the normalized query text in pg_stat_statements \u2014 the SQL shown above is the actual query "
    "template. Individual execution samples are not retained by default.";
constexpr std::string_view kMssqlReason =
    "SQL Server's dm_exec_query_stats captures the actual statement text \u2014 the SQL shown above is the real "
    "query, not a normalized template.";
constexpr std::string_view kUnsupportedReason = "Query sample lookup is not supported for this database.";
// Given when the long history is enabled yet no lookup found the digest.
constexpr std::string_view kAgedOut =
    "Query has aged out of the history ring buffer \u2014 no recent execution found.";
constexpr std::string_view kLongDisabled =
    "events_statements_history_long is disabled on this instance (common on Aurora/RDS). Query may have aged out of "
    "the per-thread history buffer.";
constexpr std::string_view kBothDisabled =
    "Both events_statements_history and events_statements_history_long consumers are disabled on this instance.";
constexpr std::string_view kCurrentDisabled =
    "events_statements_current is disabled on this instance; MariaDB records no statement history without it.";

// A result carrying only an explanation and no statement text.
QuerySampleResult reason(std::string_view text) { return QuerySampleResult{std::nullopt, std::string(text)}; }

// Picks the matching statement with the largest TIMER_WAIT, so the slowest recorded run serves as
// the sample. The digest is placed into the statement text directly, which is why query_sample
// checks its format first. A failed query, no row or an empty text all give nullopt, so the caller
// can try the next table.
Task<std::optional<std::string>> history_sample(DatabaseDriver& driver, std::string_view table,
                                                std::string_view digest) {
  const std::string statement = "SELECT SQL_TEXT FROM performance_schema." + std::string(table) + " WHERE DIGEST = '" +
                                std::string(digest) + "' AND SQL_TEXT IS NOT NULL ORDER BY TIMER_WAIT DESC LIMIT 1";
  auto rows = co_await perf_query_rows(driver, statement);
  if (!rows || rows->rows.empty()) co_return std::nullopt;
  auto text = row_get_text(rows->columns, rows->rows.front(), "SQL_TEXT");
  if (text.empty()) co_return std::nullopt;
  co_return text;
}

}  // namespace

namespace {

// PostgreSQL, Redshift, MySQL and SQL Server failures are passed back to the caller. Oracle never
// fails: missing access or a failed statement yields an empty list. SQLite has no process list.
AsyncResult<std::vector<ActiveProcess>> engine_processes(DatabaseDriver& driver) {
  switch (driver.database_type()) {
    case DatabaseType::Postgres:
    case DatabaseType::Redshift: {
      const auto statement = driver.database_type() == DatabaseType::Postgres ? sql::kPgProcesses : sql::kRedshiftProcesses;
      auto t = co_await perf_query_rows(driver, statement);
      if (!t) co_return fail(std::move(t.error()));
      co_return map_all(*t, map_postgres_process);
    }
    case DatabaseType::Mysql: {
      auto t = co_await perf_query_rows(driver, sql::kMysqlProcesses);
      if (!t) co_return fail(std::move(t.error()));
      co_return map_all(*t, map_mysql_process);
    }
    case DatabaseType::Mssql: {
      auto t = co_await perf_query_rows(driver, sql::kMssqlProcessList);
      if (!t) co_return fail(std::move(t.error()));
      co_return map_all(*t, map_mssql_process);
    }
    case DatabaseType::Oracle: {
      if (!co_await has_vsession_access(driver)) co_return std::vector<ActiveProcess>{};
      auto t = co_await run_perf_query(driver, sql::kOracleProcesses, "processes", "SELECT on V$SESSION and V$SQL",
                                       "GRANT SELECT ON V_$SESSION TO <user>; GRANT SELECT ON V_$SQL TO <user>;");
      // run_perf_query also turns non-permission failures into an empty table, so both kinds of
      // failure end as an empty list.
      if (!t) co_return std::vector<ActiveProcess>{};
      co_return map_all(*t, map_oracle_process);
    }
    case DatabaseType::Sqlite: break;
  }
  co_return std::vector<ActiveProcess>{};
}

}  // namespace

// Own sessions are marked only when listing succeeds; errors pass through unchanged.
AsyncResult<std::vector<ActiveProcess>> list_processes(DatabaseDriver& driver) {
  auto listed = co_await engine_processes(driver);
  if (listed) mark_own_sessions(driver, *listed);
  co_return listed;
}

// Only MySQL and MariaDB look up a real statement. Every other engine gets a fixed reason without
// touching the database.
Task<QuerySampleResult> query_sample(DatabaseDriver& driver, std::string_view digest) {
  switch (driver.database_type()) {
    case DatabaseType::Postgres:
    case DatabaseType::Redshift: co_return reason(kPostgresReason);
    case DatabaseType::Mssql: co_return reason(kMssqlReason);
    case DatabaseType::Oracle:
    case DatabaseType::Sqlite: co_return reason(kUnsupportedReason);
    case DatabaseType::Mysql: break;
  }
  if (!is_hex_digest(digest)) co_return reason("Invalid digest format");
  const bool mariadb = co_await is_mariadb(driver);
  // These defaults apply when the consumer query fails: both history tables are tried and no
  // MariaDB-specific reason is given.
  bool long_on = true, thread_on = true, current_off = false;
  auto consumers = co_await perf_query_rows(driver, mariadb ? sql::kMariadbConsumers : sql::kMysqlConsumers);
  if (consumers) {
    long_on = setup_consumer_enabled(*consumers, "events_statements_history_long");
    thread_on = setup_consumer_enabled(*consumers, "events_statements_history");
    // Only MariaDB needs events_statements_current for its history, so on MySQL this stays false.
    current_off = mariadb && !setup_consumer_enabled(*consumers, "events_statements_current");
  }
  // The long history is tried first, then the per-thread history; the first text found wins.
  if (long_on) {
    auto found = co_await history_sample(driver, "events_statements_history_long", digest);
    if (found) co_return QuerySampleResult{std::move(found), std::nullopt};
  }
  if (thread_on) {
    auto found = co_await history_sample(driver, "events_statements_history", digest);
    if (found) co_return QuerySampleResult{std::move(found), std::nullopt};
  }
  // Reasons go from most to least specific. MariaDB with current off and long history on gives
  // kCurrentDisabled, and MySQL with long off but per-thread on gives kLongDisabled. With both
  // off, no lookup runs and kBothDisabled is returned.
  if (current_off && (long_on || thread_on)) co_return reason(kCurrentDisabled);
  if (long_on) co_return reason(kAgedOut);
  if (thread_on) co_return reason(kLongDisabled);
  co_return reason(kBothDisabled);
}

}  // namespace lumvex::perf
