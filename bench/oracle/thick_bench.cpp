// Thick-driver figures over the in-process stand-in client: the frame's overhead (gate,
// pool hop, result), row conversion, and how long other pool work waits during a bulk load.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "lumvex/oracle/catalog.hpp"
#include "lumvex/oracle/thick_driver.hpp"
#include "lumvex/oracle/thick_ops.hpp"
#include "thick_fake.hpp"

using namespace lumvex;
using namespace lumvex::oracle;
using namespace lumvex::oracle::thick_testing;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

double us_since(Clock::time_point t) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t).count();
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main() {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });

  auto fake = std::make_shared<FakeOracleClient>();
  fake->rules.push_back({"SELECT 1 FROM DUAL", false, "", StatementKind::Select, {col("1", "NUMBER")}, {{txt("1")}}});
  FakeRule big{"SELECT * FROM BIG", false, "", StatementKind::Select};
  for (int c = 0; c < 10; ++c) big.columns.push_back(col("C" + std::to_string(c), c % 2 ? "VARCHAR2(20)" : "NUMBER"));
  std::vector<OracleCell> row;
  for (int c = 0; c < 10; ++c) row.push_back(c % 2 ? txt("some text") : txt(std::to_string(1000 + c)));
  big.rows.assign(10000, row);
  fake->rules.push_back(big);
  fake->rules.push_back({std::string(kOracleColumnWithKeySql), false, "", StatementKind::Select,
                         {col("COLUMN_NAME", "VARCHAR2"), col("DATA_TYPE", "VARCHAR2"), col("NULLABLE", "VARCHAR2"),
                          col("DATA_DEFAULT", "LONG"), col("IS_PK", "NUMBER")},
                         {{txt("ID"), txt("NUMBER"), txt("N"), nul(), txt("1")}}});
  DriverPtr driver = make_oracle_thick_driver("HR", fake);

  // Frame overhead: a test statement answered at once by the fake.
  std::vector<double> frame;
  for (int i = 0; i < 2000; ++i) {
    auto t = Clock::now();
    auto r = asio::co_spawn(io, driver->test_connection(), asio::use_future).get();
    frame.push_back(us_since(t));
    if (!r) return 1;
  }
  std::printf("frame (gate, pool hop, result): median %.1f us, p99 %.1f us\n", percentile(frame, 0.5),
              percentile(frame, 0.99));

  // Conversion of 10,000 rows x 10 columns (the fake hands over ready cells).
  double best = 1e18;
  for (int i = 0; i < 5; ++i) {
    auto t = Clock::now();
    auto r = run_query_blocking(ThickCall{*fake}, "SELECT * FROM BIG", 10000);
    best = std::min(best, us_since(t) / 1000.0);
    if (!r || r->rows()->rows.size() != 10000) return 1;
  }
  std::printf("10,000 rows x 10 columns converted: %.1f ms (best of 5)\n", best);

  // Other pool work during a 500-table bulk load: the gate keeps the load on one pool thread.
  std::vector<std::string> tables;
  for (int i = 0; i < 500; ++i) tables.push_back("T" + std::to_string(i));
  auto bulk = asio::co_spawn(io, driver->get_all_columns("HR", tables), asio::use_future);
  std::vector<double> side;
  while (bulk.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    auto t = Clock::now();
    std::function<int()> job = [] { return 1; };
    asio::co_spawn(io, run_blocking(std::move(job)), asio::use_future).get();
    side.push_back(us_since(t) / 1000.0);
  }
  if (!bulk.get()) return 1;
  if (!side.empty())
    std::printf("pool job during a 500-table get_all_columns: %zu jobs, p99 %.2f ms\n", side.size(),
                percentile(side, 0.99));

  work.reset();
  runner.join();
  return 0;
}
