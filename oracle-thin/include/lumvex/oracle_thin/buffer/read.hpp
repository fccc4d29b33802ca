#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "lumvex/oracle_thin/bytes.hpp"
#include "lumvex/oracle_thin/error.hpp"
#include "lumvex/oracle_thin/packet.hpp"

namespace lumvex::oracle_thin {

// Chunked byte strings longer than this fail instead of growing the heap without bound.
inline constexpr std::size_t kDefaultMaxChunkedLength = std::size_t{256} << 20;

// Forward-only cursor over one received payload.
class ReadBuffer {
 public:
  explicit ReadBuffer(SharedBytes data, std::size_t max_chunked = kDefaultMaxChunkedLength);
  // Over bytes someone else keeps alive for as long as the buffer and its views are used.
  explicit ReadBuffer(ByteView bytes, std::size_t max_chunked = kDefaultMaxChunkedLength) noexcept
      : data_(bytes.data()), size_(bytes.size()), max_chunked_(max_chunked) {}
  static ReadBuffer from_slice(ByteView bytes);

  std::size_t position() const noexcept { return pos_; }
  std::size_t remaining() const noexcept { return pos_ >= size_ ? 0 : size_ - pos_; }
  // The bytes under the buffer, for reads in place.
  const std::uint8_t* data() const noexcept { return data_; }

  ThinResult<std::uint8_t> read_u8();
  ThinResult<std::uint16_t> read_u16_be();
  ThinResult<std::uint16_t> read_u16_le();
  ThinResult<std::uint32_t> read_u32_be();
  ThinResult<Bytes> read_bytes(std::size_t n);
  ThinResult<void> skip_bytes(std::size_t n);

  ThinResult<std::uint16_t> read_ub2();
  ThinResult<std::int16_t> read_sb2();
  ThinResult<std::uint32_t> read_ub4();
  ThinResult<std::uint64_t> read_ub8();
  ThinResult<void> skip_ub();

  ThinResult<std::optional<Bytes>> read_bytes_with_length();
  // The same value without a copy when it is in the short form; a chunked value is joined
  // into `scratch` and the view points there. Valid until the next read or scratch change.
  ThinResult<std::optional<ByteView>> read_view_with_length(Bytes& scratch);
  ThinResult<void> skip_bytes_with_length();
  ThinResult<std::optional<std::string>> read_str();
  ThinResult<std::optional<std::string>> read_str_with_ub4_length();
  ThinResult<void> skip_ub2_pair();

  ThinResult<PacketHeader> read_packet_header(bool large_sdu);

 private:
  ThinResult<std::uint64_t> read_varint(unsigned max_len);
  ThinResult<void> read_chunks(Bytes* out);

  SharedBytes owner_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t pos_ = 0;
  std::size_t max_chunked_;
};

// Without leading and trailing Unicode White_Space.
std::string trim_to_string(std::string text);
// UTF-8 with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(ByteView bytes);

}  // namespace lumvex::oracle_thin
