/*
 * Validates and resolves host lists, parses ports, maps connection enums to text and decides the
 * SQL Server authentication mode. parse_hosts splits one host field that may hold a comma list.
 * resolve_hosts chooses between that field and an explicit host list, falling back on the request
 * port and then the type's default port. auth_mode_rule is shared by requests and saved
 * connections, so both derive the mode the same way, and same_connection_identity compares using
 * that derived mode. Copies made for storage drop the Oracle connection-string override.
 */
#include "lumvex/core/ascii.hpp"
#include "lumvex/core/connection.hpp"

#include <fmt/format.h>

namespace lumvex {
namespace {

// "+digits" or "digits", value at most 65535.
std::optional<std::uint32_t> parse_port_text(std::string_view t) {
  // A single leading '+' is accepted and dropped, so "+" alone then fails as empty.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    // The check runs after each digit, so the value cannot overflow: "70000" stops once it passes
    // 65535. Leading zeros pass, so "0080" gives 80. Zero is returned as is, and callers reject
    // it.
    if (v > 65535) return std::nullopt;
  }
  return v;
}

constexpr std::string_view kPortRange = "port must be between 1 and 65535";

// An explicit AadToken or Windows mode in the SQL Server options wins. An explicit SqlServer mode
// is not returned here, so a username with a backslash, such as "CORP\ann", still yields Windows.
// Non-SQL Server types otherwise get SqlServer.
MssqlAuthMode auth_mode_rule(bool is_mssql, const std::optional<AdvancedOptions>& opts, std::string_view username) {
  if (opts) {
    if (const auto* m = opts->mssql(); m && m->auth_mode &&
                                       (*m->auth_mode == MssqlAuthMode::AadToken || *m->auth_mode == MssqlAuthMode::Windows))
      return *m->auth_mode;
  }
  if (!is_mssql) return MssqlAuthMode::SqlServer;
  return username.find('\\') != std::string_view::npos ? MssqlAuthMode::Windows : MssqlAuthMode::SqlServer;
}

}  // namespace

std::string_view ssl_mode_text(SslMode m) noexcept {
  switch (m) {
    case SslMode::Disable: return "disable";
    case SslMode::Prefer: return "prefer";
    case SslMode::Require: return "require";
  }
  return "prefer";
}
std::optional<SslMode> parse_ssl_mode(std::string_view t) noexcept {
  if (t == "disable") return SslMode::Disable;
  if (t == "prefer") return SslMode::Prefer;
  if (t == "require") return SslMode::Require;
  return std::nullopt;
}

std::string_view target_session_attrs_text(TargetSessionAttrs v) noexcept {
  static constexpr std::string_view k[] = {"any", "read-write", "read-only", "primary", "standby", "prefer-standby"};
  return k[static_cast<std::size_t>(v) % 6];
}
std::string_view load_balance_hosts_text(LoadBalanceHosts v) noexcept {
  return v == LoadBalanceHosts::Disable ? "disable" : "random";
}
std::string_view mssql_auth_mode_text(MssqlAuthMode v) noexcept {
  static constexpr std::string_view k[] = {"sql_server", "aad_token", "windows"};
  return k[static_cast<std::size_t>(v) % 3];
}
std::string_view oracle_driver_mode_text(OracleDriverMode v) noexcept {
  static constexpr std::string_view k[] = {"auto", "thin", "thick"};
  return k[static_cast<std::size_t>(v) % 3];
}
std::string_view proxy_tls_verify_text(ProxyTlsVerify v) noexcept {
  static constexpr std::string_view k[] = {"none", "self-signed", "ca-file"};
  return k[static_cast<std::size_t>(v) % 3];
}
std::string_view connection_source_text(ConnectionSource s) noexcept {
  return s == ConnectionSource::Local ? "local" : "vault";
}

DatabaseType AdvancedOptions::driver() const noexcept {
  static constexpr DatabaseType k[] = {DatabaseType::Postgres, DatabaseType::Mysql, DatabaseType::Mssql,
                                       DatabaseType::Oracle};
  // The variant's active alternative index selects the type, so the variant's alternatives must
  // stay in this order.
  return k[v.index()];
}

AdvancedOptions advanced_options_for_storage(const AdvancedOptions& options) {
  AdvancedOptions copy = options;
  // Only the Oracle connection-string override is cleared on the copy. Other drivers' options pass
  // through unchanged.
  if (auto* o = std::get_if<OracleAdvancedOptions>(&copy.v)) o->connection_string_override.reset();
  return copy;
}

std::expected<void, std::string> validate_host_text(std::string_view host) {
  if (host.empty()) return std::unexpected(std::string("host must not be empty"));
  // Only ASCII letters, digits, '-', '.' and '_' are allowed, so any host containing ':' (an IPv6
  // literal, for example) is rejected.
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_';
    if (!ok) return std::unexpected(fmt::format("invalid characters in host '{}'", host));
  }
  return {};
}

std::expected<std::vector<ResolvedHost>, std::string> parse_hosts(std::string_view text, std::uint16_t default_port) {
  if (default_port == 0) return std::unexpected(std::string("default_port must not be zero"));
  std::string_view all = trim_ascii(text);
  if (all.empty()) return std::unexpected(std::string("host must not be empty"));
  // The check runs after trimming, so leading spaces before "jdbc:" still produce this message.
  if (all.starts_with("jdbc:"))
    return std::unexpected(std::string("JDBC URLs are not supported. Enter hosts as 'h1:5432,h2:5432'."));
  std::vector<ResolvedHost> out;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = all.find(',', start);
    // Each comma-separated piece is trimmed. An empty piece, as in "h1,,h2" or a trailing comma,
    // fails the whole list.
    std::string_view piece = trim_ascii(all.substr(start, comma == std::string_view::npos ? all.npos : comma - start));
    if (piece.empty()) return std::unexpected(std::string("host must not be empty"));
    std::string_view host = piece;
    std::uint16_t port = default_port;
    // The last ':' splits host from port. "db:5433" gives port 5433, "db:" fails as an empty port,
    // and a piece with no ':' takes default_port.
    if (auto colon = piece.rfind(':'); colon != std::string_view::npos) {
      host = piece.substr(0, colon);
      std::string_view port_text = piece.substr(colon + 1);
      auto p = parse_port_text(port_text);
      if (!p) return std::unexpected(fmt::format("invalid port '{}' for host '{}'", port_text, host));
      // A zero port parses but is rejected as out of range.
      if (*p == 0) return std::unexpected(std::string(kPortRange));
      port = static_cast<std::uint16_t>(*p);
    }
    if (auto ok = validate_host_text(host); !ok) return std::unexpected(ok.error());
    out.push_back(ResolvedHost{std::string(host), port});
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::expected<std::vector<ResolvedHost>, std::string> resolve_hosts(const ConnectRequest& r) {
  std::optional<std::uint16_t> kind_default = default_port(r.type);
  // The request port overrides the type default. A type without a default port, such as SQLite,
  // fails unless the request sets one.
  if (!r.port && !kind_default)
    return std::unexpected(fmt::format("no default port for {} and none specified", debug_name(r.type)));
  std::uint16_t request_default = r.port ? *r.port : *kind_default;
  // Without an explicit list, the single host text is parsed, and that text may itself be a comma
  // list.
  if (!r.hosts) return parse_hosts(r.host, request_default);
  if (r.hosts->empty()) return std::unexpected(std::string("hosts list is empty"));
  std::vector<ResolvedHost> out;
  out.reserve(r.hosts->size());
  for (const auto& e : *r.hosts) {
    if (auto ok = validate_host_text(e.host); !ok) return std::unexpected(ok.error());
    // Each entry's own port beats the request default. A port of 0 from either source is rejected.
    std::uint16_t port = e.port ? *e.port : request_default;
    if (port == 0) return std::unexpected(std::string(kPortRange));
    out.push_back(ResolvedHost{e.host, port});
  }
  return out;
}

std::string format_host_error(std::string_view host, std::uint16_t port, const AppError& error) {
  return fmt::format("{}:{}: {}", host, port, error.message());
}

MssqlAuthMode effective_mssql_auth_mode(const ConnectRequest& r) {
  return auth_mode_rule(r.type == DatabaseType::Mssql, r.advanced_options, r.username);
}

MssqlAuthMode saved_connection_auth_mode(const SavedConnection& c) {
  return auth_mode_rule(iequals_ascii(c.database_type, "mssql"), c.advanced_options, c.username);
}

std::expected<void, std::string> validate_mssql_auth(const ConnectRequest& r) {
  if (r.type != DatabaseType::Mssql) return {};
  std::optional<MssqlAuthMode> mode;
  std::optional<bool> encrypt;
  if (r.advanced_options) {
    if (const auto* m = r.advanced_options->mssql()) {
      mode = m->auth_mode;
      encrypt = m->encrypt;
    }
  }
  // Azure AD requires that encryption is not explicitly turned off; an unset flag passes. The
  // password field carries the access token.
  if (mode == MssqlAuthMode::AadToken) {
    if (encrypt == false)
      return std::unexpected(
          std::string("Azure AD authentication requires an encrypted connection; remove the encryption opt-out"));
    if (r.password.empty()) return std::unexpected(std::string("Azure AD authentication requires an access token"));
    return {};
  }
  // When the mode is not Windows and the username has no backslash, nothing more is checked. A
  // backslash username under SqlServer mode still gets the Windows check.
  if (mode != MssqlAuthMode::Windows && r.username.find('\\') == std::string::npos) return {};
  std::string_view user = r.username;
  if (auto bs = user.find('\\'); bs != std::string_view::npos) user = user.substr(bs + 1);
  // "CORP\" leaves nothing after the backslash and fails. An empty username with explicit Windows
  // mode also fails.
  if (user.empty()) return std::unexpected(std::string("Windows authentication requires a username in DOMAIN\\user form"));
  return {};
}

bool same_connection_identity(const SavedConnection& a, const SavedConnection& b) {
  // Host compares case-insensitively and the other fields compare exactly. The derived auth mode
  // is part of identity, so the same user under SQL and Windows authentication counts as two
  // connections.
  return a.database_type == b.database_type && iequals_ascii(a.host, b.host) && a.port == b.port &&
         a.database == b.database && a.username == b.username &&
         saved_connection_auth_mode(a) == saved_connection_auth_mode(b);
}

}  // namespace lumvex
