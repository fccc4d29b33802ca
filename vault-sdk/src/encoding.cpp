#include "lumvex/vault_sdk/encoding.hpp"

#include <openssl/rand.h>
#include <pthread.h>

#include <atomic>
#include <cstring>

#include <algorithm>
#include <fmt/format.h>

#include "lumvex/core/encoding.hpp"
#include "lumvex/core/json/reader.hpp"
#include "lumvex/core/json/writer.hpp"
#include "lumvex/core/log.hpp"
#include "lumvex/core/secret_string.hpp"

namespace lumvex::vault_sdk {
namespace {

constexpr std::string_view kEncodingLog = "lumvex_vault_sdk::utils";
using K = VaultSdkError::Kind;

thread_local RandomSource* t_source = nullptr;

int url_safe_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// The one decoder behind the four entry points: URL-safe alphabet, padding either
// required (canonical) or refused.
Result<Bytes> decode(std::string_view text, bool padded) {
  auto err = [](std::string m) { return fail(K::DecodeError, std::move(m)); };
  std::size_t pad = 0;
  while (pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  if (!padded && pad > 0) return err("Invalid padding");
  std::string_view body = text.substr(0, text.size() - pad);
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (url_safe_value(static_cast<unsigned char>(body[i])) < 0)
      return err(fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned char>(body[i]), i));
  }
  std::size_t rem = body.size() % 4;
  if (rem == 1) return err(fmt::format("Invalid input length: {}", body.size()));
  if (padded) {
    std::size_t want = rem == 0 ? 0 : 4 - rem;
    if (pad != want) return err("Invalid padding");
  }
  Bytes out;
  out.reserve(body.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char ch : body) {
    acc = (acc << 6) | static_cast<std::uint32_t>(url_safe_value(static_cast<unsigned char>(ch)));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    std::size_t last = body.size() - 1;
    return err(fmt::format("Invalid last symbol {}, offset {}.", static_cast<unsigned char>(body[last]), last));
  }
  return out;
}

std::string to_url_alphabet(std::string_view text) {
  std::string s(text);
  std::replace(s.begin(), s.end(), '+', '-');
  std::replace(s.begin(), s.end(), '/', '_');
  return s;
}

// Length of the valid UTF-8 sequence at i, or 0 with bad_len set to the bytes to report.
std::size_t utf8_seq(std::string_view s, std::size_t i, std::size_t& bad_len) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) need = 1;
  else if (c == 0xE0) { need = 2; lo = 0xA0; }
  else if (c == 0xED) { need = 2; hi = 0x9F; }
  else if (c >= 0xE1 && c <= 0xEF) need = 2;
  else if (c == 0xF0) { need = 3; lo = 0x90; }
  else if (c == 0xF4) { need = 3; hi = 0x8F; }
  else if (c >= 0xF1 && c <= 0xF3) need = 3;
  else { bad_len = 1; return 0; }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) { bad_len = 0; return 0; }  // incomplete at the end
    unsigned char x = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (x < l || x > h) { bad_len = k; return 0; }
  }
  return need + 1;
}

}  // namespace

const JsonValue* map_get(const JsonMap& m, std::string_view name) noexcept {
  for (auto it = m.rbegin(); it != m.rend(); ++it)
    if (it->name == name) return &it->value;
  return nullptr;
}
JsonValue* map_get(JsonMap& m, std::string_view name) noexcept {
  for (auto it = m.rbegin(); it != m.rend(); ++it)
    if (it->name == name) return &it->value;
  return nullptr;
}
const std::string* map_string(const JsonMap& m, std::string_view name) noexcept {
  const JsonValue* v = map_get(m, name);
  return v && v->is_string() ? &v->as_string() : nullptr;
}
void map_set(JsonMap& m, std::string_view name, JsonValue v) {
  if (JsonValue* cur = map_get(m, name)) {
    *cur = std::move(v);
    return;
  }
  m.push_back(JsonMember{std::string(name), std::move(v)});
}
void map_erase(JsonMap& m, std::string_view name) {
  std::erase_if(m, [&](const JsonMember& x) { return x.name == name; });
}

ScopedRandomSource::ScopedRandomSource(RandomSource& src) : previous_(t_source) { t_source = &src; }
ScopedRandomSource::~ScopedRandomSource() { t_source = previous_; }

namespace {

// Bumped in a forked child, so no process reuses bytes buffered before the fork (two
// processes sending the same nonce or transmission key).
std::atomic<std::uint64_t> g_fork_generation{0};

void on_fork_child() { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }

// Small draws (nonces, IVs, keys) come from a per-thread buffer filled by OpenSSL's DRBG,
// which otherwise checks the process id on every call. Served bytes are zeroed.
struct RandomBuffer {
  static constexpr std::size_t kSize = 4096;
  std::uint8_t bytes[kSize];
  std::size_t pos = kSize;
  std::uint64_t generation = 0;
  ~RandomBuffer() { secure_zero(bytes, sizeof bytes); }
  void take(std::uint8_t* out, std::size_t n) {
    std::uint64_t g = g_fork_generation.load(std::memory_order_relaxed);
    if (g != generation) {
      generation = g;
      pos = kSize;
    }
    while (n > 0) {
      if (pos == kSize) {
        // A failure of the OS-seeded generator is unrecoverable.
        if (RAND_bytes(bytes, static_cast<int>(kSize)) != 1) std::abort();
        pos = 0;
      }
      std::size_t take_n = std::min(n, kSize - pos);
      std::memcpy(out, bytes + pos, take_n);
      secure_zero(bytes + pos, take_n);
      pos += take_n;
      out += take_n;
      n -= take_n;
    }
  }
};

}  // namespace

void fill_random(std::uint8_t* out, std::size_t n) {
  if (n == 0) return;
  if (t_source) {
    t_source->fill(out, n);
    return;
  }
  if (n > 256) {
    if (RAND_bytes(out, static_cast<int>(n)) != 1) std::abort();
    return;
  }
  static const bool registered = [] { return ::pthread_atfork(nullptr, nullptr, on_fork_child) == 0; }();
  (void)registered;
  thread_local RandomBuffer buf;
  buf.take(out, n);
}

Bytes generate_random_bytes(std::size_t n) {
  Bytes b(n);
  fill_random(b.data(), n);
  return b;
}

std::string generate_uid() {
  Bytes b;
  for (int draw = 0; draw < 8; ++draw) {
    b = generate_random_bytes(16);
    if (b[0] < 248) break;
  }
  if (b[0] >= 248) b[0] &= 0x7F;
  return bytes_to_url_safe_str(b);
}

std::string bytes_to_base64(const std::uint8_t* data, std::size_t n) { return base64_encode(data, n); }

std::string bytes_to_url_safe_str(const std::uint8_t* data, std::size_t n) {
  return base64_encode(data, n, Base64Alphabet::UrlSafe, Base64Padding::Unpadded);
}

Result<Bytes> url_safe_base64_to_bytes(std::string_view text) { return decode(text, false); }

Result<Bytes> url_safe_str_to_bytes(std::string_view text) {
  auto r = decode(to_url_alphabet(text), false);
  if (!r) return r;
  if (r->size() < 8) return fail(K::DecodedBytesTooShort);
  return r;
}

Result<Bytes> url_safe_str_to_bytes_trim(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  return url_safe_str_to_bytes(text);
}

Result<Bytes> base64_to_bytes(std::string_view text) { return decode(to_url_alphabet(text), true); }

Result<Bytes> url_safe_str_to_bytes_lenient(std::string_view text) {
  auto r = url_safe_str_to_bytes(text);
  if (r) return r;
  if (r.error().display().find("Invalid padding") != std::string::npos) return url_safe_str_to_bytes_trim(text);
  return fail(K::CryptoError, r.error().display());
}

Result<BigUint> bytes_to_int(std::span<const std::uint8_t> be) {
  if (be.empty()) return fail(K::InsufficientBytes, "Input is empty");
  std::size_t first = 0;
  while (first < be.size() && be[first] == 0) ++first;
  BigUint n;
  n.magnitude_ = bytes_to_vec(be.subspan(first));
  return n;
}

Result<BigUint> url_safe_str_to_int(std::string_view text) {
  auto bytes = url_safe_str_to_bytes(text);
  if (!bytes) return std::unexpected(bytes.error());
  return bytes_to_int(*bytes);
}

Bytes bytes_to_vec(std::span<const std::uint8_t> b) { return Bytes(b.begin(), b.end()); }

std::optional<Bytes> BigUint::to_bytes(std::size_t n) const {
  if (magnitude_.size() > n) return std::nullopt;
  Bytes out(n - magnitude_.size(), 0);
  out.insert(out.end(), magnitude_.begin(), magnitude_.end());
  return out;
}

void BigUint::wipe() noexcept {
  secure_zero(magnitude_.data(), magnitude_.size());
  magnitude_.clear();
}

std::strong_ordering BigUint::operator<=>(const BigUint& o) const noexcept {
  if (auto c = magnitude_.size() <=> o.magnitude_.size(); c != 0) return c;
  return std::lexicographical_compare_three_way(magnitude_.begin(), magnitude_.end(), o.magnitude_.begin(),
                                                o.magnitude_.end());
}

Result<std::string> bytes_to_string(const Bytes& b) {
  std::string_view s(reinterpret_cast<const char*>(b.data()), b.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t bad = 0;
    std::size_t n = utf8_seq(s, i, bad);
    if (n == 0) {
      if (bad == 0) return fail(K::DecodeError, fmt::format("incomplete utf-8 byte sequence from index {}", i));
      return fail(K::DecodeError, fmt::format("invalid utf-8 sequence of {} bytes from index {}", bad, i));
    }
    i += n;
  }
  return std::string(s);
}

std::string bytes_to_string_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t bad = 0;
    std::size_t n = utf8_seq(s, i, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad == 0 ? s.size() - i : bad;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

std::optional<JsonMap> parse_json_to_map(std::string_view text) {
  auto v = parse_json(text);
  if (!v) {
    log::warn(kEncodingLog, "JSON decode error: {}", v.error().message());
    return std::nullopt;
  }
  if (!v->is_object()) {
    log::warn(kEncodingLog, "JSON decode error: invalid type: {}, expected a map",
              v->is_array() ? "sequence" : v->is_string() ? "string" : v->is_null() ? "null" : "value");
    return std::nullopt;
  }
  JsonMap out;
  // Sized once: a record's data holds its password, and a grown vector would free the members
  // it moved out of.
  out.reserve(v->as_object().size());
  for (auto& m : v->as_object()) map_set(out, m.name, std::move(m.value));
  return out;
}

std::string dict_to_json(const JsonMap& m) { return write_json_pretty(JsonValue::object(m), 2); }
std::string dict_to_compact_json(const JsonMap& m) {
  // Written from the map itself into a buffer of its final size: a copy of the map, or a
  // buffer the text grew out of, would be freed still holding whatever secret the map holds.
  std::size_t size = 2 + (m.empty() ? 0 : m.size() - 1);
  for (const auto& e : m) size += json_string_size(e.name) + 1 + json_text_size(e.value);
  std::string out;
  out.reserve(size);
  JsonWriter w(out);
  w.begin_object();
  for (const auto& e : m) {
    w.key(e.name);
    w.value(e.value);
  }
  w.end_object();
  return out;
}

}  // namespace lumvex::vault_sdk
