// Read and write throughput of the JSON layer on a large result and a large profile.
#include <benchmark/benchmark.h>

#include "lumvex/core/json/reader.hpp"
#include "lumvex/core/records/responses.hpp"
#include "lumvex/core/records/stored.hpp"

namespace {

using namespace lumvex;

QueryResult make_result() {
  QueryResult r;
  for (int c = 0; c < 10; ++c) r.columns.push_back(Column{"column_" + std::to_string(c), "text", true, std::nullopt, c == 0});
  r.rows.reserve(10000);
  for (int i = 0; i < 10000; ++i) {
    Row row;
    row.push_back(CellValue::integer(i));
    row.push_back(CellValue::text("name number " + std::to_string(i)));
    row.push_back(CellValue::real(i * 1.25));
    row.push_back(CellValue::boolean(i % 2 == 0));
    row.push_back(CellValue::null());
    row.push_back(CellValue::text("a longer piece of text with \"quotes\" and unicode \xc3\xa9"));
    row.push_back(CellValue::integer(-1234567890123LL * i));
    row.push_back(CellValue::real(0.000123 * i));
    row.push_back(CellValue::text("2026-12-15T19:25:36Z"));
    row.push_back(CellValue::bytes({1, 2, 3, 250}));
    r.rows.push_back(std::move(row));
  }
  r.total_rows = 10000;
  return r;
}

Profile make_profile() {
  Profile p;
  for (int i = 0; p.saved_connections.size() < 2400; ++i) {
    SavedConnection c;
    c.id = "6f1c2a9e-" + std::to_string(i);
    c.name = "Production database " + std::to_string(i);
    c.database_type = "postgres";
    c.host = "db" + std::to_string(i) + ".internal.example.com";
    c.port = 5432;
    c.database = "app";
    c.username = "app_user";
    c.has_password = true;
    c.advanced_options = AdvancedOptions{PostgresAdvancedOptions{TargetSessionAttrs::ReadWrite, std::nullopt, 10}};
    c.ssl_mode = SslMode::Require;
    c.hosts = std::vector<HostEntry>{{"a.example.com", 5432}, {"b.example.com", std::nullopt}};
    c.created_at = "2026-12-15T19:25:36.123Z";
    c.updated_at = "2026-12-15T19:25:36.123Z";
    p.saved_connections.push_back(std::move(c));
  }
  return p;
}

void BM_WriteQueryResult(benchmark::State& state) {
  const QueryResult r = make_result();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = write_query_result_json(r);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WriteQueryResult)->Unit(benchmark::kMillisecond);

void BM_ParseQueryResultAsValue(benchmark::State& state) {
  const std::string text = write_query_result_json(make_result());
  for (auto _ : state) {
    auto v = parse_json(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseQueryResultAsValue)->Unit(benchmark::kMillisecond);

void BM_SkipQueryResult(benchmark::State& state) {
  const std::string text = write_query_result_json(make_result());
  for (auto _ : state) {
    JsonReader r(text);
    bool ok = r.skip_value();
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SkipQueryResult)->Unit(benchmark::kMillisecond);

void BM_WriteProfile(benchmark::State& state) {
  const Profile p = make_profile();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = write_profile_json(p);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["doc_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_WriteProfile)->Unit(benchmark::kMillisecond);

void BM_ReadProfile(benchmark::State& state) {
  const std::string text = write_profile_json(make_profile());
  for (auto _ : state) {
    auto p = read_profile_json(text);
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadProfile)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
