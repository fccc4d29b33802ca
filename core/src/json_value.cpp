#include "lumvex/core/json/value.hpp"

#include <fmt/format.h>

#include "lumvex/core/secret_string.hpp"

namespace lumvex {

// Builds and edits JsonValue, a variant holding null, bool, number text, string, array or an
// ordered member list. The integer factories format the number as decimal text, so every number is
// stored as text. Members are looked up by linear search, and insertion order is kept. wipe zeroes
// every piece of text it reaches.
JsonValue JsonValue::boolean(bool b) {
  JsonValue j;
  j.v_ = b;
  return j;
}
JsonValue JsonValue::number_text(std::string text) {
  JsonValue j;
  j.v_ = Number{std::move(text)};
  return j;
}
JsonValue JsonValue::integer(std::int64_t n) { return number_text(fmt::format("{}", n)); }
JsonValue JsonValue::unsigned_integer(std::uint64_t n) { return number_text(fmt::format("{}", n)); }
JsonValue JsonValue::string(std::string s) {
  JsonValue j;
  j.v_ = std::move(s);
  return j;
}
JsonValue JsonValue::array() { return array(Array{}); }
JsonValue JsonValue::object() { return object(Object{}); }
JsonValue JsonValue::array(Array items) {
  JsonValue j;
  j.v_ = std::move(items);
  return j;
}
JsonValue JsonValue::object(Object members) {
  JsonValue j;
  j.v_ = std::move(members);
  return j;
}

// Returns the first member with this name, or null when the value is not an object or the name is
// absent.
const JsonValue* JsonValue::find(std::string_view name) const noexcept {
  if (!is_object()) return nullptr;
  for (const auto& m : std::get<Object>(v_))
    if (m.name == name) return &m.value;
  return nullptr;
}

void JsonValue::set(std::string name, JsonValue value) {
  // A value that is not an object is replaced by an empty object, and its old contents are
  // discarded.
  if (!is_object()) v_ = Object{};
  auto& obj = std::get<Object>(v_);
  // An existing name keeps its position and only its value changes; a new name is appended at the
  // end.
  for (auto& m : obj) {
    if (m.name == name) {
      m.value = std::move(value);
      return;
    }
  }
  obj.push_back(JsonMember{std::move(name), std::move(value)});
}

namespace {
void wipe_text(std::string& s) noexcept {
  // Zeroes the whole capacity, including bytes past size() left over from earlier, longer
  // contents, before clearing.
  secure_zero(s.data(), s.capacity());
  s.clear();
}
}  // namespace

void JsonValue::wipe() noexcept {
  if (auto* s = std::get_if<std::string>(&v_)) wipe_text(*s);
  else if (auto* n = std::get_if<Number>(&v_)) wipe_text(n->text);
  else if (auto* a = std::get_if<Array>(&v_))
    for (auto& e : *a) e.wipe();
  else if (auto* o = std::get_if<Object>(&v_))
    for (auto& m : *o) {
      // Member names are zeroed along with the values.
      wipe_text(m.name);
      m.value.wipe();
    }
}

}  // namespace lumvex
