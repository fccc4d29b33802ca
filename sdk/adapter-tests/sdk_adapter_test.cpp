/*
 * Exercises SdkAdapter, the server-side view of an SDK built with the SQLite driver, a swappable
 * storage backend, an audit sink with a hook, and a session store on a manual clock. Each
 * coroutine is driven to completion on one per-thread io_context by run. Tests connect SQLite
 * sessions through the adapter and check route handles, query-engine settings taken from profiles,
 * and that a database switch moves driver, pinned connection, schema and target together. They
 * also cover defaults when profile storage is unreadable, reaping of idle sessions, and the
 * storage and vault queries.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fstream>
#include <future>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "lumvex/auth/store.hpp"
#include "lumvex/server/sdk_adapter.hpp"
#include "lumvex/sqlite/sqlite_driver.hpp"
#include "lumvex/storage/filesystem.hpp"
#include "lumvex/storage/memory.hpp"
#include "test_support.hpp"

namespace lumvex::server {
namespace {

boost::asio::io_context& context() {
  // The thread_local pointer gives every run call on a thread the same context, so handlers queued
  // by one test step stay on it for the next.
  thread_local auto* ctx = new boost::asio::io_context();
  return *ctx;
}

template <class T>
T run(boost::asio::awaitable<T> task) {
  auto& ctx = context();
  // A previous run may have left the context stopped, and a stopped context runs nothing until
  // restarted.
  ctx.restart();
  auto fut = boost::asio::co_spawn(ctx, std::move(task), boost::asio::use_future);
  while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (ctx.stopped()) ctx.restart();
    // Runs handlers for up to 100 ms at a time until the future is ready, restarting when the
    // context runs out of work while the task still waits; fut.get rethrows any exception from the
    // task.
    ctx.run_one_for(std::chrono::milliseconds(100));
  }
  return fut.get();
}

// Calls back when an entry is recorded, while the operation that records it is under way.
class HookedAudit final : public ops::AuditSink {
 public:
  AsyncVoid record(ops::AuditEntry entry) override {
    // The hook runs synchronously inside record, so it observes session state in the middle of the
    // operation being audited.
    if (on_record) on_record(entry);
    co_return VoidResult{};
  }
  std::function<void(const ops::AuditEntry&)> on_record;
};

// A real SQLite file whose one row tells which database a statement ran on.
void make_marked_database(const std::filesystem::path& file, std::string_view mark) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  const std::string sql = "CREATE TABLE marker (v TEXT); INSERT INTO marker VALUES ('" + std::string(mark) + "');";
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

// What the query routes do: under the statement lock, use the pinned connection or pin one.
AsyncResult<std::string> marker_via(routes::SessionHandles h) {
  // The statement lock is held for the whole call, as in the routes, so a held lock blocks this
  // until released.
  auto guard = co_await h.pinned->mutex.lock();
  // A missing or unusable connection is replaced by pinning a new one from the handles' driver; a
  // pin failure is returned as the error.
  if (!h.pinned->connection || !h.pinned->connection->is_usable()) {
    auto pinned = co_await h.driver->pin_connection();
    if (!pinned) co_return fail(pinned.error());
    h.pinned->connection = ops::PinnedPtr(std::move(*pinned));
  }
  auto r = co_await h.pinned->connection->execute_with_limit("SELECT v FROM marker", 10, LimitMode::ReadToEnd);
  if (!r) co_return fail(r.error());
  // Reads the first cell of the first row as text, which is the database's mark.
  co_return std::get<std::string>(r->rows()->rows.at(0).at(0).v);
}

Task<void> let_other_tasks_run() {
  // Five posts give queued handlers, such as releasing an old pinned connection, a chance to run
  // before the next check.
  for (int i = 0; i < 5; ++i) co_await boost::asio::post(boost::asio::use_awaitable);
}

class SdkAdapterTest : public ::testing::Test {
 protected:
  SdkAdapterTest() { build(storage); }

  // Replaces sdk_ and adapter on each call, so a test can rebuild on another storage backend after
  // construction.
  void build(StoragePtr backend) {
    sdk::DriverRegistry reg;
    reg.register_driver(std::make_unique<sqlite::SqliteDriverFactory>());
    sdk_ = sdk::sdk_builder_new()
               .with_drivers(std::move(reg))
               .with_storage(std::move(backend))
               .with_audit(audit)
               .with_session_store(auth::auth_store_map_new(120, clock))
               .build(context().get_executor());
    adapter = sdk_adapter_new(sdk_);
  }

  // Uses a file in the temp dir as both host and database, created if missing. On failure it
  // records a test failure and returns an empty token.
  std::string connect(std::optional<SessionPersistence> persistence = std::nullopt, std::string file = "a.db") {
    ConnectRequest r;
    r.type = DatabaseType::Sqlite;
    r.host = (dir.path() / file).string();
    r.database = r.host;
    r.create_if_missing = true;
    routes::SessionOwner owner;
    owner.persistence = persistence;
    auto token = run(adapter->connect_with_context(std::move(r), std::move(owner)));
    EXPECT_TRUE(token) << (token ? "" : token.error().message());
    return token.value_or("");
  }

  sdk::testing::TempDir dir;
  std::shared_ptr<HookedAudit> audit = std::make_shared<HookedAudit>();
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
  // Both lookups hold the same schema object, so a set through one is seen by the next lookup.
  a->selected_schema->set("main");
  EXPECT_EQ(service.session_handles(token)->selected_schema->get(), "main");
  EXPECT_EQ(service.session_metadata(token)->database_type, "sqlite");

  const auto other = (dir.path() / "b.db").string();
  // A switch must hand out a new pinned connection and driver, clear the selected schema and
  // retarget the query context.
  ASSERT_TRUE(run(service.switch_database(token, other)));
  auto c = service.session_handles(token);
  ASSERT_TRUE(c);
  EXPECT_NE(c->pinned, a->pinned);
  EXPECT_NE(c->driver, a->driver);
  EXPECT_FALSE(c->selected_schema->get());
  EXPECT_EQ(service.session_query_context(token)->target.database, other);

  run(service.disconnect_session(token));
  // After disconnect, both synchronous handles and async lookup report SessionNotFound.
  EXPECT_EQ(service.session_handles(token).error(), AppError(errors::SessionNotFound{}));
  EXPECT_EQ(run(service.session_lookup(token)).error(), AppError(errors::SessionNotFound{}));
}

TEST_F(SdkAdapterTest, query_engine_takes_the_profile_settings_of_the_namespace) {
  const auto token = connect();
  // Settings of the "shared" profile flow into the engine: 60 s timeout, 200-row limit and
  // read-only.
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

TEST_F(SdkAdapterTest, a_switch_moves_driver_pinned_connection_schema_and_target_together) {
  const auto a_db = dir.path() / "a.db";
  const auto b_db = dir.path() / "b.db";
  make_marked_database(a_db, "a");
  make_marked_database(b_db, "b");
  routes::SessionService& service = *adapter;

  // An idle pinned connection, and one still running a statement when the switch comes.
  for (bool busy : {false, true}) {
    SCOPED_TRACE(busy ? "statement running" : "idle");
    // Without a host the SQLite driver opens the file the database names, so a switch moves files.
    ConnectRequest r;
    r.type = DatabaseType::Sqlite;
    r.database = a_db.string();
    const auto token = run(adapter->connect_with_context(std::move(r), {})).value();
    auto old = service.session_handles(token).value();
    ASSERT_EQ(run(marker_via(old)).value(), "a");
    old.selected_schema->set("main");
    // Holding the pinned mutex stands for a statement still running on the old connection during
    // the switch.
    auto running = busy ? run(old.pinned->mutex.lock()) : std::nullopt;

    // Seen by a request that arrives during the switch's slow steps.
    std::optional<routes::SessionHandles> during;
    std::string during_database;
    // Fires only on the switch's audit entry, showing that handles and target already point at b
    // before switch_database returns.
    audit->on_record = [&](const ops::AuditEntry& e) {
      if (!e.details.starts_with("Switched to database")) return;
      during = service.session_handles(token).value();
      during_database = service.session_query_context(token)->target.database;
    };
    ASSERT_TRUE(run(service.switch_database(token, b_db.string())));
    audit->on_record = nullptr;
    ASSERT_TRUE(during);
    EXPECT_NE(during->driver, old.driver);
    EXPECT_NE(during->pinned, old.pinned);
    EXPECT_FALSE(during->selected_schema->get());
    EXPECT_EQ(during_database, b_db.string());

    auto now = service.session_handles(token).value();
    EXPECT_EQ(now.pinned, during->pinned);
    EXPECT_EQ(run(marker_via(now)).value(), "b");
    auto engine = run(service.build_query_engine(token)).value();
    EXPECT_EQ(engine.driver, now.driver);
    EXPECT_EQ(engine.target.database, b_db.string());

    // The old database's pinned connection is let go once its statement ends, and a
    // request that still holds the old handles cannot reach the old database again.
    running.reset();
    run(let_other_tasks_run());
    // The old pinned connection is dropped once its lock is released, and marker_via then fails on
    // the old handles.
    EXPECT_FALSE(old.pinned->connection);
    EXPECT_FALSE(run(marker_via(old)));
    run(service.disconnect_session(token));
  }
}

TEST_F(SdkAdapterTest, unreadable_profile_storage_leaves_queries_on_the_defaults_and_warns_once) {
  // A file where the namespace's folder belongs: every read below it fails.
  auto fs = storage::FilesystemStorage::create(dir.path() / "data").value();
  // A plain file where the namespace folder would go makes every profile read beneath it fail.
  std::ofstream(dir.path() / "data" / "shared") << "in the way";
  build(fs);
  const auto token = connect();

  sdk::testing::LogCapture logs;
  for (int i = 0; i < 3; ++i) {
    auto engine = run(adapter->build_query_engine(token));
    ASSERT_TRUE(engine) << engine.error().message();
    // Defaults used when profiles cannot be read: 30 s timeout, 1000 rows, not read-only; three
    // builds must produce one warning in total.
    EXPECT_EQ(engine->settings.query_timeout, std::chrono::seconds(30));
    EXPECT_EQ(engine->settings.row_limit, 1000u);
    EXPECT_FALSE(engine->settings.read_only);
    EXPECT_EQ(engine->target.database, (dir.path() / "a.db").string());
  }
  auto warnings = logs.at(log::Level::Warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].message.find("default"), std::string::npos) << warnings[0].message;
  EXPECT_FALSE(run(adapter->build_query_engine("nobody")));
}

TEST_F(SdkAdapterTest, reaper_ends_idle_sessions_and_wipes_their_incognito_data) {
  ServerSdk& server = *adapter;
  const auto idle = connect(SessionPersistence::None);
  const auto ns = sdk::storage_namespace_of(*run(sdk::sdk_get_session(*sdk_, idle)));
  // Puts a profile in the session's own namespace and one in "shared", then flushes so both reach
  // storage and can be listed.
  ASSERT_TRUE(run(sdk_->storage->update_profile(ns, [](Profile& p) { p.settings.page_size = 9; })));
  ASSERT_TRUE(run(sdk_->storage->update_profile("shared", [](Profile& p) { p.settings.page_size = 8; })));
  ASSERT_TRUE(run(server.flush_dirty_documents()));
  ASSERT_FALSE(run(storage->list(ns + "/"))->empty());
  ASSERT_TRUE(adapter->session_handles(idle));

  clock->advance(std::chrono::seconds(100));
  const auto busy = connect();
  clock->advance(std::chrono::seconds(30));  // idle: 130 s, busy: 30 s
  EXPECT_TRUE(run(server.store_touch(busy)));
  // Touch succeeds for the 30 s session but not the 130 s one, which is already past the 120 s
  // window.
  EXPECT_FALSE(run(server.store_touch(idle)));

  EXPECT_EQ(run(server.reap_expired_sessions()), 1u);
  EXPECT_FALSE(sdk_->sessions.contains(idle));
  EXPECT_FALSE(sdk_->session_contexts.contains(idle));
  EXPECT_TRUE(sdk_->sessions.contains(busy));
  // Reaping wipes the incognito session's namespace but leaves the shared profile.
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

  // An SDK built with no storage has no backend name or repository. Its flush succeeds with
  // nothing to write, and any lookup fails.
  auto bare = sdk_adapter_new(sdk::sdk_builder_new().build(context().get_executor()));
  EXPECT_FALSE(bare->storage_backend_name());
  EXPECT_FALSE(bare->has_storage_repository());
  EXPECT_TRUE(run(bare->flush_dirty_documents()));
  EXPECT_FALSE(run(static_cast<ServerSdk&>(*bare).session_lookup(std::string("nobody"))));
}

}  // namespace
}  // namespace lumvex::server
