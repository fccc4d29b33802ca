#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "lumvex/core/cell_value.hpp"

namespace lumvex {

enum class Base64Alphabet : std::uint8_t { Standard, UrlSafe };
enum class Base64Padding : std::uint8_t { Padded, Unpadded };

std::string base64_encode(const std::uint8_t* data, std::size_t n, Base64Alphabet a = Base64Alphabet::Standard,
                          Base64Padding p = Base64Padding::Padded);
inline std::string base64_encode(std::string_view s, Base64Alphabet a = Base64Alphabet::Standard,
                                 Base64Padding p = Base64Padding::Padded) {
  return base64_encode(reinterpret_cast<const std::uint8_t*>(s.data()), s.size(), a, p);
}
// Strict: only the alphabet's characters, padding exactly as asked, no white space, and
// no stray bits in the last character.
std::optional<Bytes> base64_decode(std::string_view text, Base64Alphabet a = Base64Alphabet::Standard,
                                   Base64Padding p = Base64Padding::Padded);

std::string hex_encode(const std::uint8_t* data, std::size_t n);
std::string sha256_hex(std::string_view data);

// "2026-12-15T19:25:36.123456Z" with the given count of fraction digits (0 leaves out the dot).
std::string format_rfc3339_utc(std::chrono::system_clock::time_point t, int fraction_digits = 6);

// Clocks are injected wherever there is a time-out, TTL or window, so tests never sleep.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point monotonic_now() const = 0;
  virtual std::chrono::system_clock::time_point wall_now() const = 0;
};
class SystemClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point monotonic_now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wall_now() const override { return std::chrono::system_clock::now(); }
  static const SystemClock& instance();
};
// A clock that moves only when told to.
class ManualClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point monotonic_now() const override { return mono_; }
  std::chrono::system_clock::time_point wall_now() const override { return wall_; }
  void advance(std::chrono::nanoseconds d) { mono_ += d; wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d); }
  void jump_wall(std::chrono::nanoseconds d) { wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d); }

 private:
  std::chrono::steady_clock::time_point mono_{std::chrono::hours(1000)};
  std::chrono::system_clock::time_point wall_{std::chrono::sys_days{std::chrono::year{2026} / 1 / 1}};
};

}  // namespace lumvex
