/*
 * Turns JSON reader tokens into typed values and builds the error texts used when input does not
 * fit a type. The begin_* helpers check for the opening bracket and call enter before consuming
 * it. For a struct, begin_record also records which bracket it saw so that finish_record can call
 * leave and close with the matching end_object or end_array. When a read fails, finish_record
 * settles a pending position on the matching closing bracket. The fail_* helpers build their
 * messages and report them through fail_data_pending.
 */
#include "lumvex/core/json/record.hpp"

#include <cmath>

namespace lumvex::json {

// Quotes each candidate in backticks and joins them by count. For given "x": no texts gives
// "unknown variant `x`, there are no variants"; {a} gives "expected `a`"; {a,b} gives "expected
// `a` or `b`"; {a,b,c} gives "expected one of `a`, `b`, `c`".
std::string unknown_variant_message(std::string_view given, std::span<const std::string_view> texts) {
  std::string out = "unknown variant `";
  out.append(given);
  if (texts.empty()) {
    out.append("`, there are no variants");
    return out;
  }
  out.append("`, expected ");
  if (texts.size() == 1) {
    out.append("`").append(texts[0]).append("`");
  } else if (texts.size() == 2) {
    out.append("`").append(texts[0]).append("` or `").append(texts[1]).append("`");
  } else {
    out.append("one of ");
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (i) out.append(", ");
      out.append("`").append(texts[i]).append("`");
    }
  }
  return out;
}

// Example: k=1, type_name "Foo", members=2 gives "invalid length 1, expected struct Foo with 2
// elements"; members=1 uses the singular "element".
std::string invalid_length_message(std::size_t k, std::string_view type_name, std::size_t members) {
  std::string out = "invalid length " + std::to_string(k) + ", expected struct ";
  out.append(type_name);
  out.append(" with ");
  out.append(std::to_string(members));
  out.append(members == 1 ? " element" : " elements");
  return out;
}

bool Codec<double>::read(JsonReader& r, double& out) {
  // The writers put null for a non-finite float; read it back as NaN.
  bool is_null = false;
  // take_null reports whether the next token is null; a false return is a read error and is passed
  // up unchanged.
  if (!r.take_null(is_null)) return false;
  if (is_null) {
    out = std::nan("");
    return true;
  }
  return r.read_double(out, "f64");
}

bool begin_list(JsonReader& r) {
  const int c = r.peek_ws();
  if (c < 0) return r.fail_peek(json_msg::kEofValue);
  if (c != '[') return r.fail_invalid_type("a sequence");
  // enter is called before eat, so when it refuses, the bracket stays unconsumed.
  if (!r.enter()) return false;
  r.eat();
  return true;
}

bool begin_map(JsonReader& r, std::string_view expected) {
  const int c = r.peek_ws();
  if (c < 0) return r.fail_peek(json_msg::kEofValue);
  if (c != '{') return r.fail_invalid_type(expected);
  if (!r.enter()) return false;
  r.eat();
  return true;
}

namespace detail {

// Accepts both the object form and the array form of a struct; form receives the opening character
// so the caller can pick the matching close.
bool begin_record(JsonReader& r, std::string_view type_name, char& form) {
  const int c = r.peek_ws();
  if (c < 0) return r.fail_peek(json_msg::kEofValue);
  if (c != '{' && c != '[') {
    std::string expected = "struct ";
    expected.append(type_name);
    return r.fail_invalid_type(expected);
  }
  if (!r.enter()) return false;
  r.eat();
  form = static_cast<char>(c);
  return true;
}

bool finish_record(JsonReader& r, char form, bool ok) {
  // leave always runs, which balances the enter in begin_record whether the body read succeeded or
  // not.
  r.leave();
  if (ok) return form == '{' ? r.end_object() : r.end_array();
  if (r.has_pending_position()) r.settle_pending(form == '{' ? '}' : ']');
  return false;
}

bool fail_missing(JsonReader& r, std::string_view name) {
  std::string msg = "missing field `";
  msg.append(name).push_back('`');
  return r.fail_data_pending(std::move(msg));
}

bool fail_duplicate(JsonReader& r, std::string_view name) {
  std::string msg = "duplicate field `";
  msg.append(name).push_back('`');
  return r.fail_data_pending(std::move(msg));
}

bool fail_short(JsonReader& r, std::size_t k, std::string_view type_name, std::size_t n) {
  return r.fail_data_pending(invalid_length_message(k, type_name, n));
}

// When path tracking is on, the key is pushed before the value is skipped, so an error inside the
// value is reported under this key. The key is popped only after a successful skip.
bool skip_unknown_member(JsonReader& r, std::string_view key) {
  const bool track = r.tracking_path();
  if (track) r.path().push_owned_name(key);
  if (!r.object_colon()) return false;
  if (!r.skip_value()) return false;
  if (track) r.path().pop();
  return true;
}

// Reads an enum either as a bare string such as "Red" or as a one-member object whose value is
// null such as {"Red":null}. On a match it stores the position in texts, so with texts
// {"Red","Green"} either form sets index to 0. Any other token is an error.
bool read_enum_text(JsonReader& r, std::span<const std::string_view> texts, std::size_t& index) {
  auto match = [&](std::string_view s) {
    for (std::size_t i = 0; i < texts.size(); ++i)
      if (texts[i] == s) {
        index = i;
        return true;
      }
    return r.fail_data(unknown_variant_message(s, texts));
  };
  const int c = r.peek_ws();
  if (c == '"') {
    r.eat();
    std::string_view s;
    if (!r.parse_string_body(s)) return false;
    return match(s);
  }
  if (c == '{') {
    if (!r.enter()) return false;
    r.eat();
    const int k = r.peek_ws();
    if (k < 0) return r.fail_peek(json_msg::kEofObject);
    if (k == '}') return r.fail_peek(json_msg::kExpectedValue);
    if (k != '"') return r.fail_peek(json_msg::kKeyMustBeString);
    r.eat();
    std::string_view s;
    if (!r.parse_string_body(s)) return false;
    // The name is matched before the colon is read, so an unknown variant is reported ahead of any
    // later syntax error.
    if (!match(s)) return false;
    if (!r.object_colon()) return false;
    const int v = r.peek_ws();
    if (v < 0) return r.fail_peek(json_msg::kEofValue);
    // Only a token starting with 'n' can be the unit value; anything else is reported as a type
    // mismatch.
    if (v != 'n') return r.fail_invalid_type("unit");
    bool is_null = false;
    if (!r.take_null(is_null)) return false;
    // leave closes the nesting opened at enter before the closing brace is checked.
    r.leave();
    const int e = r.peek_ws();
    if (e == '}') {
      r.eat();
      return true;
    }
    return r.fail_here(e < 0 ? json_msg::kEofObject : json_msg::kExpectedValue);
  }
  if (c < 0) return r.fail_peek(json_msg::kEofValue);
  return r.fail_peek(json_msg::kExpectedValue);
}

}  // namespace detail

bool NameTextCodec::read(JsonReader& r, std::string& out) {
  if (!r.read_string(out)) return false;
  if (out.find('\0') == std::string::npos) return true;
  return r.fail_data("invalid value: a text holding a NUL character, expected a name without NUL characters");
}

}  // namespace lumvex::json
