/*
 * Encodes thin protocol values into a growing byte vector, with an optional hard size cap that
 * room() checks before appends. The integer and length-prefixed forms mirror the layouts the read
 * side decodes. start_packet and finish_packet work as a pair: the first reserves eight zero bytes
 * at the front. The second overwrites those bytes with a header whose length is the final packet
 * size.
 */
#include "lumvex/oracle_thin/buffer/write.hpp"

#include <algorithm>
#include <cstring>

namespace lumvex::oracle_thin {

// capacity only pre-reserves memory; max_size, when set, is the hard limit that room enforces.
WriteBuffer::WriteBuffer(std::size_t capacity, std::optional<std::size_t> max_size) : max_(max_size) {
  buf_.reserve(capacity);
}

// The error reports the bytes asked for and the bytes still free, with the free count clamped to
// zero once the buffer is at or past the cap.
ThinResult<void> WriteBuffer::room(std::size_t n) const {
  if (max_ && buf_.size() + n > *max_)
    return std::unexpected(ThinError::overflow(n, *max_ > buf_.size() ? *max_ - buf_.size() : 0));
  return {};
}

ThinResult<void> WriteBuffer::write_u8(std::uint8_t v) {
  if (auto r = room(1); !r) return r;
  buf_.push_back(v);
  return {};
}

ThinResult<void> WriteBuffer::write_u16_be(std::uint16_t v) {
  if (auto r = room(2); !r) return r;
  buf_.push_back(std::uint8_t(v >> 8));
  buf_.push_back(std::uint8_t(v));
  return {};
}

ThinResult<void> WriteBuffer::write_u16_le(std::uint16_t v) {
  if (auto r = room(2); !r) return r;
  buf_.push_back(std::uint8_t(v));
  buf_.push_back(std::uint8_t(v >> 8));
  return {};
}

ThinResult<void> WriteBuffer::write_u32_be(std::uint32_t v) {
  if (auto r = room(4); !r) return r;
  for (int s = 24; s >= 0; s -= 8) buf_.push_back(std::uint8_t(v >> s));
  return {};
}

ThinResult<void> WriteBuffer::write_u64_be(std::uint64_t v) {
  if (auto r = room(8); !r) return r;
  for (int s = 56; s >= 0; s -= 8) buf_.push_back(std::uint8_t(v >> s));
  return {};
}

ThinResult<void> WriteBuffer::write_zeros(std::size_t n) {
  if (auto r = room(n); !r) return r;
  buf_.insert(buf_.end(), n, 0);
  return {};
}

ThinResult<void> WriteBuffer::write_bytes(ByteView b) {
  if (auto r = room(b.size()); !r) return r;
  buf_.insert(buf_.end(), b.begin(), b.end());
  return {};
}

// Picks the smallest width of 0, 1, 2, 4 or 8 bytes that holds v. 300 gives length 2 and the bytes
// 0x02 0x01 0x2C, and 0 gives the single byte 0x00, matching read_varint.
ThinResult<void> WriteBuffer::write_varint(std::uint64_t v) {
  unsigned len = v == 0 ? 0 : v <= 0xFF ? 1 : v <= 0xFFFF ? 2 : v <= 0xFFFFFFFFull ? 4 : 8;
  if (auto r = write_u8(std::uint8_t(len)); !r) return r;
  if (auto r = room(len); !r) return r;
  for (int s = int(len) * 8 - 8; s >= 0; s -= 8) buf_.push_back(std::uint8_t(v >> s));
  return {};
}

ThinResult<void> WriteBuffer::write_ub2(std::uint16_t v) { return write_varint(v); }
ThinResult<void> WriteBuffer::write_ub4(std::uint32_t v) { return write_varint(v); }
ThinResult<void> WriteBuffer::write_ub8(std::uint64_t v) { return write_varint(v); }

// Values up to 252 bytes take a one-byte length, staying below the 0xFD to 0xFF prefixes the
// reader treats specially. Longer values are written as 0xFE, then chunks of at most 0x7FFF bytes
// each with a ub4 length, then a closing zero. 70000 bytes give chunks of 32767, 32767 and 4466.
ThinResult<void> WriteBuffer::write_bytes_with_length(std::optional<ByteView> v) {
  if (!v) return write_u8(0xFF);
  if (v->size() <= 252) {
    if (auto r = write_u8(std::uint8_t(v->size())); !r) return r;
    return write_bytes(*v);
  }
  if (auto r = write_u8(0xFE); !r) return r;
  for (std::size_t off = 0; off < v->size(); off += 0x7FFF) {
    const std::size_t n = std::min<std::size_t>(0x7FFF, v->size() - off);
    if (auto r = write_ub4(std::uint32_t(n)); !r) return r;
    if (auto r = write_bytes(v->subspan(off, n)); !r) return r;
  }
  return write_u8(0);
}

// Writes the header layout that read_packet_header parses. In small-SDU form the length is
// truncated to 16 bits, and the packet checksum fills the two bytes the reader skips.
ThinResult<void> WriteBuffer::write_packet_header(const PacketHeader& h, bool large_sdu) {
  if (large_sdu) {
    if (auto r = write_u32_be(h.length); !r) return r;
  } else {
    if (auto r = write_u16_be(std::uint16_t(h.length)); !r) return r;
    if (auto r = write_u16_be(h.packet_checksum); !r) return r;
  }
  if (auto r = write_u8(h.packet_type); !r) return r;
  if (auto r = write_u8(h.flags); !r) return r;
  return write_u16_be(h.header_checksum);
}

// Moves the content out into shared immutable storage, leaving buf_ moved-from.
SharedBytes WriteBuffer::freeze() { return std::make_shared<const Bytes>(std::move(buf_)); }

// The eight zero bytes hold the header's place; the result of the write is not checked.
WriteBuffer start_packet(std::size_t capacity) {
  WriteBuffer w(capacity);
  (void)w.write_zeros(8);
  return w;
}

// The header is built in a separate buffer and copied over the first eight bytes, so w must come
// from start_packet. The length counts those header bytes as well.
Bytes finish_packet(WriteBuffer&& w, PacketType type, bool large_sdu) {
  Bytes out = w.take();
  PacketHeader h;
  h.length = std::uint32_t(out.size());
  h.packet_type = std::uint8_t(type);
  WriteBuffer hw(8);
  (void)hw.write_packet_header(h, large_sdu);
  std::memcpy(out.data(), hw.content().data(), 8);
  return out;
}

}  // namespace lumvex::oracle_thin
