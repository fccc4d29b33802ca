#pragma once
// The fake listener's own byte encoders and readers, written apart from the client's buffers
// so that a fault in one is not mirrored by the other.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace fake_oracle {

using Bytes = std::vector<std::uint8_t>;

struct Out {
  Bytes b;
  Out& u8(unsigned v) { b.push_back(std::uint8_t(v)); return *this; }
  Out& be16(unsigned v) { return u8(v >> 8).u8(v); }
  Out& be32(std::uint32_t v) { return be16(v >> 16).be16(v & 0xFFFF); }
  Out& raw(std::string_view s) { b.insert(b.end(), s.begin(), s.end()); return *this; }
  Out& raw(const Bytes& s) { b.insert(b.end(), s.begin(), s.end()); return *this; }
  // Oracle's variable-length unsigned integer: length byte, then big-endian value.
  Out& ub(std::uint64_t v) {
    int n = 0;
    for (std::uint64_t t = v; t; t >>= 8) ++n;
    u8(unsigned(n));
    for (int i = n - 1; i >= 0; --i) u8(unsigned(v >> (8 * i)));
    return *this;
  }
  // Reply text: UB4 count, then a length byte and the bytes (nothing when empty).
  Out& text(std::string_view s) {
    ub(s.size());
    if (!s.empty()) u8(unsigned(s.size())).raw(s);
    return *this;
  }
  Out& pair(std::string_view k, std::string_view v, std::uint32_t flags = 0) { return text(k).text(v).ub(flags); }
};

// A whole packet: header in the given length form around the body.
inline Bytes packet(unsigned type, const Bytes& body, bool four_byte) {
  Out o;
  const std::uint32_t len = std::uint32_t(body.size() + 8);
  if (four_byte) o.be32(len);
  else o.be16(len).be16(0);
  o.u8(type).u8(0).be16(0).raw(body);
  return o.b;
}

struct In {
  const Bytes& b;
  std::size_t p = 0;
  std::uint8_t u8() {
    if (p >= b.size()) throw std::runtime_error("fake: short message");
    return b[p++];
  }
  unsigned be16() { unsigned h = u8(); return h << 8 | u8(); }
  std::uint64_t ub() {
    unsigned n = u8() & 0x7F;
    std::uint64_t v = 0;
    while (n--) v = v << 8 | u8();
    return v;
  }
  std::string chars(std::size_t n) {
    std::string s;
    while (n--) s.push_back(char(u8()));
    return s;
  }
  // Length-prefixed bytes in the short or chunked form.
  std::string counted() {
    unsigned l = u8();
    if (l == 0xFF) return {};
    if (l != 0xFE) return chars(l);
    std::string s;
    for (std::uint64_t c; (c = ub()) != 0;) s += chars(c);
    return s;
  }
  // A key/value pair as the client writes it.
  void pair(std::string& k, std::string& v, std::uint64_t& flags) {
    const auto kl = ub();
    k = kl ? counted() : std::string();
    const auto vl = ub();
    v = vl ? counted() : std::string();
    flags = ub();
  }
};

}  // namespace fake_oracle
