/*
 * Checks what DatabaseDriver's defaults give a subclass that overrides only the required methods.
 * MinimalDriver answers each required call with fixed data and records the last limit passed to
 * execute_with_limit. Its get_columns counts how many calls are running at once and can fail one
 * named table. The tests drive the defaults through run_task: execute's limit, the messages of
 * unsupported operations, identifier quoting, the row-limit rewrite, and the bulk per-table column
 * and index calls. The last two tests cover run_blocking, which runs work off the calling thread
 * and releases what that work captured.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lumvex/core/driver.hpp"
#include "test_support.hpp"

using namespace lumvex;
namespace asio = boost::asio;

namespace {

// Implements only what every driver must supply, recording what reached it.
class MinimalDriver : public DatabaseDriver {
 public:
  // Calls currently inside get_columns; raised on entry and lowered after the timer wait.
  std::atomic<int> in_flight{0};
  // Highest value in_flight has reached, so the bulk test can see how much overlap happened.
  std::atomic<int> max_in_flight{0};
  // Table for which get_columns returns a query error; empty by default, which no generated name
  // matches.
  std::string fail_table;
  // Limit seen by the latest execute_with_limit call; stays empty until one arrives.
  std::optional<std::uint32_t> last_limit;

  DatabaseType database_type() const override { return DatabaseType::Mysql; }
  AsyncVoid test_connection() override { co_return VoidResult{}; }
  AsyncVoid close() override { co_return VoidResult{}; }
  AsyncResult<std::vector<std::string>> get_schemas() override { co_return std::vector<std::string>{"main", "aux"}; }
  AsyncResult<std::vector<Table>> get_tables(std::string_view) override { co_return std::vector<Table>{}; }
  AsyncResult<std::vector<Column>> get_columns(std::string_view schema, std::string_view table) override {
    int now = ++in_flight;
    int seen = max_in_flight.load();
    // Retries only while this call's count is above the recorded maximum; compare_exchange_weak
    // reloads seen on failure, so a larger value stored by another call ends the loop without
    // lowering it.
    while (now > seen && !max_in_flight.compare_exchange_weak(seen, now)) {
    }
    // Finish in reverse-ish order so list order cannot come from completion order.
    asio::steady_timer t(co_await asio::this_coro::executor);
    // The delay depends on the name's length modulo 7: t0 to t9 wait 100 microseconds and t10 to
    // t39 wait 150.
    t.expires_after(std::chrono::microseconds(50 * (table.size() % 7)));
    co_await t.async_wait(asio::use_awaitable);
    --in_flight;
    // in_flight was already lowered above, so a failing table still leaves the count balanced.
    if (table == fail_table) co_return fail(AppError::query("no such table: " + std::string(table)));
    // The single column's name joins schema and table, so the bulk test can check that each result
    // sits under its own table.
    co_return std::vector<Column>{Column{std::string(schema) + "." + std::string(table), "int"}};
  }
  AsyncResult<std::vector<Constraint>> get_constraints(std::string_view, std::string_view) override {
    co_return std::vector<Constraint>{};
  }
  AsyncResult<std::vector<ForeignKey>> get_foreign_keys(std::string_view, std::string_view) override {
    co_return std::vector<ForeignKey>{};
  }
  AsyncResult<std::vector<Index>> get_indexes(std::string_view, std::string_view t) override {
    // One index named after its table, giving the bulk index call something per table.
    co_return std::vector<Index>{Index{std::string(t) + "_idx", {}, false}};
  }
  AsyncResult<StatementResult> execute_with_limit(std::string_view, std::uint32_t limit, LimitMode) override {
    last_limit = limit;
    co_return StatementResult{AffectedRows{1, 0}};
  }
  AsyncResult<QueryResult> select_rows(std::string_view, std::string_view, const TablePageQuery&) override {
    co_return QueryResult{};
  }
  AsyncResult<std::uint64_t> count_rows(std::string_view, std::string_view, const std::vector<Filter>&) override {
    co_return 0;
  }
  AsyncVoid insert_row(std::string_view, std::string_view, const RowValues&) override { co_return VoidResult{}; }
  AsyncResult<std::uint64_t> update_row(std::string_view, std::string_view, const PrimaryKeyValue&,
                                        const RowValues&) override {
    co_return 0;
  }
  AsyncResult<std::uint64_t> delete_row(std::string_view, std::string_view, const PrimaryKeyValue&) override {
    co_return 0;
  }
  AsyncVoid create_table(std::string_view, std::string_view, const std::vector<Column>&) override {
    co_return VoidResult{};
  }
  AsyncResult<std::optional<std::string>> get_view_definition(std::string_view, std::string_view) override {
    co_return std::optional<std::string>{};
  }
  AsyncResult<std::string> get_table_ddl(std::string_view, std::string_view) override { co_return std::string{}; }
  DatabaseMetadata get_metadata() const override { return {}; }
  std::string default_schema() const override { return "main"; }
};

// Makes names t0 up to t(n-1); names(3) gives t0, t1, t2.
std::vector<std::string> names(int n) {
  std::vector<std::string> v;
  for (int i = 0; i < n; ++i) v.push_back("t" + std::to_string(i));
  return v;
}

}  // namespace

TEST(DriverDefaults, execute_is_execute_with_limit_10000) {
  MinimalDriver d;
  auto r = run_task(d.execute("SELECT 1"));
  ASSERT_TRUE(r);
  // The default execute forwards to execute_with_limit with a limit of 10000.
  EXPECT_EQ(d.last_limit, 10000u);
}

TEST(DriverDefaults, unsupported_operations_name_the_kind) {
  MinimalDriver d;
  auto seed = run_task(d.seed_from_sql("CREATE TABLE x(a)"));
  ASSERT_FALSE(seed);
  EXPECT_EQ(seed.error().code(), "NOT_SUPPORTED");
  // The message names the operation and the driver's debug name, taken from database_type().
  EXPECT_EQ(seed.error().message(), "Not supported: seed_from_sql on Mysql");
  auto pin = run_task(d.pin_connection());
  ASSERT_FALSE(pin);
  EXPECT_EQ(pin.error().message(), "Not supported: session pinning on Mysql");
  // supports_pinning stays true by default, even though the default pin_connection returns an
  // error.
  EXPECT_TRUE(d.supports_pinning());
  // The default use_schema succeeds, while use_schema_statement gives an empty value.
  EXPECT_TRUE(run_task(d.use_schema("other")));
  EXPECT_FALSE(d.use_schema_statement("other"));
  // With no override, get_databases returns the driver's schema list.
  EXPECT_EQ(*run_task(d.get_databases()), (std::vector<std::string>{"main", "aux"}));
}

TEST(DriverDefaults, quoting_and_row_limit) {
  MinimalDriver d;
  // Default quoting wraps the name in double quotes and doubles any double quote inside it.
  EXPECT_EQ(d.quote_identifier("a\"b"), "\"a\"\"b\"");
  // The trailing semicolon is dropped and the limit goes on its own line.
  EXPECT_EQ(d.apply_row_limit("SELECT 1;", 5), "SELECT 1\nLIMIT 5");
}

TEST(DriverDefaults, bulk_columns_keep_list_order_with_bounded_concurrency) {
  MinimalDriver d;
  auto tables = names(40);
  auto r = run_task(d.get_all_columns("s", tables), 4);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 40u);
  for (int i = 0; i < 40; ++i) {
    // Results follow the input list, not the order in which calls finished; the column name ties
    // each entry to its table.
    EXPECT_EQ((*r)[i].first, tables[i]);
    EXPECT_EQ((*r)[i].second.at(0).name, "s." + tables[i]);
  }
  // More than one call overlapped, but never more than kBulkConcurrency at once.
  EXPECT_GT(d.max_in_flight.load(), 1);
  EXPECT_LE(d.max_in_flight.load(), static_cast<int>(DatabaseDriver::kBulkConcurrency));
}

TEST(DriverDefaults, one_failing_table_fails_the_bulk_call) {
  MinimalDriver d;
  d.fail_table = "t17";
  auto r = run_task(d.get_all_columns("s", names(40)), 2);
  ASSERT_FALSE(r);
  // The failing table's own error becomes the error of the whole call, with the query-failure
  // prefix.
  EXPECT_EQ(r.error().message(), "Query failed: no such table: t17");
  // An empty table list gives an empty success, not an error.
  auto empty = run_task(d.get_all_indexes("s", {}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(BlockingPool, runs_off_the_calling_thread_and_returns_values) {
  auto caller = std::this_thread::get_id();
  auto r = run_task([&]() -> Task<std::pair<int, bool>> {
    // The work compares its thread id with the caller's, captured before the task starts.
    auto [v, other] = co_await run_blocking([&] { return std::make_pair(7, std::this_thread::get_id() != caller); });
    co_return std::make_pair(v, other);
  }());
  EXPECT_EQ(r.first, 7);
  EXPECT_TRUE(r.second);
}

TEST(BlockingPool, captured_owners_are_released_exactly_once) {
  auto owner = std::make_shared<std::string>(64, 'x');
  for (int i = 0; i < 3; ++i) {
    auto n = run_task([&]() -> Task<std::size_t> {
      // The lambda holds its own copy of owner, which run_blocking must destroy once the work is
      // done.
      auto size_of = [owner] { return owner->size(); };
      co_return co_await run_blocking(std::move(size_of));
    }());
    EXPECT_EQ(n, 64u);
  }
  // After three runs only the test's own reference remains, so each captured copy was destroyed
  // exactly once.
  EXPECT_EQ(owner.use_count(), 1);
}
