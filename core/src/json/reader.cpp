/*
 * Reads JSON text held in a borrowed string_view by recursive descent, moving pos_ forward through
 * in_. Typed readers such as read_str, read_unsigned and read_bool skip whitespace and dispatch on
 * the first byte; on a type mismatch they consume the value so they can name it in a Data error.
 * skip_value walks any value without recursion, and push_value builds a JsonValue tree on the
 * shared value_stack_ and member_stack_. The first error is kept and placed by line and column,
 * plus the field path when track_path_ is set. String results are views into in_, or into scratch_
 * when escapes had to be decoded.
 */
#include "lumvex/core/json/reader.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <iterator>
#include <optional>
#include <unordered_map>

#include "json/utf8.hpp"
#include "lumvex/core/json/writer.hpp"
#include "lumvex/core/secret_string.hpp"

namespace lumvex {

namespace {

// Bytes that stop the fast string scan: every control byte below 0x20, the quote and the
// backslash. Bytes from 0x80 upward pass through here and are checked later as UTF-8.
constexpr std::array<bool, 256> make_string_stop() {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}
constexpr auto kStringStop = make_string_stop();

int hex_val(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes one code point as UTF-8, choosing the length by range; for example, U+00E9 gives 0xC3
// 0xA9. Callers here pass at most U+10FFFF and never a surrogate, because parse_escape refuses
// unpaired ones.
void push_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Any value outside '0'..'9', including a negative end marker, is false.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

}  // namespace

// ---- FieldPath / JsonError ----

std::string FieldPath::to_string() const {
  // Returns an empty string when every step is Unnamed. Otherwise the steps join as in a[2].b,
  // with ? standing for an unnamed step.
  bool any_named = false;
  for (const auto& s : steps_)
    if (s.kind != Step::Kind::Unnamed) any_named = true;
  if (!any_named) return {};
  std::string out;
  bool first = true;
  for (const auto& s : steps_) {
    switch (s.kind) {
      case Step::Kind::Index:
        out.push_back('[');
        out.append(std::to_string(s.index));
        out.push_back(']');
        break;
      case Step::Kind::Name:
        if (!first) out.push_back('.');
        out.append(s.owned_name.empty() ? s.name : std::string_view(s.owned_name));
        break;
      case Step::Kind::Unnamed:
        if (!first) out.push_back('.');
        out.push_back('?');
        break;
    }
    first = false;
  }
  return out;
}

std::string JsonError::message() const {
  if (line_ == 0) return text_;
  std::string out = text_;
  out.append(" at line ");
  out.append(std::to_string(line_));
  out.append(" column ");
  out.append(std::to_string(column_));
  return out;
}

std::string JsonError::message_with_path() const {
  if (path_.empty()) return message();
  return path_ + ": " + message();
}

std::string json_found_string(std::string_view s) {
  // Debug-style quoting: quote, backslash and control characters escaped.
  std::string out = "string \"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\0': out.append("\\0"); break;
      default:
        if (c < 0x20 || c == 0x7f) {
          static constexpr char kHex[] = "0123456789abcdef";
          out.append("\\u{");
          if (c >= 16) out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
          out.push_back('}');
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string json_found_float(double d) {
  // Shortest digits, laid out positionally (never an exponent), always with a point.
  std::string out = "floating point `";
  if (std::isnan(d)) {
    out.append("NaN");
  } else if (std::isinf(d)) {
    out.append(d < 0 ? "-inf" : "inf");
  } else if (d == 0) {
    out.append(std::signbit(d) ? "-0.0" : "0.0");
  } else {
    char buf[40];
    // The scientific form supplies the shortest round-trip digits and a decimal exponent, and the
    // digits are then placed by hand. Traces: 1.5 is 1.5e+00, giving digits 15 and exponent 0,
    // printed as 1.5. 100 is 1e+02, printed as 100.0. 0.001 is 1e-03, printed as 0.001.
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    std::size_t i = 0;
    if (sci[0] == '-') {
      out.push_back('-');
      i = 1;
    }
    const std::size_t epos = sci.find('e');
    std::string digits;
    for (std::size_t k = i; k < epos; ++k)
      if (sci[k] != '.') digits.push_back(sci[k]);
    int exp = 0;
    // Skips a '+' sign, which from_chars for integers does not accept.
    std::from_chars(sci.data() + epos + (sci[epos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
    const int nd = static_cast<int>(digits.size());
    if (exp < 0) {
      out.append("0.");
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out.append(digits);
    } else if (nd <= exp + 1) {
      out.append(digits);
      out.append(static_cast<std::size_t>(exp + 1 - nd), '0');
      out.append(".0");
    } else {
      out.append(digits, 0, static_cast<std::size_t>(exp) + 1);
      out.push_back('.');
      out.append(digits, static_cast<std::size_t>(exp) + 1);
    }
  }
  out.push_back('`');
  return out;
}

// Zeroes the whole capacity, since bytes of an earlier, longer decoded string can remain beyond
// the current size.
JsonReader::~JsonReader() { secure_zero(scratch_.data(), scratch_.capacity()); }

// ---- error placement ----

void JsonReader::set_error(JsonError::Category c, std::string msg, std::size_t at) {
  // Only the first error is kept; later calls return without touching error_ or its position.
  if (failed_) return;
  failed_ = true;
  pending_ = false;
  std::uint32_t line = 1;
  std::size_t line_start = 0;
  const std::size_t end = std::min(at, in_.size());
  for (const char* p = in_.data(); p && p < in_.data() + end;) {
    const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(in_.data() + end - p));
    if (!nl) break;
    ++line;
    p = static_cast<const char*>(nl) + 1;
    line_start = static_cast<std::size_t>(p - in_.data());
  }
  error_ = JsonError(c, std::move(msg), line, static_cast<std::uint32_t>(end - line_start));
  if (track_path_) error_.set_path(path_.to_string());
}

bool JsonReader::fail_peek(std::string_view msg) {
  // Points one past pos_, so the 1-based column names the peeked, unconsumed byte. fail_here uses
  // pos_ itself, which names the byte just consumed.
  set_error(JsonError::Category::Syntax, std::string(msg), std::min(pos_ + 1, in_.size()));
  return false;
}

bool JsonReader::fail_here(std::string_view msg) {
  set_error(JsonError::Category::Syntax, std::string(msg), pos_);
  return false;
}

bool JsonReader::fail_data(std::string msg) {
  set_error(JsonError::Category::Data, std::move(msg), pos_);
  return false;
}

// Records a Data error but marks it pending, so settle_pending can move it past the container's
// closer.
bool JsonReader::fail_data_pending(std::string msg) {
  set_error(JsonError::Category::Data, std::move(msg), pos_);
  pending_ = true;
  return false;
}

// Re-places a pending error after consuming the expected closer, or, for arrays, a following comma
// and whitespace. The error keeps its category, text and original path. failed_ is cleared first
// because set_error ignores calls once an error exists. Path tracking is switched off so the path
// is not rebuilt from the current, shallower position.
void JsonReader::settle_pending(char closer) {
  if (!pending_) return;
  pending_ = false;
  int c = peek_ws();
  if (c == closer) {
    eat();
  } else if (c == ',' && closer == ']') {
    eat();
    peek_ws();
  }
  const bool was_tracking = track_path_;
  track_path_ = false;
  JsonError kept = std::move(error_);
  failed_ = false;
  set_error(kept.category(), kept.text(), pos_);
  error_.set_path(kept.path());
  track_path_ = was_tracking;
}

// depth_ is the remaining nesting budget. With depth_ at N and no leave in between, the Nth nested
// enter fails and depth_ is restored to 1.
bool JsonReader::enter() {
  if (--depth_ == 0) {
    ++depth_;
    return fail_peek(json_msg::kRecursionLimit);
  }
  return true;
}

// ---- whitespace and literals ----

int JsonReader::peek_ws() noexcept {
  // Skips only the four JSON whitespace bytes. It returns the next byte as 0..255 without
  // consuming it, or -1 at the end.
  while (pos_ < in_.size()) {
    const char c = in_[pos_];
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      ++pos_;
      continue;
    }
    return static_cast<unsigned char>(c);
  }
  return -1;
}

// The mismatching byte is consumed before failing, so the error column names it.
bool JsonReader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ >= in_.size()) return fail_here(json_msg::kEofValue);
    const char c = in_[pos_++];
    if (c != expected) return fail_here(json_msg::kExpectedIdent);
  }
  return true;
}

// Consumes only a null literal. For anything else it sets is_null false, succeeds, and leaves pos_
// on the value.
bool JsonReader::take_null(bool& is_null) {
  is_null = false;
  if (peek_ws() != 'n') return true;
  eat();
  if (!parse_ident("ull")) return false;
  is_null = true;
  return true;
}

// ---- strings ----

bool JsonReader::decode_hex(std::uint16_t& out) {
  // With fewer than four bytes left, pos_ jumps to the end, so the error is reported at end of
  // input rather than in the middle of the escape.
  if (in_.size() - pos_ < 4) {
    pos_ = in_.size();
    return fail_here(json_msg::kEofString);
  }
  unsigned n = 0;
  for (int k = 0; k < 4; ++k) {
    const int v = hex_val(static_cast<unsigned char>(in_[pos_++]));
    if (v < 0) return fail_here(json_msg::kInvalidEscape);
    n = (n << 4) | static_cast<unsigned>(v);
  }
  out = static_cast<std::uint16_t>(n);
  return true;
}

bool JsonReader::parse_escape(std::string& buf) {
  if (pos_ >= in_.size()) return fail_here(json_msg::kEofString);
  const char c = in_[pos_++];
  switch (c) {
    case '"': buf.push_back('"'); return true;
    case '\\': buf.push_back('\\'); return true;
    case '/': buf.push_back('/'); return true;
    case 'b': buf.push_back('\b'); return true;
    case 'f': buf.push_back('\f'); return true;
    case 'n': buf.push_back('\n'); return true;
    case 'r': buf.push_back('\r'); return true;
    case 't': buf.push_back('\t'); return true;
    case 'u': {
      std::uint16_t n1 = 0;
      if (!decode_hex(n1)) return false;
      if (n1 >= 0xDC00 && n1 <= 0xDFFF) return fail_here(json_msg::kLoneSurrogate);
      if (n1 < 0xD800 || n1 > 0xDBFF) {
        push_utf8(buf, n1);
        return true;
      }
      if (pos_ >= in_.size()) return fail_here(json_msg::kEofString);
      if (in_[pos_++] != '\\') return fail_here(json_msg::kEofHexEscape);
      if (pos_ >= in_.size()) return fail_here(json_msg::kEofString);
      if (in_[pos_++] != 'u') return fail_here(json_msg::kEofHexEscape);
      std::uint16_t n2 = 0;
      if (!decode_hex(n2)) return false;
      if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_here(json_msg::kLoneSurrogate);
      push_utf8(buf, ((static_cast<std::uint32_t>(n1 - 0xD800) << 10) | (n2 - 0xDC00u)) + 0x10000);
      return true;
    }
    default:
      return fail_here(json_msg::kInvalidEscape);
  }
}

// Without escapes, the result is a view into in_. At the first backslash scratch_ is cleared, and
// from then on the runs between escapes are copied there together with the decoded escapes. The
// view then points into scratch_, and the next string read or skip can invalidate it.
bool JsonReader::parse_string_body(std::string_view& out_view) {
  const std::size_t start = pos_;
  bool copied = false;
  std::size_t run = start;
  const char* data = in_.data();
  const std::size_t n = in_.size();
  for (;;) {
    while (pos_ < n && !kStringStop[static_cast<unsigned char>(data[pos_])]) ++pos_;
    if (pos_ >= n) return fail_here(json_msg::kEofString);
    const char c = data[pos_];
    if (c == '"') {
      std::string_view text;
      if (!copied) {
        text = in_.substr(start, pos_ - start);
      } else {
        scratch_.append(data + run, pos_ - run);
        text = scratch_;
      }
      ++pos_;
      // UTF-8 is checked on the final text, after escapes are decoded, and pos_ is already past
      // the closing quote.
      if (!utf8::valid(text)) return fail_here(json_msg::kInvalidCodePoint);
      out_view = text;
      return true;
    }
    if (c == '\\') {
      if (!copied) {
        scratch_.clear();
        copied = true;
      }
      scratch_.append(data + run, pos_ - run);
      ++pos_;
      if (!parse_escape(scratch_)) return false;
      run = pos_;
      continue;
    }
    // A raw control byte is consumed first, so the error column points at it.
    ++pos_;
    return fail_here(json_msg::kControlChar);
  }
}

// Walks a string without keeping it. Escapes still go through parse_escape, so bad escapes fail
// the same way; scratch_ serves only as a buffer and is cleared.
bool JsonReader::skip_string() {
  const char* data = in_.data();
  const std::size_t n = in_.size();
  for (;;) {
    while (pos_ < n && !kStringStop[static_cast<unsigned char>(data[pos_])]) ++pos_;
    if (pos_ >= n) return fail_here(json_msg::kEofString);
    const char c = data[pos_];
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c == '\\') {
      ++pos_;
      scratch_.clear();
      if (!parse_escape(scratch_)) return false;
      continue;
    }
    ++pos_;
    return fail_here(json_msg::kControlChar);
  }
}

bool JsonReader::read_str(std::string_view& out) {
  const int c = peek_ws();
  if (c < 0) return fail_peek(json_msg::kEofValue);
  // A value of another type is consumed by fail_invalid_type so the error can name it.
  if (c != '"') return fail_invalid_type("a string");
  eat();
  return parse_string_body(out);
}

bool JsonReader::read_string(std::string& out) {
  std::string_view v;
  if (!read_str(v)) return false;
  out.assign(v);
  return true;
}

bool JsonReader::read_bool(bool& out, std::string_view expected) {
  const int c = peek_ws();
  if (c < 0) return fail_peek(json_msg::kEofValue);
  if (c == 't') {
    eat();
    if (!parse_ident("rue")) return false;
    out = true;
    return true;
  }
  if (c == 'f') {
    eat();
    if (!parse_ident("alse")) return false;
    out = false;
    return true;
  }
  return fail_invalid_type(expected);
}

// ---- numbers ----

// Validates the grammar from the current byte (a '-' or digit); leaves pos_ after it.
bool JsonReader::scan_number(std::size_t& start, bool& is_integer, bool& negative) {
  // The grammar is: an optional '-', then a lone '0' or a digit run starting with 1-9, then an
  // optional '.' with at least one digit, then an optional e/E with an optional sign and at least
  // one digit. "01" fails at its second digit, while "-" and "1." at end of input report
  // kEofValue.
  start = pos_;
  negative = false;
  is_integer = true;
  if (peek() == '-') {
    negative = true;
    eat();
  }
  if (pos_ >= in_.size()) return fail_here(json_msg::kEofValue);
  const int first = peek();
  eat();
  if (first == '0') {
    if (is_digit(peek())) return fail_peek(json_msg::kInvalidNumber);
  } else if (first >= '1' && first <= '9') {
    while (is_digit(peek())) eat();
  } else {
    return fail_here(json_msg::kInvalidNumber);
  }
  if (peek() == '.') {
    is_integer = false;
    eat();
    if (!is_digit(peek())) return fail_peek(pos_ < in_.size() ? json_msg::kInvalidNumber : json_msg::kEofValue);
    while (is_digit(peek())) eat();
  }
  if (peek() == 'e' || peek() == 'E') {
    is_integer = false;
    eat();
    if (peek() == '+' || peek() == '-') eat();
    if (pos_ >= in_.size()) return fail_here(json_msg::kEofValue);
    const int d = peek();
    eat();
    if (!is_digit(d)) return fail_here(json_msg::kInvalidNumber);
    while (is_digit(peek())) eat();
  }
  return true;
}

bool JsonReader::parse_number(Number& out) {
  std::size_t start = 0;
  bool is_integer = false;
  bool negative = false;
  if (!scan_number(start, is_integer, negative)) return false;
  const char* b = in_.data() + start;
  const char* e = in_.data() + pos_;
  // Integer text is tried as u64 when positive and as i64 when negative. On overflow it falls
  // through to double, so 18446744073709551616 becomes F64. As a result, non-negative integers
  // never come out as I64.
  if (is_integer) {
    if (!negative) {
      std::uint64_t u = 0;
      if (std::from_chars(b, e, u).ec == std::errc{}) {
        out.kind = Number::Kind::U64;
        out.u = u;
        return true;
      }
    } else {
      std::int64_t i = 0;
      if (std::from_chars(b, e, i).ec == std::errc{}) {
        if (i == 0) {  // "-0" is a negative zero
          out.kind = Number::Kind::F64;
          out.f = -0.0;
          return true;
        }
        out.kind = Number::Kind::I64;
        out.i = i;
        return true;
      }
    }
  }
  double d = 0;
  auto r = std::from_chars(b, e, d);
  // The decimal magnitude decides the outcome: the exponent plus the digits before the point, with
  // the sign excluded. 1e-400 gives -399 and reads as zero; 1e400 gives 401 and fails.
  if (r.ec == std::errc::result_out_of_range) {
    // from_chars reports underflow too; tiny values read as zero.
    std::string_view t(b, static_cast<std::size_t>(e - b));
    std::size_t epos = t.find_first_of("eE");
    long long exp10 = 0;
    if (epos != std::string_view::npos) {
      std::string_view ex = t.substr(epos + 1);
      if (!ex.empty() && ex[0] == '+') ex.remove_prefix(1);
      // An exponent too long for long long saturates toward its own sign.
      if (std::from_chars(ex.data(), ex.data() + ex.size(), exp10).ec != std::errc{})
        exp10 = (!ex.empty() && ex[0] == '-') ? std::numeric_limits<long long>::min() : std::numeric_limits<long long>::max();
      // Kept far from the ends, so adding the digit count below cannot overflow.
      exp10 = std::clamp(exp10, std::numeric_limits<long long>::min() / 2, std::numeric_limits<long long>::max() / 2);
    }
    std::string_view mant = t.substr(0, epos);
    std::size_t int_digits = mant.find('.');
    if (int_digits == std::string_view::npos) int_digits = mant.size();
    if (negative) --int_digits;
    if (exp10 + static_cast<long long>(int_digits) <= 0) {
      d = negative ? -0.0 : 0.0;
    } else {
      return fail_here(json_msg::kNumberOutOfRange);
    }
  } else if (r.ec != std::errc{} || !std::isfinite(d)) {
    return fail_here(json_msg::kNumberOutOfRange);
  }
  out.kind = Number::Kind::F64;
  out.f = d;
  return true;
}

std::string JsonReader::found_number(const Number& n) const {
  switch (n.kind) {
    case Number::Kind::U64: return "integer `" + std::to_string(n.u) + "`";
    case Number::Kind::I64: return "integer `" + std::to_string(n.i) + "`";
    case Number::Kind::F64: return json_found_float(n.f);
  }
  return {};
}

// Floats are refused as the wrong type. Negative integers (the only I64 results) and values above
// max are refused as the wrong value; for example, 300 with max 255 gives "invalid value: integer
// `300`, expected ...".
bool JsonReader::read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected) {
  const int c = peek_ws();
  if (c < 0) return fail_peek(json_msg::kEofValue);
  if (c != '-' && !is_digit(c)) return fail_invalid_type(expected);
  Number n{};
  if (!parse_number(n)) return false;
  if (n.kind == Number::Kind::F64) return fail_data("invalid type: " + found_number(n) + ", expected " + std::string(expected));
  if (n.kind == Number::Kind::I64 || n.u > max)
    return fail_data("invalid value: " + found_number(n) + ", expected " + std::string(expected));
  out = n.u;
  return true;
}

// U64 results are checked against max and I64 results against min, since parse_number yields I64
// only for negative text.
bool JsonReader::read_signed(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view expected) {
  const int c = peek_ws();
  if (c < 0) return fail_peek(json_msg::kEofValue);
  if (c != '-' && !is_digit(c)) return fail_invalid_type(expected);
  Number n{};
  if (!parse_number(n)) return false;
  if (n.kind == Number::Kind::F64) return fail_data("invalid type: " + found_number(n) + ", expected " + std::string(expected));
  if (n.kind == Number::Kind::U64) {
    if (n.u > static_cast<std::uint64_t>(max))
      return fail_data("invalid value: " + found_number(n) + ", expected " + std::string(expected));
    out = static_cast<std::int64_t>(n.u);
    return true;
  }
  if (n.i < min) return fail_data("invalid value: " + found_number(n) + ", expected " + std::string(expected));
  out = n.i;
  return true;
}

// Every numeric kind is accepted, and integers beyond 2^53 may round when converted.
bool JsonReader::read_double(double& out, std::string_view expected) {
  const int c = peek_ws();
  if (c < 0) return fail_peek(json_msg::kEofValue);
  if (c != '-' && !is_digit(c)) return fail_invalid_type(expected);
  Number n{};
  if (!parse_number(n)) return false;
  switch (n.kind) {
    case Number::Kind::U64: out = static_cast<double>(n.u); break;
    case Number::Kind::I64: out = static_cast<double>(n.i); break;
    case Number::Kind::F64: out = n.f; break;
  }
  return true;
}

// ---- type errors ----

bool JsonReader::fail_invalid_type(std::string_view expected) {
  // Consumes the offending scalar, so the error lands after it and can name it, as in "invalid
  // type: integer `5`, expected a string". Containers are only named, not consumed. A malformed
  // scalar reports its own syntax error instead.
  std::string found;
  switch (peek()) {
    case 'n':
      eat();
      if (!parse_ident("ull")) return false;
      found = "null";
      break;
    case 't':
      eat();
      if (!parse_ident("rue")) return false;
      found = "boolean `true`";
      break;
    case 'f':
      eat();
      if (!parse_ident("alse")) return false;
      found = "boolean `false`";
      break;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      Number n{};
      if (!parse_number(n)) return false;
      found = found_number(n);
      break;
    }
    case '"': {
      eat();
      std::string_view s;
      if (!parse_string_body(s)) return false;
      found = json_found_string(s);
      break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default: return fail_peek(json_msg::kExpectedValue);
  }
  std::string msg = "invalid type: ";
  msg += found;
  msg += ", expected ";
  msg += expected;
  return fail_data(std::move(msg));
}

// ---- containers ----

JsonReader::Next JsonReader::next_element(bool& first) {
  // Decides whether another array element follows: the first needs no comma, and each later one
  // needs exactly one. On Item, pos_ rests on the element's first byte. [1 2] fails with the
  // comma-or-end message and [1,] with the trailing-comma one.
  int c = peek_ws();
  if (c == ']') return Next::End;
  if (c == ',' && !first) {
    eat();
    c = peek_ws();
  } else if (c >= 0) {
    if (!first) {
      fail_peek(json_msg::kExpectedListCommaOrEnd);
      return Next::Error;
    }
    first = false;
  } else {
    fail_peek(json_msg::kEofList);
    return Next::Error;
  }
  if (c == ']') {
    fail_peek(json_msg::kTrailingComma);
    return Next::Error;
  }
  if (c < 0) {
    fail_peek(json_msg::kEofValue);
    return Next::Error;
  }
  return Next::Item;
}

JsonReader::Next JsonReader::next_key(bool& first, std::string_view& key) {
  // Uses the same comma rules as next_element, but the item must be a quoted key, read through
  // parse_string_body, so key may view scratch_.
  int c = peek_ws();
  if (c == '}') return Next::End;
  if (c == ',' && !first) {
    eat();
    c = peek_ws();
  } else if (c >= 0) {
    if (!first) {
      fail_peek(json_msg::kExpectedObjectCommaOrEnd);
      return Next::Error;
    }
    first = false;
  } else {
    fail_peek(json_msg::kEofObject);
    return Next::Error;
  }
  if (c == '"') {
    eat();
    if (!parse_string_body(key)) return Next::Error;
    return Next::Item;
  }
  if (c == '}') {
    fail_peek(json_msg::kTrailingComma);
  } else if (c >= 0) {
    fail_peek(json_msg::kKeyMustBeString);
  } else {
    fail_peek(json_msg::kEofValue);
  }
  return Next::Error;
}

bool JsonReader::object_colon() {
  const int c = peek_ws();
  if (c == ':') {
    eat();
    return true;
  }
  return fail_peek(c >= 0 ? json_msg::kExpectedColon : json_msg::kEofObject);
}

// Consumes the closing ']'. Otherwise it picks a message: a comma followed by ']' is a trailing
// comma, any other byte is trailing characters, and end of input is an unfinished list.
bool JsonReader::end_array() {
  const int c = peek_ws();
  if (c == ']') {
    eat();
    return true;
  }
  if (c == ',') {
    eat();
    return fail_peek(peek_ws() == ']' ? json_msg::kTrailingComma : json_msg::kTrailingCharacters);
  }
  return fail_peek(c >= 0 ? json_msg::kTrailingCharacters : json_msg::kEofList);
}

bool JsonReader::end_object() {
  const int c = peek_ws();
  if (c == '}') {
    eat();
    return true;
  }
  if (c == ',') return fail_peek(json_msg::kTrailingComma);
  return fail_peek(c >= 0 ? json_msg::kTrailingCharacters : json_msg::kEofObject);
}

// Succeeds only when nothing but whitespace remains.
bool JsonReader::finish() {
  if (peek_ws() >= 0) return fail_peek(json_msg::kTrailingCharacters);
  return true;
}

// ---- skipping ----

bool JsonReader::skip_value() {
  // Frames of the open containers, one byte each ('[' or '{').
  const std::size_t base = skip_stack_.size();
  // enclosing is the container whose member was just read or is about to be read. It stays out of
  // skip_stack_, so scalar members cost no push or pop, and it is pushed only when a nested
  // container opens.
  char enclosing = 0;
  for (;;) {
    const int c = peek_ws();
    if (c < 0) return fail_peek(json_msg::kEofValue);
    char frame = 0;
    switch (c) {
      case 'n': eat(); if (!parse_ident("ull")) return false; break;
      case 't': eat(); if (!parse_ident("rue")) return false; break;
      case 'f': eat(); if (!parse_ident("alse")) return false; break;
      case '-':
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9': {
        std::size_t s = 0;
        bool is_int = false;
        bool neg = false;
        if (!scan_number(s, is_int, neg)) return false;
        break;
      }
      case '"': eat(); if (!skip_string()) return false; break;
      case '[':
      case '{':
        if (enclosing) skip_stack_.push_back(enclosing);
        enclosing = 0;
        eat();
        frame = static_cast<char>(c);
        break;
      default: return fail_peek(json_msg::kExpectedValue);
    }
    // Right after an opening bracket no comma is allowed yet; after a member, the container's
    // comma or closer must follow.
    bool accept_comma = false;
    if (frame) {
      accept_comma = false;
    } else if (enclosing) {
      frame = enclosing;
      enclosing = 0;
      accept_comma = true;
    } else if (skip_stack_.size() > base) {
      frame = skip_stack_.back();
      skip_stack_.pop_back();
      accept_comma = true;
    } else {
      return true;
    }
    // Keeps looping while closers end containers, popping parent frames. For example, in [[1]],
    // after the 1 the inner ] pops the outer frame, whose ] then returns true. A mismatched
    // closer, as in [1}, is reported as a missing comma or end.
    for (;;) {
      const int d = peek_ws();
      if (d == ',' && accept_comma) {
        eat();
        break;
      }
      if ((d == ']' && frame == '[') || (d == '}' && frame == '{')) {
        eat();
        if (skip_stack_.size() > base) {
          frame = skip_stack_.back();
          skip_stack_.pop_back();
          accept_comma = true;
          continue;
        }
        return true;
      }
      if (d >= 0) {
        if (accept_comma)
          return fail_peek(frame == '[' ? json_msg::kExpectedListCommaOrEnd : json_msg::kExpectedObjectCommaOrEnd);
        break;
      }
      return fail_peek(frame == '[' ? json_msg::kEofList : json_msg::kEofObject);
    }
    // Each object member begins with a quoted key and a colon, which are consumed here before the
    // next pass reads the value.
    if (frame == '{') {
      const int k = peek_ws();
      if (k == '"') {
        eat();
      } else {
        return fail_peek(k >= 0 ? json_msg::kKeyMustBeString : json_msg::kEofObject);
      }
      if (!skip_string()) return false;
      const int col = peek_ws();
      if (col == ':') {
        eat();
      } else {
        return fail_peek(col >= 0 ? json_msg::kExpectedColon : json_msg::kEofObject);
      }
    }
    enclosing = frame;
  }
}

// ---- free-form values ----

bool JsonReader::read_value(JsonValue& out) {
  // On success the one value pushed is moved out; on failure value_stack_ is cut back to its size
  // on entry.
  const std::size_t base = value_stack_.size();
  if (!push_value()) {
    value_stack_.resize(base);
    return false;
  }
  out = std::move(value_stack_.back());
  value_stack_.pop_back();
  return true;
}

// Reads one value and pushes it onto value_stack_. Elements of arrays gather there too, so
// each array is allocated once, at its final size, and values are built in place.
bool JsonReader::push_value() {
  const int c = peek_ws();
  if (c < 0) return fail_peek(json_msg::kEofValue);
  switch (c) {
    case 'n':
      eat();
      if (!parse_ident("ull")) return false;
      value_stack_.emplace_back();
      return true;
    case 't':
      eat();
      if (!parse_ident("rue")) return false;
      value_stack_.emplace_back().set_bool(true);
      return true;
    case 'f':
      eat();
      if (!parse_ident("alse")) return false;
      value_stack_.emplace_back().set_bool(false);
      return true;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      std::size_t s = 0;
      bool is_int = false;
      bool neg = false;
      if (!scan_number(s, is_int, neg)) return false;
      const std::string_view text = in_.substr(s, pos_ - s);
      // Held as written: "-0" keeps its sign, so a reader of an unsigned value refuses it.
      value_stack_.emplace_back().set_number_text(text);
      return true;
    }
    case '"': {
      eat();
      std::string_view s;
      if (!parse_string_body(s)) return false;
      value_stack_.emplace_back().set_string(s);
      return true;
    }
    case '[': {
      if (!enter()) return false;
      eat();
      const std::size_t base = value_stack_.size();
      bool first = true;
      // The path gets one index step, renumbered for each element and removed at the closer, so an
      // error inside the fourth top-level element reports [3].
      if (track_path_) path_.push_index(0);
      for (std::size_t i = 0;; ++i) {
        const Next nx = next_element(first);
        if (nx == Next::Error) return false;
        if (nx == Next::End) break;
        if (track_path_) path_.set_index(i);
        if (!push_value()) return false;
      }
      if (track_path_) path_.pop();
      leave();
      if (!end_array()) return false;
      JsonValue::Array items(std::make_move_iterator(value_stack_.begin() + static_cast<std::ptrdiff_t>(base)),
                             std::make_move_iterator(value_stack_.end()));
      value_stack_.resize(base);
      value_stack_.emplace_back().set_array(std::move(items));
      return true;
    }
    case '{': {
      if (!enter()) return false;
      eat();
      const std::size_t base = member_stack_.size();
      std::optional<std::unordered_map<std::string, std::size_t>> index;
      bool first = true;
      for (;;) {
        std::string_view key;
        const Next nx = next_key(first, key);
        // After a failure the reader is finished, so the stacks need no unwinding.
        if (nx == Next::Error) return false;
        if (nx == Next::End) break;
        // The key is copied first because it may view scratch_, which strings inside the value
        // reuse.
        std::string name(key);
        if (!object_colon()) return false;
        if (track_path_) path_.push_owned_name(name);
        if (!push_value()) return false;
        if (track_path_) path_.pop();
        // This reference stays valid while members are pushed, since only member_stack_ grows
        // here. The value is popped once it has been moved.
        JsonValue& v = value_stack_.back();
        // A repeated name replaces the earlier value in place; large objects get an index
        // so that many members stay linear.
        const std::size_t count = member_stack_.size() - base;
        // Below 16 members, a linear scan finds a repeat. At 16, an index from name to offset past
        // base is built once and used from then on. {"a":1,"a":2} yields one member a holding 2,
        // in a's first position.
        if (count < 16 && !index) {
          std::size_t k = base;
          while (k < member_stack_.size() && member_stack_[k].name != name) ++k;
          if (k < member_stack_.size()) {
            member_stack_[k].value = std::move(v);
          } else {
            member_stack_.push_back(JsonMember{std::move(name), std::move(v)});
          }
        } else {
          if (!index) {
            index.emplace();
            for (std::size_t k = base; k < member_stack_.size(); ++k) index->emplace(member_stack_[k].name, k - base);
          }
          // count is the offset the new member will take, so an inserted name maps straight to its
          // slot.
          auto [it, inserted] = index->try_emplace(name, count);
          if (inserted) {
            member_stack_.push_back(JsonMember{std::move(name), std::move(v)});
          } else {
            member_stack_[base + it->second].value = std::move(v);
          }
        }
        value_stack_.pop_back();
      }
      leave();
      if (!end_object()) return false;
      JsonValue::Object members(std::make_move_iterator(member_stack_.begin() + static_cast<std::ptrdiff_t>(base)),
                                std::make_move_iterator(member_stack_.end()));
      member_stack_.resize(base);
      value_stack_.emplace_back().set_object(std::move(members));
      return true;
    }
    default:
      return fail_peek(json_msg::kExpectedValue);
  }
}

// Reads exactly one value followed only by whitespace; any failure returns the reader's first
// recorded error.
std::expected<JsonValue, JsonError> parse_json(std::string_view text) {
  JsonReader r(text);
  JsonValue v;
  if (!r.read_value(v) || !r.finish()) return std::unexpected(r.take_error());
  return v;
}

}  // namespace lumvex
