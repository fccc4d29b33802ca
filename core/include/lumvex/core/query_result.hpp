#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "lumvex/core/catalog.hpp"
#include "lumvex/core/cell_value.hpp"
#include "lumvex/core/result_rows.hpp"

namespace lumvex {

// The compact JSON size of the rows one statement result may keep. A result is held
// whole in memory and written whole into one answer, so rows past it are cut as rows past
// the row limit are.
inline constexpr std::size_t kResultByteLimit = std::size_t{256} << 20;

struct QueryResult {
  std::vector<Column> columns;
  ResultRows rows;
  std::optional<std::uint64_t> total_rows;
  bool truncated = false;  // the producer stopped at its row or byte limit
  std::uint64_t execution_time_ms = 0;
  // Why the rows were cut when it was the byte limit; written as "notice" only then.
  std::optional<std::string> notice;
  bool operator==(const QueryResult&) const = default;
};

// The bytes a cell, and a row with its separating comma, add to the compact JSON text.
std::size_t cell_json_size(const CellValue& v);
std::size_t row_json_size(const Row& row);

// The running JSON size of the rows a driver keeps. Once a row does not fit, no later row
// is kept either, so what is kept is always a prefix of the result.
class ResultByteBudget {
 public:
  explicit ResultByteBudget(std::size_t limit = kResultByteLimit) noexcept : limit_(limit) {}
  bool admit(std::size_t row_bytes) noexcept {
    if (full_ || row_bytes > limit_ - used_) {
      full_ = true;
      return false;
    }
    used_ += row_bytes;
    return true;
  }
  bool full() const noexcept { return full_; }
  std::size_t limit() const noexcept { return limit_; }
  // The text the page shows above a result cut here.
  std::string notice() const;

 private:
  std::size_t limit_;
  std::size_t used_ = 0;
  bool full_ = false;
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
