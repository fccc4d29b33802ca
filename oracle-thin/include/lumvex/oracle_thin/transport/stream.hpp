#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "lumvex/core/async.hpp"
#include "lumvex/oracle_thin/bytes.hpp"
#include "lumvex/oracle_thin/connection_state.hpp"
#include "lumvex/oracle_thin/error.hpp"

namespace lumvex::oracle_thin {

// A byte stream under the packet layer: plain TCP or TLS in use, any stream in tests.
class ByteStream : public ThinStream {
 public:
  // 0 bytes read means the peer ended the stream.
  virtual Task<ThinResult<std::size_t>> read_some(std::span<std::uint8_t> into) = 0;
  virtual Task<ThinResult<std::size_t>> write_some(ByteView from) = 0;
  virtual Task<ThinResult<void>> flush() { co_return ThinResult<void>{}; }
};

// No packet announces more than this; a larger header is a broken or hostile peer.
inline constexpr std::uint32_t kMaxPacketLength = 16u << 20;

Task<ThinResult<void>> thin_send_packet(ByteStream& s, ByteView packet);
// One whole packet, header included.
Task<ThinResult<SharedBytes>> thin_receive_packet(ByteStream& s, bool large_sdu,
                                                  std::uint32_t max_length = kMaxPacketLength);
// After the server broke a call: send reset, wait for its reset, return the next non-marker packet.
Task<ThinResult<SharedBytes>> thin_read_after_reset(ByteStream& s, bool large_sdu);

}  // namespace lumvex::oracle_thin
