#include <gtest/gtest.h>

#include "fake_vault.hpp"
#include "lumvex/core/log.hpp"
#include "lumvex/storage/vault/client.hpp"
#include "lumvex/storage/vault/throttle.hpp"
#include "lumvex/storage/vault_storage/folder.hpp"

namespace lumvex::storage::vault_storage {
namespace {

using vault_sdk::testing::FakeVault;
using K = FolderError::Kind;

class VaultFolders : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto& fake = FakeVault::get();
    ASSERT_TRUE(fake.running());
    fake.seed(R"({"shared": [{"uid": "FOLDER-top-A", "name": "Team A"}, {"uid": "FOLDER-top-B", "name": "Team B"}],
                  "sub": [{"uid": "FOLDER-sub-A1", "name": "Inner", "parent": "FOLDER-top-A"},
                          {"uid": "FOLDER-sub-B1", "name": "LumvexDB Storage", "parent": "FOLDER-sub-B2"},
                          {"uid": "FOLDER-sub-B2", "name": "lumvexdb storage", "parent": "FOLDER-top-B"}],
                  "records": [{"uid": "folder-rec-1", "folder": "FOLDER-top-A", "data": {"title": "r", "type": "login"}}]})");
    auto bound = vault::bind_vault_token(SecretString(fake.token()));
    ASSERT_TRUE(bound) << bound.error().display();
    client_ = new vault_sdk::RiverudUrezedo(std::move(bound->client));
  }
  void SetUp() override {
    fake_ = &FakeVault::get();
    fake_->reset();
  }
  int sent(const std::string& endpoint) {
    auto t = fake_->transcript();
    int n = 0;
    for (const auto& e : t.as_array()) n += e.find("endpoint")->as_string() == endpoint;
    return n;
  }
  static vault_sdk::RiverudUrezedo* client_;
  FakeVault* fake_ = nullptr;
};
vault_sdk::RiverudUrezedo* VaultFolders::client_ = nullptr;

const SharedFolderInfo* find(const std::vector<SharedFolderInfo>& v, const std::string& uid) {
  for (const auto& f : v)
    if (f.folder_uid == uid) return &f;
  return nullptr;
}

TEST_F(VaultFolders, listing_keeps_top_level_folders_only) {
  auto r = list_storage_folders(*client_);
  ASSERT_TRUE(r);
  ASSERT_TRUE(find(*r, "FOLDER-top-A"));
  EXPECT_EQ(*find(*r, "FOLDER-top-A"), (SharedFolderInfo{"FOLDER-top-A", "Team A", false}));
  EXPECT_FALSE(find(*r, "FOLDER-sub-A1"));
  EXPECT_FALSE(find(*r, "FOLDER-sub-B2"));
}

TEST_F(VaultFolders, empty_listing_falls_back_to_record_folders) {
  fake_->script(R"([{"endpoint": "get_folders", "status": 200, "json": {"folders": []}}])");
  auto r = list_storage_folders(*client_);
  ASSERT_TRUE(r);
  ASSERT_TRUE(find(*r, "FOLDER-top-A"));
  EXPECT_EQ(*find(*r, "FOLDER-top-A"), (SharedFolderInfo{"FOLDER-top-A", "Folder FOLDER-t\u2026", true}));
  for (const auto& f : *r) EXPECT_TRUE(f.is_lumvex_drive);
}

TEST_F(VaultFolders, ensure_finds_creates_or_refuses) {
  EXPECT_EQ(ensure_storage_folder(*client_, "").error().kind, K::NoSharedFolder);
  auto sub = ensure_storage_folder(*client_, "FOLDER-sub-A1");
  EXPECT_EQ(sub.error(), (FolderError{K::Other, "Parent folder 'FOLDER-sub-A1' is not a top-level shared folder accessible to this VQM application"}));
  EXPECT_EQ(sent("create_folder"), 0);

  // Team B holds only look-alikes (another parent, another letter case): a new folder is made.
  auto made = ensure_storage_folder(*client_, "FOLDER-top-B");
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(sent("create_folder"), 1);
  auto state = fake_->state();
  EXPECT_EQ(state.find("subs")->find(*made)->find("name")->as_string(), "LumvexDB Storage");
  EXPECT_EQ(state.find("subs")->find(*made)->find("parent")->as_string(), "FOLDER-top-B");
  fake_->reset();
  EXPECT_EQ(ensure_storage_folder(*client_, "FOLDER-top-B"), made) << "found again, not created";
  EXPECT_EQ(sent("create_folder"), 0);
}

TEST_F(VaultFolders, creation_failures_by_text) {
  struct Case {
    const char* message;
    FolderResult<std::string> expected;
  };
  const std::string prefix = "Error sending or receiving data from lumvex servers. Exact message includes : Error: x, message=";
  const std::vector<Case> cases = {
      {"Not Supported In Create_Folder", std::string("FOLDER-top-A")},
      {"Lumvex Drive folders are not supported", std::string("FOLDER-top-A")},
      {"ACCESS_DENIED here", std::unexpected(FolderError{K::AccessDenied, prefix + "ACCESS_DENIED here"})},
      {"folder not editable", std::unexpected(FolderError{K::AccessDenied, prefix + "folder not editable"})},
      {"boom", std::unexpected(FolderError{K::Other, "create_folder: " + prefix + "boom"})},
  };
  for (const auto& c : cases) {
    fake_->reset();
    fake_->script(std::string(R"([{"endpoint": "create_folder", "status": 400, "body": "{\"result_code\":\"x\",\"message\":\")") +
                  c.message + R"(\"}"}])");
    EXPECT_EQ(ensure_storage_folder(*client_, "FOLDER-top-A"), c.expected) << c.message;
  }
}

TEST_F(VaultFolders, drive_vault_is_refused) {
  log::CaptureSink* raw = nullptr;
  auto sink = std::make_shared<log::CaptureSink>();
  raw = sink.get();
  log::add_sink(sink);
  const std::string empty = R"({"endpoint": "get_folders", "status": 200, "json": {"folders": []}})";
  fake_->script("[" + empty + "]");
  EXPECT_EQ(ensure_storage_folder(*client_, "FOLDER-top-A").error().kind, K::NestedSharedSubfolder);
  EXPECT_TRUE(raw->contains("ensure_storage_folder: Lumvex Drive vault detected; rejecting storage setup"));
  fake_->script("[" + empty + "]");
  EXPECT_EQ(ensure_storage_folder(*client_, "FOLDER-unknown").error(),
            (FolderError{K::Other, "Parent folder 'FOLDER-unknown' is not accessible to this VQM application"}));
  log::remove_sink(sink);
}

TEST_F(VaultFolders, throttled_listing_is_retried_once) {
  auto old = vault::set_throttle_sleep([](std::chrono::milliseconds) {});
  const std::string t = R"({"endpoint": "get_folders", "status": 429, "body": "{\"result_code\":\"throttled\",\"message\":\"later\"}"})";
  fake_->script("[" + t + "]");
  EXPECT_TRUE(list_storage_folders(*client_));
  fake_->script("[" + t + "," + t + "]");
  auto twice = list_storage_folders(*client_);
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().message.starts_with("get_folders: ")) << twice.error().message;
  EXPECT_EQ(sent("get_folders"), 4) << "two tries per listing, never a third";
  vault::set_throttle_sleep(std::move(old));
}

}  // namespace
}  // namespace lumvex::storage::vault_storage
