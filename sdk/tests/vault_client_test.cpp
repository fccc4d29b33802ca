/*
 * Tests how the SDK opens, caches and attaches vault clients for a namespace, run against a shared
 * fake vault service. A counting secret store shows whether a call touched the keychain. The
 * fixture builds an SDK over in-memory storage with that store and runs each coroutine to
 * completion on the per-thread test context. Descriptors are added through update_profile, so the
 * tests can read back what ensure_vault_client and add_vault write into the stored profile.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "fake_vault.hpp"
#include "lumvex/sdk/storage_repo.hpp"
#include "lumvex/sdk/vault/attach.hpp"
#include "lumvex/sdk/vault/client.hpp"
#include "lumvex/storage/memory.hpp"
#include "test_support.hpp"

namespace lumvex::sdk {
namespace {

using vault_sdk::testing::FakeVault;

// Map-backed store that counts each get_secret call, so a test can tell whether a step read the
// keychain at all.
class CountingSecretStore final : public SecretStore {
 public:
  Result<std::optional<SecretString>> get_secret(std::string_view key) override {
    reads++;
    auto it = map.find(std::string(key));
    if (it == map.end()) return std::optional<SecretString>{};
    return std::optional<SecretString>(SecretString(it->second));
  }
  VoidResult set_secret(std::string_view key, std::string_view value) override {
    map[std::string(key)] = std::string(value);
    return {};
  }
  VoidResult remove_secret(std::string_view key) override {
    map.erase(std::string(key));
    return {};
  }
  std::map<std::string, std::string> map;
  std::atomic<int> reads{0};
};

// Returns an Internal error's message, or the debug text for any other kind, so a mismatch against
// a plain message still prints something readable.
std::string internal_text(const AppError& e) {
  const auto* i = e.get_if<errors::Internal>();
  return i ? i->message : e.debug_string();
}

class EnsureVaultClient : public ::testing::Test {
 protected:
  void SetUp() override {
    secrets_ = std::make_shared<CountingSecretStore>();
    sdk_ = sdk_builder_new()
               .with_storage(std::make_shared<storage::MemoryStorage>())
               .with_secret_store(secrets_)
               .build(testing::test_context().get_executor());
  }
  // Appends a descriptor with a fixed name and creation time. Calling it twice with one id leaves
  // two descriptors with that id.
  void add_descriptor(std::string vault_id, std::optional<std::string> device) {
    auto r = testing::run(sdk_->storage->update_profile("alice", [=](Profile& p) {
      p.vault_descriptors.push_back(VaultDescriptor{vault_id, "V", std::nullopt, device, "2026-01-01T00:00:00+00:00"});
    }));
    ASSERT_TRUE(r);
  }
  VoidResult ensure(const std::string& id) { return testing::run(ensure_vault_client(*sdk_, "alice", id)); }
  std::shared_ptr<CountingSecretStore> secrets_;
  SdkPtr sdk_;
};

TEST_F(EnsureVaultClient, failures_in_order_leave_the_cache_empty) {
  auto server = sdk_builder_new().build(testing::test_context().get_executor());
  // An SDK built without a secret store fails before any lookup.
  EXPECT_EQ(internal_text(testing::run(ensure_vault_client(*server, "alice", "v1")).error()),
            "Lumvex Vault requires the OS keychain — not available in server mode");

  // The remaining failures come in the order ensure meets them: no keychain entry, then no
  // descriptor, then a configuration that cannot open.
  EXPECT_EQ(internal_text(ensure("v1").error()), "Lumvex Vault 'v1' has no keychain entry");
  // Any stored text gets past the keychain check, because the descriptor is checked before the
  // text is parsed.
  secrets_->map[vault_config_secret_key("alice", "v1")] = "not a configuration";
  EXPECT_EQ(internal_text(ensure("v1").error()), "Lumvex Vault 'v1' descriptor missing from profile");
  add_descriptor("v1", std::nullopt);
  EXPECT_EQ(internal_text(ensure("v1").error()), "Could not connect to Lumvex Vault — token or config is invalid");
  // None of these failures leaves a client in the cache.
  EXPECT_FALSE(get_vault_client(*sdk_, "alice", "v1"));
}

TEST_F(EnsureVaultClient, opens_once_and_records_the_device_id_on_the_first_descriptor) {
  auto& fake = FakeVault::get();
  ASSERT_TRUE(fake.running());
  // Binding the fake's token yields the configuration text to store and the client id that the
  // device id must equal.
  auto bound = storage::vault::bind_vault_token(SecretString(fake.token()));
  ASSERT_TRUE(bound) << bound.error().display();
  secrets_->map[vault_config_secret_key("alice", "v2")] = std::string(bound->config.view());
  // Two descriptors share the id, so the test can check that only the first of them receives the
  // device id.
  add_descriptor("v2", std::nullopt);
  add_descriptor("v2", std::nullopt);
  add_descriptor("other", std::nullopt);

  ASSERT_TRUE(ensure("v2"));
  auto client = get_vault_client(*sdk_, "alice", "v2");
  ASSERT_TRUE(client);
  // The device id is written only to the stored profile. The cached client keeps the descriptor as
  // it was read before that write.
  EXPECT_FALSE(client->descriptor.device_id) << "the client's copy is not updated";
  auto profile = *testing::run(sdk_->storage->load_profile("alice"));
  ASSERT_EQ(profile.vault_descriptors.size(), 3u);
  ASSERT_TRUE(profile.vault_descriptors[0].device_id);
  EXPECT_EQ(profile.vault_descriptors[0].device_id->size(), 88u);
  EXPECT_EQ(profile.vault_descriptors[0].device_id, bound->client_id);
  EXPECT_FALSE(profile.vault_descriptors[1].device_id);
  EXPECT_FALSE(profile.vault_descriptors[2].device_id);

  // The read count is copied first, so any keychain access by the second ensure shows up as a
  // difference.
  int reads = secrets_->reads;
  ASSERT_TRUE(ensure("v2"));
  EXPECT_EQ(secrets_->reads, reads) << "a cached client answers without reading anything";
  // The second ensure hands back the same shared client object, not a new one.
  EXPECT_EQ(get_vault_client(*sdk_, "alice", "v2"), client);
}

TEST_F(EnsureVaultClient, timed_out_open_reports_the_time_out_text) {
  // The operation sleeps 300 ms against a 20 ms limit, so run_vault_operation must give up and
  // report a time-out before the work finishes.
  std::function<storage::vault::VaultResult<int>()> stuck = [] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return storage::vault::VaultResult<int>(1);
  };
  auto r = testing::run(storage::vault::run_vault_operation<int>(stuck, std::chrono::milliseconds(20)));
  ASSERT_FALSE(r);
  // to_operation_error turns the failure into the Timeout kind, whose user text is the one
  // checked.
  EXPECT_EQ(internal_text(vault_error_message(to_operation_error(r.error()))),
            "Lumvex Vault did not respond in time. Check the token's data center is reachable and try again.");
}

TEST_F(EnsureVaultClient, attach_binds_stores_and_caches) {
  auto& fake = FakeVault::get();
  ASSERT_TRUE(fake.running());
  // The name keeps its surrounding spaces. The token succeeds despite its spaces and trailing
  // newline, so only the token is trimmed.
  auto d = testing::run(add_vault(*sdk_, "alice", "  Team  ", SecretString("  " + fake.token() + "\n")));
  ASSERT_TRUE(d) << d.error().debug_string();
  EXPECT_EQ(d->name, "  Team  ");
  EXPECT_EQ(d->vault_id.size(), 36u);
  ASSERT_TRUE(d->device_id);
  EXPECT_EQ(d->device_id->size(), 88u);
  EXPECT_TRUE(d->created_at.ends_with("+00:00"));
  // The configuration is stored under the user-scoped key built from the newly made vault id.
  const auto key = "user:alice:lumvex-vault:" + d->vault_id + ":config";
  ASSERT_TRUE(secrets_->map.contains(key));
  EXPECT_TRUE(storage::vault::open_riverud_urezedo(SecretString(secrets_->map[key]))) << "the stored form reopens";
  EXPECT_TRUE(get_vault_client(*sdk_, "alice", d->vault_id));
  auto profile = *testing::run(sdk_->storage->load_profile("alice"));
  ASSERT_EQ(profile.vault_descriptors.size(), 1u);
  EXPECT_EQ(profile.vault_descriptors[0], *d);

  struct Case {
    std::string token;
    std::string message;
  };
  // A blank token and a malformed one both fail with the same connect text.
  const std::vector<Case> cases = {
      {" \t ", "Could not connect to Lumvex Vault — token or config is invalid"},
      {"US:not-a-real-key", "Could not connect to Lumvex Vault — token or config is invalid"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(internal_text(testing::run(add_vault(*sdk_, "alice", "x", SecretString(c.token))).error()), c.message);
  // As with ensure, an SDK without a secret store refuses before trying the token.
  auto server = sdk_builder_new().build(testing::test_context().get_executor());
  EXPECT_EQ(internal_text(testing::run(add_vault(*server, "alice", "x", SecretString("bad"))).error()),
            "Lumvex Vault requires the OS keychain — not available in server mode");
}

// Attaches of one namespace that run together each keep their descriptor.
Task<std::vector<Result<VaultDescriptor>>> attach_all(Sdk& sdk, std::vector<std::string> tokens) {
  auto ex = co_await boost::asio::this_coro::executor;
  std::vector<std::future<Result<VaultDescriptor>>> futs;
  for (auto& t : tokens)
    futs.push_back(boost::asio::co_spawn(ex, add_vault(sdk, "crowd", "v", SecretString(t)), boost::asio::use_future));
  std::vector<Result<VaultDescriptor>> out;
  boost::asio::steady_timer timer(ex);
  // Blocking on a future would stall the executor the attaches run on. So each future is polled,
  // and the coroutine yields on a 5 ms timer between polls. Results are collected in token order.
  for (auto& f : futs) {
    while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      timer.expires_after(std::chrono::milliseconds(5));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    out.push_back(f.get());
  }
  co_return out;
}

TEST_F(EnsureVaultClient, twenty_concurrent_attaches_all_kept) {
  auto& fake = FakeVault::get();
  std::vector<std::string> tokens;
  // The same token is used twenty times, yet each attach must still get its own vault id.
  for (int i = 0; i < 20; ++i) tokens.push_back(fake.token());
  auto results = testing::run(attach_all(*sdk_, tokens));
  std::set<std::string> ids;
  for (auto& r : results) {
    ASSERT_TRUE(r) << r.error().debug_string();
    ids.insert(r->vault_id);
  }
  EXPECT_EQ(ids.size(), 20u);
  auto profile = *testing::run(sdk_->storage->load_profile("crowd"));
  std::set<std::string> kept;
  for (const auto& d : profile.vault_descriptors) kept.insert(d.vault_id);
  // The stored profile must hold every id, which shows no concurrent profile update overwrote
  // another.
  EXPECT_EQ(kept, ids);
}

}  // namespace
}  // namespace lumvex::sdk
