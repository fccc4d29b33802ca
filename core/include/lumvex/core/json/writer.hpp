#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumvex/core/json/reader.hpp"
#include "lumvex/core/json/value.hpp"

namespace lumvex {

// Streaming writer appending to a string. Commas are placed automatically: call key()
// before each member value and plain value calls for array elements.
//   JsonWriter w(out); w.begin_object(); w.key("a"); w.value(1); w.end_object();
// Constructed over a JsonValue, the same calls build that value instead of text, with the
// members, order and number texts the text form would have (see build_json_value).
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out, bool pretty = false) : out_(out), pretty_(pretty) {}
  // Pretty text with `indent` blanks per level; `break_empty` writes an empty container
  // over two lines ("[", a line break, the closing indent, "]").
  JsonWriter(std::string& out, int indent, bool break_empty)
      : out_(out), pretty_(true), indent_(indent), break_empty_(break_empty) {}
  explicit JsonWriter(JsonValue& target) : out_(scratch_), pretty_(false), tree_(&target) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view name);

  void null();
  void value(bool b);
  void value(std::int64_t n);
  void value(std::uint64_t n);
  void value(int n) { value(static_cast<std::int64_t>(n)); }
  void value(unsigned n) { value(static_cast<std::uint64_t>(n)); }
  void value(long long n) { value(static_cast<std::int64_t>(n)); }
  void value(unsigned long long n) { value(static_cast<std::uint64_t>(n)); }
  void value(double d);  // shortest round-trip text; non-finite as null
  void value(std::string_view s);
  void value(const char* s) { value(std::string_view(s)); }
  void value(const std::string& s) { value(std::string_view(s)); }
  void value(const JsonValue& v);
  // A number whose JSON text is already valid (kept byte for byte).
  void number_text(std::string_view text);
  // Already-serialised JSON, placed as one value.
  void raw(std::string_view json);
  // An array whose element texts are already serialised: '[' + the pieces in order + ']'.
  void raw_array(std::span<const std::string_view> inner);

  // Member shorthands.
  template <class T>
  void member(std::string_view name, const T& v) {
    key(name);
    value(v);
  }
  template <class T>
  void member(std::string_view name, const std::optional<T>& v) {
    key(name);
    if (v) value(*v); else null();
  }

  bool builds_value() const noexcept { return tree_ != nullptr; }
  std::string& out() noexcept { return out_; }  // the text target; unused when building a value

  // The first failure while building a value (raw text that is not JSON); text never fails.
  const std::optional<JsonError>& error() const noexcept { return tree_error_; }

 private:
  void before_value();
  void newline_indent();
  JsonValue* place(JsonValue v);
  void place_number(std::string_view text);

  std::string scratch_;  // the unused text target of a value-building writer
  std::string& out_;
  bool pretty_;
  int indent_ = 2;
  bool break_empty_ = false;
  bool after_key_ = false;
  // One byte per open container: bit 0 set while it has no element yet, bit 1 for objects.
  std::string stack_;
  // Value building: the target, the open containers (innermost last) and the pending key.
  JsonValue* tree_ = nullptr;
  std::vector<JsonValue*> open_;
  std::string pending_key_;
  std::optional<JsonError> tree_error_;
};

// Runs write(JsonWriter&) over a value-building writer: the finished value, or the first
// error (then no partial value is returned).
template <class F>
std::expected<JsonValue, JsonError> build_json_value(F&& write) {
  JsonValue out;
  JsonWriter w(out);
  write(w);
  if (w.error()) return std::unexpected(*w.error());
  return out;
}

// Appends s as a JSON string (quotes, short escapes, lower-case \u00xx, "/" unescaped).
void append_json_string(std::string& out, std::string_view s);
// The length append_json_string gives, counted without writing.
std::size_t json_string_size(std::string_view s) noexcept;
// The length of the compact text of v (write_json(v).size()), counted without writing.
std::size_t json_text_size(const JsonValue& v) noexcept;
// Appends the float layout of the records: 2.0, 1000000000000000.0, 0.00001, 1e-6,
// 1e+16, -0.0; NaN and infinities as null.
void append_json_double(std::string& out, double d);

std::string write_json(const JsonValue& v);
std::string write_json_pretty(const JsonValue& v);
// Pretty text with `indent` blanks per level; see JsonWriter for `break_empty`.
std::string write_json_pretty(const JsonValue& v, int indent, bool break_empty = false);

}  // namespace lumvex
