#include <array>
#include <bitset>

#include <fmt/format.h>

#include "lumvex/auth/credential_payload.hpp"
#include "lumvex/core/json/reader.hpp"
#include "lumvex/core/json/record.hpp"
#include "lumvex/core/records/stored.hpp"
#include "lumvex/core/secret_string.hpp"

namespace lumvex::auth {
namespace {

void wipe_text(std::string& s) noexcept {
  secure_zero(s.data(), s.capacity());
  s.clear();
}

void wipe_optional(std::optional<std::string>& s) noexcept {
  if (s) wipe_text(*s);
  s.reset();
}

// ---- the streaming reader of the payload ----

constexpr std::string_view kPayloadExpecting = "struct CredentialPayload";
constexpr std::string_view kPayloadLength = "struct CredentialPayload with 12 elements";

class PayloadReader {
 public:
  explicit PayloadReader(std::string_view input) : r_(input) {}

  std::expected<CredentialPayload, std::string> read() {
    CredentialPayload p;
    if (!read_payload(p) || !r_.finish()) return std::unexpected(r_.error().message());
    return p;
  }

 private:
  bool read_text(std::string& out) { return r_.read_string(out); }
  // Names and database texts refuse a NUL, as the connect route's do: the client libraries'
  // C strings would cut the text there.
  bool read_name(std::string& out) { return json::NameTextCodec::read(r_, out); }

  bool read_secret(SecretString& out) {
    std::string_view v;
    if (!r_.read_str(v)) return false;
    out.assign(v);
    return true;
  }

  bool read_port(std::optional<std::uint16_t>& out) {
    bool is_null = false;
    if (!r_.take_null(is_null)) return false;
    if (is_null) {
      out.reset();
      return true;
    }
    std::uint64_t n = 0;
    if (!r_.read_unsigned(n, 65535, "u16")) return false;
    out = static_cast<std::uint16_t>(n);
    return true;
  }

  bool read_optional_text(std::optional<std::string>& out, bool name = false) {
    bool is_null = false;
    if (!r_.take_null(is_null)) return false;
    if (is_null) {
      out.reset();
      return true;
    }
    std::string s;
    if (!(name ? read_name(s) : read_text(s))) return false;
    out = std::move(s);
    return true;
  }

  bool persistence_from_name(std::string_view name, std::optional<SessionPersistence>& out) {
    auto p = parse_session_persistence(name);
    if (!p) {
      return r_.fail_data(
          fmt::format("unknown variant `{}`, expected one of `none`, `user`, `resource`", name));
    }
    out = p;
    return true;
  }

  bool read_persistence(std::optional<SessionPersistence>& out) {
    bool is_null = false;
    if (!r_.take_null(is_null)) return false;
    if (is_null) {
      out.reset();
      return true;
    }
    const int c = r_.peek_ws();
    if (c == '"') {
      std::string name;
      if (!read_text(name)) return false;
      return persistence_from_name(name, out);
    }
    if (c != '{') return r_.fail_invalid_type("enum SessionPersistence");
    // The object form: one member named by the variant, whose value is null.
    r_.eat();
    if (!r_.enter()) return false;
    if (r_.peek_ws() != '"') return r_.fail_peek(json_msg::kExpectedValue);
    r_.eat();
    std::string_view key;
    if (!r_.parse_string_body(key)) return false;
    std::string name(key);
    if (!persistence_from_name(name, out)) return false;
    if (!r_.object_colon()) return false;
    bool value_null = false;
    if (!r_.take_null(value_null)) return false;
    if (!value_null) return r_.fail_invalid_type("unit variant");
    r_.leave();
    if (r_.peek_ws() != '}') return r_.peek() < 0 ? r_.fail_peek(json_msg::kEofObject) : r_.fail_peek(json_msg::kExpectedValue);
    r_.eat();
    return true;
  }

  bool read_hosts(std::optional<std::vector<HostEntry>>& out) {
    bool is_null = false;
    if (!r_.take_null(is_null)) return false;
    if (is_null) {
      out.reset();
      return true;
    }
    if (r_.peek_ws() != '[') return r_.fail_invalid_type("a sequence");
    r_.eat();
    if (!r_.enter()) return false;
    std::vector<HostEntry> hosts;
    bool first = true;
    for (;;) {
      const auto n = r_.next_element(first);
      if (n == JsonReader::Next::Error) return false;
      if (n == JsonReader::Next::End) break;
      HostEntry h;
      if (!json_read(r_, h)) return false;
      hosts.push_back(std::move(h));
    }
    r_.leave();
    if (!r_.end_array()) return false;
    out = std::move(hosts);
    return true;
  }

  bool read_advanced(std::optional<AdvancedOptions>& out) {
    bool is_null = false;
    if (!r_.take_null(is_null)) return false;
    if (is_null) {
      out.reset();
      return true;
    }
    AdvancedOptions opts;
    if (!json_read(r_, opts)) return false;
    out = std::move(opts);
    return true;
  }

  enum Member : std::uint8_t {
    kType, kHost, kPort, kUsername, kPassword, kDatabase, kSslMode, kUserId, kSessionPersistence, kResourceId,
    kHosts, kAdvancedOptions, kMemberCount,
  };

  static constexpr std::array<std::string_view, kMemberCount> kNames{
      "type",     "host",    "port",    "username",           "password",    "database",
      "ssl_mode", "user_id", "session_persistence", "resource_id", "hosts", "advanced_options"};

  bool read_member(CredentialPayload& p, std::size_t m) {
    switch (m) {
      case kType: return read_text(p.type);
      case kHost: return read_name(p.host);
      case kPort: return read_port(p.port);
      case kUsername: return read_name(p.username);
      case kPassword: return read_secret(p.password);
      case kDatabase: return read_name(p.database);
      case kSslMode: return read_optional_text(p.ssl_mode);
      case kUserId: return read_optional_text(p.user_id, true);
      case kSessionPersistence: return read_persistence(p.session_persistence);
      case kResourceId: return read_optional_text(p.resource_id);
      case kHosts: return read_hosts(p.hosts);
      case kAdvancedOptions: return read_advanced(p.advanced_options);
      default: return false;
    }
  }

  bool read_payload(CredentialPayload& p) {
    const int c = r_.peek_ws();
    if (c < 0) return r_.fail_peek(json_msg::kEofValue);
    if (c == '[') return read_array_form(p);
    if (c != '{') return r_.fail_invalid_type(kPayloadExpecting);
    r_.eat();
    if (!r_.enter()) return false;
    std::bitset<kMemberCount> seen;
    bool first = true;
    for (;;) {
      std::string_view key;
      const auto n = r_.next_key(first, key);
      if (n == JsonReader::Next::Error) return false;
      if (n == JsonReader::Next::End) break;
      std::size_t m = kMemberCount;
      for (std::size_t i = 0; i < kMemberCount; ++i) {
        if (kNames[i] == key) m = i;
      }
      if (m == kMemberCount) {
        if (!r_.object_colon() || !r_.skip_value()) return false;
        continue;
      }
      if (seen.test(m)) {
        r_.fail_data_pending(fmt::format("duplicate field `{}`", kNames[m]));
        r_.settle_pending('}');
        return false;
      }
      seen.set(m);
      if (!r_.object_colon() || !read_member(p, m)) return false;
    }
    r_.leave();
    for (auto required : {kType, kHost}) {
      if (!seen.test(required)) {
        r_.fail_data_pending(fmt::format("missing field `{}`", kNames[required]));
        r_.settle_pending('}');
        return false;
      }
    }
    return r_.end_object();
  }

  bool read_array_form(CredentialPayload& p) {
    r_.eat();
    if (!r_.enter()) return false;
    bool first = true;
    for (std::size_t m = 0; m < kMemberCount; ++m) {
      const auto n = r_.next_element(first);
      if (n == JsonReader::Next::Error) return false;
      if (n == JsonReader::Next::End) {
        // Missing values at the end: defaults where the record has them, else an error
        // at the first member without one.
        for (std::size_t k = m; k < kMemberCount; ++k) {
          if (k == kType || k == kHost || k == kPort || k == kSslMode) {
            r_.fail_data_pending(fmt::format("invalid length {}, expected {}", k, kPayloadLength));
            r_.settle_pending(']');
            return false;
          }
        }
        break;
      }
      if (!read_member(p, m)) return false;
    }
    r_.leave();
    return r_.end_array();
  }

  JsonReader r_;
};

}  // namespace

CredentialPayload::CredentialPayload(CredentialPayload&& other) noexcept
    : type(std::move(other.type)),
      host(std::move(other.host)),
      port(other.port),
      username(std::move(other.username)),
      password(std::move(other.password)),
      database(std::move(other.database)),
      ssl_mode(std::move(other.ssl_mode)),
      user_id(std::move(other.user_id)),
      session_persistence(other.session_persistence),
      resource_id(std::move(other.resource_id)),
      hosts(std::move(other.hosts)),
      advanced_options(std::move(other.advanced_options)) {
  other.wipe();
}

CredentialPayload& CredentialPayload::operator=(const CredentialPayload& other) {
  if (this != &other) {
    CredentialPayload copy(other);
    *this = std::move(copy);
  }
  return *this;
}

CredentialPayload& CredentialPayload::operator=(CredentialPayload&& other) noexcept {
  if (this != &other) {
    wipe();
    type = std::move(other.type);
    host = std::move(other.host);
    port = other.port;
    username = std::move(other.username);
    password = std::move(other.password);
    database = std::move(other.database);
    ssl_mode = std::move(other.ssl_mode);
    user_id = std::move(other.user_id);
    session_persistence = other.session_persistence;
    resource_id = std::move(other.resource_id);
    hosts = std::move(other.hosts);
    advanced_options = std::move(other.advanced_options);
    other.wipe();
  }
  return *this;
}

CredentialPayload::~CredentialPayload() { wipe(); }

void CredentialPayload::wipe() noexcept {
  wipe_text(type);
  wipe_text(host);
  port.reset();
  wipe_text(username);
  password.wipe();
  wipe_text(database);
  wipe_optional(ssl_mode);
  wipe_optional(user_id);
  wipe_optional(resource_id);
}

std::expected<CredentialPayload, std::string> read_credential_payload_json(std::string_view bytes) {
  return PayloadReader(bytes).read();
}

}  // namespace lumvex::auth
