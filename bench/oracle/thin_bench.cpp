// Thin-mode figures on the fake listener: 200 connect/logon/SELECT 1/close cycles next to the
// npm client on the same fake, and 10,000 rows x 10 mixed columns through execute into the
// answer's JSON text.
#include <sys/resource.h>
#include <time.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "hr_fixture.hpp"
#include "lumvex/oracle/thin_driver.hpp"
#include "lumvex/oracle_thin/types/date.hpp"
#include "lumvex/oracle_thin/types/float_rowid.hpp"
#include "lumvex/oracle_thin/types/number.hpp"

using namespace lumvex;
using namespace lumvex::oracle;
namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;

namespace {

// CPU time of the calling thread: the driver's share, without the in-process fake's threads.
double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

double ms_since(SteadyClock::time_point t) {
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - t).count();
}

fake_oracle::Canned wide_rows() {
  namespace ot = oracle_thin;
  fake_oracle::Canned c;
  c.columns = {{2, "ID", 10, 0, 22, 22, 0},   {1, "NAME", 0, 0, 30, 30, 1},  {12, "BORN", 0, 0, 7, 7, 0},
               {180, "SEEN", 0, 6, 11, 11, 0}, {101, "SCORE", 0, 0, 8, 8, 0}, {23, "TAG", 0, 0, 16, 16, 0},
               {2, "PRICE", 10, 2, 22, 22, 0}, {1, "CITY", 0, 0, 30, 30, 1},  {2, "QTY", 10, 0, 22, 22, 0},
               {1, "NOTE", 0, 0, 30, 30, 1}};
  auto date = ot::encode_date({1992, 11, 30, 15, 17, 0});
  auto ts = ot::encode_timestamp({2024, 3, 15, 10, 30, 45, 500000, 0, 0});
  auto score = ot::encode_binary_double(-2.5);
  for (int i = 0; i < 10000; ++i) {
    auto id = *ot::encode_number(std::to_string(i + 1));
    auto price = *ot::encode_number("12.25");
    auto qty = *ot::encode_number(std::to_string(i % 97));
    c.rows.push_back({fake_oracle::FakeCell::of(fake_oracle::Bytes(id.begin(), id.end())),
                      fake_oracle::FakeCell::text("name " + std::to_string(i)),
                      fake_oracle::FakeCell::of(fake_oracle::Bytes(date.begin(), date.end())),
                      fake_oracle::FakeCell::of(fake_oracle::Bytes(ts.begin(), ts.end())),
                      fake_oracle::FakeCell::of(fake_oracle::Bytes(score.begin(), score.end())),
                      fake_oracle::FakeCell::of(fake_oracle::Bytes(16, std::uint8_t(i))),
                      fake_oracle::FakeCell::of(fake_oracle::Bytes(price.begin(), price.end())),
                      fake_oracle::FakeCell::text("Lisbon"),
                      fake_oracle::FakeCell::of(fake_oracle::Bytes(qty.begin(), qty.end())),
                      fake_oracle::FakeCell::text("a note of some length")});
  }
  return c;
}

std::string run_command(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 256> buf{};
  while (std::fgets(buf.data(), int(buf.size()), p)) out += buf.data();
  ::pclose(p);
  return out;
}

constexpr std::string_view kClob100Sql = "SELECT * FROM LARGE_CLOB_IN_SMALL_CHUNKS";

// The fixture's 8 MiB CLOB with the smallest chunks the fake writes.
fake_oracle::Canned clob_in_small_chunks() {
  fake_oracle::Canned c;
  const auto one = *oracle_thin::encode_number("1");
  c.columns = {{2, "ID", 0, 0, 22, 22, 0}, {112, "DOC", 0, 0, 0, 0, 1}};
  c.define_columns = {{2, "ID", 0, 0, 22, 22, 0}, {8, "DOC", 0, 0, 0x7FFFFFFF, 0x7FFFFFFF, 1}};
  c.rows = {{fake_oracle::FakeCell::of(fake_oracle::Bytes(one.begin(), one.end())),
             fake_oracle::FakeCell::text(fake_oracle::large_clob_text())}};
  c.chunk_size = 100;
  return c;
}

}  // namespace

int main() {
  auto script = fake_oracle::hr_script();
  script.statements[std::string(kClob100Sql)] = clob_in_small_chunks();
  script.oob = false;
  script.nsi_flags = 0x04;
  script.statements["SELECT * FROM WIDE"] = wide_rows();
  fake_oracle::FakeListener fake(script);
  const ConnectRequest request = fake_oracle::hr_connect_request(fake.port());
  ThinDriverConfig config = fake_oracle::hr_thin_config();
  config.close_times = {std::chrono::milliseconds(1000), std::chrono::milliseconds(0)};

  const char* cycles_env = std::getenv("LUMVEX_BENCH_CYCLES");
  const int kCycles = cycles_env ? std::atoi(cycles_env) : 200;
  asio::io_context ioc;
  double ours_ms = 0;
  auto cycles = [&]() -> Task<void> {
    const auto t = SteadyClock::now();
    for (int i = 0; i < kCycles; ++i) {
      auto opened = co_await fake_oracle::open_hr_thin_driver(request, config);
      if (!opened) {
        std::printf("connect failed: %s\n", opened.error().message().c_str());
        co_return;
      }
      DriverPtr d = *opened;
      auto r = co_await d->execute("SELECT 1 FROM DUAL");
      if (!r) std::printf("query failed: %s\n", r.error().message().c_str());
      co_await d->close();
    }
    ours_ms = ms_since(t);
  };
  asio::co_spawn(ioc, cycles(), asio::detached);
  ioc.run();
  ioc.restart();

  const std::string npm_dir = std::string(LUMVEX_SOURCE_DIR) + "/oracle-thin/tests/npm";
  const std::string theirs = run_command("cd '" + npm_dir + "' && node cycles.js " + std::to_string(fake.port()) +
                                         " hr " + std::string(fake_oracle::kHrPassword) + " " +
                                         std::to_string(kCycles) + " 2>&1");
  const double theirs_ms = std::atof(theirs.c_str());
  std::printf("%d x connect+logon+SELECT 1+close: ours %.1f ms, npm oracledb %.1f ms, ratio %.2f\n", kCycles, ours_ms,
              theirs_ms, theirs_ms > 0 ? ours_ms / theirs_ms : 0.0);

  // One 8 MiB CLOB through the define path, the best of 5 runs on one session each side.
  for (const auto& [sql, chunk] : {std::pair{std::string(fake_oracle::kLargeClobSql), fake_oracle::kLargeClobChunk},
                                   std::pair{std::string(kClob100Sql), std::size_t{100}}}) {
    double best_ms = 1e300, best_cpu_ms = 0;
    std::size_t length = 0;
    auto clob = [&]() -> Task<void> {
      auto opened = co_await fake_oracle::open_hr_thin_driver(request, config);
      if (!opened) co_return;
      DriverPtr d = *opened;
      for (int i = 0; i < 5; ++i) {
        const double cpu = thread_cpu_ms();
        const auto t = SteadyClock::now();
        auto r = co_await d->execute(sql);
        const double ms = ms_since(t);
        if (ms < best_ms) {
          best_ms = ms;
          best_cpu_ms = thread_cpu_ms() - cpu;
        }
        length = r && r->is_rows() && r->rows()->rows.size() == 1 ? r->rows()->rows[0].cell(1).text().size() : 0;
      }
      co_await d->close();
    };
    asio::co_spawn(ioc, clob(), asio::detached);
    ioc.run();
    ioc.restart();
    const std::string npm = run_command("cd '" + npm_dir + "' && node large.js " + std::to_string(fake.port()) + " hr " +
                                        std::string(fake_oracle::kHrPassword) + " '" + sql + "' 5 2>&1");
    double npm_ms = 0;
    std::size_t npm_length = 0;
    std::sscanf(npm.c_str(), "%lf %zu", &npm_ms, &npm_length);
    std::printf(
        "one 8 MiB CLOB in chunks of %zu bytes, packets of 8 KiB (best of 5): ours %.1f ms wall, %.1f ms CPU on the "
        "driver's thread, %zu characters; npm oracledb %.1f ms, %zu characters; ratio %.2f\n",
        chunk, best_ms, best_cpu_ms, length, npm_ms, npm_length, npm_ms > 0 ? best_ms / npm_ms : 0.0);
  }

  // The first run is in a cold process; the later ones reuse freed memory as a running server does.
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  for (int run = 1; run <= 3; ++run) {
    double wide_ms = 0;
    double wide_cpu_ms = 0;
    std::size_t json_bytes = 0;
    auto wide = [&]() -> Task<void> {
      auto opened = co_await fake_oracle::open_hr_thin_driver(request, config);
      if (!opened) co_return;
      DriverPtr d = *opened;
      const double cpu = thread_cpu_ms();
      const auto t = SteadyClock::now();
      auto r = co_await d->execute("SELECT * FROM WIDE");
      std::string json;
      if (r && r->is_rows()) {
        const auto& rows = r->rows()->rows;
        json.reserve(rows.text_size(0, rows.size()));
        rows.append_text(json, 0, rows.size());
      }
      wide_ms = ms_since(t);
      wide_cpu_ms = thread_cpu_ms() - cpu;
      json_bytes = json.size();
      co_await d->close();
    };
    asio::co_spawn(ioc, wide(), asio::detached);
    ioc.run();
    ioc.restart();
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    std::printf(
        "run %d: 10,000 rows x 10 columns through execute to JSON: %.1f ms wall (the fake's encoding included), %.1f "
        "ms CPU on the driver's thread, %zu bytes of JSON, peak RSS %+ld KiB\n",
        run, wide_ms, wide_cpu_ms, json_bytes, after.ru_maxrss - before.ru_maxrss);
  }
  return 0;
}
