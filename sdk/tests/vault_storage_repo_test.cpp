// The repository over the vault storage back-end, against the fake vault service: a flush
// that fails at the service leaves the document to the next flush, and the service never
// holds a second record that would hide the save.
#include <gtest/gtest.h>

#include "fake_vault.hpp"
#include "lumvex/sdk/storage_repo.hpp"
#include "lumvex/storage/vault/client.hpp"
#include "lumvex/storage/vqm.hpp"
#include "test_support.hpp"

namespace lumvex::sdk {
namespace {

using testing::run;
using vault_sdk::testing::FakeVault;

constexpr const char* kRepoFolder = "SF-repo-vault-00000001";

int records_titled(const FakeVault& fake, const std::string& title) {
  auto st = fake.state();
  int count = 0;
  for (const auto& m : st.find("records")->as_object())
    if (m.value.find("data")->find("title")->as_string() == title) count++;
  return count;
}

TEST(VaultBackedRepository, a_failed_flush_keeps_the_document_until_a_good_one) {
  auto& fake = FakeVault::get();
  ASSERT_TRUE(fake.running());
  fake.seed(std::string(R"({"shared": [{"uid": ")") + kRepoFolder + R"(", "name": "Repo"}],
              "records": [{"uid": "repo-seed", "folder": ")" + kRepoFolder +
            R"(", "data": {"title": "seed", "type": "login"}}]})");
  auto bound = storage::vault::bind_vault_token(SecretString(fake.token()));
  ASSERT_TRUE(bound) << bound.error().display();
  auto backend = storage::open_vault_storage(std::string(bound->config.view()), std::string(kRepoFolder));
  ASSERT_TRUE(backend);
  fake.reset();

  struct Case {
    const char* name;
    const char* script;  // what the service answers to the next flush
    const char* flags;
  };
  const Case cases[] = {
      {"the record lookup answers 502",
       R"([{"endpoint": "get_secret", "status": 502, "body": "<html>bad gateway</html>", "content_type": "text/html"}])",
       "{}"},
      {"the upload fails once the file is registered", "[]", R"({"upload_status": 500, "list_contentless_files": true})"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ns = "vaultrepo" + std::to_string(n++);
    {
      StorageRepository repo(*backend);
      ASSERT_TRUE(run(repo.update_profile(ns, [](Profile& p) { p.settings.theme = "old"; })));
      ASSERT_TRUE(run(repo.flush_dirty()));
      ASSERT_TRUE(run(repo.update_profile(ns, [](Profile& p) { p.settings.theme = "new"; })));
      fake.script(c.script);
      fake.flags(c.flags);
      EXPECT_FALSE(run(repo.flush_dirty())) << "the failed write is a failed flush";
      fake.flags(R"({"upload_status": 0})");
      EXPECT_TRUE(repo.is_profile_dirty(ns));
      ASSERT_TRUE(run(repo.flush_dirty()));
      EXPECT_FALSE(repo.is_profile_dirty(ns));
    }
    StorageRepository restarted(*backend);
    EXPECT_EQ(run(restarted.load_settings(ns))->theme, "new");
    EXPECT_EQ(records_titled(fake, "lumvexdb:" + ns), 1);
    fake.reset();
  }
}

}  // namespace
}  // namespace lumvex::sdk
