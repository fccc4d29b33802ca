#pragma once
// The per-engine builders behind build_perf_snapshot.
#include <optional>

#include "lumvex/perf/monitor.hpp"

namespace lumvex::perf {

// The snapshot being built and the area procedure shared by every engine.
struct Areas {
  DatabaseDriver& driver;
  PerfSnapshot snapshot;
  // The rows, or none after a refusal (recorded unless the area is "blocking").
  Task<std::optional<TextTable>> read(std::string_view sql, std::string_view area, std::string_view privilege,
                                      std::string_view grant);
  std::optional<TextTable> take(std::expected<TextTable, PermissionError>&& r, bool report);
};

template <class Map, class T>
void map_rows(const TextTable& t, Map map, std::vector<T>& out) {
  out.clear();
  out.reserve(t.rows.size());
  for (const auto& r : t.rows) out.push_back(map(t.columns, r));
}

Task<PerfSnapshot> postgres_snapshot(DatabaseDriver& driver);
Task<PerfSnapshot> mysql_snapshot(DatabaseDriver& driver);
Task<PerfSnapshot> mssql_snapshot(DatabaseDriver& driver);
Task<PerfSnapshot> oracle_snapshot(DatabaseDriver& driver);

// Marks the processes that are the driver's own connections (not on Oracle, whose pid
// pairs the driver does not keep).
void mark_own_sessions(const DatabaseDriver& driver, std::vector<ActiveProcess>& processes);

// "MariaDB" in the server's version text (one extra statement; false when it fails).
Task<bool> is_mariadb(DatabaseDriver& driver);

}  // namespace lumvex::perf
