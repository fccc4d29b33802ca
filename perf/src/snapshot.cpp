// Snapshot assembly: one statement per area, strictly one after another.
#include <string>

#include "engines.hpp"
#include "lumvex/perf/monitor.hpp"

namespace lumvex::perf {

std::optional<TextTable> Areas::take(std::expected<TextTable, PermissionError>&& r, bool report) {
  if (r) return std::move(*r);
  if (report) snapshot.permission_errors.push_back(std::move(r.error()));
  return std::nullopt;
}

Task<std::optional<TextTable>> Areas::read(std::string_view sql, std::string_view area, std::string_view privilege,
                                           std::string_view grant) {
  auto r = co_await run_perf_query(driver, sql, area, privilege, grant);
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

AsyncResult<PerfSnapshot> build_perf_snapshot(DatabaseDriver& driver) {
  switch (driver.database_type()) {
    case DatabaseType::Postgres:
    case DatabaseType::Redshift: co_return co_await postgres_snapshot(driver);
    case DatabaseType::Mysql: co_return co_await mysql_snapshot(driver);
    case DatabaseType::Mssql: co_return co_await mssql_snapshot(driver);
    case DatabaseType::Oracle: co_return co_await oracle_snapshot(driver);
    case DatabaseType::Sqlite: break;
  }
  co_return sqlite_snapshot();
}

}  // namespace lumvex::perf
