#pragma once
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "lumvex/core/catalog.hpp"
#include "lumvex/core/cell_value.hpp"

namespace lumvex {

struct QueryResult {
  std::vector<Column> columns;
  std::vector<Row> rows;
  std::optional<std::uint64_t> total_rows;
  bool truncated = false;  // the producer stopped at its row limit
  std::uint64_t execution_time_ms = 0;
  bool operator==(const QueryResult&) const = default;
};

struct AffectedRows {
  std::uint64_t affected_rows = 0;
  std::uint64_t execution_time_ms = 0;
  bool operator==(const AffectedRows&) const = default;
};

// The outcome of one statement, tagged "rows" or "affected" in JSON.
struct StatementResult {
  std::variant<QueryResult, AffectedRows> v;
  bool is_rows() const noexcept { return v.index() == 0; }
  const QueryResult* rows() const noexcept { return std::get_if<QueryResult>(&v); }
  const AffectedRows* affected() const noexcept { return std::get_if<AffectedRows>(&v); }
  bool operator==(const StatementResult&) const = default;
};

}  // namespace lumvex
