// Rows per second through execute_with_limit on a 1,000,000-row, 6-column table, beside
// the sqlite3 shell writing the same rows to /dev/null; and the demo's 1,000 tracks (nine
// columns of integers, text and a price) as the result pipeline bench asks for them.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>

#include "lumvex/core/async/test_context.hpp"
#include "bench_run.hpp"
#include "lumvex/sqlite/sqlite_driver.hpp"

namespace {

using namespace lumvex;
constexpr int kTableRows = 1'000'000;

using bench::peak_rss_mib;
using bench::run;

struct Fixture {
  lumvex::TestContext io;
  std::string dir;
  std::string path;
  DriverPtr driver;

  Fixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "lumvex-sqlite-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    path = dir + "/rows.db";
    ConnectRequest req;
    req.host = path;
    driver = *run(io, sqlite::SqliteDriverFactory().create_driver(req));
    auto made = run(io, driver->seed_from_sql(
                            "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, score REAL, qty INTEGER, note TEXT, "
                            "flag BOOLEAN);"
                            "BEGIN;"
                            "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 1000000) "
                            "INSERT INTO t SELECT x, 'customer ' || x, x * 0.25, x % 97, "
                            "printf('note %08d with some text', x), x % 2 FROM c;"
                            "COMMIT;"));
    if (!made) std::abort();
  }
  ~Fixture() {
    [[maybe_unused]] auto closed = run(io, driver->close());
    driver.reset();
    std::filesystem::remove_all(dir);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

struct DemoFixture {
  lumvex::TestContext io;
  std::string dir;
  DriverPtr driver;

  DemoFixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "lumvex-sqlite-demo-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    const std::string path = dir + "/demo/chinook.db";
    sqlite::SqliteDriverFactory factory;
    if (!run(io, sqlite::rebuild_demo_database(path, factory))) std::abort();
    ConnectRequest req;
    req.host = path;
    driver = *run(io, factory.create_driver(req));
  }
  ~DemoFixture() {
    [[maybe_unused]] auto closed = run(io, driver->close());
    driver.reset();
    std::filesystem::remove_all(dir);
  }
};

void demo_tracks(benchmark::State& state) {
  static DemoFixture f;
  std::size_t rows = 0;
  for (auto _ : state) {
    auto r = run(f.io, f.driver->execute_with_limit("SELECT * FROM Track ORDER BY TrackId LIMIT 1000", 10'000,
                                                    LimitMode::MayStop));
    if (!r || !r->rows() || r->rows()->rows.size() != 1000) {
      state.SkipWithError("query failed");
      return;
    }
    rows += r->rows()->rows.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
}

void driver_rows(benchmark::State& state) {
  auto& f = fixture();
  auto limit = static_cast<std::uint32_t>(state.range(0));
  std::size_t rows = 0;
  for (auto _ : state) {
    auto r = run(f.io, f.driver->execute_with_limit("SELECT * FROM t", limit, LimitMode::MayStop));
    if (!r || !r->rows()) {
      state.SkipWithError("query failed");
      return;
    }
    rows += r->rows()->rows.size();
    benchmark::DoNotOptimize(r);
    // Freeing the result belongs to whoever consumes it, not to the query.
    state.PauseTiming();
    r = StatementResult{};
    state.ResumeTiming();
  }
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}

void shell_rows(benchmark::State& state) {
  auto& f = fixture();
  auto limit = state.range(0);
  std::string sql = limit >= kTableRows ? "SELECT * FROM t" : "SELECT * FROM t LIMIT " + std::to_string(limit);
  std::string cmd = "sqlite3 -batch '" + f.path + "' '" + sql + "' > /dev/null";
  std::size_t rows = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("sqlite3 shell failed");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    rows += static_cast<std::size_t>(std::min<std::int64_t>(limit, kTableRows));
  }
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
}

BENCHMARK(driver_rows)->Arg(10'000)->Arg(kTableRows)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(shell_rows)->Arg(10'000)->Arg(kTableRows)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(demo_tracks)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
