// Through the Redshift driver: a 10,000-row, 10-column mixed-type result fetched,
// converted to cells and written as the API's JSON, beside `psql -At -c` of the same query to /dev/null; then the row limit on a
// 50-million-row statement. Runs against the server of scripts/services (LUMVEX_TEST_PG_*).
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "lumvex/core/records/responses.hpp"
#include "lumvex/redshift/redshift_driver.hpp"

extern char** environ;

namespace {

using namespace lumvex;
using Clock = std::chrono::steady_clock;

constexpr const char* kQuery = "SELECT * FROM lumvex_rs_bench.mixed";

template <class T>
T run(boost::asio::io_context& io, Task<T> task) {
  std::optional<T> out;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(v));
  });
  io.restart();
  while (!out) io.run_one();
  return std::move(*out);
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// psql as a child process, its output thrown away.
double psql_once(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&fa);
  return ms_since(start);
}

}  // namespace

int main() {
  if (env("LUMVEX_TEST_PG_PORT").empty()) {
    std::fprintf(stderr, "bench_redshift: run scripts/services start and source its env file first\n");
    return 2;
  }
  ConnectRequest req;
  req.type = DatabaseType::Redshift;
  req.host = env("LUMVEX_TEST_PG_HOST");
  req.port = static_cast<std::uint16_t>(std::stoi(env("LUMVEX_TEST_PG_PORT")));
  req.username = env("LUMVEX_TEST_PG_USER");
  req.password = SecretString(env("LUMVEX_TEST_PG_PASSWORD"));
  req.database = env("LUMVEX_TEST_PG_DATABASE");
  req.ssl_mode = SslMode::Disable;
  redshift::RedshiftDriverFactory factory;
  boost::asio::io_context io;

  auto driver = run(io, factory.create_driver(req));
  if (!driver) {
    std::fprintf(stderr, "connect: %s\n", driver.error().message().c_str());
    return 1;
  }
  auto& d = **driver;
  run(io, d.execute("DROP SCHEMA IF EXISTS lumvex_rs_bench CASCADE"));
  run(io, d.execute("CREATE SCHEMA lumvex_rs_bench"));
  auto made = run(io, d.execute(
      "CREATE TABLE lumvex_rs_bench.mixed AS SELECT g AS i, (g * 1.25)::numeric(12,2) AS n, 'row ' || g AS t, "
      "timestamptz '2024-01-01 00:00:00+00' + g * interval '1 second' AS ts, jsonb_build_object('k', g, 'v', 'x') AS j, "
      "decode(md5(g::text), 'hex') AS b, g % 2 = 0 AS flag, md5(g::text)::uuid AS u, g / 3.0::float8 AS f, "
      "date '2024-01-01' + (g % 365) AS d FROM generate_series(1, 10000) g"));
  if (!made) {
    std::fprintf(stderr, "fixture: %s\n", made.error().message().c_str());
    return 1;
  }

  constexpr int kRounds = 20;
  std::size_t json_bytes = 0;
  double fetch_ms = 0, json_ms = 0;
  auto ours = [&](bool with_connect) {
    double total = 0;
    for (int i = 0; i < kRounds; ++i) {
      auto start = Clock::now();
      DriverPtr local;
      DatabaseDriver* target = &d;
      if (with_connect) {
        local = *run(io, factory.create_driver(req));
        target = local.get();
      }
      auto fetch_start = Clock::now();
      auto r = run(io, target->execute_with_limit(kQuery, 10000, LimitMode::MayStop));
      fetch_ms += ms_since(fetch_start);
      auto json_start = Clock::now();
      std::string out = write_statement_result_json(*r);
      json_ms += ms_since(json_start);
      json_bytes = out.size();
      if (with_connect) run(io, local->close());
      total += ms_since(start);
    }
    return total / kRounds;
  };
  ours(false);  // warm the cache
  fetch_ms = json_ms = 0;
  double ours_warm = ours(false);
  std::printf("of which fetch and cells %.2f ms, JSON %.2f ms\n", fetch_ms / kRounds, json_ms / kRounds);
  double ours_connect = ours(true);

  std::vector<std::string> psql = {"/usr/lib/postgresql/15/bin/psql", "-X", "-At", "-h", req.host, "-p",
                                   std::to_string(*req.port), "-U", req.username, "-d", req.database, "-c", kQuery};
  setenv("PGPASSWORD", req.password.c_str(), 1);
  double psql_total = 0;
  for (int i = 0; i < kRounds; ++i) psql_total += psql_once(psql);
  double psql_ms = psql_total / kRounds;
  // psql's own start-up and connection, to compare with set-up excluded on both sides.
  auto psql_empty = psql;
  psql_empty.back() = "SELECT 1";
  double psql_setup_total = 0;
  for (int i = 0; i < kRounds; ++i) psql_setup_total += psql_once(psql_empty);
  double psql_setup = psql_setup_total / kRounds;

  auto start = Clock::now();
  auto big = run(io, d.execute_with_limit("SELECT generate_series(1, 50000000) AS g", 10000, LimitMode::MayStop));
  double limit_ms = ms_since(start);
  rusage u{};
  getrusage(RUSAGE_SELF, &u);

  std::printf("mixed 10000x10 -> cells -> JSON (%zu bytes): %.2f ms per run (pool warm), %.2f ms with connect+close\n",
              json_bytes, ours_warm, ours_connect);
  std::printf("psql -At -c to /dev/null: %.2f ms per run with start-up and connect, %.2f ms of it for SELECT 1\n",
              psql_ms, psql_setup);
  std::printf("ratio ours/psql: %.2f (set-up excluded on both sides), %.2f (included on both sides)\n",
              ours_warm / (psql_ms - psql_setup), ours_connect / psql_ms);
  std::printf("generate_series(1, 50000000) with limit 10000: %.2f ms, %zu rows, truncated=%d, peak RSS %.1f MiB\n",
              limit_ms, big && big->rows() ? big->rows()->rows.size() : 0, big && big->rows() && big->rows()->truncated,
              static_cast<double>(u.ru_maxrss) / 1024.0);
  run(io, d.execute("DROP SCHEMA lumvex_rs_bench CASCADE"));
  run(io, d.close());
  return 0;
}
