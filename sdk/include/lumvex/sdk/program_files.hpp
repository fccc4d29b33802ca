#pragma once
// The entries the program itself writes into its data directory, told apart from whatever
// else the folder holds (it may be any folder, even a home folder).
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "lumvex/core/app_error.hpp"

namespace lumvex::sdk {

inline constexpr std::string_view kSecretsFileName = "secrets.enc";
inline constexpr std::string_view kMigrationMarkerName = ".migration-complete-v2";

// "shared", a user's or resource's hashed namespace, or an incognito one.
bool is_program_namespace(std::string_view name) noexcept;
// "default" or a connection hash.
bool is_program_workspace_id(std::string_view id) noexcept;

// Removes the program's own entries below dir: the documents of the namespace layout (and
// their kept-aside copies and unfinished writes), the legacy settings and session files,
// the secrets file's unfinished writes and the migration marker. Folders are removed only
// when they are left empty; links are removed, never followed; nothing else is touched.
// The number of entries directly in dir that are gone afterwards; a missing dir removes
// nothing. Stops at the first entry that cannot be removed. Blocking.
Result<std::uint64_t> remove_program_files(const std::filesystem::path& dir);

}  // namespace lumvex::sdk
