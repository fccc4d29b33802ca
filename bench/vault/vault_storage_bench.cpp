// Requests and wall time of vault storage reads and replacing writes, with 200 records
// in the vault and a 64 KiB document.
#include <chrono>
#include <cstdio>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "fake_vault.hpp"
#include "lumvex/storage/vault/client.hpp"
#include "lumvex/storage/vqm.hpp"

using namespace lumvex;

template <class T>
T run(boost::asio::awaitable<T> task) {
  static boost::asio::io_context ctx;
  ctx.restart();
  auto fut = boost::asio::co_spawn(ctx, std::move(task), boost::asio::use_future);
  ctx.run();
  return fut.get();
}

int main() {
  auto& fake = vault_sdk::testing::FakeVault::get();
  if (!fake.running()) return std::fprintf(stderr, "fake vault did not start\n"), 1;
  const std::string folder = "SF-bench-storage-000001";
  std::string seed = R"({"shared": [{"uid": ")" + folder + R"(", "name": "Bench"}], "records": [)";
  for (int i = 0; i < 200; ++i)
    seed += (i ? "," : "") + std::string(R"({"uid": "bench-rec-)") + std::to_string(i) + R"(", "folder": ")" + folder +
            R"(", "data": {"title": "record )" + std::to_string(i) + R"(", "type": "login"}})";
  fake.seed(seed + "]}");
  auto bound = storage::vault::bind_vault_token(SecretString(fake.token()));
  if (!bound) return std::fprintf(stderr, "bind failed: %s\n", bound.error().display().c_str()), 1;
  auto s = storage::open_vault_storage(std::string(bound->config.view()), folder);
  if (!s) return std::fprintf(stderr, "open failed\n"), 1;
  Bytes doc(64 * 1024);
  for (std::size_t i = 0; i < doc.size(); ++i) doc[i] = static_cast<std::uint8_t>(i * 31);
  if (!run((*s)->write("bench/profile.json", doc))) return std::fprintf(stderr, "first write failed\n"), 1;

  auto measure = [&](const char* what, auto&& op, int rounds) {
    double best = 1e9;
    std::size_t requests = 0;
    for (int r = 0; r < rounds; ++r) {
      fake.reset();
      auto t0 = std::chrono::steady_clock::now();
      if (!op()) std::fprintf(stderr, "%s failed\n", what);
      double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      best = std::min(best, ms);
      requests = fake.transcript().as_array().size();
    }
    std::printf("%-28s best %7.1f ms  API requests %zu\n", what, best, requests);
  };
  measure("read 64 KiB (200 records)", [&] { return bool(run((*s)->read("bench/profile.json"))); }, 5);
  measure("replacing write 64 KiB", [&] { return bool(run((*s)->write("bench/profile.json", doc))); }, 5);
  return 0;
}
