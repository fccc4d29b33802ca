#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lumvex/core/app_error.hpp"
#include "lumvex/core/database_type.hpp"
#include "lumvex/core/secret_string.hpp"
#include "lumvex/core/vault_record_type.hpp"

namespace lumvex {

struct HostEntry {
  std::string host;
  std::optional<std::uint16_t> port;
  bool operator==(const HostEntry&) const = default;
};

enum class SslMode : std::uint8_t { Disable = 0, Prefer = 1, Require = 2 };
std::string_view ssl_mode_text(SslMode m) noexcept;
std::optional<SslMode> parse_ssl_mode(std::string_view text) noexcept;  // exact texts

enum class TargetSessionAttrs : std::uint8_t { Any, ReadWrite, ReadOnly, Primary, Standby, PreferStandby };
enum class LoadBalanceHosts : std::uint8_t { Disable, Random };
enum class MssqlAuthMode : std::uint8_t { SqlServer, AadToken, Windows };
enum class OracleDriverMode : std::uint8_t { Auto, Thin, Thick };
enum class ProxyTlsVerify : std::uint8_t { None, SelfSigned, CaFile };

std::string_view target_session_attrs_text(TargetSessionAttrs v) noexcept;
std::string_view load_balance_hosts_text(LoadBalanceHosts v) noexcept;
std::string_view mssql_auth_mode_text(MssqlAuthMode v) noexcept;
std::string_view oracle_driver_mode_text(OracleDriverMode v) noexcept;
std::string_view proxy_tls_verify_text(ProxyTlsVerify v) noexcept;

struct PostgresAdvancedOptions {
  std::optional<TargetSessionAttrs> target_session_attrs;
  std::optional<LoadBalanceHosts> load_balance_hosts;
  std::optional<std::uint32_t> connect_timeout_secs;
  bool operator==(const PostgresAdvancedOptions&) const = default;
};
struct MysqlAdvancedOptions {
  std::optional<LoadBalanceHosts> load_balance_hosts;
  std::optional<std::uint32_t> connect_timeout_secs;
  bool operator==(const MysqlAdvancedOptions&) const = default;
};
struct MssqlAdvancedOptions {
  std::optional<std::string> failover_partner;
  std::optional<std::uint32_t> connect_timeout_secs;
  std::optional<bool> multi_subnet_failover;
  std::optional<bool> trust_server_certificate;
  std::optional<bool> encrypt;
  std::optional<MssqlAuthMode> auth_mode;
  bool operator==(const MssqlAdvancedOptions&) const = default;
};
struct OracleAdvancedOptions {
  std::optional<bool> load_balance;
  std::optional<std::uint32_t> connect_timeout_secs;
  std::optional<std::string> connection_string_override;
  std::optional<OracleDriverMode> driver_mode;
  std::optional<bool> use_proxy_auth;
  std::optional<ProxyTlsVerify> proxy_tls_verify;
  std::optional<std::string> proxy_tls_ca_path;
  bool operator==(const OracleAdvancedOptions&) const = default;
};

// Per-driver options, tagged in JSON by "driver" (the kind's wire name).
struct AdvancedOptions {
  std::variant<PostgresAdvancedOptions, MysqlAdvancedOptions, MssqlAdvancedOptions, OracleAdvancedOptions> v;
  DatabaseType driver() const noexcept;
  const MssqlAdvancedOptions* mssql() const noexcept { return std::get_if<MssqlAdvancedOptions>(&v); }
  bool operator==(const AdvancedOptions&) const = default;
};

// The form kept with a saved connection: the Oracle override is never stored.
AdvancedOptions advanced_options_for_storage(const AdvancedOptions& options);

// The validated connection settings handed to a driver factory.
struct ConnectRequest {
  DatabaseType type = DatabaseType::Sqlite;
  std::string host;  // one host, a comma-separated list, or a SQLite path
  std::optional<std::uint16_t> port;
  std::optional<std::vector<HostEntry>> hosts;
  std::string username;
  SecretString password;  // the access token in the "aad_token" mode
  std::string database;
  SslMode ssl_mode = SslMode::Prefer;
  std::optional<AdvancedOptions> advanced_options;
  // SQLite: make the database file when it does not exist (otherwise that is an error).
  bool create_if_missing = false;
};

struct ResolvedHost {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const ResolvedHost&) const = default;
};

enum class ConnectionSource : std::uint8_t { Local = 0, Vault = 1 };
std::string_view connection_source_text(ConnectionSource s) noexcept;

struct VaultBinding {
  std::string vault_id;
  std::string vault_name;
  std::string record_uid;
  VaultRecordType record_type = VaultRecordType::PamDatabase;
  bool has_credentials = false;
  bool operator==(const VaultBinding&) const = default;
};

// What the user keeps of a connection; the password lives in the secret store.
struct SavedConnection {
  std::string id;
  std::string name;
  std::string database_type;  // any text on reading; normally a wire name
  std::string host;
  std::optional<std::uint16_t> port;
  std::string database;
  std::string username;
  bool has_password = false;
  std::optional<AdvancedOptions> advanced_options;
  std::optional<SslMode> ssl_mode;
  std::optional<std::vector<HostEntry>> hosts;
  std::string created_at;
  std::string updated_at;
  ConnectionSource source = ConnectionSource::Local;
  std::optional<VaultBinding> vault;
  std::optional<std::string> vqm_record_uid;
  std::optional<VaultRecordType> record_type_override;
  bool operator==(const SavedConnection&) const = default;
};

// Host lists. Errors are plain texts; callers wrap them in their own error.
std::expected<std::vector<ResolvedHost>, std::string> resolve_hosts(const ConnectRequest& request);
inline std::expected<std::vector<ResolvedHost>, std::string> resolve_hosts_for_request(const ConnectRequest& r) {
  return resolve_hosts(r);
}
std::expected<std::vector<ResolvedHost>, std::string> parse_hosts(std::string_view text, std::uint16_t default_port);
std::expected<void, std::string> validate_host_text(std::string_view host);
// "host:port: <error text>", one line of a cluster failure message.
std::string format_host_error(std::string_view host, std::uint16_t port, const AppError& error);

MssqlAuthMode effective_mssql_auth_mode(const ConnectRequest& request);
std::expected<void, std::string> validate_mssql_auth(const ConnectRequest& request);
MssqlAuthMode saved_connection_auth_mode(const SavedConnection& connection);
bool same_connection_identity(const SavedConnection& a, const SavedConnection& b);

}  // namespace lumvex
