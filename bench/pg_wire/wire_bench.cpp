// A 10,000-row, 10-column mixed-type result fetched through a driver of the PostgreSQL
// protocol, converted to cells and written as the API's JSON, beside `psql -At -c` of the
// same query to /dev/null; then the row limit on a 50-million-row statement. Runs against
// the server of scripts/services (LUMVEX_TEST_PG_*).
#include "wire_bench.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "bench_run.hpp"
#include "lumvex/core/async/test_context.hpp"
#include "lumvex/core/records/responses.hpp"

extern char** environ;

namespace lumvex::bench {

namespace {
using Clock = std::chrono::steady_clock;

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

int run_wire_bench(const WireBenchTarget& target) {
  if (env("LUMVEX_TEST_PG_PORT").empty()) {
    std::fprintf(stderr, "%s: run scripts/services start and source its env file first\n", target.program);
    return 2;
  }
  ConnectRequest req;
  req.type = target.type;
  req.host = env("LUMVEX_TEST_PG_HOST");
  req.port = static_cast<std::uint16_t>(std::stoi(env("LUMVEX_TEST_PG_PORT")));
  req.username = env("LUMVEX_TEST_PG_USER");
  req.password = SecretString(env("LUMVEX_TEST_PG_PASSWORD"));
  req.database = env("LUMVEX_TEST_PG_DATABASE");
  req.ssl_mode = SslMode::Disable;
  const DriverFactory& factory = target.factory;
  const std::string schema = target.schema;
  const std::string query = "SELECT * FROM " + schema + ".mixed";
  lumvex::TestContext io;

  auto driver = run(io, factory.create_driver(req));
  if (!driver) {
    std::fprintf(stderr, "connect: %s\n", driver.error().message().c_str());
    return 1;
  }
  auto& d = **driver;
  (void)run(io, d.execute("DROP SCHEMA IF EXISTS " + schema + " CASCADE"));
  (void)run(io, d.execute("CREATE SCHEMA " + schema));
  auto made = run(io, d.execute(
      "CREATE TABLE " + schema + ".mixed AS SELECT g AS i, (g * 1.25)::numeric(12,2) AS n, 'row ' || g AS t, "
      "timestamptz '2024-01-01 00:00:00+00' + g * interval '1 second' AS ts, jsonb_build_object('k', g, 'v', 'x') AS j, "
      "decode(md5(g::text), 'hex') AS b, g % 2 = 0 AS flag, md5(g::text)::uuid AS u, g / 3.0::float8 AS f, "
      "date '2024-01-01' + (g % 365) AS d FROM generate_series(1, 10000) g"));
  if (!made) {
    std::fprintf(stderr, "fixture: %s\n", made.error().message().c_str());
    return 1;
  }

  constexpr int kRounds = 20;
  // As the query route sends a read: with the engine's own limit clause, one row past the limit.
  const std::string sent = d.apply_row_limit(query, 10001);
  std::size_t json_bytes = 0;
  double fetch_ms = 0, json_ms = 0;
  auto ours = [&](bool with_connect) {
    double total = 0;
    for (int i = 0; i < kRounds; ++i) {
      auto start = Clock::now();
      DriverPtr local;
      DatabaseDriver* on = &d;
      if (with_connect) {
        local = *run(io, factory.create_driver(req));
        on = local.get();
      }
      auto fetch_start = Clock::now();
      auto r = run(io, on->execute_with_limit(sent, 10000, LimitMode::Bounded));
      fetch_ms += ms_since(fetch_start);
      auto json_start = Clock::now();
      // The query route's answer: the rows' blocks are handed over as pieces, never joined.
      auto pieces = take_statement_data_pieces(std::move(*r));
      json_ms += ms_since(json_start);
      json_bytes = pieces.size();
      if (with_connect) (void)run(io, local->close());
      total += ms_since(start);
    }
    return total / kRounds;
  };
  ours(false);  // warm the cache
  // For a profiler: only the warm query, many times, and nothing else.
  if (const int n = std::atoi(env("LUMVEX_BENCH_PROFILE_ROUNDS").c_str()); n > 0) {
    for (int i = 0; i < n; i += kRounds) ours(false);
    (void)run(io, d.execute("DROP SCHEMA " + schema + " CASCADE"));
    (void)run(io, d.close());
    return 0;
  }
  // The best of three batches, as for psql below.
  double ours_warm = 1e9, best_fetch = 0, best_json = 0;
  for (int i = 0; i < 3; ++i) {
    fetch_ms = json_ms = 0;
    const double batch = ours(false);
    if (batch < ours_warm) {
      ours_warm = batch;
      best_fetch = fetch_ms;
      best_json = json_ms;
    }
  }
  std::printf("of which fetch and cells %.2f ms, JSON %.2f ms\n", best_fetch / kRounds, best_json / kRounds);
  double ours_connect = ours(true);

  // psql runs the query kRounds times in one process, so its start-up and connection are
  // paid once; a run of SELECT 1 gives that cost, which is taken off.
  std::vector<std::string> psql = {"/usr/lib/postgresql/15/bin/psql", "-X", "-At", "-h", req.host, "-p",
                                   std::to_string(*req.port), "-U", req.username, "-d", req.database};
  setenv("PGPASSWORD", req.password.c_str(), 1);
  auto psql_queries = psql;
  for (int i = 0; i < kRounds; ++i) {
    psql_queries.push_back("-c");
    psql_queries.push_back(query);
  }
  auto psql_empty = psql;
  psql_empty.push_back("-c");
  psql_empty.push_back("SELECT 1");
  auto psql_one = psql_empty;
  psql_one.back() = query;
  double psql_ms = 1e9, psql_setup = 1e9, psql_single = 1e9;
  for (int i = 0; i < 3; ++i) {
    psql_ms = std::min(psql_ms, psql_once(psql_queries));
    psql_setup = std::min(psql_setup, psql_once(psql_empty));
    psql_single = std::min(psql_single, psql_once(psql_one));
  }
  const double psql_query = (psql_ms - psql_setup) / kRounds;

  const std::string series = "SELECT generate_series(1, 50000000) AS g";
  auto start = Clock::now();
  auto bounded = run(io, d.execute_with_limit(d.apply_row_limit(series, 10001), 10000, LimitMode::Bounded));
  double bounded_ms = ms_since(start);
  start = Clock::now();
  auto big = run(io, d.execute_with_limit(series, 10000, LimitMode::MayStop));
  double limit_ms = ms_since(start);

  std::printf("mixed 10000x10 -> cells -> JSON (%zu bytes): %.2f ms per run (pool warm), %.2f ms with connect+close\n",
              json_bytes, ours_warm, ours_connect);
  std::printf("psql -At -c to /dev/null: %.2f ms per query (%d in one process, start-up taken off); "
              "one query with start-up %.2f ms, SELECT 1 with start-up %.2f ms\n",
              psql_query, kRounds, psql_single, psql_setup);
  std::printf("ratio ours/psql: %.2f (set-up excluded on both sides), %.2f (included on both sides)\n",
              ours_warm / psql_query, ours_connect / psql_single);
  auto rows_of = [](const Result<StatementResult>& r) {
    return r && r->rows() ? r->rows()->rows.size() : std::size_t{0};
  };
  std::printf("generate_series(1, 50000000) with limit 10000: %.2f ms with the limit clause (%zu rows), "
              "%.2f ms stopped by cancel (%zu rows, truncated=%d), peak RSS %.1f MiB\n",
              bounded_ms, rows_of(bounded), limit_ms, rows_of(big), big && big->rows() && big->rows()->truncated,
              peak_rss_mib());
  (void)run(io, d.execute("DROP SCHEMA " + schema + " CASCADE"));
  (void)run(io, d.close());
  return 0;
}

}  // namespace lumvex::bench
