// The folders both programs resolve the same way.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "lumvex/auth/app_paths.hpp"

namespace fs = std::filesystem;
using namespace lumvex::auth;

TEST(AppPaths, data_directory_defaults_and_is_written_back) {
  const char* saved = std::getenv("LUMVEXDB_DATA_DIR");
  std::optional<std::string> keep = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::unsetenv("LUMVEXDB_DATA_DIR");
  ::setenv("APPDATA", "/home/u/AppData/Roaming", 1);
  bool defaulted = false;
  EXPECT_EQ(resolve_data_directory(&defaulted), fs::path("/home/u/AppData/Roaming/LumvexDB"));
  EXPECT_TRUE(defaulted);
  EXPECT_STREQ(std::getenv("LUMVEXDB_DATA_DIR"), "/home/u/AppData/Roaming/LumvexDB");
  ::setenv("LUMVEXDB_DATA_DIR", "/srv/lumvex", 1);
  EXPECT_EQ(resolve_data_directory(&defaulted), fs::path("/srv/lumvex"));
  EXPECT_FALSE(defaulted);
  ::unsetenv("APPDATA");
  if (keep) ::setenv("LUMVEXDB_DATA_DIR", keep->c_str(), 1);
  else ::unsetenv("LUMVEXDB_DATA_DIR");
}
