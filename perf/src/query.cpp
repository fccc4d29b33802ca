/*
 * Runs monitoring statements through the driver and turns their results into all-text tables.
 * perf_query_rows is the plain path and passes driver errors back. run_perf_query wraps it for
 * snapshot areas and sorts failures into two kinds: permission errors, which callers report with
 * the needed privilege and grant, and other failures, which are logged and then look like an empty
 * result. has_vsession_access uses the plain path to decide whether any Oracle V$ statement runs.
 */
#include "lumvex/core/log.hpp"
#include "lumvex/core/records/responses.hpp"
#include "lumvex/perf/monitor.hpp"
#include "statements.hpp"

namespace lumvex::perf {

AsyncResult<TextTable> perf_query_rows(DatabaseDriver& driver, std::string_view sql) {
  auto result = co_await driver.execute(sql);
  if (!result) co_return fail(std::move(result.error()));
  TextTable out;
  const QueryResult* rows = result->rows();
  // A statement that returns no row set gives an empty table with no columns, not an error.
  if (!rows) co_return out;
  out.columns.reserve(rows->columns.size());
  for (const auto& c : rows->columns) out.columns.push_back(c.name);
  out.rows = perf_row_to_strings(rows->rows);
  co_return out;
}

Task<std::expected<TextTable, PermissionError>> run_perf_query(DatabaseDriver& driver, std::string_view sql,
                                                                std::string_view area,
                                                                std::string_view required_privilege,
                                                                std::string_view grant_sql) {
  auto rows = co_await perf_query_rows(driver, sql);
  if (rows) co_return std::move(*rows);
  std::string text = rows.error().message();
  if (is_permission_error(text))
    co_return std::unexpected(
        PermissionError{std::string(area), std::move(text), std::string(required_privilege), std::string(grant_sql)});
  log::emit(log::Level::Warn, kLogTarget, "Performance query failed (non-permission)",
            {{"area", std::string(area)}, {"error", std::move(text)}});
  // The empty table leaves the area blank with no permission hint.
  co_return TextTable{};
}

Task<bool> has_vsession_access(DatabaseDriver& driver) {
  auto rows = co_await perf_query_rows(driver, sql::kOracleAccessProbe);
  if (!rows) {
    log::emit(log::Level::Debug, "lumvexdb_perf::oracle", "oracle has_vsession_access query failed",
              {{"error", rows.error().message()}});
    co_return false;
  }
  std::int64_t n = 0;
  // The probe yields a single count. A missing row or cell leaves it at 0, which means no access.
  if (!rows->rows.empty() && !rows->rows.front().empty()) n = parse_perf_int(rows->rows.front().front());
  const bool access = n > 0;
  log::emit(log::Level::Debug, "lumvexdb_perf::oracle", "oracle has_vsession_access",
            {{"has_access", access ? "true" : "false"}});
  co_return access;
}

}  // namespace lumvex::perf
