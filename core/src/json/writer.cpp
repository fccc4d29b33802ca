/*
 * Emits JSON through a JsonWriter that works in one of two modes. In text mode it appends to out_,
 * either compact or pretty. In tree mode (tree_ set) it builds a JsonValue. Both modes take the
 * same call order: begin_object or begin_array, then for objects key followed by a value, then the
 * matching end call. Text mode keeps one flag byte per open container in stack_, and tree mode
 * keeps pointers to the open containers in open_. The free functions escape strings, size the
 * compact output ahead of time and format doubles so they read back exactly.
 */
#include "lumvex/core/json/writer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

namespace lumvex {

namespace {

// Flag bits kept in each stack_ byte: kEmpty stays set until the container's first element;
// kObject marks an object rather than an array.
constexpr std::uint8_t kEmpty = 1;
constexpr std::uint8_t kObject = 2;

// 0: copy; otherwise the escape letter, or 'u' for \u00xx.
constexpr std::array<char, 256> make_escape_table() {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}
constexpr auto kEscape = make_escape_table();

// No byte of the word is below 0x20, '"' or '\\' (bytes from 0x80 up need no escape).
constexpr bool word_needs_no_escape(std::uint64_t w) noexcept {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  // Uses the standard zero-byte trick: after the XOR, a byte equal to the target becomes zero. If
  // the test reports a possible escape, json_string_size examines those bytes one at a time, so
  // its count comes out exact either way.
  auto has_zero = [](std::uint64_t v) { return ((v - kOnes) & ~v & kHigh) != 0; };
  const bool below_space = ((w - kOnes * 0x20) & ~w & kHigh) != 0;
  return !below_space && !has_zero(w ^ (kOnes * '"')) && !has_zero(w ^ (kOnes * '\\'));
}

// Most stored reals are short decimals (prices, rates): a value that is the double nearest
// m / 10^k for some k <= 4 is written from m, in the digits the shortest form has. The
// smallest such k gives the fewest digits, and below 2^50 the product's rounding cannot
// pick the wrong m. False: the general form is needed.
bool append_short_decimal(std::string& out, double d) {
  static constexpr double kScale[] = {1, 10, 100, 1000, 10000};
  static constexpr std::uint64_t kDivisor[] = {1, 10, 100, 1000, 10000};
  constexpr double kExact = 1125899906842624.0;  // 2^50
  const double a = std::fabs(d);
  // Example: d = -12.5. At k=0, m = 12 and 12/1 != 12.5. At k=1, m = 125 and 125/10 == 12.5, so
  // the output is "-", then "12", ".", "5". For 3.05, k=2 gives m = 305; the fraction 5 is padded
  // to "05" by the loop below.
  for (int k = 0; k < 5; ++k) {
    const double m = std::nearbyint(a * kScale[k]);
    // Values whose scaled magnitude reaches 2^50 go straight to the general form.
    if (!(m < kExact)) return false;
    // A zero m at every k, as for 1e-9, means the value is too small for this form, and the
    // function falls through to false.
    if (m == 0 || m / kScale[k] != a) continue;
    const auto n = static_cast<std::uint64_t>(m);
    char buf[32];
    char* p = buf;
    if (d < 0) *p++ = '-';
    p = std::to_chars(p, buf + sizeof buf, n / kDivisor[k]).ptr;
    *p++ = '.';
    // A whole number still gets ".0", so 7.0 is written as "7.0" and reads back as a real.
    if (k == 0) {
      *p++ = '0';
    } else {
      std::uint64_t frac = n % kDivisor[k];
      for (int i = k - 1; i >= 0; --i) {
        p[i] = static_cast<char>('0' + frac % 10);
        frac /= 10;
      }
      p += k;
    }
    out.append(buf, static_cast<std::size_t>(p - buf));
    return true;
  }
  return false;
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t run = 0;
  const char* p = s.data();
  const std::size_t n = s.size();
  for (std::size_t i = 0; i < n; ++i) {
    const char e = kEscape[static_cast<unsigned char>(p[i])];
    if (e == 0) continue;
    out.append(p + run, i - run);
    run = i + 1;
    out.push_back('\\');
    out.push_back(e);
    if (e == 'u') {
      static constexpr char kHex[] = "0123456789abcdef";
      const auto c = static_cast<unsigned char>(p[i]);
      out.append("00");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  out.append(p + run, n - run);
  out.push_back('"');
}

std::size_t json_string_size(std::string_view s) noexcept {
  std::size_t n = s.size() + 2;
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    // Eight bytes at a time while none is a control character, a quote or a backslash.
    if (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      if (word_needs_no_escape(word)) {
        p += 8;
        continue;
      }
    }
    const char e = kEscape[static_cast<unsigned char>(*p++)];
    if (e != 0) n += e == 'u' ? 5 : 1;
  }
  return n;
}

// Gives the byte length of the compact write_json output. Numbers use their stored text; arrays
// add size-1 commas; objects also add one colon per member.
std::size_t json_text_size(const JsonValue& v) noexcept {
  switch (v.kind()) {
    case JsonValue::Kind::Null: return 4;
    case JsonValue::Kind::Bool: return v.as_bool() ? 4 : 5;
    case JsonValue::Kind::Number: return v.number().size();
    case JsonValue::Kind::String: return json_string_size(v.as_string());
    case JsonValue::Kind::Array: {
      const auto& items = v.as_array();
      std::size_t n = 2 + (items.empty() ? 0 : items.size() - 1);
      for (const auto& e : items) n += json_text_size(e);
      return n;
    }
    case JsonValue::Kind::Object: {
      const auto& members = v.as_object();
      std::size_t n = 2 + (members.empty() ? 0 : members.size() - 1);
      for (const auto& m : members) n += json_string_size(m.name) + 1 + json_text_size(m.value);
      return n;
    }
  }
  return 0;
}

void append_json_double(std::string& out, double d) {
  // Non-finite values become null, and the readers turn null back into NaN.
  if (!std::isfinite(d)) {
    out.append("null");
    return;
  }
  if (d == 0) {
    out.append(std::signbit(d) ? "-0.0" : "0.0");
    return;
  }
  if (append_short_decimal(out, d)) return;
  // Shortest digits in scientific form: "d.ddde±XX".
  char buf[40];
  // Values that append_short_decimal cannot take come here. to_chars in scientific form gives the
  // shortest digits that read back to d; the code below re-lays them out.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::size_t i = 0;
  if (sci[0] == '-') {
    out.push_back('-');
    i = 1;
  }
  const std::size_t epos = sci.find('e');
  char digits[24];
  std::size_t nd = 0;
  for (std::size_t k = i; k < epos; ++k)
    if (sci[k] != '.') digits[nd++] = sci[k];
  int exp = 0;
  // from_chars does not accept a leading '+', so the sign character is skipped before the exponent
  // is parsed.
  std::from_chars(sci.data() + epos + (sci[epos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);

  // Exponents from -5 to 15 are written positionally. Example: 0.000123456789 gives digits
  // 123456789 with exp -4, written as "0." + "000" + digits. 123.456789 gives exp 2, written as
  // "123.456789". 2^50 has 16 digits with exp 15 and is written as "1125899906842624.0".
  if (exp >= -5 && exp <= 15) {
    if (exp < 0) {
      out.append("0.");
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out.append(digits, nd);
    } else if (static_cast<int>(nd) <= exp + 1) {
      out.append(digits, nd);
      out.append(static_cast<std::size_t>(exp + 1) - nd, '0');
      out.append(".0");
    } else {
      out.append(digits, static_cast<std::size_t>(exp) + 1);
      out.push_back('.');
      out.append(digits + exp + 1, nd - static_cast<std::size_t>(exp) - 1);
    }
    return;
  }
  // Outside that range the output uses an exponent with no leading zeros, for example 1.5e-6
  // becomes "1.5e-6".
  out.push_back(digits[0]);
  if (nd > 1) {
    out.push_back('.');
    out.append(digits + 1, nd - 1);
  }
  out.push_back('e');
  out.push_back(exp < 0 ? '-' : '+');
  char eb[8];
  auto er = std::to_chars(eb, eb + sizeof eb, exp < 0 ? -exp : exp);
  out.append(eb, er.ptr);
}

// Stores v as the root when no container is open; otherwise appends it to the innermost open
// container and returns its new address.
JsonValue* JsonWriter::place(JsonValue v) {
  if (open_.empty()) {
    *tree_ = std::move(v);
    return tree_;
  }
  // Only the innermost container grows, so the pointers to the open ones stay valid.
  JsonValue& top = *open_.back();
  if (top.is_array()) {
    auto& items = top.as_array();
    items.push_back(std::move(v));
    return &items.back();
  }
  // In an object, the member name comes from the preceding key() call, which only stores the name
  // in tree mode.
  auto& members = top.as_object();
  members.push_back(JsonMember{std::move(pending_key_), std::move(v)});
  pending_key_.clear();
  return &members.back().value;
}

void JsonWriter::place_number(std::string_view text) {
  JsonValue v;
  v.set_number_text(text);
  place(std::move(v));
}

// The indent depth is the number of open containers. end_object and end_array pop before calling
// this, so a closing bracket lines up with its parent level.
void JsonWriter::newline_indent() {
  out_.push_back('\n');
  out_.append(stack_.size() * static_cast<std::size_t>(indent_), ' ');
}

// Writes the separator that goes before a value. No separator goes directly after a key or at the
// top level. The first element of a container only clears kEmpty; every later element is preceded
// by a comma.
void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  auto& top = reinterpret_cast<std::uint8_t&>(stack_.back());
  if (top & kEmpty) {
    top &= static_cast<std::uint8_t>(~kEmpty);
  } else {
    out_.push_back(',');
  }
  if (pretty_) newline_indent();
}

// Key names are escaped exactly like string values.
void JsonWriter::key(std::string_view name) {
  if (tree_) {
    pending_key_.assign(name);
    return;
  }
  auto& top = reinterpret_cast<std::uint8_t&>(stack_.back());
  if (top & kEmpty) {
    top &= static_cast<std::uint8_t>(~kEmpty);
  } else {
    out_.push_back(',');
  }
  if (pretty_) newline_indent();
  append_json_string(out_, name);
  out_.push_back(':');
  if (pretty_) out_.push_back(' ');
  after_key_ = true;
}

void JsonWriter::begin_object() {
  if (tree_) {
    open_.push_back(place(JsonValue::object()));
    return;
  }
  before_value();
  out_.push_back('{');
  stack_.push_back(static_cast<char>(kEmpty | kObject));
}

void JsonWriter::end_object() {
  if (tree_) {
    open_.pop_back();
    return;
  }
  const bool empty = static_cast<std::uint8_t>(stack_.back()) & kEmpty;
  stack_.pop_back();
  // An empty container stays "{}" unless break_empty_ is set, which puts the closing brace on its
  // own indented line.
  if (pretty_ && (!empty || break_empty_)) newline_indent();
  out_.push_back('}');
}

void JsonWriter::begin_array() {
  if (tree_) {
    open_.push_back(place(JsonValue::array()));
    return;
  }
  before_value();
  out_.push_back('[');
  stack_.push_back(static_cast<char>(kEmpty));
}

void JsonWriter::end_array() {
  if (tree_) {
    open_.pop_back();
    return;
  }
  const bool empty = static_cast<std::uint8_t>(stack_.back()) & kEmpty;
  stack_.pop_back();
  if (pretty_ && (!empty || break_empty_)) newline_indent();
  out_.push_back(']');
}

void JsonWriter::null() {
  if (tree_) {
    place(JsonValue());
    return;
  }
  before_value();
  out_.append("null");
}

void JsonWriter::value(bool b) {
  if (tree_) {
    place(JsonValue::boolean(b));
    return;
  }
  before_value();
  out_.append(b ? "true" : "false");
}

void JsonWriter::value(std::int64_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  if (tree_) {
    place_number(std::string_view(buf, r.ptr));
    return;
  }
  before_value();
  out_.append(buf, r.ptr);
}

void JsonWriter::value(std::uint64_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  if (tree_) {
    place_number(std::string_view(buf, r.ptr));
    return;
  }
  before_value();
  out_.append(buf, r.ptr);
}

void JsonWriter::value(double d) {
  if (tree_) {
    // Tree mode stores non-finite values as a JSON null, which matches the "null" that text mode
    // writes.
    if (!std::isfinite(d)) {
      place(JsonValue());
      return;
    }
    // scratch_ is a reused buffer holding the formatted number until it is placed.
    scratch_.clear();
    append_json_double(scratch_, d);
    place_number(scratch_);
    return;
  }
  before_value();
  append_json_double(out_, d);
}

void JsonWriter::value(std::string_view s) {
  if (tree_) {
    place(JsonValue::string(std::string(s)));
    return;
  }
  before_value();
  append_json_string(out_, s);
}

void JsonWriter::number_text(std::string_view text) {
  if (tree_) {
    place_number(text);
    return;
  }
  before_value();
  out_.append(text);
}

// Text mode copies json verbatim. Tree mode parses it, keeps only the first parse error in
// tree_error_, and places null when the parse fails.
void JsonWriter::raw(std::string_view json) {
  if (tree_) {
    auto parsed = parse_json(json);
    if (!parsed && !tree_error_) tree_error_ = std::move(parsed.error());
    place(parsed ? std::move(*parsed) : JsonValue());
    return;
  }
  before_value();
  out_.append(json);
}

// No commas are inserted between pieces, so each piece must carry its own separators. For example,
// {"1,", "2"} becomes [1,2].
void JsonWriter::raw_array(std::span<const std::string_view> inner) {
  if (tree_) {
    std::string text = "[";
    for (std::string_view p : inner) text.append(p);
    text.push_back(']');
    raw(text);
    return;
  }
  before_value();
  std::size_t n = 2;
  for (std::string_view p : inner) n += p.size();
  out_.reserve(out_.size() + n);
  out_.push_back('[');
  for (std::string_view p : inner) out_.append(p);
  out_.push_back(']');
}

void JsonWriter::value(const JsonValue& v) {
  if (tree_) {
    place(v);
    return;
  }
  // Text mode walks the value recursively through the same calls a caller would make; numbers are
  // written from their stored text unchanged.
  switch (v.kind()) {
    case JsonValue::Kind::Null: null(); return;
    case JsonValue::Kind::Bool: value(v.as_bool()); return;
    case JsonValue::Kind::Number: number_text(v.number()); return;
    case JsonValue::Kind::String: value(std::string_view(v.as_string())); return;
    case JsonValue::Kind::Array:
      begin_array();
      for (const auto& e : v.as_array()) value(e);
      end_array();
      return;
    case JsonValue::Kind::Object:
      begin_object();
      for (const auto& m : v.as_object()) {
        key(m.name);
        value(m.value);
      }
      end_object();
      return;
  }
}

std::string write_json(const JsonValue& v) {
  std::string out;
  JsonWriter w(out);
  w.value(v);
  return out;
}

std::string write_json_pretty(const JsonValue& v) {
  std::string out;
  JsonWriter w(out, true);
  w.value(v);
  return out;
}

std::string write_json_pretty(const JsonValue& v, int indent, bool break_empty) {
  std::string out;
  JsonWriter w(out, indent, break_empty);
  w.value(v);
  return out;
}

}  // namespace lumvex
