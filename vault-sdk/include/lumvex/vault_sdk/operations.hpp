#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lumvex/core/cell_value.hpp"
#include "lumvex/vault_sdk/client.hpp"
#include "lumvex/vault_sdk/folders.hpp"
#include "lumvex/vault_sdk/payloads.hpp"
#include "lumvex/vault_sdk/records.hpp"

namespace lumvex::vault_sdk {

struct QueryOptions {
  std::vector<std::string> records_filter;
  std::vector<std::string> folders_filter;
  std::optional<bool> request_links;
};

struct VaultFetchResult {
  std::vector<SharedFolder> folders;
  std::vector<VaultRecord> records;
  AppData app_data;
  std::optional<std::string> warnings;
  std::int64_t expires_on = 0;
  bool just_bound = false;
};

struct CreateOptions {
  std::string folder_uid;
  std::optional<std::string> subfolder_uid;
};

struct UpdateOptions {
  UpdateTransactionType transaction_type = UpdateTransactionType::None;
  std::vector<std::string> links_to_remove;
};

struct FileUpload {
  std::string name;
  Bytes data;
  std::string title;
  std::string mime_type;
};

// Encrypted uploads past the signed 32-bit "fileSize" are refused before encrypting.
inline constexpr std::uint64_t kMaxEncryptedFileSize = 2147483647ULL;

Result<GetPayload> prepare_get_payload(const ConfigStorage& config, const std::optional<QueryOptions>& options);
Result<VaultFetchResult> fetch_and_decrypt_secrets(RiverudUrezedo& c, const QueryOptions& options);
Result<VaultFetchResult> fetch_secrets_with_options(RiverudUrezedo& c, const QueryOptions& options);
Result<std::vector<VaultRecord>> get_secrets(RiverudUrezedo& c, const std::vector<std::string>& uids);
Result<std::vector<VaultRecord>> get_secrets_with_options(RiverudUrezedo& c, const QueryOptions& options);
Result<VaultFetchResult> get_secrets_full_response(RiverudUrezedo& c, const std::vector<std::string>& uids);
Result<std::optional<VaultRecord>> find_secret_by_title(RiverudUrezedo& c, const std::string& title);
Result<std::vector<VaultFolder>> get_folders(RiverudUrezedo& c);
// The folders of a get_folders answer, their keys opened with the application key.
Result<std::vector<VaultFolder>> read_folder_listing(const JsonMap& answer, const Bytes& app_key);

Result<CreatePayload> prepare_create_payload(const ConfigStorage& config, const CreateOptions& options,
                                             const Bytes& record_json, const Bytes& folder_key);
Result<std::string> create_secret(RiverudUrezedo& c, const std::string& folder_uid, const RecordCreate& record);
Result<std::string> create_secret_in_folder(RiverudUrezedo& c, const std::string& folder_uid, const RecordCreate& record,
                                            std::vector<VaultFolder> folders);
Result<std::string> create_folder(RiverudUrezedo& c, const CreateOptions& options, const std::string& name,
                                  std::vector<VaultFolder> folders);

Result<UpdatePayload> prepare_update_payload(const ConfigStorage& config, const VaultRecord& record,
                                             const std::optional<UpdateOptions>& options);
Result<void> update_secret(RiverudUrezedo& c, VaultRecord record);
Result<void> update_secret_with_transaction(RiverudUrezedo& c, VaultRecord record,
                                            std::optional<UpdateTransactionType> type);
Result<void> update_secret_with_options(RiverudUrezedo& c, VaultRecord record, UpdateOptions options);
Result<std::string> delete_secret(RiverudUrezedo& c, const std::vector<std::string>& uids);

Result<std::string> upload_file(RiverudUrezedo& c, VaultRecord owner, FileUpload file);
// The multipart upload to the location the service named: {"isOk", "statusCode", "data"}.
Result<JsonMap> upload_file_to_url(const RiverudUrezedo& c, const std::string& url, const JsonMap& parameters,
                                   const Bytes& encrypted);

}  // namespace lumvex::vault_sdk
