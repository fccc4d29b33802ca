#pragma once
// For tests only: the cases every SQL driver answers alike under a small result byte limit.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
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
      // 300 MB in all, under a limit that the text itself would carry: read row by row, the
      // client holds about one row besides the one kept (see kTestPeakGrowthKib).
      {rows('w', 1000000, 300), 1000, LimitMode::Bounded, 1, true, true},
  };
}

// How much this process's peak resident memory may grow while a case of the table runs:
// a few rows of 1 MB and the client library's buffers, far below any whole result.
inline constexpr std::size_t kTestPeakGrowthKib = std::size_t{64} << 10;

// This process's memory figures from /proc/self/status, in KiB ("VmRSS", "VmHWM").
inline std::optional<std::size_t> process_status_kib(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with(field) || line.size() <= field.size() || line[field.size()] != ':') continue;
    std::size_t value = 0;
    bool any = false;
    for (char c : line.substr(field.size() + 1)) {
      if (c >= '0' && c <= '9') {
        value = value * 10 + static_cast<std::size_t>(c - '0');
        any = true;
      } else if (any) {
        break;
      }
    }
    if (any) return value;
  }
  return std::nullopt;
}

// Measures how far the peak resident memory rose above what was resident at the start;
// none where the kernel cannot reset the peak.
class PeakRssGrowth {
 public:
  PeakRssGrowth() {
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";
    reset.flush();
    ok_ = static_cast<bool>(reset);
    if (auto rss = process_status_kib("VmRSS")) start_ = *rss;
    else ok_ = false;
  }
  std::optional<std::size_t> kib() const {
    if (!ok_) return std::nullopt;
    auto peak = process_status_kib("VmHWM");
    if (!peak) return std::nullopt;
    return *peak > start_ ? *peak - start_ : 0;
  }

 private:
  bool ok_ = false;
  std::size_t start_ = 0;
};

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
