#include <gtest/gtest.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "lumvex/auth/store.hpp"
#include "lumvex/server/sdk_adapter.hpp"
#include "lumvex/sqlite/sqlite_driver.hpp"
#include "lumvex/storage/memory.hpp"
#include "test_support.hpp"

namespace lumvex::server {
namespace {

boost::asio::io_context& context() {
  thread_local auto* ctx = new boost::asio::io_context();
  return *ctx;
}

template <class T>
T run(boost::asio::awaitable<T> task) {
  auto& ctx = context();
  ctx.restart();
  auto fut = boost::asio::co_spawn(ctx, std::move(task), boost::asio::use_future);
  while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (ctx.stopped()) ctx.restart();
    ctx.run_one_for(std::chrono::milliseconds(100));
  }
  return fut.get();
}

class SdkAdapterTest : public ::testing::Test {
 protected:
  SdkAdapterTest() {
    sdk::DriverRegistry reg;
    reg.register_driver(std::make_unique<sqlite::SqliteDriverFactory>());
    sdk_ = sdk::sdk_builder_new()
               .with_drivers(std::move(reg))
               .with_storage(storage)
               .with_session_store(auth::auth_store_map_new(120, clock))
               .build(context().get_executor());
    adapter = sdk_adapter_new(sdk_);
  }

  std::string connect(std::optional<SessionPersistence> persistence = std::nullopt, std::string file = "a.db") {
    ConnectRequest r;
    r.type = DatabaseType::Sqlite;
    r.host = (dir.path() / file).string();
    r.database = r.host;
    routes::SessionOwner owner;
    owner.persistence = persistence;
    auto token = run(adapter->connect_with_context(std::move(r), std::move(owner)));
    EXPECT_TRUE(token) << (token ? "" : token.error().message());
    return token.value_or("");
  }

  sdk::testing::TempDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<storage::MemoryStorage> storage = std::make_shared<storage::MemoryStorage>();
  sdk::SdkPtr sdk_;
  std::shared_ptr<SdkAdapter> adapter;
};

TEST_F(SdkAdapterTest, route_handles_are_stable_per_session_and_renewed_by_a_switch) {
  const auto token = connect();
  routes::SessionService& service = *adapter;
  auto a = service.session_handles(token);
  auto b = service.session_handles(token);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->pinned, b->pinned);
  EXPECT_EQ(a->selected_schema, b->selected_schema);
  a->selected_schema->set("main");
  EXPECT_EQ(service.session_handles(token)->selected_schema->get(), "main");
  EXPECT_EQ(service.session_metadata(token)->database_type, "sqlite");

  const auto other = (dir.path() / "b.db").string();
  ASSERT_TRUE(run(service.switch_database(token, other)));
  auto c = service.session_handles(token);
  ASSERT_TRUE(c);
  EXPECT_NE(c->pinned, a->pinned);
  EXPECT_NE(c->driver, a->driver);
  EXPECT_FALSE(c->selected_schema->get());
  EXPECT_EQ(service.session_query_context(token)->target.database, other);

  run(service.disconnect_session(token));
  EXPECT_EQ(service.session_handles(token).error(), AppError(errors::SessionNotFound{}));
  EXPECT_EQ(run(service.session_lookup(token)).error(), AppError(errors::SessionNotFound{}));
}

TEST_F(SdkAdapterTest, query_engine_takes_the_profile_settings_of_the_namespace) {
  const auto token = connect();
  ASSERT_TRUE(run(sdk_->storage->update_profile("shared", [](Profile& p) {
    p.settings.query_timeout = 60;
    p.settings.default_select_limit = 200;
    p.settings.read_only = true;
  })));
  auto engine = run(adapter->build_query_engine(token));
  ASSERT_TRUE(engine) << engine.error().message();
  EXPECT_EQ(engine->settings.query_timeout, std::chrono::seconds(60));
  EXPECT_EQ(engine->settings.row_limit, 200u);
  EXPECT_TRUE(engine->settings.read_only);
  EXPECT_EQ(engine->target.database, (dir.path() / "a.db").string());
  EXPECT_EQ(engine->confirmations, sdk_->confirmations);
  EXPECT_FALSE(run(adapter->build_query_engine("nobody")));
}

TEST_F(SdkAdapterTest, reaper_ends_idle_sessions_and_wipes_their_incognito_data) {
  ServerSdk& server = *adapter;
  const auto idle = connect(SessionPersistence::None);
  const auto ns = sdk::storage_namespace_of(*run(sdk::sdk_get_session(*sdk_, idle)));
  ASSERT_TRUE(run(sdk_->storage->update_profile(ns, [](Profile& p) { p.settings.page_size = 9; })));
  ASSERT_TRUE(run(sdk_->storage->update_profile("shared", [](Profile& p) { p.settings.page_size = 8; })));
  ASSERT_TRUE(run(server.flush_dirty_documents()));
  ASSERT_FALSE(run(storage->list(ns + "/"))->empty());
  ASSERT_TRUE(adapter->session_handles(idle));

  clock->advance(std::chrono::seconds(100));
  const auto busy = connect();
  clock->advance(std::chrono::seconds(30));  // idle: 130 s, busy: 30 s
  EXPECT_TRUE(run(server.store_touch(busy)));
  EXPECT_FALSE(run(server.store_touch(idle)));

  EXPECT_EQ(run(server.reap_expired_sessions()), 1u);
  EXPECT_FALSE(sdk_->sessions.contains(idle));
  EXPECT_FALSE(sdk_->session_contexts.contains(idle));
  EXPECT_TRUE(sdk_->sessions.contains(busy));
  EXPECT_TRUE(run(storage->list(ns + "/"))->empty());
  EXPECT_EQ(run(storage->list("shared/"))->size(), 1u);
  EXPECT_TRUE(run(server.session_lookup(busy)));
  EXPECT_EQ(adapter->session_handles(idle).error(), AppError(errors::SessionNotFound{}));
}

TEST_F(SdkAdapterTest, server_view_of_storage_and_vault) {
  ServerSdk& server = *adapter;
  EXPECT_EQ(server.storage_backend_name(), "memory");
  EXPECT_EQ(server.storage_location(), "in-memory (not persisted)");
  EXPECT_TRUE(server.has_storage_repository());
  EXPECT_FALSE(server.has_secret_store());
  EXPECT_FALSE(server.is_vault_locked());
  server.lock_vault();

  auto bare = sdk_adapter_new(sdk::sdk_builder_new().build(context().get_executor()));
  EXPECT_FALSE(bare->storage_backend_name());
  EXPECT_FALSE(bare->has_storage_repository());
  EXPECT_TRUE(run(bare->flush_dirty_documents()));
  EXPECT_FALSE(run(static_cast<ServerSdk&>(*bare).session_lookup(std::string("nobody"))));
}

}  // namespace
}  // namespace lumvex::server
