#pragma once
#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumvex/core/connection.hpp"
#include "lumvex/core/database_type.hpp"
#include "lumvex/core/json/value.hpp"
#include "lumvex/core/profile.hpp"
#include "lumvex/core/records/responses.hpp"
#include "lumvex/core/secret_string.hpp"
#include "lumvex/core/vault_record_type.hpp"
#include "lumvex/vault_sdk/client.hpp"
#include "lumvex/vault_sdk/folders.hpp"
#include "lumvex/vault_sdk/records.hpp"

namespace lumvex::storage::vault_storage {

inline constexpr std::string_view kLocalIdLabel = "lumvexdb_local_id";
inline constexpr std::string_view kPreferencesTitle = "LumvexDB Preferences";

// ---- saved connections as records ----------------------------------------------------

struct RecordParseError {
  enum class Kind : std::uint8_t { MissingField, MalformedField };
  Kind kind = Kind::MissingField;
  std::string name;
  std::string display() const;
  bool operator==(const RecordParseError&) const = default;
};

struct PamDatabaseFields {
  std::string host;
  std::optional<std::uint16_t> port;
  std::string database;
  DatabaseType database_type = DatabaseType::Postgres;
  std::optional<std::string> user_record_uid;
};
struct DatabaseCredentialsFields {
  std::string host;
  std::optional<std::uint16_t> port;
  std::string database;
  DatabaseType database_type = DatabaseType::Postgres;
  std::string login;
  std::optional<SecretString> password;
};
struct LoginCredentials {
  std::string login;
  SecretString password;
};

// "pamDatabase" or "databaseCredentials".
std::string_view record_type_name(VaultRecordType t) noexcept;
vault_sdk::RecordCreate connection_to_vault_record(const SavedConnection& c, const std::optional<SecretString>& password,
                                                   VaultRecordType type);
// The record's decrypted members as one object.
JsonValue record_data_to_json(const vault_sdk::VaultRecord& r);
std::optional<JsonValue> find_record_field(const JsonValue& data, std::string_view name);
std::optional<std::string> find_custom_field(const JsonValue& data, std::string_view label);
std::optional<std::uint16_t> port_from_json_value(const JsonValue& v);
std::optional<DatabaseType> parse_database_type_alias(std::string_view text);

std::expected<PamDatabaseFields, RecordParseError> parse_pam_database_record(const JsonValue& data);
std::expected<DatabaseCredentialsFields, RecordParseError> parse_database_credentials_record(const JsonValue& data);
std::optional<std::string> collect_linked_user_records(const std::vector<JsonValue>& links);
// The login (empty when absent) and the password (required).
std::expected<LoginCredentials, RecordParseError> record_login_value(const JsonValue& data);

// ---- vault connection entries ----------------------------------------------------------

struct VaultIdentity {
  std::string vault_id;
  std::string vault_name;
};
SavedConnection pam_record_to_saved_connection(const VaultIdentity& vault, const vault_sdk::VaultRecord& record,
                                               const PamDatabaseFields& fields, std::string_view now);
SavedConnection credentials_record_to_saved_connection(const VaultIdentity& vault, const vault_sdk::VaultRecord& record,
                                                       const DatabaseCredentialsFields& fields, std::string_view now);

// ---- sync ----------------------------------------------------------------------------

// The storage sync's shared progress; read and written without locks.
struct SyncProgressView {
  std::atomic<std::uint64_t>* total = nullptr;
  std::atomic<std::uint64_t>* completed = nullptr;
  std::atomic<bool>* in_progress = nullptr;
  std::atomic<bool>* cancelled = nullptr;
};

struct SyncError {
  enum class Kind : std::uint8_t { Vault, Serializer, Cancelled };
  Kind kind = Kind::Vault;
  std::string message;  // Vault: prefix + SDK text; Serializer: the record error's text
  // Cancelled: the records written before the stop (local id -> record uid).
  std::map<std::string, std::string> record_uids;
  std::string display() const;
  bool operator==(const SyncError&) const = default;
};

struct UpsertOutcome {
  enum class Kind : std::uint8_t { Created, Updated, Unchanged };
  Kind kind = Kind::Created;
  std::string record_uid;  // empty for the preferences record
  std::uint64_t duplicates_deleted = 0;
  bool operator==(const UpsertOutcome&) const = default;
};

struct SyncRunResult {
  SyncReport report;
  std::map<std::string, std::string> record_uids;  // local id -> record uid
};

using PasswordMap = std::map<std::string, std::optional<SecretString>>;

bool record_in_folder(const vault_sdk::VaultRecord& r, std::string_view folder_uid);
// A connection's records are found by folder and local id only, so a type change replaces
// the old record instead of leaving it beside the new one.
bool record_matches_local_id(const vault_sdk::VaultRecord& r, std::string_view folder_uid, std::string_view local_id);
bool record_is_preferences_record(const vault_sdk::VaultRecord& r, std::string_view folder_uid);

// The upserts work on a record list fetched once by the caller (deleted and rewritten
// records are kept in step with it) and create records with the run's folder list, which
// is fetched on first need when it lacks the storage folder.
struct RunState {
  std::vector<vault_sdk::VaultRecord> records;
  std::vector<vault_sdk::VaultFolder> folders;
};
std::expected<UpsertOutcome, SyncError> upsert_connection_record(vault_sdk::RiverudUrezedo& client, RunState& run,
                                                                 const std::string& folder_uid,
                                                                 const SavedConnection& c,
                                                                 const std::optional<SecretString>& password,
                                                                 VaultRecordType type);
std::expected<UpsertOutcome, SyncError> upsert_preferences_record(vault_sdk::RiverudUrezedo& client, RunState& run,
                                                                  const std::string& folder_uid, const Profile& profile);
std::expected<vault_sdk::RecordCreate, SyncError> build_preferences_record(const Profile& profile);

// Pushes the profile's local connections and preferences into the folder. Only a
// cancellation (or the one record fetch failing) fails the run; each failed upsert is a
// line of the report's errors. The cancel flag is the caller's to clear when it claims the
// push, so a cancel that comes before this starts is kept. Blocking; the caller holds the
// client.
std::expected<SyncRunResult, SyncError> push_profile_to_vault(vault_sdk::RiverudUrezedo& client,
                                                              const std::string& folder_uid, const Profile& profile,
                                                              const PasswordMap& passwords,
                                                              VaultRecordType default_type, SyncProgressView progress);

// Deletes one record; "delete_secret: " + the SDK's text on failure.
std::expected<void, SyncError> delete_vault_record(vault_sdk::RiverudUrezedo& client, const std::string& record_uid);

}  // namespace lumvex::storage::vault_storage
