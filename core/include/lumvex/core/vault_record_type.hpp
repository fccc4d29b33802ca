#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace lumvex {

// The kind of vault record a database connection is kept in.
enum class VaultRecordType : std::uint8_t { PamDatabase = 0, DatabaseCredentials = 1 };

// "pam_database" / "database_credentials": the stored JSON form.
std::string_view vault_record_type_text(VaultRecordType t) noexcept;
std::optional<VaultRecordType> parse_vault_record_type(std::string_view text) noexcept;
// "pamDatabase" / "databaseCredentials": the vault service's record type names.
std::string_view vault_record_type_service_name(VaultRecordType t) noexcept;

}  // namespace lumvex
