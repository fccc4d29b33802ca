#include <gtest/gtest.h>

#include "lumvex/core/log.hpp"
#include "lumvex/storage/config.hpp"
#include <fstream>

#include "test_support.hpp"

namespace lumvex::storage {
namespace {
using testing::internal_message;
using testing::map_env;
using testing::TempDir;

constexpr const char* kUnknown = "Unknown LUMVEXDB_STORAGE value, defaulting to local filesystem";
constexpr const char* kEphemeralSelected = "Storage: ephemeral mode — data will be lost on restart";
constexpr const char* kEphemeralBuilt = "Storage: ephemeral (in-memory) — data will be lost on restart";

// Collects the records logged while it lives.
class LogCapture {
 public:
  LogCapture() { log::add_sink(sink_); }
  ~LogCapture() { log::remove_sink(sink_); }
  std::vector<std::string> messages(log::Level level) const {
    std::vector<std::string> out;
    for (const auto& r : sink_->records()) {
      if (r.level == level && r.target.starts_with("lumvexdb_storage")) out.push_back(r.message);
    }
    return out;
  }

 private:
  std::shared_ptr<log::CaptureSink> sink_ = std::make_shared<log::CaptureSink>();
};


struct SelectionCase {
  const char* name;
  std::map<std::string, std::string> env;
  StorageKind kind;
  std::vector<std::string> warnings;
};

TEST(StorageSelection, picks_the_kind_from_the_environment) {
  const std::vector<SelectionCase> cases = {
      {"nothing set", {}, StorageKind::Filesystem, {}},
      {"explicit file", {{"LUMVEXDB_STORAGE", "file"}}, StorageKind::Filesystem, {}},
      {"explicit local", {{"LUMVEXDB_STORAGE", "local"}}, StorageKind::Filesystem, {}},
      {"upper-case s3", {{"LUMVEXDB_STORAGE", "S3"}}, StorageKind::S3, {}},
      {"leading blank", {{"LUMVEXDB_STORAGE", " s3"}}, StorageKind::Filesystem, {kUnknown}},
      {"unknown value", {{"LUMVEXDB_STORAGE", "floppy"}}, StorageKind::Filesystem, {kUnknown}},
      {"vqm", {{"LUMVEXDB_STORAGE", "vqm"}}, StorageKind::Vault, {}},
      {"lumvex mixed case", {{"LUMVEXDB_STORAGE", "LumVex"}}, StorageKind::Vault, {}},
      {"memory", {{"LUMVEXDB_STORAGE", "memory"}}, StorageKind::Memory, {kEphemeralSelected}},
      {"ephemeral", {{"LUMVEXDB_STORAGE", "EPHEMERAL"}}, StorageKind::Memory, {kEphemeralSelected}},
      {"empty selector, empty bucket",
       {{"LUMVEXDB_STORAGE", ""}, {"LUMVEXDB_S3_BUCKET", ""}, {"LUMVEXDB_VQM_CONFIG", "c"}, {"LUMVEXDB_VQM_FOLDER", "f"}},
       StorageKind::S3,
       {}},
      {"vault config without folder", {{"LUMVEXDB_VQM_CONFIG", "c"}}, StorageKind::Filesystem, {}},
      {"vault config and folder", {{"GATEWAY_CONFIG", "c"}, {"LUMVEXDB_VQM_FOLDER", "f"}}, StorageKind::Vault, {}},
      {"selector not UTF-8 counts as unset", {{"LUMVEXDB_STORAGE", "\xff"}, {"LUMVEXDB_S3_BUCKET", "b"}}, StorageKind::S3, {}},
      {"bucket not UTF-8 counts as unset", {{"LUMVEXDB_S3_BUCKET", "b\xc3"}}, StorageKind::Filesystem, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    StorageConfig cfg = storage_config_from_env(map_env(c.env));
    EXPECT_EQ(cfg.kind, c.kind);
    EXPECT_EQ(logs.messages(log::Level::Warn), c.warnings);
  }
}

TEST(StorageSelection, reads_values_as_they_are) {
  StorageConfig cfg = storage_config_from_env(map_env({{"LUMVEXDB_VQM_CONFIG", ""},
                                                       {"GATEWAY_CONFIG", "gateway"},
                                                       {"VQM_STORAGE_VQMCONFIG", "third"},
                                                       {"LUMVEXDB_DATA_DIR", "~/data "},
                                                       {"LUMVEXDB_S3_PREFIX", " p/"},
                                                       {"LUMVEXDB_S3_REGION", "eu-west-1"}}));
  EXPECT_EQ(cfg.vault_config, "");  // set-but-empty wins over the later variables
  EXPECT_EQ(cfg.data_dir, "~/data ");
  EXPECT_EQ(cfg.s3_prefix, " p/");
  EXPECT_EQ(cfg.s3_region, "eu-west-1");
  EXPECT_EQ(cfg.s3_bucket, std::nullopt);
  EXPECT_EQ(cfg.vault_folder, std::nullopt);

  cfg = storage_config_from_env(map_env({{"GATEWAY_CONFIG", "gateway"}, {"VQM_STORAGE_VQMCONFIG", "third"}}));
  EXPECT_EQ(cfg.vault_config, "gateway");
}

TEST(StorageBuild, builds_each_available_kind) {
  TempDir tmp;
  {
    LogCapture logs;
    auto cfg = storage_config_from_env(map_env({{"LUMVEXDB_STORAGE", "memory"}}));
    auto b = create_storage_backend(cfg);
    ASSERT_TRUE(b);
    EXPECT_EQ((*b)->backend_name(), "memory");
    EXPECT_EQ(logs.messages(log::Level::Warn), (std::vector<std::string>{kEphemeralSelected, kEphemeralBuilt}));
  }
  {
    LogCapture logs;
    StorageConfig cfg;
    cfg.data_dir = (tmp.path() / "nested" / "data").string();
    auto b = create_storage_backend(cfg);
    ASSERT_TRUE(b);
    EXPECT_EQ((*b)->backend_name(), "filesystem");
    EXPECT_EQ((*b)->description(), *cfg.data_dir);
    EXPECT_TRUE(std::filesystem::is_directory(*cfg.data_dir));
    EXPECT_EQ(logs.messages(log::Level::Info),
              (std::vector<std::string>{"Storage: local filesystem", "Filesystem storage initialized"}));
  }
  {
    StorageConfig cfg;
    cfg.kind = StorageKind::S3;
    cfg.s3_bucket = "bucket";
    cfg.s3_prefix = "team/data//";
    cfg.s3_region = "eu-west-1";
    auto b = create_storage_backend(cfg);
    ASSERT_TRUE(b);
    EXPECT_EQ((*b)->backend_name(), "s3");
    EXPECT_EQ((*b)->description(), "s3://bucket/team/data");
  }
}

TEST(StorageBuild, failures_are_returned_and_logged_at_error) {
  TempDir tmp;
  std::ofstream(tmp.path() / "file") << "x";
  struct Case {
    const char* name;
    StorageConfig cfg;
    std::string message;
  };
  StorageConfig vault_none;
  vault_none.kind = StorageKind::Vault;
  StorageConfig vault_some = vault_none;
  vault_some.vault_config = "";
  StorageConfig s3_none;
  s3_none.kind = StorageKind::S3;
  StorageConfig fs_bad;
  fs_bad.data_dir = (tmp.path() / "file" / "data").string();
  const std::vector<Case> cases = {
      {"vault without configuration", vault_none,
       "VQM storage requires LUMVEXDB_VQM_CONFIG, GATEWAY_CONFIG, or VQM_STORAGE_VQMCONFIG env var"},
      {"vault with an unreadable configuration", vault_some,
       "VQM init: Secret manager creation Error: Failed to load existing secret key and cannot locate One time password"},
      {"s3 without bucket", s3_none, "S3 storage requires LUMVEXDB_S3_BUCKET env var"},
      {"data dir below a file", fs_bad, "Failed to create storage directory " + *fs_bad.data_dir + ": Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    auto b = create_storage_backend(c.cfg);
    ASSERT_FALSE(b);
    EXPECT_EQ(internal_message(b.error()), c.message);
    EXPECT_EQ(logs.messages(log::Level::Error), std::vector<std::string>{"Storage: back-end failed to start"});
  }
}

}  // namespace
}  // namespace lumvex::storage
