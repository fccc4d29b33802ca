#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "lumvex/core/json/value.hpp"

namespace lumvex {

// The steps from the top of a document to the value being read.
class FieldPath {
 public:
  struct Step {
    enum class Kind : std::uint8_t { Name, Index, Unnamed };
    Kind kind = Kind::Unnamed;
    std::string_view name;   // static member names need no copy
    std::string owned_name;  // names that only live in the input (unknown keys)
    std::size_t index = 0;
  };

  void push_name(std::string_view static_name) { steps_.push_back(Step{Step::Kind::Name, static_name, {}, 0}); }
  void push_owned_name(std::string_view name) { steps_.push_back(Step{Step::Kind::Name, {}, std::string(name), 0}); }
  void push_index(std::size_t i) { steps_.push_back(Step{Step::Kind::Index, {}, {}, i}); }
  void push_unnamed() { steps_.push_back(Step{}); }
  void set_index(std::size_t i) { steps_.back().index = i; }
  void pop() { steps_.pop_back(); }
  std::size_t size() const noexcept { return steps_.size(); }
  void truncate(std::size_t n) { steps_.resize(n); }
  const std::vector<Step>& steps() const noexcept { return steps_; }

  // "hosts[1].port"; empty when there are no steps or only unnamed ones.
  std::string to_string() const;

 private:
  std::vector<Step> steps_;
};

// A failed read: the bare message, where the reader stood, and the field path when tracked.
class JsonError {
 public:
  enum class Category : std::uint8_t { Syntax, Data };

  JsonError() = default;
  JsonError(Category category, std::string text, std::uint32_t line, std::uint32_t column)
      : category_(category), text_(std::move(text)), line_(line), column_(column) {}

  Category category() const noexcept { return category_; }
  bool is_syntax() const noexcept { return category_ == Category::Syntax; }
  // The message without its position, e.g. "missing field `level`".
  const std::string& text() const noexcept { return text_; }
  std::uint32_t line() const noexcept { return line_; }
  std::uint32_t column() const noexcept { return column_; }
  // The written field path ("hosts[1].port"), empty when untracked or not written.
  const std::string& path() const noexcept { return path_; }
  void set_path(std::string p) { path_ = std::move(p); }
  void set_position(std::uint32_t line, std::uint32_t column) noexcept { line_ = line, column_ = column; }

  // The display text: the message, then " at line L column C" (the bare message when line is 0).
  std::string message() const;
  // The display text behind the field path and ": " when a path is written.
  std::string message_with_path() const;

  bool operator==(const JsonError&) const = default;

 private:
  Category category_ = Category::Syntax;
  std::string text_;
  std::uint32_t line_ = 0;
  std::uint32_t column_ = 0;
  std::string path_;
};

// The fixed syntax messages of the reader.
namespace json_msg {
inline constexpr std::string_view kEofList = "EOF while parsing a list";
inline constexpr std::string_view kEofObject = "EOF while parsing an object";
inline constexpr std::string_view kEofString = "EOF while parsing a string";
inline constexpr std::string_view kEofValue = "EOF while parsing a value";
inline constexpr std::string_view kExpectedColon = "expected `:`";
inline constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
inline constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
inline constexpr std::string_view kExpectedIdent = "expected ident";
inline constexpr std::string_view kExpectedValue = "expected value";
inline constexpr std::string_view kExpectedQuote = "expected `\"`";
inline constexpr std::string_view kInvalidEscape = "invalid escape";
inline constexpr std::string_view kInvalidNumber = "invalid number";
inline constexpr std::string_view kNumberOutOfRange = "number out of range";
inline constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
inline constexpr std::string_view kControlChar = "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view kKeyMustBeString = "key must be a string";
inline constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view kTrailingComma = "trailing comma";
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
inline constexpr std::string_view kEofHexEscape = "unexpected end of hex escape";
inline constexpr std::string_view kRecursionLimit = "recursion limit exceeded";
}  // namespace json_msg

// One-pass pull reader over a complete JSON text. Every operation that can fail returns
// false and leaves the first error in the reader; the caller stops at the first false.
class JsonReader {
 public:
  static constexpr int kDepthBudget = 128;  // at most 127 containers open at once

  explicit JsonReader(std::string_view input) noexcept : in_(input) {}
  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;
  ~JsonReader();  // wipes the scratch buffer, which may have held a secret

  // Skips white space; the next byte, or -1 at the end.
  int peek_ws() noexcept;
  int peek() const noexcept { return pos_ < in_.size() ? static_cast<unsigned char>(in_[pos_]) : -1; }
  void eat() noexcept { ++pos_; }
  std::size_t index() const noexcept { return pos_; }
  std::string_view input() const noexcept { return in_; }

  bool failed() const noexcept { return failed_; }
  const JsonError& error() const noexcept { return error_; }
  JsonError take_error() { return std::move(error_); }

  // Syntax errors positioned before or after the next byte.
  bool fail_peek(std::string_view msg);
  bool fail_here(std::string_view msg);
  // A data error positioned where the reader stands.
  bool fail_data(std::string msg);
  // A record-level data error whose position is set when its record is closed.
  bool fail_data_pending(std::string msg);
  bool has_pending_position() const noexcept { return failed_ && pending_; }
  // Positions a pending error the way a record's end does: consumes the closer if it is next.
  void settle_pending(char closer);
  // Reads the value at the current point and fails with "invalid type: <found>, expected <exp>".
  bool fail_invalid_type(std::string_view expected);

  bool enter();
  void leave() noexcept { ++depth_; }

  // Tokens. read_str's view lives until the next read.
  bool read_str(std::string_view& out);
  bool read_string(std::string& out);
  bool read_bool(bool& out, std::string_view expected = "a boolean");
  bool read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected);
  bool read_signed(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view expected);
  bool read_double(double& out, std::string_view expected = "f64");
  // Any value, numbers kept as written, with the nesting budget.
  bool read_value(JsonValue& out);
  // Any well-formed value, discarded; explicit stack, no nesting budget.
  bool skip_value();
  // Any value appended to out as the compact writer would write what read_value reads,
  // without building it; repeated_name is set when an object repeats a member name (the
  // caller then goes through read_value, which keeps the last value in the first place).
  bool compact_value(std::string& out, bool& repeated_name);
  // When the next value is null: consumes it and sets is_null.
  bool take_null(bool& is_null);

  // Containers, after the opening byte was consumed.
  enum class Next : std::uint8_t { Item, End, Error };
  Next next_element(bool& first);
  Next next_key(bool& first, std::string_view& key);
  bool object_colon();
  bool end_array();
  bool end_object();

  // Field-path tracking (off unless a caller wants paths in its errors).
  void track_path(bool on) noexcept { track_path_ = on; }
  bool tracking_path() const noexcept { return track_path_; }
  FieldPath& path() noexcept { return path_; }

  // Whole-text end: only white space may follow.
  bool finish();

  // Shared by the string readers: appends the decoded text of the string whose opening
  // quote was consumed; out_view points into the input when no escape needed decoding.
  bool parse_string_body(std::string_view& out_view);

 private:
  struct Number {
    enum class Kind : std::uint8_t { U64, I64, F64 } kind;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
  };
  bool parse_number(Number& out);  // at '-' or a digit
  bool scan_number(std::size_t& start, bool& is_integer, bool& negative);
  bool parse_ident(std::string_view rest);
  bool parse_escape(std::string& buf);
  bool skip_string();
  bool decode_hex(std::uint16_t& out);
  bool push_value();
  void set_error(JsonError::Category c, std::string msg, std::size_t at);
  std::string found_number(const Number& n) const;

  std::string_view in_;
  std::size_t pos_ = 0;
  int depth_ = kDepthBudget;
  bool failed_ = false;
  bool pending_ = false;
  bool track_path_ = false;
  JsonError error_;
  std::string scratch_;
  std::string skip_stack_;
  std::vector<JsonValue> value_stack_;
  std::vector<JsonMember> member_stack_;
  FieldPath path_;
};

// The text of a found value in a type error: "null", "boolean `true`", "integer `5`",
// "floating point `5432.0`", "string \"x\"", "sequence", "map".
std::string json_found_string(std::string_view s);
std::string json_found_float(double d);

// Parses one complete JSON text (trailing white space allowed).
std::expected<JsonValue, JsonError> parse_json(std::string_view text);

}  // namespace lumvex
