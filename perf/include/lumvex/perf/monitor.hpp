#pragma once
// The performance monitor: snapshots, the process list, query samples and session kill,
// all over the session's shared driver.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "lumvex/core/app_error.hpp"
#include "lumvex/core/async.hpp"
#include "lumvex/core/driver.hpp"
#include "lumvex/perf/records.hpp"
#include "lumvex/perf/rows.hpp"

namespace lumvex::perf {

inline constexpr std::string_view kLogTarget = "lumvexdb_perf";

// One statement through the driver's execute, its cells as text.
AsyncResult<TextTable> perf_query_rows(DatabaseDriver& driver, std::string_view sql);
// A refusal for lack of privilege becomes the PermissionError; any other failure is
// logged and reads as an empty table.
Task<std::expected<TextTable, PermissionError>> run_perf_query(DatabaseDriver& driver, std::string_view sql,
                                                                std::string_view area,
                                                                std::string_view required_privilege,
                                                                std::string_view grant_sql);
// Whether the Oracle login may read the V$ views the monitor uses; false on any failure.
Task<bool> has_vsession_access(DatabaseDriver& driver);

// Always a snapshot: every failure is recorded inside it.
AsyncResult<PerfSnapshot> build_perf_snapshot(DatabaseDriver& driver);

// The top-statement statement of each engine for a sort key and order word.
std::string postgres_top_queries_sql(std::string_view extversion, std::string_view sort_key, std::string_view order);
std::string mysql_top_queries_sql(std::string_view sort_key, std::string_view order);
std::string mssql_top_queries_sql(std::string_view sort_key, std::string_view order);
std::string oracle_top_queries_sql(std::string_view sort_key, std::string_view order);

struct KillOptions {
  // Allows ending one of the driver's own connections.
  bool include_own = false;
};
// Ends one server session: only a client session the connected server lists, never one
// of the driver's own connections unless asked. Every outcome is a KillResult.
Task<KillResult> kill_process(DatabaseDriver& driver, std::string_view pid, KillOptions options = {});
bool pid_is_digits(std::string_view pid) noexcept;
bool pid_is_oracle_form(std::string_view pid) noexcept;

// The server's sessions alone; a refused statement fails the call (not on Oracle).
AsyncResult<std::vector<ActiveProcess>> list_processes(DatabaseDriver& driver);

// One real execution of a MySQL digest, or the reason there is none.
Task<QuerySampleResult> query_sample(DatabaseDriver& driver, std::string_view digest);

}  // namespace lumvex::perf
