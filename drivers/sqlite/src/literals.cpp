/*
 * Turns user-given values into SQL literal text for SQLite. column_affinity maps a declared column
 * type to an affinity. render_filter_literal uses that affinity to decide whether a filter string
 * may be written unquoted as an integer, real, boolean or blob; otherwise it falls back to
 * render_json_literal. render_cell_literal writes a stored cell, spelling doubles out without an
 * exponent through plain_float_text. Every string goes through quote_string_literal, and values
 * with no literal form (arrays, objects, JSON or byte cells) become NULL.
 */
#include "literals.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "lumvex/core/ascii.hpp"

namespace lumvex::sqlite {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool integer_text(std::string_view t) {
  // One leading sign is allowed: "-12" passes, while "+" alone, "1.0" and " 1" fail.
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) t.remove_prefix(1);
  if (t.empty()) return false;
  for (char c : t)
    if (!is_digit(c)) return false;
  return true;
}

bool real_text(std::string_view t) {
  bool digit = false;
  for (char c : t) {
    // Only the decimal forms: whatever passes is written into the SQL unquoted.
    if (!is_digit(c) && c != '+' && c != '-' && c != '.' && c != 'e' && c != 'E') return false;
    digit = digit || is_digit(c);
  }
  // Texts made only of signs, dots or e, such as "." or "e-", are refused here.
  if (!digit) return false;
  // The whole text must read as a number, the same under any locale; one too large still
  // counts (SQLite reads it as infinity). from_chars takes a minus sign but no plus sign.
  if (t.front() == '+') {
    t.remove_prefix(1);
    // "+-1" would otherwise pass, since from_chars accepts the "-1" left after the plus is
    // stripped.
    if (t.empty() || t.front() == '-') return false;
  }
  double d = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
  // from_chars stops at the first text it cannot use, so "1-2" ends after "1" and is refused.
  // "1e999" is accepted through result_out_of_range.
  return end == t.data() + t.size() && (ec == std::errc() || ec == std::errc::result_out_of_range);
}

bool blob_text(std::string_view s) {
  // Needs "0x" plus at least one whole byte: "0xAB" passes, while "0x" and "0xABC" fail.
  if (s.size() < 4 || s.size() % 2 != 0) return false;
  if (s[0] != '0' || (s[1] != 'x' && s[1] != 'X')) return false;
  for (char c : s.substr(2))
    if (!is_hex(c)) return false;
  return true;
}

}  // namespace

// Tests run in SQLite's affinity order, so "FLOATING POINT" contains INT and gets Integer before
// REAL is tested. Only the exact names BOOL and BOOLEAN give Boolean, and an empty type gives
// Blob.
Affinity column_affinity(std::string_view declared_type) {
  std::string_view t = trim_ascii(declared_type);
  if (t.empty()) return Affinity::Blob;
  std::string u = ascii_upper(t);
  if (u == "BOOL" || u == "BOOLEAN") return Affinity::Boolean;
  auto has = [&](std::string_view n) { return u.find(n) != std::string::npos; };
  if (has("BLOB")) return Affinity::Blob;
  if (has("INT")) return Affinity::Integer;
  if (has("CHAR") || has("CLOB") || has("TEXT")) return Affinity::Text;
  if (has("REAL") || has("FLOA") || has("DOUB")) return Affinity::Real;
  return Affinity::Numeric;
}

std::string quote_string_literal(std::string_view s) {
  // A string holding a NUL byte is rendered as NULL instead of a quoted literal.
  if (s.find('\0') != std::string_view::npos) return "NULL";
  std::string out;
  out.reserve(s.size() + 2);
  out += '\'';
  for (char c : s) {
    // Each quote is doubled: O'Brien becomes 'O''Brien'.
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

std::string render_json_literal(const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::Null: return "NULL";
    case JsonValue::Kind::Bool: return v.as_bool() ? "1" : "0";
    // The number's text is written as held, unquoted.
    case JsonValue::Kind::Number: return v.number();
    case JsonValue::Kind::String: return quote_string_literal(v.as_string());
    case JsonValue::Kind::Array:
    case JsonValue::Kind::Object: return "NULL";
  }
  return "NULL";
}

std::string render_filter_literal(Affinity affinity, const JsonValue& v) {
  if (!v.is_string()) return render_json_literal(v);
  const std::string& s = v.as_string();
  switch (affinity) {
    case Affinity::Integer:
      // " 42 " on an integer column is written as 42. Any text that fails the check falls through
      // to a quoted string.
      if (auto t = trim_ascii(s); integer_text(t)) return std::string(t);
      break;
    case Affinity::Real:
      if (auto t = trim_ascii(s); real_text(t)) return std::string(t);
      break;
    case Affinity::Boolean: {
      // Compared case-insensitively after trimming, so " Yes " gives 1.
      std::string t = ascii_lower(trim_ascii(s));
      if (t == "0" || t == "f" || t == "n" || t == "no" || t == "false") return "0";
      if (t == "1" || t == "t" || t == "y" || t == "yes" || t == "true") return "1";
      break;
    }
    case Affinity::Blob:
      // "0xab" becomes X'ab'.
      if (blob_text(s)) return "X'" + s.substr(2) + "'";
      break;
    case Affinity::Text:
    // Text and numeric columns always keep the value as a quoted string.
    case Affinity::Numeric: break;
  }
  return render_json_literal(v);
}

std::string plain_float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // Shortest round-trip digits, then spelled out without an exponent.
  char buf[64];
  // 1234.5 gives "1.2345e+03": mant "1.2345", exp 3, digits "12345", point 4, result "1234.5".
  // 0.00012 gives exp -4, point -3, result "0.00012". 1e20 gives "1" followed by twenty zeros.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  auto e = sci.find('e');
  std::string_view mant = sci.substr(0, e);
  std::string_view exp_text = sci.substr(e + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  int exp = 0;
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  bool neg = !mant.empty() && mant.front() == '-';
  if (neg) mant.remove_prefix(1);
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  // value = 0.digits * 10^(exp+1)
  int point = exp + 1;
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  // 0.0 gives digits "0" and point 1, so out is "0"; -0.0 keeps its sign as "-0".
  if (out == "0" || out.find_first_not_of("0.") == std::string::npos) return neg ? "-0" : "0";
  return neg ? "-" + out : out;
}

std::string render_cell_literal(const CellValue& v) {
  struct Visitor {
    std::string operator()(const CellValue::Null&) const { return "NULL"; }
    std::string operator()(bool b) const { return b ? "1" : "0"; }
    std::string operator()(std::int64_t i) const { return fmt::format("{}", i); }
    std::string operator()(double d) const { return plain_float_text(d); }
    std::string operator()(const std::string& s) const { return quote_string_literal(s); }
    std::string operator()(const JsonValue&) const { return "NULL"; }
    std::string operator()(const Bytes&) const { return "NULL"; }
  };
  // Booleans become 1 or 0 and integers are written in decimal.
  return std::visit(Visitor{}, v.v);
}

}  // namespace lumvex::sqlite
