#pragma once
// The record layer over JsonReader/JsonWriter: object and array forms, presence classes,
// duplicate refusal, enumerations, and the exact record-level messages.
//
// A record type gets a description (its name and members) and two ADL functions:
//   bool json_read(JsonReader&, T&);        // usually: return json::read_record(r, v, kDesc);
//   void json_write(JsonWriter&, const T&); // usually: json::write_record(w, v, kDesc);
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "lumvex/core/json/reader.hpp"
#include "lumvex/core/json/value.hpp"
#include "lumvex/core/json/writer.hpp"
#include "lumvex/core/secret_string.hpp"

namespace lumvex::json {

template <class E>
struct EnumItem {
  E value;
  std::string_view text;
};

// "unknown variant `x`, expected `a` or `b`" and its one/many/no-text forms.
std::string unknown_variant_message(std::string_view given, std::span<const std::string_view> texts);
// "invalid length 0, expected struct X with 1 element".
std::string invalid_length_message(std::size_t k, std::string_view type_name, std::size_t members);

template <class T>
struct Codec;

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
concept HasEnumItems = std::is_enum_v<T> && requires(T t) { json_enum_items(t); };

template <class T>
concept HasAdl = requires(JsonReader& r, JsonWriter& w, T& v, const T& cv) {
  { json_read(r, v) } -> std::same_as<bool>;
  json_write(w, cv);
};

bool read_enum_text(JsonReader& r, std::span<const std::string_view> texts, std::size_t& index);
}  // namespace detail

// Enumerations: a string holding one of the texts, or {"text": null}.
template <detail::HasEnumItems E>
struct Codec<E> {
  static constexpr const auto& items = json_enum_items(E{});
  static constexpr auto texts = [] {
    std::array<std::string_view, std::tuple_size_v<std::remove_cvref_t<decltype(items)>>> t{};
    for (std::size_t i = 0; i < t.size(); ++i) t[i] = items[i].text;
    return t;
  }();
  static bool read(JsonReader& r, E& out) {
    std::size_t idx = 0;
    if (!detail::read_enum_text(r, texts, idx)) return false;
    out = items[idx].value;
    return true;
  }
  static std::string_view text(E v) {
    for (const auto& it : json_enum_items(E{}))
      if (it.value == v) return it.text;
    return {};
  }
  static void write(JsonWriter& w, E v) { w.value(text(v)); }
};

// Records and hand-written kinds reached through ADL.
template <detail::HasAdl T>
struct Codec<T> {
  static bool read(JsonReader& r, T& out) { return json_read(r, out); }
  static void write(JsonWriter& w, const T& v) { json_write(w, v); }
};

template <>
struct Codec<std::string> {
  static bool read(JsonReader& r, std::string& out) { return r.read_string(out); }
  static void write(JsonWriter& w, const std::string& v) { w.value(std::string_view(v)); }
};

// A name or database text: refused when it holds a NUL, which every C string interface
// below (client libraries, resolvers) would silently cut the text at.
struct NameTextCodec {
  static bool read(JsonReader& r, std::string& out);
  static void write(JsonWriter& w, const std::string& v) { w.value(std::string_view(v)); }
};

template <>
struct Codec<SecretString> {
  static bool read(JsonReader& r, SecretString& out) {
    std::string_view v;
    if (!r.read_str(v)) return false;
    out.assign(v);
    return true;
  }
  static void write(JsonWriter& w, const SecretString& v) { w.value(v.view()); }
};

template <>
struct Codec<bool> {
  static bool read(JsonReader& r, bool& out) { return r.read_bool(out); }
  static void write(JsonWriter& w, bool v) { w.value(v); }
};

template <class U, const char* Expected>
struct UnsignedCodec {
  static bool read(JsonReader& r, U& out) {
    std::uint64_t v = 0;
    if (!r.read_unsigned(v, std::numeric_limits<U>::max(), Expected)) return false;
    out = static_cast<U>(v);
    return true;
  }
  static void write(JsonWriter& w, U v) { w.value(static_cast<std::uint64_t>(v)); }
};
template <class S, const char* Expected>
struct SignedCodec {
  static bool read(JsonReader& r, S& out) {
    std::int64_t v = 0;
    if (!r.read_signed(v, std::numeric_limits<S>::min(), std::numeric_limits<S>::max(), Expected)) return false;
    out = static_cast<S>(v);
    return true;
  }
  static void write(JsonWriter& w, S v) { w.value(static_cast<std::int64_t>(v)); }
};

inline constexpr char kU8[] = "u8";
inline constexpr char kU16[] = "u16";
inline constexpr char kU32[] = "u32";
inline constexpr char kU64[] = "u64";
inline constexpr char kUsize[] = "usize";
inline constexpr char kI32[] = "i32";
inline constexpr char kI64[] = "i64";

template <>
struct Codec<std::uint8_t> : UnsignedCodec<std::uint8_t, kU8> {};
template <>
struct Codec<std::uint16_t> : UnsignedCodec<std::uint16_t, kU16> {};
template <>
struct Codec<std::uint32_t> : UnsignedCodec<std::uint32_t, kU32> {};
template <>
struct Codec<std::uint64_t> : UnsignedCodec<std::uint64_t, kU64> {};
template <>
struct Codec<std::int32_t> : SignedCodec<std::int32_t, kI32> {};
template <>
struct Codec<std::int64_t> : SignedCodec<std::int64_t, kI64> {};

// A size member: u64 on the wire with the expectation text "usize".
using UsizeCodec = UnsignedCodec<std::uint64_t, kUsize>;

template <>
struct Codec<double> {
  static bool read(JsonReader& r, double& out);
  static void write(JsonWriter& w, double v) { w.value(v); }
};

template <>
struct Codec<JsonValue> {
  static bool read(JsonReader& r, JsonValue& out) { return r.read_value(out); }
  static void write(JsonWriter& w, const JsonValue& v) { w.value(v); }
};

template <class T, class C = Codec<T>>
struct OptionalCodec {
  static bool read(JsonReader& r, std::optional<T>& out) {
    bool is_null = false;
    if (!r.take_null(is_null)) return false;
    if (is_null) {
      out.reset();
      return true;
    }
    out.emplace();
    return C::read(r, *out);
  }
  static void write(JsonWriter& w, const std::optional<T>& v) {
    if (v) C::write(w, *v); else w.null();
  }
};
template <class T>
struct Codec<std::optional<T>> : OptionalCodec<T> {};
using OptionalNameTextCodec = OptionalCodec<std::string, NameTextCodec>;

bool begin_list(JsonReader& r);

template <class T, class C = Codec<T>>
struct VectorCodec {
  static bool read(JsonReader& r, std::vector<T>& out) {
    out.clear();
    if (!begin_list(r)) return false;
    bool first = true;
    const bool track = r.tracking_path();
    if (track) r.path().push_index(0);
    for (std::size_t i = 0;; ++i) {
      const auto nx = r.next_element(first);
      if (nx == JsonReader::Next::Error) return false;
      if (nx == JsonReader::Next::End) break;
      if (track) r.path().set_index(i);
      out.emplace_back();
      if (!C::read(r, out.back())) return false;
    }
    if (track) r.path().pop();
    r.leave();
    return r.end_array();
  }
  static void write(JsonWriter& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& e : v) C::write(w, e);
    w.end_array();
  }
};
template <class T>
struct Codec<std::vector<T>> : VectorCodec<T> {};

bool begin_map(JsonReader& r, std::string_view expected);

// Map from text to a value; a repeated key keeps the later value.
template <class V, class C = Codec<V>>
struct MapCodec {
  static bool read(JsonReader& r, std::map<std::string, V>& out) {
    out.clear();
    if (!begin_map(r, "a map")) return false;
    bool first = true;
    for (;;) {
      std::string_view key;
      const auto nx = r.next_key(first, key);
      if (nx == JsonReader::Next::Error) return false;
      if (nx == JsonReader::Next::End) break;
      std::string name(key);
      if (!r.object_colon()) return false;
      if (r.tracking_path()) r.path().push_owned_name(name);
      V v{};
      if (!C::read(r, v)) return false;
      if (r.tracking_path()) r.path().pop();
      out.insert_or_assign(std::move(name), std::move(v));
    }
    r.leave();
    return r.end_object();
  }
  static void write(JsonWriter& w, const std::map<std::string, V>& v) {
    w.begin_object();
    for (const auto& [k, e] : v) {
      w.key(k);
      C::write(w, e);
    }
    w.end_object();
  }
};
template <class V>
struct Codec<std::map<std::string, V>> : MapCodec<V> {};

// ---- record descriptions ----

enum class Presence : std::uint8_t {
  Required,           // absent: missing field / short array
  Defaulted,          // absent: the record's default; null refused unless the kind takes it
  Optional,           // absent from an object: none; a short array still fails
  OptionalDefaulted,  // absent anywhere: none
};

enum class WriteRule : std::uint8_t {
  Always,      // none is written as null
  OmitIfNone,  // an absent optional is left out
  OmitIfEmpty, // an empty list or text is left out
  OmitIfFalse, // false is left out
  Never,       // read only
};

template <class T, class M, class C = Codec<M>>
struct Member {
  std::string_view name;
  M T::*ptr;
  Presence presence;
  WriteRule write_rule;
  using codec = C;
  using type = M;
};

template <class C = void, class T, class M>
constexpr auto field(std::string_view name, M T::*ptr, Presence p = Presence::Required,
                     WriteRule w = WriteRule::Always) {
  if constexpr (std::is_void_v<C>) {
    return Member<T, M, Codec<M>>{name, ptr, p, w};
  } else {
    return Member<T, M, C>{name, ptr, p, w};
  }
}

template <class T, class... Ms>
struct RecordDesc {
  std::string_view name;
  std::tuple<Ms...> members;
  static constexpr std::size_t size = sizeof...(Ms);
};

template <class T, class... Ms>
constexpr RecordDesc<T, Ms...> record(std::string_view name, Ms... ms) {
  return RecordDesc<T, Ms...>{name, std::tuple<Ms...>{ms...}};
}

namespace detail {

bool begin_record(JsonReader& r, std::string_view type_name, char& form);
bool fail_missing(JsonReader& r, std::string_view name);
bool fail_duplicate(JsonReader& r, std::string_view name);
bool fail_short(JsonReader& r, std::size_t k, std::string_view type_name, std::size_t n);
bool skip_unknown_member(JsonReader& r, std::string_view key);
bool finish_record(JsonReader& r, char form, bool ok);

template <class T, class Mem>
bool read_member_value(JsonReader& r, T& out, const Mem& m) {
  const bool track = r.tracking_path();
  if (track) r.path().push_name(m.name);
  if (!Mem::codec::read(r, out.*(m.ptr))) return false;
  if (track) r.path().pop();
  return true;
}

template <class T, class Mem>
void reset_absent(T& out, const Mem& m) {
  if constexpr (is_optional<typename Mem::type>::value) {
    if (m.presence == Presence::Optional || m.presence == Presence::OptionalDefaulted) (out.*(m.ptr)).reset();
  }
}

template <class T, class Desc, std::size_t... I>
bool read_object_members(JsonReader& r, T& out, const Desc& d, std::index_sequence<I...>) {
  constexpr std::size_t N = sizeof...(I);
  std::array<bool, N> seen{};
  bool first = true;
  for (;;) {
    std::string_view key;
    const auto nx = r.next_key(first, key);
    if (nx == JsonReader::Next::Error) return false;
    if (nx == JsonReader::Next::End) break;
    std::size_t idx = N;
    ((idx == N && key == std::get<I>(d.members).name ? (idx = I, true) : false) || ...);
    if (idx == N) {
      if (!skip_unknown_member(r, key)) return false;
      continue;
    }
    if (seen[idx]) {
      std::string_view nm;
      ((idx == I ? (nm = std::get<I>(d.members).name, true) : false) || ...);
      return fail_duplicate(r, nm);
    }
    seen[idx] = true;
    if (!r.object_colon()) return false;
    bool ok = true;
    ((idx == I ? (ok = read_member_value(r, out, std::get<I>(d.members)), true) : false) || ...);
    if (!ok) return false;
  }
  // Settle absent members in declaration order.
  bool ok = true;
  (([&] {
     if (!ok || seen[I]) return;
     const auto& m = std::get<I>(d.members);
     if (m.presence == Presence::Required) {
       ok = fail_missing(r, m.name);
     } else {
       reset_absent(out, m);
     }
   }()),
   ...);
  return ok;
}

template <class T, class Desc, std::size_t... I>
bool read_array_members(JsonReader& r, T& out, const Desc& d, std::index_sequence<I...>) {
  bool first = true;
  bool ended = false;
  bool ok = true;
  const bool track = r.tracking_path();
  (([&] {
     if (!ok) return;
     const auto& m = std::get<I>(d.members);
     using Mem = std::remove_cvref_t<decltype(m)>;
     if (!ended) {
       const auto nx = r.next_element(first);
       if (nx == JsonReader::Next::Error) {
         ok = false;
         return;
       }
       ended = nx == JsonReader::Next::End;
     }
     if (ended) {
       if (m.presence == Presence::Defaulted || m.presence == Presence::OptionalDefaulted) {
         reset_absent(out, m);
       } else {
         ok = fail_short(r, I, d.name, Desc::size);
       }
       return;
     }
     if (track) r.path().push_index(I);
     if (!Mem::codec::read(r, out.*(m.ptr))) {
       ok = false;
       return;
     }
     if (track) r.path().pop();
   }()),
   ...);
  return ok;
}

}  // namespace detail

template <class T, class... Ms>
bool read_record(JsonReader& r, T& out, const RecordDesc<T, Ms...>& d) {
  char form = 0;
  if (!detail::begin_record(r, d.name, form)) return false;
  out = T{};
  const bool ok = form == '{' ? detail::read_object_members(r, out, d, std::index_sequence_for<Ms...>{})
                               : detail::read_array_members(r, out, d, std::index_sequence_for<Ms...>{});
  return detail::finish_record(r, form, ok);
}

template <class T, class... Ms>
void write_record(JsonWriter& w, const T& v, const RecordDesc<T, Ms...>& d) {
  w.begin_object();
  std::apply(
      [&](const auto&... m) {
        (([&] {
           using Mem = std::remove_cvref_t<decltype(m)>;
           const auto& val = v.*(m.ptr);
           switch (m.write_rule) {
             case WriteRule::Never: return;
             case WriteRule::OmitIfNone:
               if constexpr (detail::is_optional<typename Mem::type>::value) {
                 if (!val) return;
               }
               break;
             case WriteRule::OmitIfEmpty:
               if constexpr (requires { val.empty(); }) {
                 if (val.empty()) return;
               }
               break;
             case WriteRule::OmitIfFalse:
               if constexpr (std::is_same_v<typename Mem::type, bool>) {
                 if (!val) return;
               }
               break;
             case WriteRule::Always: break;
           }
           w.key(m.name);
           Mem::codec::write(w, val);
         }()),
         ...);
      },
      d.members);
  w.end_object();
}

// Whole-text reading: the value, then only white space.
template <class T, class C = Codec<T>>
std::expected<T, JsonError> read_text(std::string_view text, bool track_path = false) {
  JsonReader r(text);
  r.track_path(track_path);
  T out{};
  if (!C::read(r, out)) return std::unexpected(r.take_error());
  r.track_path(false);
  if (!r.finish()) return std::unexpected(r.take_error());
  return out;
}

template <class T, class C = Codec<T>>
std::string write_text(const T& v, bool pretty = false) {
  std::string out;
  JsonWriter w(out, pretty);
  C::write(w, v);
  return out;
}

}  // namespace lumvex::json

namespace lumvex::json {
// A record as a JSON value with the same members, order and number texts as its text form.
template <class T, class C = Codec<T>>
std::expected<JsonValue, JsonError> to_value(const T& v) {
  return build_json_value([&](JsonWriter& w) { C::write(w, v); });
}
}  // namespace lumvex::json
