/*
 * Inserts rows in ranges whose size the caller chooses. When a range fails and its error allows
 * it, the range is halved repeatedly until small split ranges go row by row, so a bad row is
 * isolated without one statement per row. The BatchInsertSteps object supplies the range sizing
 * and the range and single-row inserts, and outcomes are recorded in row order.
 */
#include "lumvex/core/driver_support/batch_insert.hpp"

#include <algorithm>
#include <vector>

namespace lumvex::driver_support {

namespace {

bool same_names(const RowValues& a, const RowValues& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].name != b[i].name) return false;
  return true;
}

}  // namespace

// Every row must carry the same column names in the same order. An empty list passes, and front()
// is never read in that case.
bool same_columns(const std::vector<RowValues>& rows) {
  return std::all_of(rows.begin(), rows.end(), [&](const RowValues& r) { return same_names(r, rows.front()); });
}

// Returns true when rows from+1 to from+n-1 each equal rows[from] as whole values, which is
// trivially true for n of 0 or 1. The caller keeps from+n within the vector.
bool rows_alike(const std::vector<RowValues>& rows, std::size_t from, std::size_t n) {
  for (std::size_t i = from + 1; i < from + n; ++i)
    if (!(rows[i] == rows[from])) return false;
  return true;
}

Task<InsertOutcomes> insert_in_halves(std::size_t rows, const BatchInsertSteps& steps) {
  InsertOutcomes out;
  // Ranges still to insert, the next one last, so outcomes come in row order; `split`
  // marks the halves of a failed one.
  struct Range {
    std::size_t from = 0;
    std::size_t n = 0;
    bool split = false;
  };
  std::vector<Range> todo;
  for (std::size_t start = 0; start < rows;) {
    // first_range may suggest any size, and the result is clamped to at least 1 and at most the
    // rows left. With 7 rows left, 0 becomes 1 and 50 becomes 7.
    const std::size_t first = std::clamp<std::size_t>(steps.first_range(start), 1, rows - start);
    todo.push_back({start, first, false});
    start += first;
    while (!todo.empty()) {
      const Range range = todo.back();
      todo.pop_back();
      // Single rows, and split ranges at or below kOneByOneRows, go row by row. An unsplit range
      // of more than one row always goes as one statement first.
      if (range.n == 1 || (range.split && range.n <= kOneByOneRows)) {
        for (std::size_t i = range.from; i < range.from + range.n; ++i) {
          auto one = co_await steps.insert_one(i);
          if (one) out.inserted();
          else out.failed(std::move(one.error()));
        }
        continue;
      }
      auto done = co_await steps.insert_range(range.from, range.n);
      if (done) {
        out.inserted(range.n);
        continue;
      }
      // When halving cannot help, every row in the range gets the same error.
      if (!done.error().try_in_halves) {
        for (std::size_t i = 0; i < range.n; ++i) out.failed(done.error().error);
        continue;
      }
      // Each half again, so one bad row costs a few statements, not one per row.
      const std::size_t half = range.n / 2;
      todo.push_back({range.from + half, range.n - half, true});
      todo.push_back({range.from, half, true});
    }
  }
  co_return out;
}

}  // namespace lumvex::driver_support
