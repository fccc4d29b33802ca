#include "values.hpp"

#include <mysql.h>

#include <charconv>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "lumvex/core/json/reader.hpp"

namespace lumvex::mysql {

namespace {

template <class T>
std::optional<T> parse_number(std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::string with_unsigned(bool is_unsigned, const char* base) {
  return is_unsigned ? std::string(base) + " UNSIGNED" : std::string(base);
}

void text_or_hex(std::string_view bytes, CellSink& out) {
  if (is_valid_utf8(bytes)) return out.text(bytes);
  return out.text(mysql_hex_text(bytes));
}

void generic_value(std::string_view raw, CellSink& out) { text_or_hex(raw, out); }

void binary_value(std::string_view raw, CellSink& out) {
  if (raw.find('\0') == std::string_view::npos && is_valid_utf8(raw)) return out.text(raw);
  return out.text(mysql_hex_text(raw));
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// "[-]H+:MM:SS[.f+]" split into its parts; none when the text has another shape.
struct TimeParts {
  bool negative = false;
  std::uint64_t hours = 0;
  std::string_view minutes, seconds, fraction;
};

std::optional<TimeParts> split_time(std::string_view s) {
  TimeParts t;
  if (!s.empty() && s.front() == '-') {
    t.negative = true;
    s.remove_prefix(1);
  }
  auto c1 = s.find(':');
  if (c1 == std::string_view::npos) return std::nullopt;
  auto c2 = s.find(':', c1 + 1);
  if (c2 == std::string_view::npos) return std::nullopt;
  auto h = parse_number<std::uint64_t>(s.substr(0, c1));
  if (!h) return std::nullopt;
  t.hours = *h;
  t.minutes = s.substr(c1 + 1, c2 - c1 - 1);
  std::string_view rest = s.substr(c2 + 1);
  auto dot = rest.find('.');
  t.seconds = rest.substr(0, dot);
  if (dot != std::string_view::npos) t.fraction = rest.substr(dot + 1);
  if (t.minutes.size() != 2 || t.seconds.size() != 2 || !all_digits(t.minutes) || !all_digits(t.seconds))
    return std::nullopt;
  if (!t.fraction.empty() && !all_digits(t.fraction)) return std::nullopt;
  return t;
}

// The fraction's digits padded to nanoseconds.
std::string nanos_of(std::string_view fraction) {
  std::string f(fraction.substr(0, 9));
  f.resize(9, '0');
  return f;
}

void time_value(std::string_view raw, CellSink& sink) {
  auto t = split_time(raw);
  if (!t) return generic_value(raw, sink);
  std::string nanos = nanos_of(t->fraction);
  const bool zero_fraction = nanos == "000000000";
  if (!t->negative && t->hours < 24) {
    std::string out = fmt::format("{:02}:{}:{}", t->hours, t->minutes, t->seconds);
    if (!zero_fraction) {
      if (nanos.substr(3) == "000000") out += "." + nanos.substr(0, 3);
      else if (nanos.substr(6) == "000") out += "." + nanos.substr(0, 6);
      else out += "." + nanos;
    }
    return sink.text(out);
  }
  // Out of the time-of-day range: total hours, no fraction.
  return sink.text(fmt::format("{}{}:{}:{}", t->negative ? "-" : "", t->hours, t->minutes, t->seconds));
}

bool valid_date(std::string_view d) {
  // YYYY-MM-DD with a real month and day.
  if (d.size() != 10 || d[4] != '-' || d[7] != '-') return false;
  auto y = parse_number<int>(d.substr(0, 4));
  auto m = parse_number<int>(d.substr(5, 2));
  auto day = parse_number<int>(d.substr(8, 2));
  if (!y || !m || !day || *m < 1 || *m > 12 || *day < 1) return false;
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (*day > kDays[*m - 1]) return false;
  if (*m == 2 && *day == 29) return (*y % 4 == 0 && *y % 100 != 0) || *y % 400 == 0;
  return true;
}

void datetime_value(std::string_view raw, CellSink& sink) {
  // "YYYY-MM-DD HH:MM:SS[.ffffff]"
  if (raw.size() < 19 || raw[10] != ' ' || !valid_date(raw.substr(0, 10))) return generic_value(raw, sink);
  char out[24];
  raw.copy(out, 19);
  std::size_t n = 19;
  if (raw.size() > 20 && raw[19] == '.') {
    // Milliseconds, when the fraction is not all zeros.
    const std::string_view f = raw.substr(20, 9);
    if (f.find_first_not_of('0') != std::string_view::npos) {
      out[n++] = '.';
      for (std::size_t i = 0; i < 3; ++i) out[n++] = i < f.size() ? f[i] : '0';
    }
  }
  return sink.text(std::string_view(out, n));
}

enum class ValueKind : std::uint8_t {
  Int32, UInt32, Int64, UInt64, Byte, Float, Double, Decimal, Date, Time, DateTime, Year, Json, Bit, Binary, Generic
};

ValueKind value_kind(const FieldInfo& field) {
  const std::string name = mysql_type_name(field);
  if (name == "INT" || name == "TINYINT" || name == "SMALLINT" || name == "MEDIUMINT" || name == "INTEGER")
    return ValueKind::Int32;
  if (name == "TINYINT UNSIGNED" || name == "SMALLINT UNSIGNED" || name == "MEDIUMINT UNSIGNED" ||
      name == "INT UNSIGNED")
    return ValueKind::UInt32;
  if (name == "BIGINT") return ValueKind::Int64;
  if (name == "BIGINT UNSIGNED") return ValueKind::UInt64;
  if (name == "BOOLEAN" || name == "TINYINT(1)") return ValueKind::Byte;
  if (name == "FLOAT") return ValueKind::Float;
  if (name == "DOUBLE") return ValueKind::Double;
  if (name == "DECIMAL" || name == "NUMERIC") return ValueKind::Decimal;
  if (name == "DATE") return ValueKind::Date;
  if (name == "TIME") return ValueKind::Time;
  if (name == "DATETIME" || name == "TIMESTAMP") return ValueKind::DateTime;
  if (name == "YEAR") return ValueKind::Year;
  if (name == "JSON") return ValueKind::Json;
  if (name.starts_with("BIT")) return ValueKind::Bit;
  if (name == "BLOB" || name == "TINYBLOB" || name == "MEDIUMBLOB" || name == "LONGBLOB" || name == "BINARY" ||
      name == "VARBINARY")
    return ValueKind::Binary;
  if (name.starts_with("DATETIME") || name.starts_with("TIMESTAMP")) return ValueKind::DateTime;
  return ValueKind::Generic;
}

template <class T>
void integer_or_null(std::string_view raw, CellSink& out) {
  auto v = parse_number<T>(raw);
  if (!v) return out.null();
  return out.integer(static_cast<std::int64_t>(*v));
}

void convert(ValueKind kind, std::string_view raw, CellSink& out) {
  switch (kind) {
    case ValueKind::Int32: return integer_or_null<std::int32_t>(raw, out);
    case ValueKind::UInt32: return integer_or_null<std::uint32_t>(raw, out);
    case ValueKind::Int64: return integer_or_null<std::int64_t>(raw, out);
    case ValueKind::UInt64: {
      auto v = parse_number<std::uint64_t>(raw);
      if (!v) return out.null();
      if (*v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return out.integer(static_cast<std::int64_t>(*v));
      return out.text(raw);
    }
    case ValueKind::Byte: {
      // The stored byte as an unsigned number: -1 reads as 255.
      auto v = parse_number<std::int64_t>(raw);
      if (!v) return out.null();
      return out.integer(static_cast<std::uint8_t>(*v));
    }
    case ValueKind::Float: {
      auto v = parse_number<float>(raw);
      if (!v) return out.null();
      return out.real(static_cast<double>(*v));
    }
    case ValueKind::Double: {
      auto v = parse_number<double>(raw);
      if (!v) return out.null();
      return out.real(*v);
    }
    case ValueKind::Decimal: return out.text(raw);
    case ValueKind::Date: return generic_value(raw, out);
    case ValueKind::Time: return time_value(raw, out);
    case ValueKind::DateTime: return datetime_value(raw, out);
    case ValueKind::Year: return integer_or_null<std::int16_t>(raw, out);
    case ValueKind::Json:
      if (!out.json(raw)) out.null();
      return;
    case ValueKind::Bit: return out.text(mysql_hex_text(raw));
    case ValueKind::Binary: return binary_value(raw, out);
    case ValueKind::Generic: return generic_value(raw, out);
  }
}

}  // namespace

bool is_valid_utf8(std::string_view s) noexcept {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
    else return false;
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

std::string mysql_hex_text(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(2 + 2 * bytes.size());
  out += "0x";
  for (char ch : bytes) {
    auto b = static_cast<unsigned char>(ch);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

std::string mysql_type_name(const FieldInfo& f) {
  const bool u = (f.flags & UNSIGNED_FLAG) != 0;
  // Text in a _bin collation carries the flag too; only the binary character set is binary.
  const bool bin = (f.flags & BINARY_FLAG) != 0 && f.charset == 63;
  switch (f.type) {
    case MYSQL_TYPE_TINY: return f.length == 1 ? "BOOLEAN" : with_unsigned(u, "TINYINT");
    case MYSQL_TYPE_SHORT: return with_unsigned(u, "SMALLINT");
    case MYSQL_TYPE_INT24: return with_unsigned(u, "MEDIUMINT");
    case MYSQL_TYPE_LONG: return with_unsigned(u, "INT");
    case MYSQL_TYPE_LONGLONG: return with_unsigned(u, "BIGINT");
    case MYSQL_TYPE_FLOAT: return "FLOAT";
    case MYSQL_TYPE_DOUBLE: return "DOUBLE";
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL: return "DECIMAL";
    case MYSQL_TYPE_NULL: return "NULL";
    case MYSQL_TYPE_TIMESTAMP: return "TIMESTAMP";
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE: return "DATE";
    case MYSQL_TYPE_TIME: return "TIME";
    case MYSQL_TYPE_DATETIME: return "DATETIME";
    case MYSQL_TYPE_YEAR: return "YEAR";
    case MYSQL_TYPE_BIT: return "BIT";
    case MYSQL_TYPE_JSON: return "JSON";
    case MYSQL_TYPE_ENUM: return "ENUM";
    case MYSQL_TYPE_SET: return "SET";
    case MYSQL_TYPE_GEOMETRY: return "GEOMETRY";
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_VAR_STRING: return bin ? "VARBINARY" : "VARCHAR";
    case MYSQL_TYPE_STRING: return bin ? "BINARY" : (f.flags & ENUM_FLAG) ? "ENUM" : "CHAR";
    case MYSQL_TYPE_TINY_BLOB: return bin ? "TINYBLOB" : "TINYTEXT";
    case MYSQL_TYPE_BLOB: return bin ? "BLOB" : "TEXT";
    case MYSQL_TYPE_MEDIUM_BLOB: return bin ? "MEDIUMBLOB" : "MEDIUMTEXT";
    case MYSQL_TYPE_LONG_BLOB: return bin ? "LONGBLOB" : "LONGTEXT";
    default: return "UNKNOWN";
  }
}

CellValue mysql_column_value(const FieldInfo& field, const std::optional<std::string>& value) {
  CellValueSink sink;
  if (!value) return CellValue::null();
  convert(value_kind(field), *value, sink);
  return std::move(sink.value);
}

std::vector<std::uint8_t> mysql_value_kinds(const std::vector<FieldInfo>& fields) {
  std::vector<std::uint8_t> out;
  out.reserve(fields.size());
  for (const auto& f : fields) out.push_back(static_cast<std::uint8_t>(value_kind(f)));
  return out;
}

void mysql_convert_cell(std::uint8_t kind, std::string_view raw, CellSink& out) {
  convert(static_cast<ValueKind>(kind), raw, out);
}

std::size_t mysql_append_row(ResultRows& rows, const std::vector<std::uint8_t>& kinds, const char* const* row,
                             const unsigned long* lengths, std::size_t n) {
  rows.begin_row();
  for (std::size_t i = 0; i < n; ++i) {
    if (!row[i] || i >= kinds.size()) rows.null();
    else convert(static_cast<ValueKind>(kinds[i]), std::string_view(row[i], lengths[i]), rows);
  }
  return rows.end_row();
}

Row mysql_row_to_values(const std::vector<FieldInfo>& fields, const RawRow& row) {
  Row out;
  out.reserve(row.size());
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (i >= fields.size()) out.push_back(CellValue::null());
    else out.push_back(mysql_column_value(fields[i], row[i]));
  }
  return out;
}

std::vector<Row> mysql_rows_to_values(const std::vector<FieldInfo>& fields, const std::vector<RawRow>& rows) {
  std::vector<Row> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(mysql_row_to_values(fields, r));
  return out;
}

std::vector<Column> mysql_fetched_columns(const std::vector<FieldInfo>& fields) {
  std::vector<Column> out;
  out.reserve(fields.size());
  for (const auto& f : fields) {
    Column c;
    c.name = f.name;
    c.data_type = mysql_type_name(f);
    c.nullable = true;
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace lumvex::mysql
