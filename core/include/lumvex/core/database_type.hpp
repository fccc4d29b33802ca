#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace lumvex {

// The numeric values are stored as single bytes and index fixed tables: never reorder.
enum class DatabaseType : std::uint8_t {
  Postgres = 0,
  Mysql = 1,
  Sqlite = 2,
  Mssql = 3,
  Oracle = 4,
  Redshift = 5,
};

inline constexpr DatabaseType kAllDatabaseTypes[] = {
    DatabaseType::Postgres, DatabaseType::Mysql,  DatabaseType::Sqlite,
    DatabaseType::Mssql,    DatabaseType::Oracle, DatabaseType::Redshift};

// "postgres", "mysql", ...: the form written for machines (JSON, storage keys).
std::string_view wire_name(DatabaseType t) noexcept;
// "PostgreSQL", "SQL Server", "Amazon Redshift", ...: the form shown to people.
std::string_view display_name(DatabaseType t) noexcept;
// "Postgres", "Mssql", ...: diagnostics and a few user texts.
std::string_view debug_name(DatabaseType t) noexcept;
std::optional<std::uint16_t> default_port(DatabaseType t) noexcept;

// Full Unicode lower-casing, no trimming, then an exact match against the accepted spellings.
std::expected<DatabaseType, std::string> parse_database_type(std::string_view text);

}  // namespace lumvex
