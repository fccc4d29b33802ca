#include <gtest/gtest.h>

#include "lumvex/core/connection.hpp"

using namespace lumvex;

namespace {
ConnectRequest request(DatabaseType t, std::string host, std::optional<std::uint16_t> port = {}) {
  ConnectRequest r;
  r.type = t;
  r.host = std::move(host);
  r.port = port;
  return r;
}
std::string show(const std::expected<std::vector<ResolvedHost>, std::string>& r) {
  if (!r) return "error: " + r.error();
  std::string out;
  for (const auto& h : *r) out += (out.empty() ? "" : ",") + h.host + ":" + std::to_string(h.port);
  return out;
}
}  // namespace

TEST(HostLists, parse_hosts_cases) {
  struct Case {
    const char* text;
    std::uint16_t default_port;
    const char* want;
  } cases[] = {
      {"h1:5433, h2", 5432, "h1:5433,h2:5432"},
      {"db1:+5432", 1, "db1:5432"},
      {"my_host-1.db", 5432, "my_host-1.db:5432"},
      {"db1:70000", 5432, "error: invalid port '70000' for host 'db1'"},
      {"db1:", 5432, "error: invalid port '' for host 'db1'"},
      {"db1:+", 5432, "error: invalid port '+' for host 'db1'"},
      {"db1:0", 5432, "error: port must be between 1 and 65535"},
      {"h1,", 5432, "error: host must not be empty"},
      {"   ", 5432, "error: host must not be empty"},
      {":5432", 5432, "error: host must not be empty"},
      {"[::1]:5432", 5432, "error: invalid characters in host '[::1]'"},
      {"::1", 5432, "error: invalid characters in host ':'"},
      {"db 1:5432", 5432, "error: invalid characters in host 'db 1'"},
      {"jdbc:postgresql://x", 5432, "error: JDBC URLs are not supported. Enter hosts as 'h1:5432,h2:5432'."},
      // Only the lower-case prefix is caught; the rest fails on its port.
      {"JDBC:x", 5432, "error: invalid port 'x' for host 'JDBC'"},
      {"h1", 0, "error: default_port must not be zero"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(parse_hosts(c.text, c.default_port)), c.want) << c.text;
}

TEST(HostLists, resolve_hosts_uses_entry_request_and_kind_ports) {
  auto r = request(DatabaseType::Postgres, "ignored", 6000);
  r.hosts = std::vector<HostEntry>{{"a", 7000}, {"b", std::nullopt}};
  EXPECT_EQ(show(resolve_hosts(r)), "a:7000,b:6000");

  auto pg = request(DatabaseType::Postgres, "h1:5433, h2");
  EXPECT_EQ(show(resolve_hosts(pg)), "h1:5433,h2:5432");

  auto lite = request(DatabaseType::Sqlite, "file.db");
  EXPECT_EQ(show(resolve_hosts(lite)), "error: no default port for Sqlite and none specified");
  lite.port = 9;
  lite.host = "localhost";
  EXPECT_EQ(show(resolve_hosts(lite)), "localhost:9");

  auto empty = request(DatabaseType::Mysql, "set");
  empty.hosts = std::vector<HostEntry>{};
  EXPECT_EQ(show(resolve_hosts(empty)), "error: hosts list is empty");

  auto blank = request(DatabaseType::Mysql, "");
  blank.hosts = std::vector<HostEntry>{{" a", std::nullopt}};
  EXPECT_EQ(show(resolve_hosts(blank)), "error: invalid characters in host ' a'");

  auto zero = request(DatabaseType::Mysql, "", 0);
  zero.hosts = std::vector<HostEntry>{{"a", std::nullopt}};
  EXPECT_EQ(show(resolve_hosts(zero)), "error: port must be between 1 and 65535");
  zero.hosts.reset();
  zero.host = "a";
  EXPECT_EQ(show(resolve_hosts(zero)), "error: default_port must not be zero");
}

TEST(HostLists, format_host_error_joins_host_port_and_text) {
  EXPECT_EQ(format_host_error("h", 1, AppError(errors::InvalidCredentials{})), "h:1: Invalid username or password");
}

TEST(MssqlAuth, effective_mode_and_validation) {
  auto r = request(DatabaseType::Mssql, "h");
  r.username = "CORP\\bob";
  EXPECT_EQ(effective_mssql_auth_mode(r), MssqlAuthMode::Windows);
  EXPECT_TRUE(validate_mssql_auth(r));
  r.username = "CORP\\";
  EXPECT_EQ(validate_mssql_auth(r).error(), "Windows authentication requires a username in DOMAIN\\user form");
  r.username = "sa";
  EXPECT_EQ(effective_mssql_auth_mode(r), MssqlAuthMode::SqlServer);

  MssqlAdvancedOptions m;
  m.auth_mode = MssqlAuthMode::AadToken;
  m.encrypt = false;
  r.advanced_options = AdvancedOptions{m};
  EXPECT_EQ(validate_mssql_auth(r).error(),
            "Azure AD authentication requires an encrypted connection; remove the encryption opt-out");
  m.encrypt = true;
  r.advanced_options = AdvancedOptions{m};
  EXPECT_EQ(validate_mssql_auth(r).error(), "Azure AD authentication requires an access token");
  r.password = SecretString("token");
  EXPECT_TRUE(validate_mssql_auth(r));

  // The explicit mode wins whatever the kind.
  auto pg = request(DatabaseType::Postgres, "h");
  pg.advanced_options = AdvancedOptions{m};
  EXPECT_EQ(effective_mssql_auth_mode(pg), MssqlAuthMode::AadToken);
  EXPECT_TRUE(validate_mssql_auth(pg));

  MssqlAdvancedOptions win;
  win.auth_mode = MssqlAuthMode::Windows;
  r.advanced_options = AdvancedOptions{win};
  r.username = "bob";
  EXPECT_TRUE(validate_mssql_auth(r));
}

TEST(SavedConnections, identity_ignores_host_case_only) {
  SavedConnection a;
  a.database_type = "postgres";
  a.host = "DB.example";
  a.database = "app";
  a.username = "u";
  SavedConnection b = a;
  b.host = "db.EXAMPLE";
  b.name = "other name";
  EXPECT_TRUE(same_connection_identity(a, b));
  b.database = "APP";
  EXPECT_FALSE(same_connection_identity(a, b));
  b = a;
  b.port = 5432;
  EXPECT_FALSE(same_connection_identity(a, b));

  SavedConnection m1 = a, m2 = a;
  m1.database_type = m2.database_type = "MSSQL";
  m1.username = m2.username = "D\\u";
  EXPECT_TRUE(same_connection_identity(m1, m2));
  MssqlAdvancedOptions sql;
  sql.auth_mode = MssqlAuthMode::SqlServer;
  m2.advanced_options = AdvancedOptions{sql};
  // An explicit sql_server still counts as windows for a DOMAIN\user name.
  EXPECT_TRUE(same_connection_identity(m1, m2));
}

TEST(AdvancedOptions, storage_form_drops_the_oracle_override) {
  OracleAdvancedOptions o;
  o.connection_string_override = "(DESCRIPTION=...)";
  o.load_balance = true;
  auto stored = advanced_options_for_storage(AdvancedOptions{o});
  const auto& so = std::get<OracleAdvancedOptions>(stored.v);
  EXPECT_FALSE(so.connection_string_override);
  EXPECT_EQ(so.load_balance, true);
  EXPECT_EQ(stored.driver(), DatabaseType::Oracle);
}
