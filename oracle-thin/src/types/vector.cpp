/*
 * Encodes and decodes the binary VECTOR image. It holds a magic byte, a version, 16-bit flags, a
 * format code and a 32-bit dimension count, then either dense values or, when flag 0x20 is set, a
 * 16-bit count, that many 32-bit indices and their values. decode_vector checks the header and
 * hands the value bytes to decode_vector_values. encode_vector writes a 17-byte header and then
 * the values through write_vector_values. All multi-byte integers are big-endian.
 */
#include "lumvex/oracle_thin/types/vector.hpp"

#include <fmt/format.h>

#include "lumvex/oracle_thin/types/float_rowid.hpp"

namespace lumvex::oracle_thin {
namespace {

constexpr std::uint8_t kMagic = 0xDB;
ThinError proto(std::string m) { return ThinError::protocol(std::move(m)); }
std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
void put16(Bytes& o, std::uint16_t v) {
  o.push_back(std::uint8_t(v >> 8));
  o.push_back(std::uint8_t(v));
}
void put32(Bytes& o, std::uint32_t v) {
  put16(o, std::uint16_t(v >> 16));
  put16(o, std::uint16_t(v));
}

}  // namespace

// For Binary the count is in bytes, not in dimensions.
std::size_t VectorElements::count() const noexcept {
  switch (format) {
    case Format::Float32: return f32.size();
    case Format::Float64: return f64.size();
    case Format::Int8: return i8.size();
    case Format::Binary: return binary.size();
  }
  return 0;
}

// Format codes 2 to 5 are FLOAT32, FLOAT64, INT8 and BINARY, and the code is stored directly as
// the enum value, as encode_vector writes it back. For BINARY, c counts bits and c / 8 bytes are
// copied, e.g. 16 dimensions take 2 bytes.
ThinResult<VectorElements> decode_vector_values(ByteView d, std::size_t c, std::uint8_t format) {
  VectorElements e;
  e.format = static_cast<VectorElements::Format>(format);
  switch (format) {
    case 2:
      // Dividing the size rather than multiplying c keeps a huge c from overflowing this check.
      if (d.size() / 4 < c) return std::unexpected(proto("Vector FLOAT32 data truncated"));
      e.f32.reserve(c);
      for (std::size_t i = 0; i < c; ++i) e.f32.push_back(decode_binary_float(d.subspan(4 * i, 4)));
      return e;
    case 3:
      if (d.size() / 8 < c) return std::unexpected(proto("Vector FLOAT64 data truncated"));
      e.f64.reserve(c);
      for (std::size_t i = 0; i < c; ++i) e.f64.push_back(decode_binary_double(d.subspan(8 * i, 8)));
      return e;
    case 4:
      if (d.size() < c) return std::unexpected(proto("Vector INT8 data truncated"));
      // Each byte is read as signed, so 0xFF becomes -1.
      for (std::size_t i = 0; i < c; ++i) e.i8.push_back(std::int8_t(d[i]));
      return e;
    case 5:
      if (d.size() < c / 8) return std::unexpected(proto("Vector BINARY data truncated"));
      e.binary.assign(d.begin(), d.begin() + std::ptrdiff_t(c / 8));
      return e;
    default: return std::unexpected(proto(fmt::format("Unsupported vector format: {}", format)));
  }
}

ThinResult<OracleVector> decode_vector(ByteView b) {
  // Ten bytes is the minimum accepted before any field is read; the header itself is 9 or 17
  // bytes.
  if (b.size() < 10) return std::unexpected(proto("Vector data too short"));
  if (b[0] != kMagic) return std::unexpected(proto(fmt::format("Invalid vector magic byte: 0x{:02X}, expected 0x{:02X}", b[0], kMagic)));
  if (b[1] > 2) return std::unexpected(proto(fmt::format("Unsupported vector version: {}", b[1])));
  const std::uint16_t flags = std::uint16_t(b[2] << 8 | b[3]);
  const std::uint8_t format = b[4];
  if (format < 2 || format > 5) return std::unexpected(proto(fmt::format("Unsupported vector format: {}", format)));
  const std::uint32_t dims = be32(&b[5]);
  // Either flag bit 0x10 or 0x02 adds eight more header bytes, which are skipped unread.
  const std::size_t header = (flags & 0x0012) ? 17 : 9;
  if (b.size() < header) return std::unexpected(proto("Vector data too short"));
  OracleVector v;
  if (flags & 0x0020) {
    if (b.size() < header + 2) return std::unexpected(proto("Sparse vector data too short"));
    const std::size_t n = std::size_t(b[header]) << 8 | b[header + 1];
    std::size_t p = header + 2;
    // Example: n = 3 needs 12 index bytes after the count, and the values start right after the
    // indices.
    if ((b.size() - p) / 4 < n) return std::unexpected(proto("Sparse vector indices truncated"));
    v.sparse = true;
    v.sparse_data.num_dimensions = dims;
    v.sparse_data.indices.reserve(n);
    for (std::size_t i = 0; i < n; ++i, p += 4) v.sparse_data.indices.push_back(be32(&b[p]));
    auto values = decode_vector_values(b.subspan(p), n, format);
    if (!values) return std::unexpected(values.error());
    v.sparse_data.values = std::move(*values);
    return v;
  }
  auto values = decode_vector_values(b.subspan(header), dims, format);
  if (!values) return std::unexpected(values.error());
  v.dense = std::move(*values);
  return v;
}

void write_vector_values(Bytes& out, const VectorElements& e) {
  switch (e.format) {
    case VectorElements::Format::Float32:
      for (float f : e.f32) {
        const auto img = encode_binary_float(f);
        out.insert(out.end(), img.begin(), img.end());
      }
      break;
    case VectorElements::Format::Float64:
      for (double f : e.f64) {
        const auto img = encode_binary_double(f);
        out.insert(out.end(), img.begin(), img.end());
      }
      break;
    case VectorElements::Format::Int8:
      for (auto x : e.i8) out.push_back(std::uint8_t(x));
      break;
    case VectorElements::Format::Binary: out.insert(out.end(), e.binary.begin(), e.binary.end()); break;
  }
}

// Dense non-binary vectors use version 0 and flags 0x0012, sparse ones version 2 and flags 0x0032,
// and dense BINARY version 1 and flags 0x0010, with dimensions counted in bits (3 bytes give 24).
// Each of these flag sets makes decode_vector expect the 17-byte header that the eight zero bytes
// complete.
Bytes encode_vector(const OracleVector& v) {
  Bytes out;
  out.reserve(256);
  const VectorElements& e = v.sparse ? v.sparse_data.values : v.dense;
  std::uint8_t version = 0;
  std::uint16_t flags = 0x0012;
  std::uint32_t dims = std::uint32_t(e.count());
  if (v.sparse) {
    version = 2;
    flags = 0x0032;
    dims = v.sparse_data.num_dimensions;
  } else if (e.format == VectorElements::Format::Binary) {
    version = 1;
    flags = 0x0010;
    dims = std::uint32_t(e.binary.size() * 8);
  }
  out.push_back(kMagic);
  out.push_back(version);
  put16(out, flags);
  out.push_back(static_cast<std::uint8_t>(e.format));
  put32(out, dims);
  out.insert(out.end(), 8, 0);
  if (v.sparse) {
    // The index count is written in 16 bits, which is what decode_vector reads.
    put16(out, std::uint16_t(v.sparse_data.indices.size()));
    for (auto i : v.sparse_data.indices) put32(out, i);
  }
  write_vector_values(out, e);
  return out;
}

}  // namespace lumvex::oracle_thin
