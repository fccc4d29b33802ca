// A session layer over real drivers for the route tests: what the SDK will provide.
#pragma once
#include <map>
#include <mutex>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <thread>

#include "lumvex/auth/session.hpp"
#include "lumvex/server/routes/api_routes.hpp"
#include "lumvex/core/async/test_context.hpp"
#include "lumvex/sqlite/sqlite_driver.hpp"

namespace lumvex::server::routes::testing {

// Audit sink that keeps each entry in memory so tests can count what the query engine recorded;
// both writing and reading take mu, because record may run on whichever thread resumes the engine.
class RecordingAudit final : public ops::AuditSink {
 public:
  // Completes without suspending: it appends under the lock and returns success at once.
  AsyncVoid record(ops::AuditEntry entry) override {
    std::lock_guard lock(mu);
    entries.push_back(std::move(entry));
    co_return VoidResult{};
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return entries.size();
  }
  // Public so tests can read entries directly; a reader should hold mu while doing so.
  std::mutex mu;
  std::vector<ops::AuditEntry> entries;
};

// Sessions live in a map from token to Session, guarded by mu_; every accessor finds the token
// under the lock and copies out what it needs, failing with SessionNotFound for an unknown token.
class LocalSessionService final : public SessionService {
 public:
  // history is created once per session and passed to every engine built for that token, so query
  // history carries over from one request to the next.
  struct Session {
    SessionHandles handles;
    std::shared_ptr<ops::SharedQueryHistory> history = ops::shared_query_history_new();
    JsonValue document;
    std::string database;
    std::string storage_namespace;
  };

  explicit LocalSessionService(std::shared_ptr<const sqlite::SqliteDriverFactory> sqlite)
      : sqlite_(std::move(sqlite)) {}

  // Each step (namespace, factory, driver, token) returns its own error before anything is stored,
  // so a failed connect leaves the map unchanged.
  AsyncResult<std::string> connect_with_context(ConnectRequest request, SessionOwner owner) override {
    std::optional<std::string_view> user, resource;
    if (owner.user_id) user = *owner.user_id;
    if (owner.resource_id) resource = *owner.resource_id;
    auto ns = resolve_storage_namespace(owner.persistence, user, resource, std::string_view("0123456789ab"));
    if (!ns) co_return fail(ns.error());
    // Sqlite uses the factory given to the constructor; Postgres and Mysql use the public postgres
    // and mysql fields, which stay null unless a test sets them, so those types and any other type
    // fail with UnsupportedDatabase.
    const DriverFactory* factory = request.type == DatabaseType::Sqlite ? sqlite_.get() : nullptr;
    if (request.type == DatabaseType::Postgres) factory = postgres.get();
    if (request.type == DatabaseType::Mysql) factory = mysql.get();
    if (!factory) co_return fail(errors::UnsupportedDatabase{request.type});
    auto driver = co_await factory->create_driver(request);
    if (!driver) co_return fail(driver.error());
    auto token = auth::generate_session_token();
    if (!token) co_return fail(token.error());
    Session s;
    // Every session starts with its own empty PinnedSlot and SelectedSchema.
    s.handles = SessionHandles{*driver, std::make_shared<PinnedSlot>(), std::make_shared<SelectedSchema>()};
    // The document is what session_lookup returns: database_type as its wire name, host and
    // database.
    s.document = JsonValue::object();
    s.document.set("database_type", JsonValue::string(std::string(wire_name(request.type))));
    s.document.set("host", JsonValue::string(request.host));
    s.document.set("database", JsonValue::string(request.database));
    s.database = request.database;
    s.storage_namespace = *ns;
    // The lock is taken only after the last co_await, so mu_ is never held across a suspension.
    std::lock_guard lock(mu_);
    // Kept so tests can check the request the route passed in.
    last_request = request;
    sessions_[*token] = std::move(s);
    co_return *token;
  }

  // The entry is removed under the lock and the driver is closed after it is released; an unknown
  // token returns without counting a disconnect.
  Task<void> disconnect_session(std::string token) override {
    DriverPtr driver;
    {
      std::lock_guard lock(mu_);
      auto it = sessions_.find(token);
      if (it == sessions_.end()) co_return;
      driver = it->second.handles.driver;
      sessions_.erase(it);
    }
    ++disconnects;
    // The result of close is ignored; the session is already gone either way.
    auto closed = co_await driver->close();
    (void)closed;
  }

  AsyncResult<JsonValue> session_lookup(std::string token) override {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(token);
    if (it == sessions_.end()) co_return fail(errors::SessionNotFound{});
    co_return it->second.document;
  }

  // The copy shares the driver, pinned slot and schema objects with the stored session.
  Result<SessionHandles> session_handles(std::string_view token) override {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(std::string(token));
    if (it == sessions_.end()) return fail(errors::SessionNotFound{});
    return it->second.handles;
  }

  Result<DatabaseMetadata> session_metadata(std::string_view token) override {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(std::string(token));
    if (it == sessions_.end()) return fail(errors::SessionNotFound{});
    return it->second.handles.driver->get_metadata();
  }

  AsyncResult<ops::QueryEngine> build_query_engine(std::string token) override {
    co_return session_query_context(token);
  }

  // Records the name; a name "missing" fails like a database the server does not have.
  AsyncVoid switch_database(std::string token, std::string database) override {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(token);
    if (it == sessions_.end()) co_return fail(errors::SessionNotFound{});
    std::string_view name = database;
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    if (name.empty()) co_return fail(AppError::internal("switch_database: database name is empty"));
    if (name == "missing") co_return fail(errors::DatabaseNotFound{std::string(name)});
    it->second.database = std::string(name);
    it->second.document.set("database", JsonValue::string(std::string(name)));
    // New slot and schema objects make the next engine start without the old database's pinned
    // connection or schema choice; handles copied out earlier keep the old objects.
    it->second.handles.pinned = std::make_shared<PinnedSlot>();
    it->second.handles.selected_schema = std::make_shared<SelectedSchema>();
    co_return VoidResult{};
  }

  Result<ops::QueryEngine> session_query_context(std::string_view token) override {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(std::string(token));
    if (it == sessions_.end()) return fail(errors::SessionNotFound{});
    // Every engine shares the service's settings, audit and confirmation store, plus this
    // session's history.
    auto engine = ops::query_engine_new(it->second.handles.driver, settings, audit, std::string(token),
                                        it->second.history);
    engine = ops::query_engine_with_confirmations(std::move(engine), confirmations);
    // Set from the session so a switch_database shows in engines built afterwards.
    engine.target.database = it->second.database;
    return engine;
  }

  // at throws std::out_of_range for an unknown token.
  std::string namespace_of(const std::string& token) {
    std::lock_guard lock(mu_);
    return sessions_.at(token).storage_namespace;
  }
  // Closes every session's driver, so no driver work outlives the test's io_context.
  Task<void> close_all() {
    // Swapping moves all sessions out under the lock, so the closes below run without mu_, and
    // sessions connected meanwhile are not part of this batch.
    std::map<std::string, Session> all;
    {
      std::lock_guard lock(mu_);
      all.swap(sessions_);
    }
    for (auto& [token, s] : all) {
      // Drops the slot's connection before its driver is closed.
      s.handles.pinned->connection.reset();
      auto closed = co_await s.handles.driver->close();
      (void)closed;
    }
  }
  bool has(const std::string& token) {
    std::lock_guard lock(mu_);
    return sessions_.count(token) > 0;
  }
  // Lets a test change what session_lookup returns; at throws for an unknown token.
  void set_document_member(const std::string& token, std::string name, JsonValue v) {
    std::lock_guard lock(mu_);
    sessions_.at(token).document.set(std::move(name), std::move(v));
  }

  // Public so tests can configure them before connecting; they are read each time an engine is
  // built.
  ops::QueryEngineDefaults settings;
  std::shared_ptr<RecordingAudit> audit = std::make_shared<RecordingAudit>();
  std::shared_ptr<ops::ConfirmationStore> confirmations = ops::confirmation_store_new();
  std::atomic<int> disconnects{0};
  ConnectRequest last_request;
  std::shared_ptr<const DriverFactory> postgres;
  std::shared_ptr<const DriverFactory> mysql;

 private:
  std::shared_ptr<const sqlite::SqliteDriverFactory> sqlite_;
  std::mutex mu_;
  std::map<std::string, Session> sessions_;
};

// An io_context on a thread of its own; runs one handler task to completion. The context
// outlives the pool's jobs that answered to it (TestContext).
class TaskRunner {
 public:
  // Members are built in declaration order: io_, then the work guard, then the thread, so run()
  // starts on a ready context and does not return while there is no work.
  TaskRunner() : work_(boost::asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  // Releasing the guard and stopping the context lets run() return, so join does not block
  // forever.
  ~TaskRunner() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  template <class T>
  T run(Task<T> task) {
    return boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future).get();
  }

 private:
  lumvex::TestContext io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace lumvex::server::routes::testing
