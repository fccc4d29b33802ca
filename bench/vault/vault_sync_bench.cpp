// Requests and wall time of the storage sync (100 connections, first and unchanged) and of
// a saved-connection listing served from two cached vaults of 500 entries each.
#include <chrono>
#include <cstdio>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "fake_vault.hpp"
#include "lumvex/sdk/saved_connections.hpp"
#include "lumvex/sdk/sdk.hpp"
#include "lumvex/sdk/vault/attach.hpp"
#include "lumvex/storage/memory.hpp"
#include "lumvex/storage/vault/client.hpp"
#include "lumvex/storage/vault_storage/sync.hpp"

using namespace lumvex;

namespace {

boost::asio::io_context& bench_context() {
  static auto* ctx = new boost::asio::io_context();
  return *ctx;
}

template <class T>
T run(boost::asio::awaitable<T> task) {
  auto& ctx = bench_context();
  ctx.restart();
  auto fut = boost::asio::co_spawn(ctx, std::move(task), boost::asio::use_future);
  while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (ctx.stopped()) ctx.restart();
    ctx.run_one_for(std::chrono::milliseconds(50));
  }
  return fut.get();
}

class MapSecrets final : public SecretStore {
 public:
  Result<std::optional<SecretString>> get_secret(std::string_view key) override {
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
};

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
  auto& fake = vault_sdk::testing::FakeVault::get();
  if (!fake.running()) return std::fprintf(stderr, "fake vault did not start\n"), 1;
  const std::string folder = "SF-bench-sync-0000000001";
  std::string seed = R"({"shared": [{"uid": ")" + folder + R"(", "name": "Bench"}], "records": [)";
  for (int i = 0; i < 500; ++i)
    seed += (i ? "," : "") + std::string(R"({"uid": "bench-conn-)") + std::to_string(i) +
            R"(", "folder": "SF-bench-other-00000001", "data": {"type": "databaseCredentials", "title": "c)" +
            std::to_string(i) + R"(", "fields": [{"type": "text", "label": "type", "value": ["postgres"]},
            {"type": "host", "value": [{"hostName": "h", "port": "5432"}]}]}})";
  fake.seed(R"({"shared": [{"uid": "SF-bench-other-00000001", "name": "Other"}]})");
  fake.seed(seed + "]}");

  // Sync: 100 local connections into the folder, then again unchanged.
  auto bound = storage::vault::bind_vault_token(SecretString(fake.token()));
  if (!bound) return std::fprintf(stderr, "bind failed\n"), 1;
  Profile p;
  for (int i = 0; i < 100; ++i) {
    SavedConnection c;
    c.id = "local-" + std::to_string(i);
    c.name = "Connection " + std::to_string(i);
    c.database_type = "postgres";
    c.host = "db" + std::to_string(i) + ".internal";
    c.port = 5432;
    c.username = "app";
    p.saved_connections.push_back(c);
  }
  std::atomic<std::uint64_t> total{0}, completed{0};
  std::atomic<bool> running{false}, cancelled{false};
  storage::vault_storage::SyncProgressView view{&total, &completed, &running, &cancelled};
  for (const char* what : {"first sync, 100 connections", "unchanged sync, 100"}) {
    fake.reset();
    auto t0 = std::chrono::steady_clock::now();
    auto r = storage::vault_storage::push_profile_to_vault(bound->client, folder, p, {}, VaultRecordType::PamDatabase,
                                                           view);
    double ms = ms_since(t0);
    if (!r || !r->report.errors.empty()) std::fprintf(stderr, "%s failed\n", what);
    std::printf("%-32s %8.1f ms  API requests %zu  pushed %llu\n", what, ms, fake.transcript().as_array().size(),
                static_cast<unsigned long long>(r ? r->report.pushed : 0));
  }

  // Listing: two attached vaults, cached after the first listing.
  auto secrets = std::make_shared<MapSecrets>();
  auto sdk = sdk::sdk_builder_new()
                 .with_storage(std::make_shared<storage::MemoryStorage>())
                 .with_secret_store(secrets)
                 .build(bench_context().get_executor());
  for (int i = 0; i < 2; ++i)
    if (!run(sdk::add_vault(*sdk, "bench", "V", SecretString(fake.token())))) return std::fprintf(stderr, "attach\n"), 1;
  auto warm = run(sdk::list_saved_connections(*sdk, "bench"));
  if (!warm) return std::fprintf(stderr, "listing failed\n"), 1;
  double best = 1e9;
  std::size_t requests = 0, entries = 0;
  for (int round = 0; round < 5; ++round) {
    fake.reset();
    auto t0 = std::chrono::steady_clock::now();
    auto listed = run(sdk::list_saved_connections(*sdk, "bench"));
    best = std::min(best, ms_since(t0));
    requests = fake.transcript().as_array().size();
    entries = listed ? listed->size() : 0;
  }
  std::printf("%-32s %8.2f ms  API requests %zu  entries %zu\n", "cached listing, 2 vaults", best, requests, entries);
  return 0;
}
