// Results with many columns: the input's first bytes describe up to 4,096 columns (a count,
// then a type code per column, cycled), the rest is read as rows after that description,
// arriving in pieces of a size the input also picks.
#include <cstddef>
#include <cstdint>

#include "lumvex/core/input_queue.hpp"
#include "tds/token_reader.hpp"

using namespace lumvex::mssql::tds;

namespace {
constexpr std::uint8_t kTypes[] = {kIntN, kBitN, kFltN, kMoneyN, kDateTimN, kGuid, kDecimalN, kDateN, kTimeN,
                                   kDateTime2N, kDateTimeOffsetN, kBigVarChar, kNVarChar, kBigVarBinary,
                                   kBigChar, kNChar, kSsVariant, kInt4, kFlt8, kBit, kText, kNText, kImage, kXml};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  // Half the inputs describe a few columns (fast to run), half up to the limit.
  const std::size_t count = data[0] & 0x80 ? 1 + ((std::size_t(data[0] & 0x7F) << 8 | data[1]) % kMaxColumns)
                                           : 1 + data[1] % 64;
  const std::size_t piece = 1 + data[2] % 251;
  const std::size_t ntypes = 1 + data[3] % 16;
  if (size < 4 + ntypes) return 0;
  std::vector<ColumnDesc> cols(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t pick = data[4 + i % ntypes];
    auto& t = cols[i].type;
    t.type = kTypes[pick % std::size(kTypes)];
    t.max_len = pick & 0x80 ? 0xFFFF : 8;
    t.plp = t.max_len == 0xFFFF && (t.type == kBigVarChar || t.type == kNVarChar || t.type == kBigVarBinary);
    if (t.type == kXml) t.plp = true;
    t.scale = pick & 7;
    t.precision = 18;
    if (t.type == kIntN || t.type == kFltN || t.type == kMoneyN || t.type == kDateTimN) t.max_len = 8;
    if (t.type == kBitN) t.max_len = 1;
    if (t.type == kGuid) t.max_len = 16;
    if (t.type == kDecimalN) t.max_len = 17;
    if (t.type == kSsVariant) t.max_len = 8016;
    cols[i].name = "c";
  }
  Writer w;
  write_colmetadata(w, cols);
  w.bytes(std::span<const std::uint8_t>(data + 4 + ntypes, size - 4 - ntypes));
  lumvex::InputQueue q(kReplyQueueCap);
  TokenReader reader;
  reader.set_value_limit(1 << 16);
  std::size_t at = 0;
  for (;;) {
    auto st = reader.next(q);
    if (st == ReadStatus::Done) continue;
    if (st == ReadStatus::Malformed || at == w.out.size()) break;
    const std::size_t n = std::min(piece, w.out.size() - at);
    if (!q.append(std::span(w.out).subspan(at, n))) break;
    at += n;
  }
  return 0;
}
