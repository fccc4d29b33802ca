// AdvancedOptions is tagged by "driver", and the tag may come anywhere in the object, so
// the other members are set aside as values and read once the variant is known.
#include <charconv>
#include <span>

#include "lumvex/core/json/record.hpp"
#include "lumvex/core/records/stored.hpp"

namespace lumvex {

namespace {

constexpr std::array<std::string_view, 4> kTags = {"postgres", "mysql", "mssql", "oracle"};

std::string found_text(const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::Null: return "null";
    case JsonValue::Kind::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case JsonValue::Kind::String: return json_found_string(v.as_string());
    case JsonValue::Kind::Array: return "sequence";
    case JsonValue::Kind::Object: return "map";
    case JsonValue::Kind::Number: break;
  }
  const std::string& t = v.number();
  const char* b = t.data();
  const char* e = b + t.size();
  if (t.find_first_of(".eE") == std::string::npos && t != "-0") {
    if (t[0] == '-') {
      std::int64_t i = 0;
      if (std::from_chars(b, e, i).ec == std::errc{}) return "integer `" + t + "`";
    } else {
      std::uint64_t u = 0;
      if (std::from_chars(b, e, u).ec == std::errc{}) return "integer `" + t + "`";
    }
  }
  double d = 0;
  std::from_chars(b, e, d);
  return json_found_float(d);
}

std::string invalid_type(const JsonValue& v, std::string_view expected) {
  return "invalid type: " + found_text(v) + ", expected " + std::string(expected);
}

// Each setter returns an empty string on success, else the message.
std::string set_u32(const JsonValue& v, std::optional<std::uint32_t>& out) {
  if (v.is_null()) return out.reset(), std::string();
  if (!v.is_number()) return invalid_type(v, "u32");
  const std::string& t = v.number();
  if (t.find_first_of(".eE") != std::string::npos || t == "-0") return invalid_type(v, "u32");
  if (t[0] == '-') {
    std::int64_t i = 0;
    if (std::from_chars(t.data(), t.data() + t.size(), i).ec != std::errc{}) return invalid_type(v, "u32");
    return "invalid value: integer `" + t + "`, expected u32";
  }
  std::uint64_t u = 0;
  if (std::from_chars(t.data(), t.data() + t.size(), u).ec != std::errc{}) return invalid_type(v, "u32");
  if (u > 0xFFFFFFFFull) return "invalid value: integer `" + t + "`, expected u32";
  out = static_cast<std::uint32_t>(u);
  return {};
}

std::string set_bool(const JsonValue& v, std::optional<bool>& out) {
  if (v.is_null()) return out.reset(), std::string();
  if (!v.is_bool()) return invalid_type(v, "a boolean");
  out = v.as_bool();
  return {};
}

std::string set_text(const JsonValue& v, std::optional<std::string>& out) {
  if (v.is_null()) return out.reset(), std::string();
  if (!v.is_string()) return invalid_type(v, "a string");
  out = v.as_string();
  return {};
}

template <class E>
std::string set_enum(const JsonValue& v, std::optional<E>& out) {
  if (v.is_null()) return out.reset(), std::string();
  const auto& texts = json::Codec<E>::texts;
  const auto& items = json::Codec<E>::items;
  auto match = [&](std::string_view s) -> std::string {
    for (std::size_t i = 0; i < texts.size(); ++i)
      if (texts[i] == s) {
        out = items[i].value;
        return {};
      }
    return json::unknown_variant_message(s, texts);
  };
  if (v.is_string()) return match(v.as_string());
  if (v.is_object()) {
    const auto& members = v.as_object();
    if (members.size() != 1) return "invalid value: map, expected map with a single key";
    const JsonValue& unit = members[0].value;
    std::string err = match(members[0].name);
    if (!err.empty()) return err;
    if (unit.is_null() || (unit.is_object() && unit.as_object().empty())) return {};
    return invalid_type(unit, "unit");
  }
  return invalid_type(v, "string or map");
}

// Member tables of the four variants, in declaration order.
template <class T>
struct VariantMembers;

template <>
struct VariantMembers<PostgresAdvancedOptions> {
  static constexpr std::array<std::string_view, 3> names = {"target_session_attrs", "load_balance_hosts",
                                                            "connect_timeout_secs"};
  static std::string set(PostgresAdvancedOptions& o, std::size_t i, const JsonValue& v) {
    switch (i) {
      case 0: return set_enum(v, o.target_session_attrs);
      case 1: return set_enum(v, o.load_balance_hosts);
      default: return set_u32(v, o.connect_timeout_secs);
    }
  }
  static void write(JsonWriter& w, const PostgresAdvancedOptions& o) {
    if (o.target_session_attrs) w.member("target_session_attrs", json::Codec<TargetSessionAttrs>::text(*o.target_session_attrs));
    if (o.load_balance_hosts) w.member("load_balance_hosts", json::Codec<LoadBalanceHosts>::text(*o.load_balance_hosts));
    if (o.connect_timeout_secs) w.member("connect_timeout_secs", static_cast<std::uint64_t>(*o.connect_timeout_secs));
  }
};

template <>
struct VariantMembers<MysqlAdvancedOptions> {
  static constexpr std::array<std::string_view, 2> names = {"load_balance_hosts", "connect_timeout_secs"};
  static std::string set(MysqlAdvancedOptions& o, std::size_t i, const JsonValue& v) {
    return i == 0 ? set_enum(v, o.load_balance_hosts) : set_u32(v, o.connect_timeout_secs);
  }
  static void write(JsonWriter& w, const MysqlAdvancedOptions& o) {
    if (o.load_balance_hosts) w.member("load_balance_hosts", json::Codec<LoadBalanceHosts>::text(*o.load_balance_hosts));
    if (o.connect_timeout_secs) w.member("connect_timeout_secs", static_cast<std::uint64_t>(*o.connect_timeout_secs));
  }
};

template <>
struct VariantMembers<MssqlAdvancedOptions> {
  static constexpr std::array<std::string_view, 6> names = {"failover_partner",         "connect_timeout_secs",
                                                            "multi_subnet_failover",    "trust_server_certificate",
                                                            "encrypt",                  "auth_mode"};
  static std::string set(MssqlAdvancedOptions& o, std::size_t i, const JsonValue& v) {
    switch (i) {
      case 0: return set_text(v, o.failover_partner);
      case 1: return set_u32(v, o.connect_timeout_secs);
      case 2: return set_bool(v, o.multi_subnet_failover);
      case 3: return set_bool(v, o.trust_server_certificate);
      case 4: return set_bool(v, o.encrypt);
      default: return set_enum(v, o.auth_mode);
    }
  }
  static void write(JsonWriter& w, const MssqlAdvancedOptions& o) {
    if (o.failover_partner) w.member("failover_partner", *o.failover_partner);
    if (o.connect_timeout_secs) w.member("connect_timeout_secs", static_cast<std::uint64_t>(*o.connect_timeout_secs));
    if (o.multi_subnet_failover) w.member("multi_subnet_failover", *o.multi_subnet_failover);
    if (o.trust_server_certificate) w.member("trust_server_certificate", *o.trust_server_certificate);
    if (o.encrypt) w.member("encrypt", *o.encrypt);
    if (o.auth_mode) w.member("auth_mode", json::Codec<MssqlAuthMode>::text(*o.auth_mode));
  }
};

template <>
struct VariantMembers<OracleAdvancedOptions> {
  static constexpr std::array<std::string_view, 7> names = {
      "load_balance",   "connect_timeout_secs", "connection_string_override", "driver_mode",
      "use_proxy_auth", "proxy_tls_verify",     "proxy_tls_ca_path"};
  static std::string set(OracleAdvancedOptions& o, std::size_t i, const JsonValue& v) {
    switch (i) {
      case 0: return set_bool(v, o.load_balance);
      case 1: return set_u32(v, o.connect_timeout_secs);
      case 2: return set_text(v, o.connection_string_override);
      case 3: return set_enum(v, o.driver_mode);
      case 4: return set_bool(v, o.use_proxy_auth);
      case 5: return set_enum(v, o.proxy_tls_verify);
      default: return set_text(v, o.proxy_tls_ca_path);
    }
  }
  static void write(JsonWriter& w, const OracleAdvancedOptions& o) {
    if (o.load_balance) w.member("load_balance", *o.load_balance);
    if (o.connect_timeout_secs) w.member("connect_timeout_secs", static_cast<std::uint64_t>(*o.connect_timeout_secs));
    if (o.connection_string_override) w.member("connection_string_override", *o.connection_string_override);
    if (o.driver_mode) w.member("driver_mode", json::Codec<OracleDriverMode>::text(*o.driver_mode));
    if (o.use_proxy_auth) w.member("use_proxy_auth", *o.use_proxy_auth);
    if (o.proxy_tls_verify) w.member("proxy_tls_verify", json::Codec<ProxyTlsVerify>::text(*o.proxy_tls_verify));
    if (o.proxy_tls_ca_path) w.member("proxy_tls_ca_path", *o.proxy_tls_ca_path);
  }
};

template <class T>
std::string fill_from_members(T& out, const JsonValue::Object& members) {
  using M = VariantMembers<T>;
  std::array<bool, M::names.size()> seen{};
  for (const auto& m : members) {
    std::size_t idx = M::names.size();
    for (std::size_t i = 0; i < M::names.size(); ++i)
      if (M::names[i] == m.name) idx = i;
    if (idx == M::names.size()) continue;
    if (seen[idx]) return "duplicate field `" + m.name + "`";
    seen[idx] = true;
    std::string err = M::set(out, idx, m.value);
    if (!err.empty()) return err;
  }
  return {};
}

template <class T>
std::string fill_from_elements(T& out, const JsonValue::Array& items) {
  using M = VariantMembers<T>;
  for (std::size_t i = 0; i < items.size() && i < M::names.size(); ++i) {
    std::string err = M::set(out, i, items[i]);
    if (!err.empty()) return err;
  }
  if (items.size() > M::names.size())
    return "invalid length " + std::to_string(items.size()) + ", expected " + std::to_string(M::names.size()) +
           " elements in sequence";
  return {};
}

bool read_tag(JsonReader& r, std::size_t& tag) {
  const int c = r.peek_ws();
  if (c < 0) return r.fail_peek(json_msg::kEofValue);
  if (c != '"') return r.fail_invalid_type("variant identifier");
  r.eat();
  std::string_view s;
  if (!r.parse_string_body(s)) return false;
  for (std::size_t i = 0; i < kTags.size(); ++i)
    if (kTags[i] == s) {
      tag = i;
      return true;
    }
  return r.fail_data(json::unknown_variant_message(s, kTags));
}

}  // namespace

bool json_read(JsonReader& r, AdvancedOptions& out) {
  const int c = r.peek_ws();
  if (c < 0) return r.fail_peek(json_msg::kEofValue);
  if (c != '{' && c != '[') return r.fail_invalid_type("internally tagged enum AdvancedOptions");
  if (!r.enter()) return false;
  r.eat();
  std::optional<std::size_t> tag;
  JsonValue::Object members;
  JsonValue::Array elements;
  bool ok = true;
  bool first = true;
  if (c == '{') {
    for (;;) {
      std::string_view key;
      const auto nx = r.next_key(first, key);
      if (nx == JsonReader::Next::Error) return false;
      if (nx == JsonReader::Next::End) break;
      if (key == "driver") {
        if (tag) {
          ok = r.fail_data_pending("duplicate field `driver`");
          break;
        }
        if (!r.object_colon()) return false;
        std::size_t t = 0;
        if (!read_tag(r, t)) return false;
        tag = t;
        continue;
      }
      std::string name(key);
      if (!r.object_colon()) return false;
      JsonValue v;
      if (!r.read_value(v)) return false;
      members.push_back(JsonMember{std::move(name), std::move(v)});
    }
  } else {
    for (;;) {
      const auto nx = r.next_element(first);
      if (nx == JsonReader::Next::Error) return false;
      if (nx == JsonReader::Next::End) break;
      if (!tag) {
        std::size_t t = 0;
        if (!read_tag(r, t)) return false;
        tag = t;
        continue;
      }
      JsonValue v;
      if (!r.read_value(v)) return false;
      elements.push_back(std::move(v));
    }
  }
  if (ok && !tag) ok = r.fail_data_pending("missing field `driver`");
  r.leave();
  if (!ok) {
    r.settle_pending(c == '{' ? '}' : ']');
    return false;
  }
  if (!(c == '{' ? r.end_object() : r.end_array())) return false;

  std::string err;
  auto fill = [&](auto variant) {
    err = c == '{' ? fill_from_members(variant, members) : fill_from_elements(variant, elements);
    out.v = std::move(variant);
  };
  switch (*tag) {
    case 0: fill(PostgresAdvancedOptions{}); break;
    case 1: fill(MysqlAdvancedOptions{}); break;
    case 2: fill(MssqlAdvancedOptions{}); break;
    default: fill(OracleAdvancedOptions{}); break;
  }
  if (!err.empty()) return r.fail_data(std::move(err));
  return true;
}

void json_write(JsonWriter& w, const AdvancedOptions& v) {
  w.begin_object();
  std::visit(
      [&](const auto& o) {
        using T = std::remove_cvref_t<decltype(o)>;
        constexpr std::size_t idx = std::is_same_v<T, PostgresAdvancedOptions> ? 0
                                    : std::is_same_v<T, MysqlAdvancedOptions>  ? 1
                                    : std::is_same_v<T, MssqlAdvancedOptions>  ? 2
                                                                               : 3;
        w.member("driver", kTags[idx]);
        VariantMembers<T>::write(w, o);
      },
      v.v);
  w.end_object();
}

std::expected<AdvancedOptions, JsonError> read_advanced_options_json(std::string_view text) {
  return json::read_text<AdvancedOptions>(text);
}
std::string write_advanced_options_json(const AdvancedOptions& v) { return json::write_text(v); }
std::expected<JsonValue, JsonError> advanced_options_to_value(const AdvancedOptions& v) {
  return json::to_value(v);
}

}  // namespace lumvex
