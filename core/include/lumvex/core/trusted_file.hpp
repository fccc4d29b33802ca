#pragma once
#include <filesystem>
#include <string>

namespace lumvex {

// True when the folder is a directory holding exactly that file name, and both are owned
// by root or the current user and not writable by group or others: a library loaded from
// there runs as us.
bool dir_contains_file(const std::filesystem::path& folder, const std::string& name);

}  // namespace lumvex
