#pragma once
#include <cstddef>
#include <expected>
#include <functional>

#include "lumvex/core/driver.hpp"

// Batch inserts for engines that put many rows in one statement that goes in whole or not
// at all: a failed statement is halved until the rows that fail it are found, so each row
// still gets the outcome insert_row alone would have given it.
namespace lumvex::driver_support {

// Why a statement of several rows failed.
struct RangeFailure {
  AppError error;
  // The statement changed nothing and its rows may fare differently apart: they are tried
  // again in halves. Otherwise each row of the range gets `error` as it is: the statement
  // may have gone in (a lost connection), or each row alone would fail with this error.
  bool try_in_halves = true;
};
using RangeOutcome = std::expected<void, RangeFailure>;

struct BatchInsertSteps {
  // How many rows from `from` the first statement takes: at least one.
  std::function<std::size_t(std::size_t from)> first_range;
  // Rows [from, from + n), n > 1, as one statement.
  std::function<Task<RangeOutcome>(std::size_t from, std::size_t n)> insert_range;
  // One row as insert_row sends it.
  std::function<AsyncVoid(std::size_t row)> insert_one;
};

// Halves of at most this many rows go in one at a time.
inline constexpr std::size_t kOneByOneRows = 16;

// An outcome for each of `rows` rows, in order.
Task<InsertOutcomes> insert_in_halves(std::size_t rows, const BatchInsertSteps& steps);

// Whether every row names the same columns in the same order as the first.
bool same_columns(const std::vector<RowValues>& rows);
// Whether rows[from, from + n) all equal the first of them, names and values.
bool rows_alike(const std::vector<RowValues>& rows, std::size_t from, std::size_t n);

}  // namespace lumvex::driver_support
