/*
 * Tells whether a folder holds a regular file where the file and the folder are each owned by root
 * or the real user and writable by neither group nor others.
 */
#include "lumvex/core/trusted_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace lumvex {
namespace fs = std::filesystem;
namespace {

// Owned by root or us, and nobody else may change it.
bool trusted(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return false;
  bool owner_ok = st.st_uid == 0 || st.st_uid == ::getuid();
  bool not_shared_writable = (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  return owner_ok && not_shared_writable;
}

}  // namespace

bool dir_contains_file(const fs::path& folder, const std::string& name) {
  std::error_code ec;
  if (folder.empty() || !fs::is_directory(folder, ec)) return false;
  fs::path file = folder / name;
  // Both this test and trusted follow links.
  if (!fs::is_regular_file(file, ec)) return false;
  return trusted(folder) && trusted(file);
}

}  // namespace lumvex
