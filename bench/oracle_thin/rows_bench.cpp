// Row decoding: a 10,000 x 10 answer into cells, NUMBER decoding, a 4 MiB answer in 512 packets
// and one 8 MiB value in packets of 8 KiB.
#include <benchmark/benchmark.h>

#include <random>

#include "fake_listener/statements.hpp"
#include "lumvex/oracle_thin/messages/response.hpp"
#include "lumvex/oracle_thin/types/cells.hpp"
#include "lumvex/oracle_thin/types/date.hpp"
#include "lumvex/oracle_thin/types/float_rowid.hpp"
#include "lumvex/oracle_thin/types/number.hpp"

using namespace lumvex::oracle_thin;
namespace fo = fake_oracle;

namespace {

fo::Bytes of(const Bytes& b) { return fo::Bytes(b.begin(), b.end()); }
template <std::size_t N>
fo::Bytes of(const std::array<std::uint8_t, N>& a) {
  return fo::Bytes(a.begin(), a.end());
}

const std::vector<fo::FakeColumn> kCols = {
    {2, "ID", 10, 0, 22}, {1, "NAME", 0, 0, 120, 30, 1}, {12, "BORN", 0, 0, 7}, {180, "SEEN", 0, 6, 11},
    {101, "SCORE", 0, 0, 8}, {23, "TAG", 0, 0, 16}, {2, "PRICE", 10, 2, 22}, {1, "CITY", 0, 0, 80, 20, 1},
    {96, "CODE", 0, 0, 4, 4, 1}, {100, "RATIO", 0, 0, 4}};

// Data flags, describe, `rows` rows, completion.
Bytes answer(int rows) {
  std::mt19937 rng(1);
  fo::Out o;
  o.be16(0);
  fo::describe(o, kCols, 24);
  fo::row_header(o);
  for (int i = 0; i < rows; ++i) {
    const auto date = encode_date({1990 + int(rng() % 30), std::uint8_t(1 + rng() % 12), std::uint8_t(1 + rng() % 28), 12, 0, 0});
    const auto ts = encode_timestamp({2024, 3, 15, 10, 30, 45, std::uint32_t(rng() % 1000000), 0, 0});
    fo::Bytes raw(16);
    for (auto& b : raw) b = std::uint8_t(rng());
    fo::row_data(o, kCols,
                 {fo::FakeCell::of(of(*encode_number(std::to_string(i * 7919)))),
                  fo::FakeCell::text("customer name " + std::to_string(rng() % 100000)), fo::FakeCell::of(of(date)),
                  fo::FakeCell::of(of(ts)), fo::FakeCell::of(of(encode_binary_double(double(rng()) / 7.0))),
                  fo::FakeCell::of(raw), fo::FakeCell::of(of(*encode_number(std::to_string(rng() % 100000) + ".25"))),
                  fo::FakeCell::text("Springfield"), fo::FakeCell::text("AB12"),
                  fo::FakeCell::of(of(encode_binary_float(float(rng() % 1000) / 3.0f)))});
  }
  fo::error_info(o, 1403, 1, std::uint64_t(rows));
  return Bytes(o.b.begin(), o.b.end());
}

// The answer as one received packet (header bytes first), the form the statement flow reads.
SharedBytes as_packet(const Bytes& payload) {
  Bytes pk(8, 0);
  pk.insert(pk.end(), payload.begin(), payload.end());
  return std::make_shared<const Bytes>(std::move(pk));
}

// Into OracleValue rows only.
void BM_DecodeRowsIntoValues(benchmark::State& state) {
  const Bytes p = answer(10000);
  const SharedBytes packet = as_packet(p);
  for (auto _ : state) {
    QueryResponseReader r(24, {});
    auto done = r.feed_packet(packet);
    if (!done || !*done || r.result().rows.size() != 10000) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(r.result());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(p.size()));
}
BENCHMARK(BM_DecodeRowsIntoValues)->Unit(benchmark::kMillisecond);

// Through OracleValue rows, then cells.
void BM_DecodeRowsIntoValuesThenCells(benchmark::State& state) {
  const Bytes p = answer(10000);
  const SharedBytes packet = as_packet(p);
  for (auto _ : state) {
    QueryResponseReader r(24, {});
    auto done = r.feed_packet(packet);
    if (!done || !*done) state.SkipWithError("parse failed");
    auto q = to_query_result(r.result());
    benchmark::DoNotOptimize(q);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(p.size()));
}
BENCHMARK(BM_DecodeRowsIntoValuesThenCells)->Unit(benchmark::kMillisecond);

// Straight into the result's cells.
void BM_DecodeRowsIntoCells(benchmark::State& state) {
  const Bytes p = answer(10000);
  const SharedBytes packet = as_packet(p);
  for (auto _ : state) {
    lumvex::ResultRows cells;
    cells.reserve(10000, 10);
    QueryResponseReader r(24, {}, cells);
    auto done = r.feed_packet(packet);
    if (!done || !*done || cells.size() != 10000) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(cells);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(p.size()));
}
BENCHMARK(BM_DecodeRowsIntoCells)->Unit(benchmark::kMillisecond);

void BM_NumberDecode(benchmark::State& state) {
  std::mt19937_64 rng(2);
  std::vector<Bytes> images;
  for (int i = 0; i < 4096; ++i) {
    std::string t = std::to_string(rng() % 100000000);
    if (i % 2) t += "." + std::to_string(rng() % 1000);
    images.push_back(*encode_number(t));
  }
  std::size_t i = 0;
  for (auto _ : state) {
    const Bytes& b = images[i++ & 4095];
    if (auto v = decode_number_i64(b)) benchmark::DoNotOptimize(*v);
    else benchmark::DoNotOptimize(decode_number(b));
  }
  state.SetItemsProcessed(std::int64_t(state.iterations()));
}
BENCHMARK(BM_NumberDecode);

// About 4 MiB of rows in 512 packets: reading resumes after the last whole message.
void BM_FourMegabytesIn512Packets(benchmark::State& state) {
  const std::string text(4000, 'x');
  const std::vector<fo::FakeColumn> cols = {{1, "T", 0, 0, 4000, 4000, 1}};
  fo::Out o;
  o.be16(0);
  fo::describe(o, cols, 24);
  for (int i = 0; i < 1048; ++i) fo::row_data(o, cols, {fo::FakeCell::text(text)});
  fo::error_info(o, 1403, 1, 1048);
  const Bytes all(o.b.begin(), o.b.end());
  const std::size_t per = all.size() / 512 + 1;
  std::vector<SharedBytes> packets;
  for (std::size_t off = 0; off < all.size(); off += per) {
    Bytes pk = off == 0 ? Bytes{} : Bytes{0, 0};
    pk.insert(pk.end(), all.begin() + std::ptrdiff_t(off), all.begin() + std::ptrdiff_t(std::min(all.size(), off + per)));
    packets.push_back(as_packet(pk));
  }
  for (auto _ : state) {
    QueryResponseReader r(24, {});
    bool done = false;
    for (const auto& pk : packets) {
      auto d = r.feed_packet(pk);
      if (!d) state.SkipWithError("parse failed");
      done = d && *d;
    }
    if (!done || r.result().rows.size() != 1048) state.SkipWithError("incomplete");
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(all.size()));
}
BENCHMARK(BM_FourMegabytesIn512Packets)->Unit(benchmark::kMillisecond);

// One 8 MiB LONG value (a CLOB read through the define request) in 1,024 packets of 8 KiB,
// into cells: its chunks are gathered as they arrive.
void BM_EightMegabyteValueIn8KiBPackets(benchmark::State& state) {
  const fo::FakeColumn col{8, "DOC", 0, 0, 0x7FFFFFFF, 0x7FFFFFFF, 1};
  std::string text(std::size_t{8} << 20, 'x');
  for (std::size_t i = 63; i < text.size(); i += 64) text[i] = '\n';
  fo::Out o;
  o.be16(0);
  fo::describe(o, {col}, 24);
  fo::row_data(o, {col}, {fo::FakeCell::text(text)}, {}, std::size_t(state.range(0)));
  fo::error_info(o, 1403, 1, 1);
  const Bytes all(o.b.begin(), o.b.end());
  std::vector<SharedBytes> packets;
  for (std::size_t off = 0; off < all.size(); off += 8182) {
    Bytes pk = off == 0 ? Bytes{} : Bytes{0, 0};
    pk.insert(pk.end(), all.begin() + std::ptrdiff_t(off), all.begin() + std::ptrdiff_t(std::min(all.size(), off + 8182)));
    packets.push_back(as_packet(pk));
  }
  for (auto _ : state) {
    lumvex::ResultRows cells;
    QueryResponseReader r(24, {}, cells);
    bool done = false;
    for (const auto& pk : packets) {
      auto d = r.feed_packet(pk);
      if (!d) state.SkipWithError("parse failed");
      done = d && *d;
    }
    if (!done || cells.size() != 1) state.SkipWithError("incomplete");
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(all.size()));
}
BENCHMARK(BM_EightMegabyteValueIn8KiBPackets)->Arg(100)->Arg(32767)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
