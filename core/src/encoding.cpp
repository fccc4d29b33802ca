#include "lumvex/core/encoding.hpp"

#include <array>
#include <ctime>

#include <fmt/format.h>
#include <openssl/evp.h>

namespace lumvex {
namespace {
constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::array<int8_t, 256> make_table(std::string_view alphabet) {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}
}  // namespace

std::string base64_encode(const std::uint8_t* data, std::size_t n, Base64Alphabet a, Base64Padding p) {
  std::string_view al = a == Base64Alphabet::Standard ? kStd : kUrl;
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += al[(v >> 18) & 63];
    out += al[(v >> 12) & 63];
    out += al[(v >> 6) & 63];
    out += al[v & 63];
  }
  std::size_t rest = n - i;
  if (rest) {
    std::uint32_t v = std::uint32_t{data[i]} << 16;
    if (rest == 2) v |= std::uint32_t{data[i + 1]} << 8;
    out += al[(v >> 18) & 63];
    out += al[(v >> 12) & 63];
    if (rest == 2) out += al[(v >> 6) & 63];
    if (p == Base64Padding::Padded) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

std::optional<Bytes> base64_decode(std::string_view text, Base64Alphabet a, Base64Padding p) {
  static const auto kStdTable = make_table(kStd);
  static const auto kUrlTable = make_table(kUrl);
  const auto& table = a == Base64Alphabet::Standard ? kStdTable : kUrlTable;
  std::size_t pad = 0;
  if (p == Base64Padding::Padded) {
    if (text.size() % 4 != 0) return std::nullopt;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  }
  std::string_view body = text.substr(0, text.size() - pad);
  if (body.size() % 4 == 1) return std::nullopt;
  Bytes out;
  out.reserve(body.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : body) {
    int8_t v = table[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  // Leftover bits must be zero, or two texts would decode to the same bytes.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  if (p == Base64Padding::Padded && pad != (4 - body.size() % 4) % 4) return std::nullopt;
  return out;
}

std::string hex_encode(const std::uint8_t* data, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out += kHex[data[i] >> 4];
    out += kHex[data[i] & 15];
  }
  return out;
}

std::string sha256_hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return hex_encode(md, len);
}

std::string format_rfc3339_utc(std::chrono::system_clock::time_point t, int fraction_digits) {
  using namespace std::chrono;
  auto secs = floor<seconds>(t);
  auto frac = duration_cast<nanoseconds>(t - secs).count();
  std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (fraction_digits > 0) {
    std::string f = fmt::format("{:09}", frac);
    out += '.';
    out += f.substr(0, static_cast<std::size_t>(std::min(fraction_digits, 9)));
  }
  return out + 'Z';
}

const SystemClock& SystemClock::instance() {
  static const SystemClock c;
  return c;
}

}  // namespace lumvex
