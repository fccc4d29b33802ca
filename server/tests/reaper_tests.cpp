#include <gtest/gtest.h>

#include <map>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "lumvex/core/log.hpp"
#include "lumvex/server/reaper.hpp"

namespace lumvex::server {
namespace {

class MapBackend final : public StorageBackend {
 public:
  AsyncResult<std::optional<Bytes>> read(std::string_view key) override {
    auto it = keys.find(std::string(key));
    if (it == keys.end()) co_return std::optional<Bytes>{};
    co_return std::optional<Bytes>(it->second);
  }
  AsyncVoid write(std::string_view key, const Bytes& value) override {
    keys[std::string(key)] = value;
    co_return VoidResult{};
  }
  AsyncVoid delete_key(std::string_view key) override {
    keys.erase(std::string(key));
    co_return VoidResult{};
  }
  AsyncResult<std::vector<std::string>> list(std::string_view prefix) override {
    if (fail_list) co_return fail(AppError::internal("listing broke"));
    std::vector<std::string> out;
    for (const auto& [k, v] : keys)
      if (k.starts_with(prefix)) out.push_back(k);
    co_return out;
  }
  std::string_view backend_name() const override { return "memory"; }
  std::string description() const override { return "in memory"; }

  void put(const std::string& k) { keys[k] = Bytes{}; }
  std::map<std::string, Bytes> keys;
  bool fail_list = false;
};

class FakeHost final : public SessionReapHost {
 public:
  Task<void> cleanup_expired_sessions() override {
    ++cleanups;
    co_return;
  }
  Task<bool> store_touch(const std::string& token) override { co_return live.contains(token); }
  std::vector<std::string> session_tokens() override {
    std::vector<std::string> out;
    for (const auto& [t, m] : sessions) out.push_back(t);
    return out;
  }
  std::optional<ReapedSession> remove_session(const std::string& token) override {
    auto it = sessions.find(token);
    if (it == sessions.end()) return std::nullopt;
    ReapedSession r{it->second, [this, token]() -> AsyncVoid {
                      closed.push_back(token);
                      co_return VoidResult{};
                    }};
    sessions.erase(it);
    return r;
  }
  void remove_session_context(const std::string& token) override { contexts_removed.push_back(token); }
  std::vector<JsonValue> live_session_metadata() override {
    std::vector<JsonValue> out;
    for (const auto& [t, m] : sessions) out.push_back(m);
    return out;
  }
  std::shared_ptr<StorageBackend> repository_backend() override { return backend; }
  void evict_namespace_cache(const std::string& ns) override { evicted.push_back(ns); }

  void add(const std::string& token, JsonValue meta, bool is_live) {
    sessions[token] = std::move(meta);
    if (is_live) live.insert(token);
  }

  std::map<std::string, JsonValue> sessions;
  std::set<std::string> live;
  std::vector<std::string> closed, contexts_removed, evicted;
  int cleanups = 0;
  std::shared_ptr<MapBackend> backend = std::make_shared<MapBackend>();
};

JsonValue incognito(std::optional<JsonValue> ns) {
  JsonValue::Object o{{"is_incognito", JsonValue::boolean(true)}};
  if (ns) o.push_back({"storage_namespace", *ns});
  return JsonValue::object(std::move(o));
}

template <class T>
T run(Task<T> t) {
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, std::move(t), boost::asio::use_future);
  io.run();
  return f.get();
}
void run_void(Task<void> t) {
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, std::move(t), boost::asio::use_future);
  io.run();
  f.get();
}

std::vector<std::string> keys_of(const MapBackend& b) {
  std::vector<std::string> out;
  for (const auto& [k, v] : b.keys) out.push_back(k);
  return out;
}

TEST(ServerReaper, ends_dead_sessions_and_wipes_exactly_their_namespace) {
  FakeHost host;
  host.add("live-token-1234567", incognito(JsonValue::string("_i_live")), true);
  host.add("dead-token-1234567", incognito(JsonValue::string("_i_ab")), false);
  host.add("dead-plain-1234567", JsonValue::object({{"is_incognito", JsonValue::boolean(false)}}), false);
  for (const char* k : {"_i_ab/profile.json", "_i_ab/ws/1.json", "_i_ab", "_i_abc/profile.json", "_i_live/profile.json",
                        "shared/profile.json"})
    host.backend->put(k);
  auto sink = std::make_shared<log::CaptureSink>();
  log::add_sink(sink);
  const auto reaped = run(reap_expired_sessions(host));
  log::remove_sink(sink);
  EXPECT_EQ(reaped, 2u);
  EXPECT_EQ(host.cleanups, 1);
  EXPECT_EQ(host.sessions.size(), 1u);
  EXPECT_EQ(host.contexts_removed, (std::vector<std::string>{"dead-plain-1234567", "dead-token-1234567"}));
  EXPECT_EQ(host.closed.size(), 2u);
  // "_i_abc" is an orphan too and goes in the sweep; "_i_ab" never took it along by prefix.
  EXPECT_EQ(keys_of(*host.backend), (std::vector<std::string>{"_i_live/profile.json", "shared/profile.json"}));
  EXPECT_EQ(host.evicted, (std::vector<std::string>{"_i_ab", "_i_abc"}));
  bool masked = false;
  for (const auto& r : sink->records())
    if (r.message == "Reaped driver pool for expired session" && r.fields.at(0).value == "dead...4567") masked = true;
  EXPECT_TRUE(masked);
}

TEST(ServerReaper, incognito_without_a_string_namespace_is_reaped_without_a_wipe) {
  FakeHost host;
  host.add("t1-000000000", incognito(std::nullopt), false);
  host.add("t2-000000000", incognito(JsonValue::integer(5)), false);
  host.backend->put("shared/x");
  EXPECT_EQ(run(reap_expired_sessions(host)), 2u);
  EXPECT_TRUE(host.evicted.empty());
  EXPECT_EQ(keys_of(*host.backend), std::vector<std::string>{"shared/x"});
}

TEST(ServerReaper, wipe_refuses_other_namespaces) {
  FakeHost host;
  host.backend->put("shared/profile.json");
  host.backend->put("_x/profile.json");
  for (const char* ns : {"shared", "_x", "_i"}) run_void(wipe_incognito_namespace(host, ns));
  EXPECT_EQ(host.backend->keys.size(), 2u);
  EXPECT_TRUE(host.evicted.empty());
}

TEST(ServerReaper, orphan_sweep_rules) {
  FakeHost host;
  host.add("live-000000000", incognito(JsonValue::string("_i_live")), true);
  for (const char* k : {"_i_/a", "/leading", "_i_live/p", "_i_solo"}) host.backend->put(k);
  run_void(sweep_orphan_incognito_namespaces(host));
  EXPECT_EQ(keys_of(*host.backend), (std::vector<std::string>{"/leading", "_i_live/p"}));

  host.backend->put("_i_zz/p");
  host.backend->fail_list = true;
  run_void(sweep_orphan_incognito_namespaces(host));
  host.backend->fail_list = false;
  EXPECT_EQ(host.backend->keys.count("_i_zz/p"), 1u);
}

}  // namespace
}  // namespace lumvex::server
