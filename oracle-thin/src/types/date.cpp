/*
 * Converts Oracle DATE and TIMESTAMP byte images to and from date structures. Both share a
 * seven-byte prefix: century and year bytes each biased by 100, month and day as is, and hour,
 * minute and second each stored plus one. Timestamps add four big-endian nanosecond bytes. On
 * decode they may also carry two zone bytes, whose offset moves the stored UTC clock time onto the
 * zone's own clock through to_local_time. Encoding writes no zone bytes.
 */
#include "lumvex/oracle_thin/types/date.hpp"

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

namespace lumvex::oracle_thin {
namespace {

// A zero byte stays zero rather than wrapping to 255, so a malformed time field decodes as 0.
std::uint8_t less_one(std::uint8_t b) { return b == 0 ? 0 : std::uint8_t(b - 1); }

template <class T>
void read_date_part(ByteView b, T& out) {
  // Bytes 120 and 124 give 12000 + 124 - 10100 = 2024.
  out.year = std::int32_t(b[0]) * 100 + std::int32_t(b[1]) - 10100;
  out.month = b[2];
  out.day = b[3];
  out.hour = less_one(b[4]);
  out.minute = less_one(b[5]);
  out.second = less_one(b[6]);
}

template <class T>
void write_date_part(const T& d, std::uint8_t* out) {
  // Inverse of read_date_part: year 2024 writes 2024/100+100 = 120 and 2024%100+100 = 124.
  out[0] = std::uint8_t(d.year / 100 + 100);
  out[1] = std::uint8_t(d.year % 100 + 100);
  out[2] = d.month;
  out[3] = d.day;
  out[4] = std::uint8_t(d.hour + 1);
  out[5] = std::uint8_t(d.minute + 1);
  out[6] = std::uint8_t(d.second + 1);
}

// The zone's local clock time of a UTC clock time: the date moves when the offset crosses
// midnight.
ThinResult<void> to_local_time(OracleTimestamp& t, int offset_minutes) {
  namespace ch = std::chrono;
  const ch::year_month_day ymd{ch::year(t.year), ch::month(t.month), ch::day(t.day)};
  if (!ymd.ok())
    return std::unexpected(ThinError::data_conversion(
        fmt::format("Oracle TIMESTAMP WITH TIME ZONE has no such date: {}-{}-{}", t.year, t.month, t.day)));
  // Works in whole minutes since the epoch; seconds and microseconds are left as they were.
  const ch::minutes local = ch::sys_days(ymd).time_since_epoch() + ch::hours(t.hour) + ch::minutes(t.minute) +
                            ch::minutes(offset_minutes);
  // Flooring rather than truncating keeps negative shifts on the right day: 2024-01-01 00:30 with
  // offset -60 becomes 2023-12-31 23:30.
  const auto days = ch::floor<ch::days>(local);
  const ch::year_month_day day{ch::sys_days(days)};
  const auto in_day = local - days;
  t.year = std::int32_t(int(day.year()));
  t.month = std::uint8_t(unsigned(day.month()));
  t.day = std::uint8_t(unsigned(day.day()));
  t.hour = std::uint8_t(ch::duration_cast<ch::hours>(in_day).count());
  t.minute = std::uint8_t((in_day % ch::hours(1)).count());
  return {};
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
    // Fractional seconds arrive as big-endian nanoseconds; dividing keeps microseconds and drops
    // the last three digits.
    const std::uint32_t ns = std::uint32_t(b[7]) << 24 | std::uint32_t(b[8]) << 16 | std::uint32_t(b[9]) << 8 | b[10];
    t.microsecond = ns / 1000;
  }
  // Zone bytes are used only when both are non-zero; otherwise the offsets stay unset.
  if (b.size() >= 13 && b[11] != 0 && b[12] != 0) {
    if (b[11] & 0x80) return std::unexpected(ThinError::data_conversion("Named timezone regions are not supported"));
    // The hour byte is biased by 20 and the minute byte by 60, so bytes 15 and 30 give -5 hours
    // and -30 minutes.
    t.tz_hour_offset = std::int8_t(int(b[11]) - 20);
    t.tz_minute_offset = std::int8_t(int(b[12]) - 60);
    // The image holds the instant as UTC clock time; the value shows the zone's own clock.
    const int offset = t.tz_hour_offset * 60 + (t.tz_hour_offset < 0 ? -std::abs(t.tz_minute_offset) : t.tz_minute_offset);
    if (offset != 0)
      if (auto r = to_local_time(t, offset); !r) return std::unexpected(r.error());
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
  // Only 11 bytes are produced, so zone fields set on the value are not written.
  const std::uint32_t ns = t.microsecond * 1000u;
  out[7] = std::uint8_t(ns >> 24);
  out[8] = std::uint8_t(ns >> 16);
  out[9] = std::uint8_t(ns >> 8);
  out[10] = std::uint8_t(ns);
  return out;
}

}  // namespace lumvex::oracle_thin
