/*
 * Decodes the thin protocol's byte layouts from an immutable shared byte block by moving a cursor
 * forward with each read. Every read checks the bytes left before it moves the cursor, and returns
 * an underflow error if too few remain. Length-prefixed forms have already used their length byte
 * when such a failure happens. Variable-length integers, length-prefixed byte strings and chunked
 * values are built on the fixed-width reads. String reads add a UTF-8 check on top of the
 * byte-string reads, and free helpers at the end turn raw bytes into display text.
 */
#include "lumvex/oracle_thin/buffer/read.hpp"

#include <unicode/utf8.h>

#include <cstring>

#include <fmt/format.h>

#include "lumvex/core/unicode.hpp"

namespace lumvex::oracle_thin {

// A null pointer is replaced by an empty block, so data_ and size_ point into a live owner.
// max_chunked caps the total length that read_chunks will accept.
ReadBuffer::ReadBuffer(SharedBytes data, std::size_t max_chunked)
    : owner_(data ? std::move(data) : std::make_shared<const Bytes>()),
      data_(owner_->data()),
      size_(owner_->size()),
      max_chunked_(max_chunked) {}

// Copies the view into a newly owned block, so the buffer stays valid after the caller's bytes go
// away.
ReadBuffer ReadBuffer::from_slice(ByteView bytes) {
  return ReadBuffer(std::make_shared<const Bytes>(bytes.begin(), bytes.end()));
}

// Shared guard for the reads: it returns an underflow error naming the needed and remaining counts
// before pos_ moves.
#define LT_CHECK(n)                                                         \
  do {                                                                      \
    if (remaining() < (n)) return std::unexpected(ThinError::underflow((n), remaining())); \
  } while (0)

ThinResult<std::uint8_t> ReadBuffer::read_u8() {
  LT_CHECK(1u);
  return data_[pos_++];
}

// Big-endian, so the bytes 0x01 0x2C give 300.
ThinResult<std::uint16_t> ReadBuffer::read_u16_be() {
  LT_CHECK(2u);
  const auto* p = data_ + pos_;
  pos_ += 2;
  return std::uint16_t((p[0] << 8) | p[1]);
}

// Little-endian, so the bytes 0x2C 0x01 give 300.
ThinResult<std::uint16_t> ReadBuffer::read_u16_le() {
  LT_CHECK(2u);
  const auto* p = data_ + pos_;
  pos_ += 2;
  return std::uint16_t((p[1] << 8) | p[0]);
}

ThinResult<std::uint32_t> ReadBuffer::read_u32_be() {
  LT_CHECK(4u);
  const auto* p = data_ + pos_;
  pos_ += 4;
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

ThinResult<Bytes> ReadBuffer::read_bytes(std::size_t n) {
  LT_CHECK(n);
  Bytes out(data_ + pos_, data_ + pos_ + n);
  pos_ += n;
  return out;
}

ThinResult<void> ReadBuffer::skip_bytes(std::size_t n) {
  LT_CHECK(n);
  pos_ += n;
  return {};
}

// The layout is a length byte with its high bit masked off, followed by that many big-endian value
// bytes. For 0x02 0x01 0x2C the length is 2 and the value is 0x012C = 300. A length of 0 means the
// value 0 with no further bytes. A length above max_len is refused before any value byte is read.
ThinResult<std::uint64_t> ReadBuffer::read_varint(unsigned max_len) {
  auto lb = read_u8();
  if (!lb) return std::unexpected(lb.error());
  const unsigned len = *lb & 0x7F;
  if (len == 0) return 0;
  if (len > max_len) return std::unexpected(ThinError::invalid_length_indicator(std::uint8_t(len)));
  LT_CHECK(len);
  std::uint64_t v = 0;
  for (unsigned i = 0; i < len; ++i) v = (v << 8) | data_[pos_ + i];
  pos_ += len;
  return v;
}

// Narrowing is lossless here, because a length of at most 2 keeps the value within 0xFFFF.
ThinResult<std::uint16_t> ReadBuffer::read_ub2() {
  auto v = read_varint(2);
  if (!v) return std::unexpected(v.error());
  return std::uint16_t(*v);
}

// Peeks at the length byte before read_varint consumes it, because the sign depends on the width.
// 0x01 0xFF sign-extends from 8 bits to -1, while 0x02 0xFF 0xFE is taken as the 16-bit pattern
// 0xFFFE, which is -2.
ThinResult<std::int16_t> ReadBuffer::read_sb2() {
  if (remaining() < 1) return std::unexpected(ThinError::underflow(1, 0));
  const unsigned len = data_[pos_] & 0x7F;
  auto v = read_varint(2);
  if (!v) return std::unexpected(v.error());
  if (len == 1) return std::int16_t(std::int8_t(std::uint8_t(*v)));
  return std::int16_t(std::uint16_t(*v));
}

ThinResult<std::uint32_t> ReadBuffer::read_ub4() {
  auto v = read_varint(4);
  if (!v) return std::unexpected(v.error());
  return std::uint32_t(*v);
}

ThinResult<std::uint64_t> ReadBuffer::read_ub8() { return read_varint(8); }

// Moves past a length-prefixed integer without decoding it, accepting any masked length from 0 to
// 127.
ThinResult<void> ReadBuffer::skip_ub() {
  auto lb = read_u8();
  if (!lb) return std::unexpected(lb.error());
  return skip_bytes(*lb & 0x7Fu);
}

// Reads ub4-prefixed chunks up to a zero-length chunk. With a null out it only moves past the
// value, which skip_bytes_with_length relies on. On an error the cursor is left inside the value.
ThinResult<void> ReadBuffer::read_chunks(Bytes* out) {
  // First walk the chunk headers to check and size the value, then copy it in one allocation.
  const std::size_t start = pos_;
  std::size_t total = 0;
  for (;;) {
    auto c = read_ub4();
    if (!c) return std::unexpected(c.error());
    if (*c == 0) break;
    // Each chunk body must be fully present before it is counted, so the copy pass below can read
    // without checks.
    LT_CHECK(std::size_t(*c));
    total += *c;
    // The running total, not each chunk, is compared with max_chunked_. With a limit of 1000,
    // chunks of 600 and 500 fail on the second.
    if (total > max_chunked_)
      return std::unexpected(ThinError::data_conversion(
          fmt::format("chunked value longer than the limit of {} bytes", max_chunked_)));
    pos_ += *c;
  }
  if (!out) return {};
  const std::size_t end = pos_;
  // Rewinds to the first chunk header. The first pass proved every header and body in range, so
  // the unchecked *read_ub4() below cannot fail.
  pos_ = start;
  out->resize(total);
  std::uint8_t* dst = out->data();
  for (;;) {
    const std::uint32_t c = *read_ub4();
    if (c == 0) break;
    std::memcpy(dst, data_ + pos_, c);
    dst += c;
    pos_ += c;
  }
  // Restores the position just past the terminating zero chunk found by the first pass.
  pos_ = end;
  return {};
}

// The first byte selects the form: 0x00 is an empty value and 0xFF is null, returned as an empty
// optional. 0xFD takes the length from the next byte, and 0xFE starts chunks. Any other byte is
// itself the length, so 0x05 is followed by five bytes.
ThinResult<std::optional<Bytes>> ReadBuffer::read_bytes_with_length() {
  auto b = read_u8();
  if (!b) return std::unexpected(b.error());
  switch (*b) {
    case 0x00: return std::optional<Bytes>(Bytes{});
    case 0xFF: return std::optional<Bytes>();
    case 0xFD: {
      auto n = read_u8();
      if (!n) return std::unexpected(n.error());
      auto r = read_bytes(*n);
      if (!r) return std::unexpected(r.error());
      return std::optional<Bytes>(std::move(*r));
    }
    case 0xFE: {
      Bytes out;
      if (auto r = read_chunks(&out); !r) return std::unexpected(r.error());
      return std::optional<Bytes>(std::move(out));
    }
    default: {
      auto r = read_bytes(*b);
      if (!r) return std::unexpected(r.error());
      return std::optional<Bytes>(std::move(*r));
    }
  }
}

// Uses the same forms as read_bytes_with_length but does not copy. Inline values point into the
// shared block, and only chunked values are assembled in scratch. The view therefore lasts only as
// long as this buffer and an unchanged scratch.
ThinResult<std::optional<ByteView>> ReadBuffer::read_view_with_length(Bytes& scratch) {
  auto b = read_u8();
  if (!b) return std::unexpected(b.error());
  std::size_t n = *b;
  switch (*b) {
    case 0x00: return std::optional<ByteView>(ByteView());
    case 0xFF: return std::optional<ByteView>();
    case 0xFE: {
      scratch.clear();
      if (auto r = read_chunks(&scratch); !r) return std::unexpected(r.error());
      return std::optional<ByteView>(ByteView(scratch));
    }
    case 0xFD: {
      auto l = read_u8();
      if (!l) return std::unexpected(l.error());
      n = *l;
      break;
    }
    default: break;
  }
  LT_CHECK(n);
  const ByteView v(data_ + pos_, n);
  pos_ += n;
  return std::optional<ByteView>(v);
}

// A 0xFE prefix walks the chunks without copying; every other first byte is used directly as a
// length.
ThinResult<void> ReadBuffer::skip_bytes_with_length() {
  auto b = read_u8();
  if (!b) return std::unexpected(b.error());
  if (*b == 0xFE) return read_chunks(nullptr);
  return skip_bytes(*b);
}

// Checks the whole value as UTF-8 before returning it, so an invalid sequence fails the read. A
// null value stays an empty optional, and an empty value gives an empty string.
ThinResult<std::optional<std::string>> ReadBuffer::read_str() {
  auto b = read_bytes_with_length();
  if (!b) return std::unexpected(b.error());
  if (!*b) return std::optional<std::string>();
  const Bytes& v = **b;
  const auto len = std::int32_t(v.size());
  std::int32_t i = 0;
  while (i < len) {
    const std::int32_t start = i;
    UChar32 c;
    // U8_NEXT moves i past the sequence even when it is invalid, so i - start is the size of the
    // bad sequence reported in the error.
    U8_NEXT(v.data(), i, len, c);
    if (c < 0)
      return std::unexpected(ThinError::data_conversion(
          fmt::format("invalid utf-8 sequence of {} bytes from index {}", i - start, start)));
  }
  return std::optional<std::string>(std::string(v.begin(), v.end()));
}

// A ub4 of zero means null and nothing more is read. Otherwise the value follows in the read_str
// layout, whose own length prefix decides its size.
ThinResult<std::optional<std::string>> ReadBuffer::read_str_with_ub4_length() {
  auto n = read_ub4();
  if (!n) return std::unexpected(n.error());
  if (*n == 0) return std::optional<std::string>();
  return read_str();
}

// Skips two ub2 values, each with a length byte limited to 2, as read_ub2 enforces.
ThinResult<void> ReadBuffer::skip_ub2_pair() {
  for (int k = 0; k < 2; ++k) {
    auto lb = read_u8();
    if (!lb) return std::unexpected(lb.error());
    const unsigned l = *lb & 0x7F;
    if (l > 2) return std::unexpected(ThinError::invalid_length_indicator(std::uint8_t(l)));
    if (auto r = skip_bytes(l); !r) return r;
  }
  return {};
}

// Small-SDU headers hold a 16-bit length and then two bytes that are skipped. Large-SDU headers
// use all four bytes for a 32-bit length. Both then read the type, refusing an unknown one,
// followed by the flags and a 16-bit header checksum.
ThinResult<PacketHeader> ReadBuffer::read_packet_header(bool large_sdu) {
  PacketHeader h;
  if (large_sdu) {
    auto l = read_u32_be();
    if (!l) return std::unexpected(l.error());
    h.length = *l;
  } else {
    auto l = read_u16_be();
    if (!l) return std::unexpected(l.error());
    h.length = *l;
    if (auto s = skip_bytes(2); !s) return std::unexpected(s.error());
  }
  auto t = read_u8();
  if (!t) return std::unexpected(t.error());
  if (!is_packet_type(*t)) return std::unexpected(ThinError::invalid_packet_type(*t));
  h.packet_type = *t;
  auto f = read_u8();
  if (!f) return std::unexpected(f.error());
  h.flags = *f;
  auto c = read_u16_be();
  if (!c) return std::unexpected(c.error());
  h.header_checksum = *c;
  return h;
}

std::string trim_to_string(std::string text) { return std::string(lumvex::unicode::trim(text)); }

// Unlike read_str this never fails. Valid sequences are copied unchanged, and each invalid one is
// replaced by the fixed three-byte substitute, so the output can grow beyond the reserved input
// size.
std::string utf8_lossy(ByteView bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto len = std::int32_t(bytes.size());
  std::int32_t i = 0;
  while (i < len) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes.data(), i, len, c);
    if (c < 0)
      out += "\xEF\xBF\xBD";
    else
      out.append(reinterpret_cast<const char*>(bytes.data()) + start, std::size_t(i - start));
  }
  return out;
}

}  // namespace lumvex::oracle_thin
