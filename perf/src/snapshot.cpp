// Snapshot assembly: one statement per area, strictly one after another.
#include <string>

#include "engines.hpp"
#include "lumvex/perf/monitor.hpp"

namespace lumvex::perf {

// Moves a successful table out. A permission error is added to the snapshot only when report is
// set; either way the caller gets nullopt.
std::optional<TextTable> Areas::take(std::expected<TextTable, PermissionError>&& r, bool report) {
  if (r) return std::move(*r);
  if (report) snapshot.permission_errors.push_back(std::move(r.error()));
  return std::nullopt;
}

Task<std::optional<TextTable>> Areas::read(std::string_view sql, std::string_view area, std::string_view privilege,
                                           std::string_view grant) {
  auto r = co_await run_perf_query(driver, sql, area, privilege, grant);
  // Blocking failures are never reported, so an engine without blocking access just shows no
  // chains.
  co_return take(std::move(r), area != "blocking");
}

namespace {

PerfSnapshot sqlite_snapshot() {
  PerfSnapshot s;
  s.permission_errors.push_back(PermissionError{
      "all", "SQLite is a single-writer embedded database with no process monitoring capabilities.", "N/A",
      "-- Not applicable for SQLite"});
  return s;
}

}  // namespace

// SQLite returns its fixed one-error snapshot at once. For every other engine, the processes are
// marked for the driver's own sessions after the engine-specific snapshot.
AsyncResult<PerfSnapshot> build_perf_snapshot(DatabaseDriver& driver) {
  PerfSnapshot s;
  switch (driver.database_type()) {
    case DatabaseType::Postgres:
    case DatabaseType::Redshift: s = co_await postgres_snapshot(driver); break;
    case DatabaseType::Mysql: s = co_await mysql_snapshot(driver); break;
    case DatabaseType::Mssql: s = co_await mssql_snapshot(driver); break;
    case DatabaseType::Oracle: s = co_await oracle_snapshot(driver); break;
    case DatabaseType::Sqlite: co_return sqlite_snapshot();
  }
  mark_own_sessions(driver, s.processes);
  co_return s;
}

}  // namespace lumvex::perf
