// Reply token streams: the first bytes describe the current result's columns, the rest is
// read as tokens arriving in pieces of a size the input also picks.
#include <cstddef>
#include <cstdint>

#include "lumvex/core/input_queue.hpp"
#include "tds/token_reader.hpp"

using namespace lumvex::mssql::tds;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  std::vector<ColumnDesc> cols(1 + data[0] % 3);
  for (auto& c : cols) {
    c.type.type = data[1];
    c.type.max_len = data[0] & 0x80 ? 0xFFFF : 8;
    c.type.plp = c.type.max_len == 0xFFFF;
    c.type.scale = data[0] & 7;
  }
  Writer w;
  write_colmetadata(w, cols);
  const std::size_t piece = 1 + data[2] % 64;
  w.bytes(std::span<const std::uint8_t>(data + 3, size - 3));
  lumvex::InputQueue q(std::size_t{1} << 16);
  TokenReader reader;
  reader.set_value_limit(1 << 12);
  std::size_t at = 0;
  for (;;) {
    auto st = reader.next(q);
    if (st == ReadStatus::Done) continue;
    if (st == ReadStatus::Malformed || at == w.out.size()) break;
    std::size_t n = std::min(piece, w.out.size() - at);
    if (!q.append(std::span(w.out).subspan(at, n))) break;
    at += n;
  }
  return 0;
}
