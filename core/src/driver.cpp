/*
 * Supplies DatabaseDriver's default behaviour. Pinning and seeding fail as not supported, execute
 * runs with a fixed row cap, and bulk inserts go row by row. Streaming reads a single page, and
 * identifiers are quoted with double quotes. The bulk metadata lookups fan one per-table call out
 * over at most kBulkConcurrency coroutines on the current executor and return results in table
 * order.
 */
#include "lumvex/core/driver.hpp"

#include <atomic>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "lumvex/core/sql_text.hpp"

namespace lumvex {
namespace asio = boost::asio;

namespace {

// Runs one per-table call for every name, a few at a time, and keeps the list order.
// After the first failure no further calls start; the running ones are awaited.
template <class T>
AsyncResult<TableItems<T>> for_each_table(
    DatabaseDriver& driver, std::string schema, std::vector<std::string> tables,
    AsyncResult<std::vector<T>> (DatabaseDriver::*per_table)(std::string_view, std::string_view)) {
  // The vector is pre-sized so each worker writes only its own slot i, which keeps results in
  // input order without sorting.
  TableItems<T> out(tables.size());
  if (tables.empty()) co_return out;

  // Workers share the next index, the failure flag and the first error by reference. This frame
  // outlives them because every worker is awaited below.
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex error_mu;
  std::optional<AppError> first_error;

  auto worker = [&]() -> Task<void> {
    // The flag is checked before taking another index, so calls already running finish but none
    // start after a failure.
    while (!failed.load()) {
      std::size_t i = next.fetch_add(1);
      if (i >= tables.size()) co_return;
      auto r = co_await (driver.*per_table)(schema, tables[i]);
      if (!r) {
        std::lock_guard lk(error_mu);
        // Only the first error is kept, and later ones are dropped.
        if (!first_error) first_error = std::move(r.error());
        failed = true;
        co_return;
      }
      out[i] = {tables[i], std::move(*r)};
    }
  };

  auto ex = co_await asio::this_coro::executor;
  // There are never more workers than tables. For example, 3 tables start 3 workers even if the
  // cap is higher.
  std::size_t n = std::min(tables.size(), DatabaseDriver::kBulkConcurrency);
  using Op = decltype(asio::co_spawn(ex, worker(), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(n);
  for (std::size_t k = 0; k < n; ++k) ops.push_back(asio::co_spawn(ex, worker(), asio::deferred));
  auto [order, exceptions] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                 .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  // An exception escaping any worker is rethrown only after all workers end, and it takes
  // precedence over a recorded error.
  for (auto& e : exceptions)
    if (e) std::rethrow_exception(e);
  if (first_error) co_return fail(std::move(*first_error));
  co_return out;
}

}  // namespace

AsyncResult<StatementResult> DatabaseDriver::execute(std::string_view sql) {
  co_return co_await execute_with_limit(sql, 10000, LimitMode::ReadToEnd);
}

AsyncResult<std::unique_ptr<PinnedConnection>> DatabaseDriver::pin_connection() {
  co_return fail(AppError::not_supported(fmt::format("session pinning on {}", debug_name(database_type()))));
}

AsyncVoid DatabaseDriver::seed_from_sql(std::string_view) {
  co_return fail(AppError::not_supported(fmt::format("seed_from_sql on {}", debug_name(database_type()))));
}

// The schema list serves as the database list.
AsyncResult<std::vector<std::string>> DatabaseDriver::get_databases() { co_return co_await get_schemas(); }

AsyncResult<InsertOutcomes> DatabaseDriver::insert_rows(std::string_view schema, std::string_view table,
                                                        const std::vector<RowValues>& rows) {
  InsertOutcomes out;
  // Rows go one at a time and in order. A failed row is recorded, and the remaining rows still
  // run.
  for (const auto& row : rows) {
    auto done = co_await insert_row(schema, table, row);
    if (done) out.inserted();
    else out.failed(std::move(done.error()));
  }
  co_return out;
}

AsyncVoid DatabaseDriver::stream_rows(std::string_view schema, std::string_view table, std::uint32_t max_rows,
                                      const RowBatchSink& sink) {
  TablePageQuery page;
  // Only the first page, of up to max_rows rows, is read and handed to the sink, in a single call.
  page.page = 1;
  page.page_size = max_rows;
  auto rows = co_await select_rows(schema, table, page);
  if (!rows) co_return fail(std::move(rows.error()));
  co_return co_await sink(*rows);
}

AsyncResult<TableItems<Column>> DatabaseDriver::get_all_columns(std::string_view schema,
                                                                const std::vector<std::string>& tables) {
  co_return co_await for_each_table<Column>(*this, std::string(schema), tables, &DatabaseDriver::get_columns);
}

AsyncResult<TableItems<ForeignKey>> DatabaseDriver::get_all_foreign_keys(std::string_view schema,
                                                                         const std::vector<std::string>& tables) {
  co_return co_await for_each_table<ForeignKey>(*this, std::string(schema), tables,
                                                &DatabaseDriver::get_foreign_keys);
}

AsyncResult<TableItems<Index>> DatabaseDriver::get_all_indexes(std::string_view schema,
                                                               const std::vector<std::string>& tables) {
  co_return co_await for_each_table<Index>(*this, std::string(schema), tables, &DatabaseDriver::get_indexes);
}

AsyncVoid DatabaseDriver::use_schema(std::string_view) { co_return VoidResult{}; }

std::optional<std::string> DatabaseDriver::use_schema_statement(std::string_view) const { return std::nullopt; }

// Embedded double quotes are doubled, so a"b becomes "a""b".
std::string DatabaseDriver::quote_identifier(std::string_view identifier) const {
  std::string out = "\"";
  for (char c : identifier) {
    if (c == '"') out += "\"\"";
    else out += c;
  }
  return out + "\"";
}

std::string DatabaseDriver::apply_row_limit(std::string_view sql, std::uint64_t limit) const {
  return append_limit_clause(sql, fmt::format("LIMIT {}", limit), database_type());
}

}  // namespace lumvex
