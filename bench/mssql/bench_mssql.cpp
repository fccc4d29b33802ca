// Reads "SELECT * FROM bench" from a running test server and converts every cell to a
// CellValue; or times connects. Prints one line of figures.
// usage: bench_mssql rows PORT [tls]   |   bench_mssql connect PORT N [tls]
//        bench_mssql statement PORT SQL LIMIT   (the driver's statement path, rows written as JSON,
//                                                 with the peak memory above the start)
//        bench_mssql rewrite                     (the TOP rewrite of a 1 MB statement)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include <fstream>

#include "row_limit.hpp"
#include "statement.hpp"
#include "tds/session.hpp"
#include "tds_test_util.hpp"
#include "types.hpp"

using namespace lumvex;
using namespace lumvex::mssql;
using Steady = std::chrono::steady_clock;

namespace {
TdsSessionConfig config(std::uint16_t port, bool tls) {
  TdsSessionConfig c;
  c.host = "localhost";
  c.port = port;
  c.authentication.kind = TdsAuthentication::Kind::SqlServerLogin;
  c.authentication.user = "sa";
  c.authentication.secret = SecretString("Secret#1");
  c.encryption = tls ? TdsEncryptionLevel::Required : TdsEncryptionLevel::NotSupported;
  c.trust = TdsTrustPolicy::TrustAll;
  return c;
}

Task<int> rows(std::uint16_t port, bool tls) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto s = co_await TdsSession::open(ex, config(port, tls), Steady::now() + std::chrono::seconds(10));
  if (!s) {
    std::fprintf(stderr, "%s\n", s.error().full_text.c_str());
    co_return 1;
  }
  std::size_t n = 0, cells = 0;
  TdsRowSink sink;
  std::vector<CellValue> out;
  sink.on_row = [&](const std::vector<tds::ColumnDesc>& cols, tds::Row& row) {
    out.clear();
    for (std::size_t i = 0; i < cols.size(); ++i) out.push_back(convert_tds_value(row.values, cols, i));
    cells += out.size();
    ++n;
    return true;
  };
  auto t0 = Steady::now();
  auto r = co_await (*s)->batch("SELECT * FROM bench", SIZE_MAX, &sink);
  auto ms = std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
  co_await (*s)->close();
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().full_text.c_str());
    co_return 1;
  }
  std::printf("rows=%zu cells=%zu ms=%.1f tls=%d\n", n, cells, ms, tls ? 1 : 0);
  co_return 0;
}

std::size_t status_kb(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const std::string k = std::string(key) + ":";
  while (std::getline(f, line))
    if (line.rfind(k, 0) == 0) return std::stoul(line.substr(k.size()));
  return 0;
}
std::size_t rss_kb() { return status_kb("VmRSS"); }
// The peak is counted from here on.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

Task<int> statement(std::uint16_t port, std::string sql, std::uint32_t limit) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto s = co_await TdsSession::open(ex, config(port, false), Steady::now() + std::chrono::seconds(10));
  if (!s) co_return 1;
  std::size_t before = rss_kb();
  reset_peak();
  auto t0 = Steady::now();
  auto r = co_await mssql_run_statement(**s, sql, limit, kResultByteLimit);
  const std::size_t peak = status_kb("VmHWM");
  std::string json;
  std::size_t rows = 0;
  if (r && r->rows()) {
    rows = r->rows()->rows.size();
    r->rows()->rows.append_text(json, 0, rows);
  }
  auto ms = std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
  std::size_t after = rss_kb();
  co_await (*s)->close();
  if (!r) {
    std::printf("error=\"%s\" peak_growth_kb=%zu\n", r.error().error.message().c_str(), peak > before ? peak - before : 0);
    co_return 0;
  }
  std::printf("rows=%zu json_bytes=%zu ms=%.1f rss_growth_kb=%zu peak_growth_kb=%zu\n", rows, json.size(), ms,
              after > before ? after - before : 0, peak > before ? peak - before : 0);
  co_return 0;
}

int rewrite() {
  std::string big = "SELECT a FROM t WHERE x IN (";
  while (big.size() < (1u << 20)) big += "'abc', 12345, ";
  big += "1)";
  double best = 1e9;
  for (int i = 0; i < 5; ++i) {
    auto t0 = Steady::now();
    auto out = mssql_apply_row_limit(big, 10);
    best = std::min(best, std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
    if (out.size() < big.size()) return 1;
  }
  std::printf("rewrite_1mb_best_ms=%.2f\n", best);
  return 0;
}

Task<int> connects(std::uint16_t port, int count, bool tls) {
  auto ex = co_await boost::asio::this_coro::executor;
  std::vector<double> ms;
  for (int i = 0; i < count; ++i) {
    auto t0 = Steady::now();
    auto s = co_await TdsSession::open(ex, config(port, tls), Steady::now() + std::chrono::seconds(10));
    if (!s) co_return 1;
    ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
    co_await (*s)->close();
  }
  std::sort(ms.begin(), ms.end());
  std::printf("connect_p50_ms=%.2f n=%d tls=%d\n", ms[ms.size() / 2], count, tls ? 1 : 0);
  co_return 0;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "rewrite") return rewrite();
  if (argc < 3) return 2;
  std::string mode = argv[1];
  auto port = static_cast<std::uint16_t>(std::stoi(argv[2]));
  if (mode == "rewrite") return rewrite();
  if (mode == "statement" && argc > 4)
    return mssql::testing::run_task(statement(port, argv[3], static_cast<std::uint32_t>(std::stoul(argv[4]))));
  if (mode == "rows") return mssql::testing::run_task(rows(port, argc > 3 && std::string(argv[3]) == "tls"));
  if (mode == "connect" && argc > 3)
    return mssql::testing::run_task(connects(port, std::stoi(argv[3]), argc > 4 && std::string(argv[4]) == "tls"));
  return 2;
}
