#include <charconv>
#include <cmath>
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

// Zero-padded decimal digits, written by hand: these run for every date and time cell.
void put_digits(std::string& out, std::uint64_t v, int width) {
  char buf[20];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n) out.push_back(buf[--n]);
}

void put_date(std::string& out, const Date& d) {
  if (d.year < 0 || d.year > 9999) out.push_back(d.year < 0 ? '-' : '+');
  put_digits(out, static_cast<std::uint64_t>(d.year < 0 ? -d.year : d.year), 4);
  out.push_back('-');
  put_digits(out, d.month, 2);
  out.push_back('-');
  put_digits(out, d.day, 2);
}

std::string date_text(const Date& d) {
  std::string out;
  out.reserve(12);
  put_date(out, d);
  return out;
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

// HH:MM:SS, then .mmm, .uuuuuu or .nnnnnnnnn as the sub-second part needs.
void put_time(std::string& out, std::int64_t nanos) {
  const std::int64_t secs = nanos / 1'000'000'000, sub = nanos % 1'000'000'000;
  put_digits(out, static_cast<std::uint64_t>(secs / 3600), 2);
  out.push_back(':');
  put_digits(out, static_cast<std::uint64_t>(secs / 60 % 60), 2);
  out.push_back(':');
  put_digits(out, static_cast<std::uint64_t>(secs % 60), 2);
  if (!sub) return;
  out.push_back('.');
  if (sub % 1'000'000 == 0) put_digits(out, static_cast<std::uint64_t>(sub / 1'000'000), 3);
  else if (sub % 1000 == 0) put_digits(out, static_cast<std::uint64_t>(sub / 1000), 6);
  else put_digits(out, static_cast<std::uint64_t>(sub), 9);
}

std::string time_text(std::int64_t nanos) {
  std::string out;
  out.reserve(18);
  put_time(out, nanos);
  return out;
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
  std::string out;
  out.reserve(36);
  if (!zoned) {
    std::int64_t secs = *t / 1'000'000'000;
    put_date(out, *d);
    out.push_back(' ');
    put_time(out, secs * 1'000'000'000);
    return out;
  }
  constexpr std::int64_t kDay = 86400LL * 1'000'000'000;
  std::int64_t total = days_from_civil(d->year, d->month, d->day) * kDay + *t - offset_secs * 1'000'000'000;
  std::int64_t days = total >= 0 ? total / kDay : -((-total + kDay - 1) / kDay);
  Date u{};
  civil_from_days(days, u.year, u.month, u.day);
  put_date(out, u);
  out.push_back(' ');
  put_time(out, total - days * kDay);
  out += " UTC";
  return out;
}

enum class Kind : std::uint8_t { Bool, Int2, Int4, Int8, Float4, Float8, Numeric, Date, Time, Timestamp, Timestamptz, Other };

Kind kind_of(std::string_view type) {
  struct Entry {
    std::string_view name;
    Kind kind;
  };
  // Compared whole and case-sensitively: "integer" in lower case is not a type name here.
  static constexpr Entry kNames[] = {
      {"BOOL", Kind::Bool},           {"INT2", Kind::Int2},
      {"SMALLINT", Kind::Int2},       {"INT4", Kind::Int4},
      {"INT", Kind::Int4},            {"INTEGER", Kind::Int4},
      {"INT8", Kind::Int8},           {"BIGINT", Kind::Int8},
      {"FLOAT4", Kind::Float4},       {"REAL", Kind::Float4},
      {"FLOAT8", Kind::Float8},       {"DOUBLE PRECISION", Kind::Float8},
      {"NUMERIC", Kind::Numeric},     {"DECIMAL", Kind::Numeric},
      {"DATE", Kind::Date},           {"TIME", Kind::Time},
      {"TIME WITHOUT TIME ZONE", Kind::Time},
      {"TIMESTAMP", Kind::Timestamp}, {"TIMESTAMP WITHOUT TIME ZONE", Kind::Timestamp},
      {"TIMESTAMPTZ", Kind::Timestamptz}, {"TIMESTAMP WITH TIME ZONE", Kind::Timestamptz},
  };
  for (const auto& e : kNames)
    if (e.name == type) return e.kind;
  return Kind::Other;
}

std::optional<std::string> typed_text(Kind kind, std::string_view s) {
  switch (kind) {
    case Kind::Numeric: return numeric_text(s);
    case Kind::Date: {
      auto d = read_date(s);
      return d ? std::optional(date_text(*d)) : std::nullopt;
    }
    case Kind::Time: {
      auto t = read_time(s);
      return t ? std::optional(time_text(*t)) : std::nullopt;
    }
    case Kind::Timestamp: return timestamp_text(s, false);
    case Kind::Timestamptz: return timestamp_text(s, true);
    default: return std::nullopt;
  }
}

void integer_cell(std::string_view text, std::int64_t lo, std::int64_t hi, CellSink& out) {
  auto v = whole<std::int64_t>(text);
  if (v && *v >= lo && *v <= hi) return out.integer(*v);
  out.null();
}

void float_cell(std::string_view text, bool single, CellSink& out) {
  if (text == "NaN") return out.real(std::numeric_limits<double>::quiet_NaN());
  if (text == "Infinity") return out.real(std::numeric_limits<double>::infinity());
  if (text == "-Infinity") return out.real(-std::numeric_limits<double>::infinity());
  if (single) {
    float f = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), f);
    if (text.empty() || ec != std::errc{} || p != text.data() + text.size()) return out.null();
    return out.real(static_cast<double>(f));
  }
  double d = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (text.empty() || ec != std::errc{} || p != text.data() + text.size()) return out.null();
  out.real(d);
}

}  // namespace

void redshift_fallback_value(std::optional<std::string_view> bytes, WireFormat format, CellSink& out) {
  if (!bytes) return out.null();
  if (postgres::is_valid_utf8(*bytes)) return out.text(*bytes);
  std::string raw;
  if (format == WireFormat::Binary) {
    raw = std::string(*bytes);
  } else {
    std::string_view t = *bytes;
    if (t.size() < 2 || t[0] != '\\' || t[1] != 'x' || t.size() % 2 != 0) return out.null();
    raw.reserve(t.size() / 2 - 1);
    for (std::size_t i = 2; i < t.size(); i += 2) {
      int hi = hex_digit(t[i]), lo = hex_digit(t[i + 1]);
      if (hi < 0 || lo < 0) return out.null();
      raw.push_back(static_cast<char>(hi * 16 + lo));
    }
  }
  if (postgres::is_valid_utf8(raw)) return out.text(raw);
  out.text(postgres::bytea_text(raw));
}

CellValue redshift_fallback_value(std::optional<std::string_view> bytes, WireFormat format) {
  CellValueSink sink;
  redshift_fallback_value(bytes, format, sink);
  return std::move(sink.value);
}

postgres::ColumnType redshift_column_type(std::string_view type_name, postgres::Oid oid) {
  return postgres::ColumnType{std::string(type_name), oid, static_cast<std::uint8_t>(kind_of(type_name))};
}

void redshift_column_value(const postgres::ColumnType& type, std::optional<std::string_view> bytes,
                           WireFormat format, CellSink& out) {
  if (!bytes) return out.null();
  const Kind kind = static_cast<Kind>(type.kind);
  if (kind == Kind::Other) return redshift_fallback_value(bytes, format, out);
  // Binary values are read through the server's text form of the same value.
  std::string converted;
  std::string_view text = *bytes;
  if (format == WireFormat::Binary) {
    auto t = postgres::binary_to_text(type.oid, *bytes);
    if (!t) return kind <= Kind::Float8 ? out.null() : redshift_fallback_value(bytes, format, out);
    converted = std::move(*t);
    text = converted;
  }
  switch (kind) {
    case Kind::Bool:
      if (text == "t" || text == "true") return out.boolean(true);
      if (text == "f" || text == "false") return out.boolean(false);
      return out.null();
    case Kind::Int2: return integer_cell(text, INT16_MIN, INT16_MAX, out);
    case Kind::Int4: return integer_cell(text, INT32_MIN, INT32_MAX, out);
    case Kind::Int8: return integer_cell(text, INT64_MIN, INT64_MAX, out);
    case Kind::Float4: return float_cell(text, true, out);
    case Kind::Float8: return float_cell(text, false, out);
    default: break;
  }
  if (auto t = typed_text(kind, text)) return out.text(*t);
  redshift_fallback_value(bytes, format, out);
}

CellValue redshift_column_value(std::string_view type, postgres::Oid oid, std::optional<std::string_view> bytes,
                                WireFormat format) {
  CellValueSink sink;
  redshift_column_value(redshift_column_type(type, oid), bytes, format, sink);
  return std::move(sink.value);
}

const postgres::ValueConversion& redshift_value_conversion() noexcept {
  static constexpr postgres::ValueConversion kConversion{
      &redshift_column_type,
      static_cast<void (*)(const postgres::ColumnType&, std::optional<std::string_view>, WireFormat, CellSink&)>(
          &redshift_column_value)};
  return kConversion;
}

}  // namespace lumvex::redshift
