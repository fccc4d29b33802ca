#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "lumvex/core/records/responses.hpp"
#include "lumvex/vault_sdk/client.hpp"
#include "lumvex/vault_sdk/folders.hpp"

namespace lumvex::storage::vault_storage {

// The kinds match the SDK layer's VaultFolderError, which turns them into user texts.
struct FolderError {
  enum class Kind : std::uint8_t { Other, NoSharedFolder, AccessDenied, NestedSharedSubfolder };
  Kind kind = Kind::Other;
  std::string message;  // Other, AccessDenied
  bool operator==(const FolderError&) const = default;
};
template <class T>
using FolderResult = std::expected<T, FolderError>;

inline constexpr const char* kStorageFolderName = "LumvexDB Storage";

// The top-level shared folders; for vaults whose listing is empty, the folders the
// readable records live in, flagged as drive folders. Run with the client locked.
FolderResult<std::vector<SharedFolderInfo>> list_storage_folders(vault_sdk::RiverudUrezedo& client);
// Folders named by the fetched records and folder list (uid and key only); no order.
FolderResult<std::vector<vault_sdk::VaultFolder>> discover_folders_from_secrets(vault_sdk::RiverudUrezedo& client);
// Finds or creates "LumvexDB Storage" under the parent; the uid of the storage folder.
FolderResult<std::string> ensure_storage_folder(vault_sdk::RiverudUrezedo& client, const std::string& parent_uid);

}  // namespace lumvex::storage::vault_storage
