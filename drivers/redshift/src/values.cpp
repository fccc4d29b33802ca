#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "redshift_impl.hpp"

namespace lumvex::redshift {

namespace {

using postgres::WireFormat;

template <class T>
std::optional<T> whole(std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

struct Date {
  std::int64_t year;
  unsigned month, day;
};

// "YYYY-MM-DD" (four or more year digits); BC dates and infinities are not read.
std::optional<Date> read_date(std::string_view s) {
  auto dash = s.find('-', 4);
  if (dash == std::string_view::npos || dash < 4 || s.size() != dash + 6 || s[dash + 3] != '-') return std::nullopt;
  auto ys = s.substr(0, dash), ms = s.substr(dash + 1, 2), ds = s.substr(dash + 4, 2);
  if (!all_digits(ys) || !all_digits(ms) || !all_digits(ds)) return std::nullopt;
  auto y = whole<std::int64_t>(ys);
  unsigned m = *whole<unsigned>(ms), d = *whole<unsigned>(ds);
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (!y || m < 1 || m > 12 || d < 1 || d > kDays[m - 1] + (m == 2 && leap(*y))) return std::nullopt;
  return Date{*y, m, d};
}

std::string date_text(const Date& d) {
  char buf[40];
  if (d.year >= 0 && d.year <= 9999)
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(d.year), d.month, d.day);
  else
    std::snprintf(buf, sizeof buf, "%+05lld-%02u-%02u", static_cast<long long>(d.year), d.month, d.day);
  return buf;
}

// "HH:MM:SS[.fraction]" as nanoseconds since midnight.
std::optional<std::int64_t> read_time(std::string_view s) {
  if (s.size() < 8 || s[2] != ':' || s[5] != ':') return std::nullopt;
  auto hs = s.substr(0, 2), ms = s.substr(3, 2), ss = s.substr(6, 2);
  if (!all_digits(hs) || !all_digits(ms) || !all_digits(ss)) return std::nullopt;
  std::int64_t h = *whole<int>(hs), m = *whole<int>(ms), sec = *whole<int>(ss);
  if (h > 24 || m > 59 || sec > 60 || (h == 24 && (m || sec))) return std::nullopt;
  std::int64_t nanos = 0;
  if (s.size() > 8) {
    if (s[8] != '.' || s.size() == 9 || s.size() > 18 || !all_digits(s.substr(9))) return std::nullopt;
    std::string frac(s.substr(9));
    frac.resize(9, '0');
    nanos = *whole<std::int64_t>(frac);
  }
  return ((h * 60 + m) * 60 + sec) * 1'000'000'000 + nanos;
}

std::string time_text(std::int64_t nanos) {
  char buf[32];
  std::int64_t secs = nanos / 1'000'000'000, sub = nanos % 1'000'000'000;
  int n = std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", static_cast<long long>(secs / 3600),
                        static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
  if (sub % 1'000'000 == 0 && sub)
    std::snprintf(buf + n, sizeof buf - n, ".%03lld", static_cast<long long>(sub / 1'000'000));
  else if (sub % 1000 == 0 && sub)
    std::snprintf(buf + n, sizeof buf - n, ".%06lld", static_cast<long long>(sub / 1000));
  else if (sub)
    std::snprintf(buf + n, sizeof buf - n, ".%09lld", static_cast<long long>(sub));
  return buf;
}

std::optional<std::string> numeric_text(std::string_view s) {
  bool neg = !s.empty() && s[0] == '-';
  if (neg) s.remove_prefix(1);
  auto dot = s.find('.');
  std::string_view ip = s.substr(0, dot), fp = dot == std::string_view::npos ? "" : s.substr(dot + 1);
  if ((ip.empty() && fp.empty()) || (!ip.empty() && !all_digits(ip)) || (!fp.empty() && !all_digits(fp)) ||
      (dot != std::string_view::npos && fp.empty()) || fp.size() > 28)
    return std::nullopt;
  while (ip.size() > 1 && ip[0] == '0') ip.remove_prefix(1);
  std::string digits = std::string(ip) + std::string(fp);
  std::string_view sig = digits;
  while (sig.size() > 1 && sig[0] == '0') sig.remove_prefix(1);
  // Below 2^96 as an unscaled magnitude.
  static constexpr std::string_view kLimit = "79228162514264337593543950336";
  if (sig.size() > kLimit.size() || (sig.size() == kLimit.size() && sig >= kLimit)) return std::nullopt;
  bool zero = sig == "0";
  std::string out = neg && !zero ? "-" : "";
  out += ip.empty() ? "0" : std::string(ip);
  if (!fp.empty()) out += "." + std::string(fp);
  return out;
}

std::optional<std::string> timestamp_text(std::string_view s, bool zoned) {
  auto space = s.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  auto d = read_date(s.substr(0, space));
  if (!d) return std::nullopt;
  std::string_view rest = s.substr(space + 1);
  std::int64_t offset_secs = 0;
  if (zoned) {
    auto sign = rest.find_first_of("+-", 8);
    if (sign == std::string_view::npos) return std::nullopt;
    std::string_view off = rest.substr(sign + 1);
    rest = rest.substr(0, sign);
    std::int64_t parts[3] = {0, 0, 0};
    for (int i = 0; i < 3 && !off.empty(); ++i) {
      auto p = off.substr(0, 2);
      if (!all_digits(p) || p.size() != 2) return std::nullopt;
      parts[i] = *whole<int>(p);
      off.remove_prefix(2);
      if (!off.empty()) {
        if (off[0] != ':') return std::nullopt;
        off.remove_prefix(1);
      }
    }
    offset_secs = (parts[0] * 3600 + parts[1] * 60 + parts[2]) * (s[space + 1 + sign] == '-' ? -1 : 1);
  }
  auto t = read_time(rest);
  if (!t) return std::nullopt;
  if (!zoned) {
    std::int64_t secs = *t / 1'000'000'000;
    return date_text(*d) + " " + time_text(secs * 1'000'000'000);
  }
  constexpr std::int64_t kDay = 86400LL * 1'000'000'000;
  std::int64_t total = days_from_civil(d->year, d->month, d->day) * kDay + *t - offset_secs * 1'000'000'000;
  std::int64_t days = total >= 0 ? total / kDay : -((-total + kDay - 1) / kDay);
  Date u{};
  civil_from_days(days, u.year, u.month, u.day);
  return date_text(u) + " " + time_text(total - days * kDay) + " UTC";
}

std::optional<std::string> typed_text(std::string_view type, std::string_view s) {
  if (type == "NUMERIC" || type == "DECIMAL") return numeric_text(s);
  if (type == "DATE") {
    auto d = read_date(s);
    return d ? std::optional(date_text(*d)) : std::nullopt;
  }
  if (type == "TIME" || type == "TIME WITHOUT TIME ZONE") {
    auto t = read_time(s);
    return t ? std::optional(time_text(*t)) : std::nullopt;
  }
  if (type == "TIMESTAMP" || type == "TIMESTAMP WITHOUT TIME ZONE") return timestamp_text(s, false);
  if (type == "TIMESTAMPTZ" || type == "TIMESTAMP WITH TIME ZONE") return timestamp_text(s, true);
  return std::nullopt;
}

}  // namespace

CellValue redshift_fallback_value(std::optional<std::string_view> bytes, WireFormat format) {
  if (!bytes) return CellValue::null();
  if (postgres::is_valid_utf8(*bytes)) return CellValue::text(std::string(*bytes));
  std::string raw;
  if (format == WireFormat::Binary) {
    raw = std::string(*bytes);
  } else {
    std::string_view t = *bytes;
    if (t.size() < 2 || t[0] != '\\' || t[1] != 'x' || t.size() % 2 != 0) return CellValue::null();
    for (std::size_t i = 2; i < t.size(); i += 2) {
      int hi = hex_digit(t[i]), lo = hex_digit(t[i + 1]);
      if (hi < 0 || lo < 0) return CellValue::null();
      raw.push_back(static_cast<char>(hi * 16 + lo));
    }
  }
  if (postgres::is_valid_utf8(raw)) return CellValue::text(std::move(raw));
  return CellValue::text(postgres::bytea_text(raw));
}

CellValue redshift_column_value(std::string_view type, postgres::Oid oid, std::optional<std::string_view> bytes,
                                WireFormat format) {
  if (!bytes) return CellValue::null();
  // Binary values are read through the server's text form of the same value.
  std::string converted;
  std::string_view text = *bytes;
  if (format == WireFormat::Binary) {
    auto t = postgres::binary_to_text(oid, *bytes);
    if (!t) return redshift_fallback_value(bytes, format);
    converted = std::move(*t);
    text = converted;
  }
  if (type == "BOOL") {
    if (text == "t" || text == "true") return CellValue::boolean(true);
    if (text == "f" || text == "false") return CellValue::boolean(false);
    return CellValue::null();
  }
  auto integer = [&](std::int64_t lo, std::int64_t hi) {
    auto v = whole<std::int64_t>(text);
    return v && *v >= lo && *v <= hi ? CellValue::integer(*v) : CellValue::null();
  };
  if (type == "INT2" || type == "SMALLINT") return integer(INT16_MIN, INT16_MAX);
  if (type == "INT4" || type == "INT" || type == "INTEGER") return integer(INT32_MIN, INT32_MAX);
  if (type == "INT8" || type == "BIGINT") return integer(INT64_MIN, INT64_MAX);
  bool f4 = type == "FLOAT4" || type == "REAL";
  if (f4 || type == "FLOAT8" || type == "DOUBLE PRECISION") {
    std::string t(text);
    if (t == "NaN") return CellValue::real(std::numeric_limits<double>::quiet_NaN());
    if (t == "Infinity") return CellValue::real(std::numeric_limits<double>::infinity());
    if (t == "-Infinity") return CellValue::real(-std::numeric_limits<double>::infinity());
    char* end = nullptr;
    double v = f4 ? static_cast<double>(std::strtof(t.c_str(), &end)) : std::strtod(t.c_str(), &end);
    if (t.empty() || end != t.c_str() + t.size()) return CellValue::null();
    return CellValue::real(v);
  }
  if (auto t = typed_text(type, text)) return CellValue::text(std::move(*t));
  return redshift_fallback_value(bytes, format);
}

}  // namespace lumvex::redshift
