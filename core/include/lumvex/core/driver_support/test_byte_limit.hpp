#pragma once
// For tests only: the cases every SQL driver answers alike under a small result byte limit.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "lumvex/core/driver.hpp"

namespace lumvex::driver_support::testing {

inline constexpr std::size_t kTestByteLimit = std::size_t{1} << 20;
inline const std::string kTestByteLimitNotice = "Result cut at 1 MiB; add a LIMIT or select fewer columns";

struct ByteLimitCase {
  std::string sql;
  std::uint32_t row_limit;
  LimitMode mode;
  std::size_t kept;
  bool truncated;
  bool notice;
};

// The engine's text for `count` rows of one text column holding `width` copies of `letter`.
using RowsOfText = std::function<std::string(char letter, std::size_t width, std::size_t count)>;

// 100 kB rows against a 1 MiB limit: ten fit, whichever way the rows are read.
inline std::vector<ByteLimitCase> byte_limit_cases(const RowsOfText& rows) {
  const std::string big = rows('x', 100000, 50);
  return {
      {big, 1000, LimitMode::MayStop, 10, true, true},
      {big, 1000, LimitMode::ReadToEnd, 10, true, true},
      {big, 3, LimitMode::MayStop, 3, true, false},  // the row limit came first
      {big, 1000, LimitMode::Bounded, 10, true, true},
      {big, 3, LimitMode::Bounded, 3, true, false},
      {rows('x', 100000, 10), 1000, LimitMode::MayStop, 10, false, false},
      {rows('y', 2000000, 1), 1000, LimitMode::MayStop, 0, true, true},  // not even one row fits
  };
}

// What differs from the case, empty when nothing; `bytes` is the kept rows' JSON size.
inline std::string byte_limit_mismatch(const QueryResult& q, std::size_t bytes, const ByteLimitCase& c) {
  std::string out;
  if (q.rows.size() != c.kept)
    out += " kept " + std::to_string(q.rows.size()) + " rows, not " + std::to_string(c.kept) + ";";
  if (q.truncated != c.truncated) out += c.truncated ? " not marked truncated;" : " marked truncated;";
  if (q.notice.value_or("") != (c.notice ? kTestByteLimitNotice : ""))
    out += " notice \"" + q.notice.value_or("") + "\";";
  if (bytes > kTestByteLimit) out += " kept " + std::to_string(bytes) + " bytes;";
  return out;
}

}  // namespace lumvex::driver_support::testing
