#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace lumvex {

struct JsonMember;

// A JSON document that keeps what was written: numbers stay as their exact text and
// objects keep their members in order (a vector, not a map).
class JsonValue {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };
  struct Number {
    std::string text;
    bool operator==(const Number&) const = default;
  };
  using Array = std::vector<JsonValue>;
  using Object = std::vector<JsonMember>;

  JsonValue() noexcept;
  JsonValue(const JsonValue&);
  JsonValue(JsonValue&&) noexcept;
  JsonValue& operator=(const JsonValue&);
  JsonValue& operator=(JsonValue&&) noexcept;
  ~JsonValue();

  static JsonValue null() { return JsonValue(); }
  static JsonValue boolean(bool b);
  // The text must already be a valid JSON number; it is kept as given.
  static JsonValue number_text(std::string text);
  static JsonValue integer(std::int64_t n);
  static JsonValue unsigned_integer(std::uint64_t n);
  static JsonValue string(std::string s);
  static JsonValue array();
  static JsonValue array(Array items);
  static JsonValue object();
  static JsonValue object(Object members);

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  bool is_null() const noexcept { return kind() == Kind::Null; }
  bool is_bool() const noexcept { return kind() == Kind::Bool; }
  bool is_number() const noexcept { return kind() == Kind::Number; }
  bool is_string() const noexcept { return kind() == Kind::String; }
  bool is_array() const noexcept { return kind() == Kind::Array; }
  bool is_object() const noexcept { return kind() == Kind::Object; }

  // Accessors require the matching kind.
  bool as_bool() const { return std::get<bool>(v_); }
  const std::string& number() const { return std::get<Number>(v_).text; }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // In-place setters, so readers need not build a temporary value first.
  void set_null() noexcept;
  void set_bool(bool b) noexcept;
  void set_number_text(std::string_view text);
  void set_string(std::string_view s);
  void set_array(Array items);
  void set_object(Object members);

  // First member of that name, or nullptr (also when this is not an object).
  const JsonValue* find(std::string_view name) const noexcept;
  // Sets a member: a repeated name replaces the earlier value in place.
  void set(std::string name, JsonValue value);

  bool operator==(const JsonValue& other) const;

  // Zeroes and empties every text of the tree (strings, numbers, member names), keeping its
  // shape: for values that carried a secret, before they are released.
  void wipe() noexcept;

 private:
  std::variant<std::monostate, bool, Number, std::string, Array, Object> v_;
};

struct JsonMember {
  std::string name;
  JsonValue value;
  bool operator==(const JsonMember&) const = default;
};

inline JsonValue::JsonValue() noexcept = default;
inline JsonValue::JsonValue(const JsonValue&) = default;
inline JsonValue::JsonValue(JsonValue&&) noexcept = default;
inline JsonValue& JsonValue::operator=(const JsonValue&) = default;
inline JsonValue& JsonValue::operator=(JsonValue&&) noexcept = default;
inline JsonValue::~JsonValue() = default;
inline bool JsonValue::operator==(const JsonValue& other) const { return v_ == other.v_; }
inline void JsonValue::set_null() noexcept { v_.emplace<std::monostate>(); }
inline void JsonValue::set_bool(bool b) noexcept { v_.emplace<bool>(b); }
inline void JsonValue::set_number_text(std::string_view text) { v_.emplace<Number>(Number{std::string(text)}); }
inline void JsonValue::set_string(std::string_view s) { v_.emplace<std::string>(s); }
inline void JsonValue::set_array(Array items) { v_.emplace<Array>(std::move(items)); }
inline void JsonValue::set_object(Object members) { v_.emplace<Object>(std::move(members)); }

}  // namespace lumvex
