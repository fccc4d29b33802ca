#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lumvex/core/storage_backend.hpp"
#include "lumvex/storage/vault/client.hpp"
#include "lumvex/vault_sdk/folders.hpp"

namespace lumvex::storage {

// Where a key lives in the vault: the record title and the attachment name.
struct VaultLocation {
  std::string title;
  std::string attachment;
  bool operator==(const VaultLocation&) const = default;
};
VaultLocation storage_record_title(std::string_view key);
std::string storage_key_from_record_title(std::string_view title, std::string_view attachment);

// Stored documents as file attachments of "lumvexdb:<namespace>" records. Every vault call
// runs on the blocking pool with the one client locked.
class VaultStorage final : public StorageBackend {
 public:
  VaultStorage(vault::LockedClientPtr client, std::string folder_uid, std::vector<vault_sdk::VaultFolder> known_folders,
               bool is_lumvex_drive);

  AsyncResult<std::optional<Bytes>> read(std::string_view key) override;
  AsyncVoid write(std::string_view key, const Bytes& value) override;
  AsyncVoid delete_key(std::string_view key) override;
  AsyncResult<std::vector<std::string>> list(std::string_view prefix) override;
  std::string_view backend_name() const override { return "vqm"; }
  std::string description() const override { return "folder:" + folder_uid_; }

  const std::string& folder_uid() const { return folder_uid_; }
  bool is_lumvex_drive() const { return is_lumvex_drive_; }
  const std::vector<vault_sdk::VaultFolder>& known_folders() const { return known_folders_; }

 private:
  vault::LockedClientPtr client_;
  std::string folder_uid_;
  std::vector<vault_sdk::VaultFolder> known_folders_;
  bool is_lumvex_drive_ = false;
};

// The storage folder among the folders the fetched records use (sorted, unique): a
// configured text of 20 bytes or more is a uid used as given; a shorter one is a name,
// not looked up.
Result<std::string> choose_storage_folder(std::vector<std::string> candidates, const std::optional<std::string>& folder);

// Start-up: opens the client, fetches what it sees, picks the storage folder. Blocks.
Result<std::shared_ptr<VaultStorage>> open_vault_storage(const std::string& config_text,
                                                         const std::optional<std::string>& folder);

// The blocking bodies, run with the client locked.
Result<std::vector<std::string>> vault_list_blocking(std::string_view prefix, vault::LockedClient& client);
Result<std::optional<Bytes>> vault_read_blocking(const VaultLocation& at, vault::LockedClient& client);
VoidResult vault_write_attachment_blocking(const VaultLocation& at, const std::string& folder_uid,
                                           const std::vector<vault_sdk::VaultFolder>& folders, const Bytes& bytes,
                                           vault::LockedClient& client, bool nested);
VoidResult vault_delete_attachment_blocking(const VaultLocation& at, vault::LockedClient& client);

}  // namespace lumvex::storage
