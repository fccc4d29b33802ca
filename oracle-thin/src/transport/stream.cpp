#include "lumvex/oracle_thin/transport/stream.hpp"

#include <fmt/format.h>

#include "lumvex/oracle_thin/packet.hpp"

namespace lumvex::oracle_thin {

namespace {

Task<ThinResult<void>> read_exact(ByteStream& s, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    auto got = co_await s.read_some(std::span<std::uint8_t>(p, n));
    if (!got) co_return std::unexpected(std::move(got.error()));
    if (*got == 0) co_return std::unexpected(ThinError::io("early eof"));
    p += *got;
    n -= *got;
  }
  co_return ThinResult<void>{};
}

}  // namespace

Task<ThinResult<void>> thin_send_packet(ByteStream& s, ByteView packet) {
  std::size_t off = 0;
  while (off < packet.size()) {
    auto w = co_await s.write_some(packet.subspan(off));
    if (!w) co_return std::unexpected(std::move(w.error()));
    if (*w == 0) co_return std::unexpected(ThinError::io("write zero"));
    off += *w;
  }
  co_return co_await s.flush();
}

Task<ThinResult<SharedBytes>> thin_receive_packet(ByteStream& s, bool large_sdu, std::uint32_t max_length) {
  Bytes b(8);
  if (auto r = co_await read_exact(s, b.data(), 8); !r) co_return std::unexpected(std::move(r.error()));
  const std::uint32_t len = packet_length_from_header(b, large_sdu);
  if (len > max_length)
    co_return std::unexpected(ThinError::protocol(fmt::format("packet of {} bytes exceeds the {} byte limit", len, max_length)));
  if (len > 8) {
    b.resize(len);
    if (auto r = co_await read_exact(s, b.data() + 8, len - 8); !r) co_return std::unexpected(std::move(r.error()));
  }
  co_return std::make_shared<const Bytes>(std::move(b));
}

Task<ThinResult<SharedBytes>> thin_read_after_reset(ByteStream& s, bool large_sdu) {
  const Bytes reset = write_marker_packet(kMarkerReset, large_sdu);
  if (auto w = co_await thin_send_packet(s, reset); !w) co_return std::unexpected(std::move(w.error()));
  for (;;) {
    auto p = co_await thin_receive_packet(s, large_sdu);
    if (!p) co_return std::unexpected(std::move(p.error()));
    const Bytes& b = **p;
    if (b[4] != std::uint8_t(PacketType::Marker)) co_return std::move(*p);
    if (b.size() >= 11 && b[10] == kMarkerReset) break;
  }
  for (;;) {
    auto p = co_await thin_receive_packet(s, large_sdu);
    if (!p)
      co_return std::unexpected(ThinError::connection(
          "Query failed - Oracle closed the connection without providing error details. This typically indicates "
          "insufficient privileges or the object doesn't exist."));
    if ((**p)[4] != std::uint8_t(PacketType::Marker)) co_return std::move(*p);
  }
}

}  // namespace lumvex::oracle_thin
