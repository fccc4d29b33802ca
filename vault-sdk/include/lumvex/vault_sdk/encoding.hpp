#pragma once
#include <cstddef>
#include <cstdint>
#include <compare>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumvex/core/cell_value.hpp"
#include "lumvex/core/json/value.hpp"
#include "lumvex/vault_sdk/error.hpp"

namespace lumvex::vault_sdk {

// A loose JSON object read by member name; a repeated name keeps its last value.
using JsonMap = JsonValue::Object;

const JsonValue* map_get(const JsonMap& m, std::string_view name) noexcept;
JsonValue* map_get(JsonMap& m, std::string_view name) noexcept;
const std::string* map_string(const JsonMap& m, std::string_view name) noexcept;
void map_set(JsonMap& m, std::string_view name, JsonValue v);
void map_erase(JsonMap& m, std::string_view name);

// Where random bytes come from: the operating system's generator unless a test injects
// another source for the calling thread.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual void fill(std::uint8_t* out, std::size_t n) = 0;
};

// Installs a source for the calling thread while alive.
class ScopedRandomSource {
 public:
  explicit ScopedRandomSource(RandomSource& src);
  ~ScopedRandomSource();
  ScopedRandomSource(const ScopedRandomSource&) = delete;
  ScopedRandomSource& operator=(const ScopedRandomSource&) = delete;

 private:
  RandomSource* previous_;
};

void fill_random(std::uint8_t* out, std::size_t n);
Bytes generate_random_bytes(std::size_t n);
std::string generate_uid();

std::string bytes_to_base64(const std::uint8_t* data, std::size_t n);
inline std::string bytes_to_base64(const Bytes& b) { return bytes_to_base64(b.data(), b.size()); }
std::string bytes_to_url_safe_str(const std::uint8_t* data, std::size_t n);
inline std::string bytes_to_url_safe_str(const Bytes& b) { return bytes_to_url_safe_str(b.data(), b.size()); }

// URL-safe alphabet, padding refused.
Result<Bytes> url_safe_base64_to_bytes(std::string_view text);
// Either alphabet, padding refused, at least 8 bytes.
Result<Bytes> url_safe_str_to_bytes(std::string_view text);
// As url_safe_str_to_bytes after trailing "=" are removed.
Result<Bytes> url_safe_str_to_bytes_trim(std::string_view text);
// Either alphabet, canonical padding required, no minimum.
Result<Bytes> base64_to_bytes(std::string_view text);
// Decodes an owner key or folder data that may carry padding: the padding-refusing
// decoder first, then, when it complains of padding, the trimming one.
Result<Bytes> url_safe_str_to_bytes_lenient(std::string_view text);

// An unsigned integer of any size, held as its big-endian magnitude without leading zero
// bytes (zero is the empty magnitude), so equal numbers have equal bytes.
class BigUint {
 public:
  BigUint() = default;
  const Bytes& magnitude() const noexcept { return magnitude_; }
  bool is_zero() const noexcept { return magnitude_.empty(); }
  // The number in exactly n big-endian bytes; none when it needs more.
  std::optional<Bytes> to_bytes(std::size_t n) const;
  // Zeroes the magnitude (for numbers that are key material) and leaves zero.
  void wipe() noexcept;
  std::strong_ordering operator<=>(const BigUint& o) const noexcept;
  bool operator==(const BigUint& o) const noexcept = default;

 private:
  friend Result<BigUint> bytes_to_int(std::span<const std::uint8_t> be);
  Bytes magnitude_;
};

// Big-endian bytes as a number; empty input is InsufficientBytes "Input is empty".
Result<BigUint> bytes_to_int(std::span<const std::uint8_t> be);
// url_safe_str_to_bytes (so at least 8 bytes), then bytes_to_int.
Result<BigUint> url_safe_str_to_int(std::string_view text);
// An owned copy of borrowed bytes.
Bytes bytes_to_vec(std::span<const std::uint8_t> b);

Result<std::string> bytes_to_string(const Bytes& b);
std::string bytes_to_string_lossy(std::string_view b);  // invalid sequences as U+FFFD

// A JSON object as a map; logs "JSON decode error: ..." and gives nothing on any fault.
std::optional<JsonMap> parse_json_to_map(std::string_view text);
// Two-space indented JSON of a map, in the map's order.
std::string dict_to_json(const JsonMap& m);
// Compact JSON of a map, made without a copy of the map and without outgrowing its buffer,
// so zeroing the result's capacity leaves no copy of the map's texts behind.
std::string dict_to_compact_json(const JsonMap& m);

}  // namespace lumvex::vault_sdk
