#include "lumvex/oracle_thin/types/date.hpp"

#include <fmt/format.h>

namespace lumvex::oracle_thin {
namespace {

std::uint8_t less_one(std::uint8_t b) { return b == 0 ? 0 : std::uint8_t(b - 1); }

template <class T>
void read_date_part(ByteView b, T& out) {
  out.year = std::int32_t(b[0]) * 100 + std::int32_t(b[1]) - 10100;
  out.month = b[2];
  out.day = b[3];
  out.hour = less_one(b[4]);
  out.minute = less_one(b[5]);
  out.second = less_one(b[6]);
}

template <class T>
void write_date_part(const T& d, std::uint8_t* out) {
  out[0] = std::uint8_t(d.year / 100 + 100);
  out[1] = std::uint8_t(d.year % 100 + 100);
  out[2] = d.month;
  out[3] = d.day;
  out[4] = std::uint8_t(d.hour + 1);
  out[5] = std::uint8_t(d.minute + 1);
  out[6] = std::uint8_t(d.second + 1);
}

}  // namespace

ThinResult<OracleDate> decode_date(ByteView b) {
  if (b.size() < 7)
    return std::unexpected(ThinError::data_conversion(fmt::format("Oracle DATE requires 7 bytes, got {}", b.size())));
  OracleDate d;
  read_date_part(b, d);
  return d;
}

ThinResult<OracleTimestamp> decode_timestamp(ByteView b) {
  if (b.size() < 7)
    return std::unexpected(
        ThinError::data_conversion(fmt::format("Oracle TIMESTAMP requires at least 7 bytes, got {}", b.size())));
  OracleTimestamp t;
  read_date_part(b, t);
  if (b.size() >= 11) {
    const std::uint32_t ns = std::uint32_t(b[7]) << 24 | std::uint32_t(b[8]) << 16 | std::uint32_t(b[9]) << 8 | b[10];
    t.microsecond = ns / 1000;
  }
  if (b.size() >= 13 && b[11] != 0 && b[12] != 0) {
    if (b[11] & 0x80) return std::unexpected(ThinError::data_conversion("Named timezone regions are not supported"));
    t.tz_hour_offset = std::int8_t(int(b[11]) - 20);
    t.tz_minute_offset = std::int8_t(int(b[12]) - 60);
  }
  return t;
}

std::array<std::uint8_t, 7> encode_date(const OracleDate& d) {
  std::array<std::uint8_t, 7> out{};
  write_date_part(d, out.data());
  return out;
}

std::array<std::uint8_t, 11> encode_timestamp(const OracleTimestamp& t) {
  std::array<std::uint8_t, 11> out{};
  write_date_part(t, out.data());
  const std::uint32_t ns = t.microsecond * 1000u;
  out[7] = std::uint8_t(ns >> 24);
  out[8] = std::uint8_t(ns >> 16);
  out[9] = std::uint8_t(ns >> 8);
  out[10] = std::uint8_t(ns);
  return out;
}

}  // namespace lumvex::oracle_thin
