/*
 * Keeps each database type's spellings and default port in one table indexed by enum value. It
 * also parses user text, including aliases, into a type, and converts vault record types to and
 * from their stored and service-side text.
 */
#include "lumvex/core/database_type.hpp"

#include <array>

#include "lumvex/core/vault_record_type.hpp"
#include "unicode.hpp"

namespace lumvex {
namespace {

struct KindInfo {
  std::string_view wire, display, debug;
  std::optional<std::uint16_t> port;
};
// Row i belongs to DatabaseType value i, so the order must match the enum. SQLite has no default
// port.
constexpr std::array<KindInfo, 6> kKinds{{
    {"postgres", "PostgreSQL", "Postgres", 5432},
    {"mysql", "MySQL", "Mysql", 3306},
    {"sqlite", "SQLite", "Sqlite", std::nullopt},
    {"mssql", "SQL Server", "Mssql", 1433},
    {"oracle", "Oracle", "Oracle", 1521},
    {"redshift", "Amazon Redshift", "Redshift", 5439},
}};

// The modulo wraps an out-of-range value to a valid row instead of reading past the table.
const KindInfo& info(DatabaseType t) { return kKinds[static_cast<std::size_t>(t) % kKinds.size()]; }

}  // namespace

std::string_view wire_name(DatabaseType t) noexcept { return info(t).wire; }
std::string_view display_name(DatabaseType t) noexcept { return info(t).display; }
std::string_view debug_name(DatabaseType t) noexcept { return info(t).debug; }
std::optional<std::uint16_t> default_port(DatabaseType t) noexcept { return info(t).port; }

std::expected<DatabaseType, std::string> parse_database_type(std::string_view text) {
  struct Alias {
    std::string_view text;
    DatabaseType type;
  };
  static constexpr Alias kAliases[] = {
      {"postgres", DatabaseType::Postgres}, {"postgresql", DatabaseType::Postgres},
      {"mysql", DatabaseType::Mysql},       {"mariadb", DatabaseType::Mysql},
      {"sqlite", DatabaseType::Sqlite},     {"sqlite3", DatabaseType::Sqlite},
      {"mssql", DatabaseType::Mssql},       {"sqlserver", DatabaseType::Mssql},
      {"sql-server", DatabaseType::Mssql},  {"oracle", DatabaseType::Oracle},
      {"redshift", DatabaseType::Redshift}, {"amazon redshift", DatabaseType::Redshift},
  };
  // Matching uses Unicode lowercasing, so "PostgreSQL" and "MariaDB" both match. Surrounding
  // spaces are not trimmed, so padded text fails.
  std::string lowered = unicode::to_lower(text);
  for (const auto& a : kAliases)
    if (lowered == a.text) return a.type;
  // The error echoes the lowered text, not the text as given.
  return std::unexpected("Unknown database type: " + lowered);
}

std::string_view vault_record_type_text(VaultRecordType t) noexcept {
  return t == VaultRecordType::PamDatabase ? "pam_database" : "database_credentials";
}
std::optional<VaultRecordType> parse_vault_record_type(std::string_view text) noexcept {
  if (text == "pam_database") return VaultRecordType::PamDatabase;
  if (text == "database_credentials") return VaultRecordType::DatabaseCredentials;
  return std::nullopt;
}
std::string_view vault_record_type_service_name(VaultRecordType t) noexcept {
  // Service-side names use camel case while stored text uses underscores, for example
  // "pamDatabase" against "pam_database".
  return t == VaultRecordType::PamDatabase ? "pamDatabase" : "databaseCredentials";
}

}  // namespace lumvex
