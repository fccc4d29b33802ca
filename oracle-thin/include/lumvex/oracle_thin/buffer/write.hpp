#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>

#include "lumvex/oracle_thin/bytes.hpp"
#include "lumvex/oracle_thin/error.hpp"
#include "lumvex/oracle_thin/packet.hpp"

namespace lumvex::oracle_thin {

// Growable buffer in which one request is built; optionally bounded.
class WriteBuffer {
 public:
  explicit WriteBuffer(std::size_t capacity = 8192, std::optional<std::size_t> max_size = std::nullopt);

  ThinResult<void> write_u8(std::uint8_t v);
  ThinResult<void> write_u16_be(std::uint16_t v);
  ThinResult<void> write_u16_le(std::uint16_t v);
  ThinResult<void> write_u32_be(std::uint32_t v);
  ThinResult<void> write_u64_be(std::uint64_t v);
  ThinResult<void> write_zeros(std::size_t n);
  ThinResult<void> write_bytes(ByteView b);
  ThinResult<void> write_ub2(std::uint16_t v);
  ThinResult<void> write_ub4(std::uint32_t v);
  ThinResult<void> write_ub8(std::uint64_t v);
  ThinResult<void> write_bytes_with_length(std::optional<ByteView> v);
  ThinResult<void> write_packet_header(const PacketHeader& h, bool large_sdu);

  std::size_t size() const noexcept { return buf_.size(); }
  const Bytes& content() const noexcept { return buf_; }
  Bytes& mutable_content() noexcept { return buf_; }
  SharedBytes freeze();
  Bytes take() { return std::move(buf_); }

 private:
  ThinResult<void> room(std::size_t n) const;
  ThinResult<void> write_varint(std::uint64_t v);
  Bytes buf_;
  std::optional<std::size_t> max_;
};

// Starts a packet: 8 placeholder header bytes.
WriteBuffer start_packet(std::size_t capacity);
// Writes the final header over the placeholder and hands the bytes out.
Bytes finish_packet(WriteBuffer&& w, PacketType type, bool large_sdu);

}  // namespace lumvex::oracle_thin
