// bench_ai_context: the schema context of a 1,000-table PostgreSQL schema (LUMVEX_TEST_PG_*):
// the driver calls of a cold build, its time, and the time of a cache hit.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "lumvex/core/async/test_context.hpp"
#include "lumvex/ops/ai/engine.hpp"
#include "lumvex/postgres/postgres_driver.hpp"
#include "stub_driver.hpp"

using namespace lumvex;
using BenchClock = std::chrono::steady_clock;

namespace {

// The real driver for the calls a context makes, counted.
class CountingDriver final : public ops::testing::StubDriver {
 public:
  // Only the four schema reads below are counted and forwarded to real_; execute_with_limit is
  // forwarded uncounted, and any other call falls to the stub base.
  explicit CountingDriver(DriverPtr real) : StubDriver(DatabaseType::Postgres), real_(std::move(real)) {}
  AsyncResult<std::vector<Table>> get_tables(std::string_view schema) override {
    ++calls;
    co_return co_await real_->get_tables(schema);
  }
  AsyncResult<TableItems<Column>> get_all_columns(std::string_view schema, const std::vector<std::string>& t) override {
    ++calls;
    co_return co_await real_->get_all_columns(schema, t);
  }
  AsyncResult<TableItems<ForeignKey>> get_all_foreign_keys(std::string_view schema,
                                                           const std::vector<std::string>& t) override {
    ++calls;
    co_return co_await real_->get_all_foreign_keys(schema, t);
  }
  AsyncResult<TableItems<Index>> get_all_indexes(std::string_view schema, const std::vector<std::string>& t) override {
    ++calls;
    co_return co_await real_->get_all_indexes(schema, t);
  }
  // Forwarded but not counted, so a statement run through this driver never changes the count the
  // benchmark checks.
  AsyncResult<StatementResult> execute_with_limit(std::string_view sql, std::uint32_t limit, LimitMode mode) override {
    co_return co_await real_->execute_with_limit(sql, limit, mode);
  }
  // Set to 0 before each cold build and read right after it; each cache-hit build must leave it
  // unchanged.
  std::atomic<int> calls{0};

 private:
  DriverPtr real_;
};

// Runs one task to completion from a plain thread. It spawns the task with a future, drives io in
// 50 ms slices and polls the future between slices, then returns the value; get() rethrows if the
// task threw.
template <class T>
T wait(boost::asio::io_context& io, Task<T> task) {
  auto fut = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one_for(std::chrono::milliseconds(50));
  return fut.get();
}

// Elapsed wall time since t, in fractional milliseconds, from the monotonic clock.
double ms_since(BenchClock::time_point t) { return std::chrono::duration<double, std::milli>(BenchClock::now() - t).count(); }

}  // namespace

int main() {
  const char* host = std::getenv("LUMVEX_TEST_PG_HOST");
  const char* port = std::getenv("LUMVEX_TEST_PG_PORT");
  if (!host || !port) {
    std::fprintf(stderr, "LUMVEX_TEST_PG_* not set (scripts/services start)\n");
    // 77 is the conventional "skipped" exit status, so a run without a database is not counted as
    // a failure.
    return 77;
  }
  lumvex::TestContext io;
  ConnectRequest req;
  req.type = DatabaseType::Postgres;
  req.host = host;
  // atoi yields 0 for text that is not a number, and the cast keeps only the low 16 bits of a
  // larger value.
  req.port = static_cast<std::uint16_t>(std::atoi(port));
  req.username = std::getenv("LUMVEX_TEST_PG_USER");
  // A missing password becomes an empty secret.
  req.password = SecretString(std::getenv("LUMVEX_TEST_PG_PASSWORD") ? std::getenv("LUMVEX_TEST_PG_PASSWORD") : "");
  req.database = std::getenv("LUMVEX_TEST_PG_DATABASE");
  req.ssl_mode = SslMode::Disable;
  auto made = wait(io, postgres::PostgresDriverFactory().create_driver(req));
  if (!made) {
    std::fprintf(stderr, "connect: %s\n", made.error().message().c_str());
    return 1;
  }
  DriverPtr real = *made;
  // The process id in the name keeps concurrent runs against one database from colliding on the
  // schema.
  const std::string schema = "bench_ctx_" + std::to_string(::getpid());
  std::string ddl = "CREATE SCHEMA " + schema + ";";
  for (int i = 0; i < 1000; ++i) {
    const std::string t = schema + ".t" + std::to_string(i);
    // Each table after t0 gets a parent column referencing the previous table (t5.parent
    // references t4(id)), giving a chain of 999 foreign keys and one index on name per table. The
    // whole script is sent in one call.
    ddl += "CREATE TABLE " + t + " (id bigint PRIMARY KEY, name text NOT NULL, amount numeric(12,2), created timestamptz," +
           (i ? " parent bigint REFERENCES " + schema + ".t" + std::to_string(i - 1) + "(id)," : std::string()) +
           " note varchar(200));CREATE INDEX ON " + t + " (name);";
  }
  auto created = wait(io, real->execute_with_limit(ddl, 0, LimitMode::ReadToEnd));
  if (!created) {
    std::fprintf(stderr, "schema: %s\n", created.error().message().c_str());
    return 1;
  }
  auto counting = std::make_shared<CountingDriver>(real);
  ops::AiEngine engine;
  engine.driver = counting;
  engine.schema_cache = std::make_shared<ops::SchemaContextCache>();
  // The engine is moved in and returned, so the result is assigned back.
  engine = ops::ai_config_with_max_tables(std::move(engine), 1000);

  std::vector<double> cold, hit;
  int calls = 0;
  std::size_t bytes = 0;
  // Five rounds. Each clears the cache, times one cold build and keeps its call count and context
  // size, then times 200 builds that must be served from the cache: 5 cold samples and 1,000 hit
  // samples in all.
  for (int round = 0; round < 5; ++round) {
    // Without the clear, the build would be a hit and the cold timing would measure nothing.
    engine.schema_cache->clear_schema_context();
    counting->calls = 0;
    auto t0 = BenchClock::now();
    auto built = wait(io, ops::build_schema_context(engine, schema, std::nullopt));
    cold.push_back(ms_since(t0));
    if (!built) {
      std::fprintf(stderr, "build: %s\n", built.error().message().c_str());
      return 1;
    }
    // Only the last round's count and size are printed.
    calls = counting->calls;
    bytes = (*built)->context.size();
    for (int k = 0; k < 200; ++k) {
      auto h0 = BenchClock::now();
      auto again = wait(io, ops::build_schema_context(engine, schema, std::nullopt));
      hit.push_back(ms_since(h0));
      // A hit that fails or makes any driver call ends the run with status 1, so the hit timings
      // contain only cache hits.
      if (!again || counting->calls != calls) {
        std::fprintf(stderr, "a hit called the driver\n");
        return 1;
      }
    }
  }
  (void)wait(io, real->execute_with_limit("DROP SCHEMA " + schema + " CASCADE", 0, LimitMode::ReadToEnd));
  (void)wait(io, real->close());
  std::sort(cold.begin(), cold.end());
  std::sort(hit.begin(), hit.end());
  // Takes index floor(p*(n-1)) of the sorted samples. With 5 cold samples, p 0.5 picks index 2,
  // the middle one; with 1,000 hit samples, p 0.99 picks index floor(989.01) = 989.
  auto pct = [](const std::vector<double>& v, double p) { return v[static_cast<std::size_t>(p * (v.size() - 1))]; };
  std::printf("1000-table context: %d driver calls, %zu bytes, cold median %.1f ms (max %.1f ms), hit p50 %.4f ms p99 %.4f ms\n",
              calls, bytes, pct(cold, 0.5), cold.back(), pct(hit, 0.5), pct(hit, 0.99));
  // Targets: exactly four counted driver calls for 1,000 tables, the slowest cold build under
  // 1,500 ms, and hit p99 under 1 ms. Exit status 2 keeps a missed target apart from an error (1).
  const bool ok = calls == 4 && cold.back() < 1500 && pct(hit, 0.99) < 1.0;
  std::printf("%s\n", ok ? "targets met" : "TARGET MISSED");
  return ok ? 0 : 2;
}
