#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "lumvex/vault_sdk/error.hpp"

namespace lumvex::vault_sdk {

// "mr" followed by the SDK version.
const std::string& client_version();

enum class UpdateTransactionType : std::uint8_t { None, General, Rotation };

struct GetPayload {
  std::string client_version;
  std::string client_id;
  std::optional<std::string> public_key;
  std::optional<std::vector<std::string>> requested_records;
  std::optional<std::vector<std::string>> requested_folders;
  std::optional<bool> request_links;
};

struct UpdatePayload {
  std::string client_version;
  std::string client_id;
  std::string record_uid;
  std::int64_t revision = 0;
  std::string data;
  std::optional<UpdateTransactionType> transaction_type;
  std::optional<std::vector<std::string>> links2_remove;
};

struct CreatePayload {
  std::string client_version;
  std::string client_id;
  std::string record_uid;
  std::string record_key;
  std::string folder_uid;
  std::string folder_key;
  std::string data;
  std::optional<std::string> sub_folder_uid;
};

struct DeletePayload {
  std::string client_version;
  std::string client_id;
  std::vector<std::string> record_uids;
};

struct CreateFolderPayload {
  std::string client_version;
  std::string client_id;
  std::string folder_uid;
  std::string shared_folder_uid;
  std::string shared_folder_key;
  std::string data;
  std::string parent_uid;
};

struct FileUploadPayload {
  std::string client_version;
  std::string client_id;
  std::string file_record_uid;
  std::string file_record_key;
  std::string file_record_data;
  std::string owner_record_uid;
  std::string owner_record_data;
  std::string link_key;
  std::int32_t file_size = 0;
};

using VaultPayload =
    std::variant<GetPayload, UpdatePayload, CreatePayload, DeletePayload, CreateFolderPayload, FileUploadPayload>;

// GetPayload and CreateFolderPayload: four-space indented; the rest compact.
Result<std::string> payload_to_json(const VaultPayload& p);
std::string_view payload_kind_name(const VaultPayload& p) noexcept;
Result<void> check_payload_kind(const VaultPayload& p);

void set_links_to_remove(UpdatePayload& p, std::vector<std::string> links);
// "records_filter" / "folders_filter" replace the requested lists; other names do nothing.
void set_optional_field(GetPayload& p, std::string_view name, std::optional<std::vector<std::string>> list);

}  // namespace lumvex::vault_sdk
