/*
 * Converts Oracle BINARY_FLOAT and BINARY_DOUBLE images to and from IEEE values, and renders a
 * ROWID as text of 6-bit digits. The float images are big-endian with a sign transform that makes
 * byte order follow numeric order.
 */
#include "lumvex/oracle_thin/types/float_rowid.hpp"

#include <bit>

namespace lumvex::oracle_thin {
namespace {

template <class U>
U read_image(ByteView b) {
  U v = 0;
  const bool positive = b[0] & 0x80;
  // Positive values are stored with the sign bit set, negatives with every bit inverted; the first
  // byte's top bit tells which, so decoding clears that bit or inverts back.
  for (std::size_t i = 0; i < sizeof(U); ++i) v = U(v << 8) | U(positive ? b[i] : std::uint8_t(~b[i]));
  if (positive) v &= ~(U(1) << (sizeof(U) * 8 - 1));
  return v;
}

template <class U, std::size_t N>
std::array<std::uint8_t, N> write_image(U bits) {
  constexpr U sign = U(1) << (sizeof(U) * 8 - 1);
  bits = (bits & sign) ? U(~bits) : U(bits | sign);
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = std::uint8_t(bits >> (8 * (N - 1 - i)));
  return out;
}

}  // namespace

float decode_binary_float(ByteView b) {
  // Input shorter than the image yields 0 rather than an error.
  if (b.size() < 4) return 0.0f;
  return std::bit_cast<float>(read_image<std::uint32_t>(b));
}

double decode_binary_double(ByteView b) {
  if (b.size() < 8) return 0.0;
  return std::bit_cast<double>(read_image<std::uint64_t>(b));
}

std::array<std::uint8_t, 4> encode_binary_float(float v) {
  return write_image<std::uint32_t, 4>(std::bit_cast<std::uint32_t>(v));
}

std::array<std::uint8_t, 8> encode_binary_double(double v) {
  return write_image<std::uint64_t, 8>(std::bit_cast<std::uint64_t>(v));
}

std::optional<std::string> rowid_to_text(const RowId& r) {
  // An all-zero ROWID has no text form.
  if (r.rba == 0 && r.partition_id == 0 && r.block_num == 0 && r.slot_num == 0) return std::nullopt;
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve(18);
  auto put = [&](std::uint64_t v, int width) {
    // Each field goes most significant six bits first over a fixed width, 18 characters in all;
    // slot_num 1 becomes AAB.
    for (int i = width - 1; i >= 0; --i) out += kAlphabet[(v >> (6 * i)) & 63];
  };
  put(r.rba, 6);
  put(r.partition_id, 3);
  put(r.block_num, 6);
  put(r.slot_num, 3);
  return out;
}

}  // namespace lumvex::oracle_thin
