/*
 * Tests of the Sdk's session lifecycle. An Sdk is built from a driver registry, an audit sink,
 * optional storage and an optional session store. Connecting yields a token, which is then read
 * through each accessor, switched to another database and disconnected. A session lives in several
 * places at once: sdk->sessions, sdk->session_contexts and the session store. The tests check that
 * connect fills all of them only on success and that disconnect empties all of them.
 * RecordingAudit and LogCapture make the side effects visible.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include <boost/asio/ip/tcp.hpp>

#include "lumvex/core/async/test_context.hpp"
#include "lumvex/auth/store.hpp"
#include "lumvex/sdk/sdk.hpp"
#include "lumvex/sdk/utils.hpp"
#include "lumvex/storage/filesystem.hpp"
#include "lumvex/storage/memory.hpp"
#include "test_support.hpp"

#if LUMVEX_SDK_HAVE_SQLITE
#include "lumvex/sqlite/sqlite_driver.hpp"
#endif
#if LUMVEX_SDK_HAVE_POSTGRES
#include "lumvex/postgres/postgres_driver.hpp"
#endif

namespace lumvex::sdk {
namespace {

// Sessions run on contexts of their own: drivers and the Sdk's background tasks leave
// timers behind, which would keep another test's run-until-idle context busy.
boost::asio::io_context& session_context() {
  // Allocated once per thread and never deleted, so timers still pending after a test never touch
  // a destroyed context. Each worker in the eight-thread test gets a context of its own.
  thread_local auto* ctx = new boost::asio::io_context();
  return *ctx;
}

template <class T>
T run(boost::asio::awaitable<T> task) {
  // The helper runs the context until the task's future is ready, not until the context is idle,
  // because leftover timers would keep it from ever going idle. restart() is needed because a
  // context that ran out of work stays stopped until restarted.
  auto& ctx = session_context();
  ctx.restart();
  auto fut = boost::asio::co_spawn(ctx, std::move(task), boost::asio::use_future);
  while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    // The context can run dry between steps while the task waits on work from another thread, such
    // as the blocking pool. Restarting lets the next run_one_for pick the task up again.
    if (ctx.stopped()) ctx.restart();
    // The 100 ms bound returns control regularly, so the loop rechecks the future even when no
    // handler became ready.
    ctx.run_one_for(std::chrono::milliseconds(100));
  }
  return fut.get();
}

// Audit sink that keeps every entry in memory. The mutex guards the vector because audit records
// can arrive from several threads, as in the eight-thread test.
class RecordingAudit final : public ops::AuditSink {
 public:
  AsyncVoid record(ops::AuditEntry entry) override {
    std::lock_guard lock(mu);
    entries.push_back(std::move(entry));
    co_return VoidResult{};
  }
  // Copies the matching entries out under the lock, so the caller iterates a snapshot that later
  // records cannot disturb.
  std::vector<ops::AuditEntry> of(ops::AuditAction a) {
    std::lock_guard lock(mu);
    std::vector<ops::AuditEntry> out;
    for (auto& e : entries)
      if (e.action == a) out.push_back(e);
    return out;
  }
  std::mutex mu;
  std::vector<ops::AuditEntry> entries;
};

// Names in the object's stored order, so a test can check both which members the metadata has and
// their order.
std::vector<std::string> member_names(const JsonValue& obj) {
  std::vector<std::string> out;
  for (const auto& m : obj.as_object()) out.push_back(m.name);
  return out;
}

std::string str(const JsonValue& obj, std::string_view name) {
  const JsonValue* v = obj.find(name);
  // A placeholder rather than an empty string for a missing or non-string member, so absence can
  // never pass for an expected empty value.
  return v && v->is_string() ? v->as_string() : std::string("<not a string>");
}

// Options for SessionTest::build. A null storage or session store leaves the builder's own default
// in place.
struct SdkOptions {
  StoragePtr storage;
  std::shared_ptr<auth::AuthStore> session_store;
  // Passed to the builder as the session idle limit, in seconds.
  std::uint64_t idle_secs = 120;
  bool with_postgres = false;
};

#if LUMVEX_SDK_HAVE_SQLITE

class SessionTest : public ::testing::Test {
 protected:
  // The Sdk is built on this thread's session context, so its background tasks run only while the
  // local run() drives that context. SQLite is always registered; Postgres only on request and
  // only when compiled in.
  void build(SdkOptions opts = {}) {
    DriverRegistry reg;
    reg.register_driver(std::make_unique<sqlite::SqliteDriverFactory>());
#if LUMVEX_SDK_HAVE_POSTGRES
    if (opts.with_postgres) reg.register_driver(std::make_unique<postgres::PostgresDriverFactory>());
#endif
    auto b = sdk_builder_new();
    b.with_drivers(std::move(reg)).with_audit(audit).with_session_idle_secs(opts.idle_secs);
    if (opts.storage) b.with_storage(opts.storage);
    if (opts.session_store) b.with_session_store(opts.session_store);
    sdk = std::move(b).build(session_context().get_executor());
  }

  ConnectRequest sqlite_request(std::string file = "a.db") {
    ConnectRequest r;
    r.type = DatabaseType::Sqlite;
    r.host = (dir.path() / file).string();
    // The database equals the host path; the hash comparisons below are built from these same two
    // strings.
    r.database = r.host;
    r.create_if_missing = true;
    return r;
  }

  std::string connect(ConnectContext ctx = {}, std::string file = "a.db") {
    // Each call to sqlite_request builds the path afresh from the test's temporary directory, so
    // repeated connects to the same file name reach the same database.
    auto token = run(connect_with_context(*sdk, sqlite_request(std::move(file)), std::move(ctx)));
    EXPECT_TRUE(token) << (token ? "" : token.error().message());
    // On failure the test is marked failed and an empty token is returned, so the test continues
    // and its later lookups fail too.
    return token.value_or("");
  }

  testing::TempDir dir;
  std::shared_ptr<RecordingAudit> audit = std::make_shared<RecordingAudit>();
  SdkPtr sdk;
};

TEST_F(SessionTest, connect_builds_metadata_in_order_and_registers_everywhere) {
  build();
  // No user and explicit None persistence: the session is incognito and gets a namespace of its
  // own.
  const auto token = connect({.user_id = std::nullopt, .resource_id = std::nullopt,
                              .session_persistence = SessionPersistence::None});
  auto meta = run(sdk_get_session(*sdk, token));
  ASSERT_TRUE(meta);
  EXPECT_EQ(member_names(*meta),
            (std::vector<std::string>{"database_type", "host", "database", "storage_namespace", "conn_hash", "user_id",
                                      "session_persistence", "is_incognito", "aad_upn"}));
  EXPECT_EQ(str(*meta, "database_type"), "Sqlite");
  const auto ns = str(*meta, "storage_namespace");
  // The expected shape is "_i_", 8 characters, a dash and 3 more: 3 + 8 + 1 + 3 = 15, so the dash
  // sits at index 11.
  ASSERT_EQ(ns.size(), 15u);
  EXPECT_TRUE(ns.starts_with("_i_"));
  EXPECT_EQ(ns[3 + 8], '-');
  EXPECT_EQ(str(*meta, "session_persistence"), "none");
  EXPECT_TRUE(meta->find("is_incognito")->as_bool());
  EXPECT_TRUE(meta->find("user_id")->is_null());
  EXPECT_TRUE(meta->find("aad_upn")->is_null());
  // No port is given for SQLite, so the hash is taken with an absent port, the host path and the
  // database path.
  EXPECT_EQ(str(*meta, "conn_hash"), connection_hash(sqlite_request().host, std::nullopt, DatabaseType::Sqlite,
                                                      sqlite_request().database));

  EXPECT_TRUE(get_session_driver(*sdk, token));
  EXPECT_TRUE(sdk->session_contexts.contains(token));
  // Exactly one Connect entry per successful connect, with the host in its details.
  ASSERT_EQ(audit->of(ops::AuditAction::Connect).size(), 1u);
  EXPECT_EQ(audit->of(ops::AuditAction::Connect)[0].details, "Connected to SQLite at " + sqlite_request().host);
}

TEST_F(SessionTest, persistence_modes_choose_the_namespace) {
  build();
  // With a user id and no persistence mode, the namespace is the hash of the user id and the
  // session is not incognito.
  auto user = run(sdk_get_session(*sdk, connect({.user_id = "alice"})));
  ASSERT_TRUE(user);
  EXPECT_EQ(str(*user, "storage_namespace"), hash_namespace_id("alice"));
  EXPECT_FALSE(user->find("is_incognito")->as_bool());
  EXPECT_TRUE(user->find("session_persistence")->is_null());
  EXPECT_EQ(str(*user, "user_id"), "alice");

  // A context with neither user nor persistence mode falls into the shared namespace.
  auto shared = run(sdk_get_session(*sdk, connect({})));
  ASSERT_TRUE(shared);
  EXPECT_EQ(str(*shared, "storage_namespace"), "shared");

  // Resource persistence without a resource_id is refused as an auth error before anything is
  // opened.
  auto missing = run(connect_with_context(*sdk, sqlite_request(), {.session_persistence = SessionPersistence::Resource}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), AppError::auth("session_persistence=resource requires resource_id"));
}

TEST_F(SessionTest, blank_database_is_refused_only_for_kinds_that_need_one) {
  build();
  struct Case {
    DatabaseType type;
    bool missing_database;
  } cases[] = {{DatabaseType::Postgres, true}, {DatabaseType::Oracle, true}, {DatabaseType::Redshift, true},
               {DatabaseType::Mysql, false},   {DatabaseType::Mssql, false}};
  for (const auto& c : cases) {
    ConnectRequest r;
    r.type = c.type;
    r.host = "127.0.0.1";
    // Space, tab and a no-break space: blank only once Unicode whitespace is trimmed, so a
    // byte-for-byte emptiness test would let it through.
    r.database = " \t\u00a0";
    auto t = run(connect_with_context(*sdk, r, {}));
    ASSERT_FALSE(t);
    if (c.missing_database) {
      EXPECT_EQ(t.error().message(), std::string(display_name(c.type)) + " connections require a database name");
    } else {
      // Past the database check: no factory is registered for these kinds here.
      EXPECT_TRUE(t.error().is<errors::UnsupportedDatabase>()) << t.error().message();
    }
  }
  // Neither kind of refusal reached the audit log.
  EXPECT_TRUE(audit->entries.empty());
}

TEST(ConnectionHash, explicit_default_port_matches_absent_port) {
  // An explicit 5432 hashes like an absent Postgres port, so a connection saved with or without
  // the default port keeps one workspace.
  EXPECT_EQ(connection_hash("db", 5432, DatabaseType::Postgres, "app"),
            connection_hash("db", std::nullopt, DatabaseType::Postgres, "app"));
  EXPECT_NE(connection_hash("db", 5433, DatabaseType::Postgres, "app"),
            connection_hash("db", std::nullopt, DatabaseType::Postgres, "app"));
  // The hash is the first 12 hex characters of SHA-256 over "host:port/database" with the default
  // port filled in: here over "db:5432/app".
  EXPECT_EQ(connection_hash("db", std::nullopt, DatabaseType::Postgres, "app"), sha256_hex("db:5432/app").substr(0, 12));
}

TEST_F(SessionTest, same_request_twice_gives_new_tokens_and_one_hash) {
  build();
  const auto a = connect();
  const auto b = connect();
  // Tokens identify sessions and are fresh each time, while conn_hash identifies the target and is
  // shared by both sessions.
  EXPECT_NE(a, b);
  EXPECT_EQ(str(*run(sdk_get_session(*sdk, a)), "conn_hash"), str(*run(sdk_get_session(*sdk, b)), "conn_hash"));
}

TEST_F(SessionTest, failed_connect_leaves_no_session_and_no_audit) {
  build();
  ConnectRequest r = sqlite_request();
  // A file inside a directory that does not exist: the SQLite driver cannot create it, so the
  // connect fails at the driver step, after validation has passed.
  r.host = (dir.path() / "no-such-dir" / "x.db").string();
  r.database = r.host;
  auto t = run(connect_with_context(*sdk, r, {}));
  ASSERT_FALSE(t);
  // A failed connect leaves no trace in either map and writes no Connect audit entry.
  EXPECT_EQ(sdk->sessions.size(), 0u);
  EXPECT_EQ(sdk->session_contexts.size(), 0u);
  EXPECT_TRUE(audit->of(ops::AuditAction::Connect).empty());
}

TEST_F(SessionTest, lookups_fail_for_unknown_empty_and_ended_tokens) {
  build();
  const auto token = connect();
  run(disconnect_session(*sdk, token));
  // An ended token must behave like one never issued and like the empty token, for every accessor
  // below.
  for (const std::string& t : {std::string("never-issued"), std::string(), token}) {
    EXPECT_EQ(run(sdk_get_session(*sdk, t)).error(), AppError(errors::SessionNotFound{}));
    EXPECT_EQ(get_session_driver(*sdk, t).error(), AppError(errors::SessionNotFound{}));
    EXPECT_EQ(session_data_handle(*sdk, t).error(), AppError(errors::SessionNotFound{}));
    EXPECT_EQ(session_query_context(*sdk, t).error(), AppError(errors::SessionNotFound{}));
    EXPECT_EQ(get_session_metadata(*sdk, t).error(), AppError(errors::SessionNotFound{}));
    EXPECT_EQ(run(session_storage_namespace(*sdk, t)).error(), AppError(errors::SessionNotFound{}));
  }
}

TEST_F(SessionTest, query_context_runs_sql_on_the_pinned_connection_and_survives_disconnect) {
  build();
  const auto token = connect();
  auto engine = session_query_context(*sdk, token);
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->session, token);
  // The engine context copies the Sdk's engine defaults and confirmation settings at lookup time.
  EXPECT_EQ(engine->settings, sdk->engine_defaults);
  EXPECT_EQ(engine->confirmations, sdk->confirmations);
  auto driver = get_session_driver(*sdk, token);
  ASSERT_TRUE(driver);
  // The data handle for the session caps pages at 500 rows in this configuration.
  EXPECT_EQ(session_data_handle(*sdk, token)->max_page_size, 500u);

  auto work = [&]() -> AsyncResult<StatementResult> {
    // Both statements run on one pinned connection taken from the session's driver.
    auto pinning = (*driver)->pin_connection();
    auto fresh = co_await std::move(pinning);
    if (!fresh) co_return fail(fresh.error());
    ops::PinnedPtr pinned(std::move(*fresh));
    auto creating = ops::run_statement_with_timeout(*engine, pinned, "CREATE TABLE t (x INTEGER)");
    auto created = co_await std::move(creating);
    if (!created) co_return fail(created.error());
    auto selecting = ops::execute_query(*engine, pinned, "SELECT 41 + 1 AS answer");
    co_return co_await std::move(selecting);
  };
  auto result = run(work());
  ASSERT_TRUE(result) << result.error().message();
  // Two statements ran but one history entry is expected: only the statement run through
  // execute_query is recorded.
  EXPECT_EQ(ops::query_history_list(*engine).size(), 1u);

  // What a lookup handed out stays usable after the session ends.
  run(disconnect_session(*sdk, token));
  // The engine context and driver handed out earlier are unaffected by the disconnect: history is
  // still readable and the driver pointer is still set.
  EXPECT_EQ(ops::query_history_list(*engine).size(), 1u);
  EXPECT_TRUE(*driver);
}

TEST_F(SessionTest, disconnect_twice_succeeds_and_clears_every_store) {
  build();
  testing::LogCapture logs;
  const auto token = connect();
  run(disconnect_session(*sdk, token));
  // The second disconnect finds nothing to remove and still succeeds.
  run(disconnect_session(*sdk, token));
  EXPECT_FALSE(sdk->sessions.contains(token));
  EXPECT_FALSE(sdk->session_contexts.contains(token));
  // store_touch is expected to report failure for a token the session store no longer holds.
  EXPECT_FALSE(run(sdk->session_store()->store_touch(token)));
  // Each disconnect writes an audit entry, the second as well as the first.
  EXPECT_EQ(audit->of(ops::AuditAction::Disconnect).size(), 2u);
  EXPECT_EQ(audit->of(ops::AuditAction::Disconnect)[0].details, "Session disconnected");
  std::size_t destroyed = 0;
  // Every "Session destroyed" record carries exactly one field, the masked token, and the raw
  // token appears in no captured message or field.
  for (const auto& r : logs.at(log::Level::Info)) {
    if (r.message == "Session destroyed") {
      ++destroyed;
      ASSERT_EQ(r.fields.size(), 1u);
      EXPECT_EQ(r.fields[0].value, mask_session_token(token));
    }
  }
  EXPECT_EQ(destroyed, 2u);
  EXPECT_FALSE(logs.contains(token));
}

TEST_F(SessionTest, incognito_disconnect_wipes_exactly_its_namespace_on_disk) {
  auto fs = storage::FilesystemStorage::create(dir.path() / "data");
  ASSERT_TRUE(fs);
  build({.storage = *fs});
  const auto token = connect({.session_persistence = SessionPersistence::None});
  const auto ns = *run(session_storage_namespace(*sdk, token));
  // A namespace whose name extends this one by one character. Its survival shows that the wipe
  // matches the whole name, not a prefix.
  const auto neighbour = ns + "x";
  auto saved = run(sdk->storage->update_profile(ns, [](Profile& p) { p.settings.page_size = 77; }));
  ASSERT_TRUE(saved);
  auto other = run(sdk->storage->update_profile(neighbour, [](Profile& p) { p.settings.page_size = 12; }));
  ASSERT_TRUE(other);
  // Flushing puts both namespaces on disk, so the wipe has real directories to remove.
  ASSERT_TRUE(run(sdk->storage->flush_dirty()));
  ASSERT_TRUE(std::filesystem::exists(dir.path() / "data" / ns));

  run(disconnect_session(*sdk, token));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "data" / ns));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "data" / neighbour / "profile.json"));
  // Nothing cached of the wiped namespace survives to be flushed back.
  ASSERT_TRUE(run(sdk->storage->flush_dirty()));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "data" / ns));
  auto reloaded = run(sdk->storage->load_profile(ns));
  ASSERT_TRUE(reloaded);
  // A reload finds nothing and returns default settings, not the 77 saved before the wipe.
  EXPECT_EQ(reloaded->settings.page_size, ProfileSettings{}.page_size);
}

TEST_F(SessionTest, idle_sessions_expire_on_the_injected_clock) {
  auto clock = std::make_shared<ManualClock>();
  // The session store and the Sdk both use a 120-second idle limit, and the store reads time from
  // the manual clock.
  build({.session_store = auth::auth_store_map_new(120, clock), .idle_secs = 120});
  const auto token = connect();
  clock->advance(std::chrono::seconds(119));
  EXPECT_TRUE(run(sdk_get_session(*sdk, token)));  // renews the idle time
  clock->advance(std::chrono::seconds(119));
  EXPECT_TRUE(run(sdk_get_session(*sdk, token)));
  // Each successful lookup renews the session, so two 119-second gaps pass. A single gap of
  // exactly 120 seconds already ends it, so the limit is inclusive.
  clock->advance(std::chrono::seconds(120));
  EXPECT_EQ(run(sdk_get_session(*sdk, token)).error(), AppError(errors::SessionNotFound{}));
  // The map entry stays until the reaper or a disconnect ends it.
  EXPECT_TRUE(get_session_driver(*sdk, token));
}

TEST_F(SessionTest, switch_database_replaces_the_driver_and_keeps_the_workspace_key) {
  build();
  const auto token = connect();
  const auto before_hash = str(*run(sdk_get_session(*sdk, token)), "conn_hash");
  auto old = get_session_driver(*sdk, token);
  ASSERT_TRUE(old);

  // A whitespace-only name is refused before the token is looked up.
  EXPECT_EQ(run(switch_database(*sdk, token, "  ")).error(), AppError::internal("switch_database: database name is empty"));
  // A token with no saved credentials is refused, since reconnecting needs the original
  // credentials.
  EXPECT_EQ(run(switch_database(*sdk, "nobody", "b.db")).error(),
            AppError::internal("switch_database: session has no in-memory credentials"));
  // Neither refused switch touched the existing driver.
  EXPECT_EQ(*get_session_driver(*sdk, token), *old);

  const std::string other = (dir.path() / "b.db").string();
  // The name is trimmed before use, so the padded path switches to the same file.
  auto sw = run(switch_database(*sdk, token, " " + other + " "));
  ASSERT_TRUE(sw) << sw.error().message();
  EXPECT_NE(*get_session_driver(*sdk, token), *old);
  auto meta = run(sdk_get_session(*sdk, token));
  EXPECT_EQ(str(*meta, "database"), other);
  EXPECT_EQ(str(*meta, "conn_hash"), before_hash);
  // A switch is audited as a Connect action with its own wording.
  EXPECT_EQ(audit->of(ops::AuditAction::Connect).back().details, "Switched to database '" + other + "'");
}

TEST_F(SessionTest, switch_database_hashes_host_and_database_as_written) {
  build();
  const struct Case {
    const char* connect_file;
    const char* switch_file;
    const char* padding;  // around the requested name; trimmed before hashing
  } cases[] = {
      {"Upper.db", "Sales.DB", ""},
      {"a.db", "\u00c4RGER.db", ""},  // a capital outside ASCII
      {"MiXeD.db", "Padded.DB", " "},
  };
  for (const auto& c : cases) {
    const auto token = connect({}, c.connect_file);
    const std::string host = (dir.path() / c.connect_file).string();
    const std::string name = (dir.path() / c.switch_file).string();
    // All cases run on one Sdk; each connects to its own file, so the sessions do not interfere.
    auto sw = run(switch_database(*sdk, token, c.padding + name + c.padding));
    ASSERT_TRUE(sw) << c.switch_file << ": " << sw.error().message();
    std::string hash;
    ASSERT_TRUE(sdk->sessions.visit(token, [&](const ActiveSession& s) { hash = str(s.metadata, "conn_hash"); }));
    // A SQLite session has no port, and the hash writes it as 0 between host and database.
    EXPECT_EQ(hash, sha256_hex(host + ":0/" + name).substr(0, 12)) << c.switch_file;
    // What a fresh connect to that database gives, so the workspace key does not move.
    EXPECT_EQ(hash, connection_hash(host, std::nullopt, DatabaseType::Sqlite, name)) << c.switch_file;
  }
}

// Eight workers loop for three seconds, each on its own database file. Every third iteration is
// incognito and the rest use the shared namespace. Each shared iteration appends one saved
// connection with an id unique to worker and iteration. The shared profile must finally hold
// exactly `saves` connections, so no concurrent update was lost. No incognito key may remain in
// memory storage.
TEST_F(SessionTest, eight_threads_connect_lookup_save_and_disconnect) {
  auto mem = std::make_shared<storage::MemoryStorage>();
  build({.storage = mem});
  constexpr int kThreads = 8;
  std::atomic<int> saves{0};
  std::atomic<int> failures{0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      int i = 0;
      while (std::chrono::steady_clock::now() < deadline) {
        ConnectContext ctx;
        if (i % 3 == 0) ctx.session_persistence = SessionPersistence::None;
        // The helper run() drives this worker's own thread-local context, so the workers never
        // share a context.
        auto token = run(connect_with_context(*sdk, sqlite_request("t" + std::to_string(t) + ".db"), ctx));
        if (!token) {
          ++failures;
          continue;
        }
        auto ns = run(session_storage_namespace(*sdk, *token));
        if (!ns || !get_session_driver(*sdk, *token)) ++failures;
        // Only shared sessions save, since incognito namespaces are wiped at disconnect.
        if (ns && *ns == "shared") {
          const std::string id = "c" + std::to_string(t) + "-" + std::to_string(i);
          auto saved = run(sdk->storage->update_profile(*ns, [&](Profile& p) {
            SavedConnection c;
            c.id = id;
            p.saved_connections.push_back(std::move(c));
          }));
          if (saved) ++saves;
          else ++failures;
        }
        run(disconnect_session(*sdk, *token));
        if (sdk->sessions.contains(*token)) ++failures;
        ++i;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(saves.load(), 0);
  EXPECT_EQ(sdk->sessions.size(), 0u);
  EXPECT_EQ(sdk->session_contexts.size(), 0u);
  auto shared = run(sdk->storage->load_profile("shared"));
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->saved_connections.size(), static_cast<std::size_t>(saves.load()));
  // Every incognito namespace was wiped at its disconnect, so no key with the "_i_" prefix
  // remains.
  auto keys = run(mem->list("_i_"));
  ASSERT_TRUE(keys);
  EXPECT_TRUE(keys->empty());
}

#if LUMVEX_SDK_HAVE_POSTGRES
TEST_F(SessionTest, switch_database_gives_up_on_a_server_that_never_answers) {
  build({.with_postgres = true});
  // Accepts connections (the kernel's backlog) and never says a word.
  lumvex::TestContext io;
  // Port 0 lets the kernel pick a free port. The acceptor is never told to accept, so nothing ever
  // reads or replies.
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = silent.local_endpoint().port();
  SessionConnectContext kept;
  kept.type = DatabaseType::Postgres;
  kept.host = "127.0.0.1";
  kept.port = port;
  kept.username = "u";
  kept.ssl_mode = SslMode::Disable;
  // The credentials go in directly under a made-up token, giving switch_database something to
  // reconnect with without a real connect first.
  sdk->session_contexts.insert("tok", std::move(kept));
  const auto started = std::chrono::steady_clock::now();
  // The 300 ms timeout is the one under test; the 5-second bound below leaves room for a slow
  // machine while still catching a hang.
  auto sw = run(switch_database(*sdk, "tok", "app", std::chrono::milliseconds(300)));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  ASSERT_FALSE(sw);
  const auto* timeout = sw.error().get_if<errors::ConnectTimeout>();
  ASSERT_TRUE(timeout) << sw.error().message();
  // The timeout error names the host and port that never answered.
  EXPECT_EQ(timeout->host, "127.0.0.1");
  EXPECT_EQ(timeout->port, port);
  // A timed-out switch writes no audit entry.
  EXPECT_TRUE(audit->of(ops::AuditAction::Connect).empty());
}

TEST_F(SessionTest, postgres_session_round_trip) {
  auto env = [](const char* n) { const char* v = std::getenv(n); return std::string(v ? v : ""); };
  // Runs only against a live server described by the LUMVEX_TEST_PG_* variables.
  if (env("LUMVEX_TEST_PG_PORT").empty()) GTEST_SKIP() << "LUMVEX_TEST_PG_* not set";
  build({.with_postgres = true});
  ConnectRequest r;
  r.type = DatabaseType::Postgres;
  r.host = env("LUMVEX_TEST_PG_HOST");
  r.port = static_cast<std::uint16_t>(std::stoi(env("LUMVEX_TEST_PG_PORT")));
  r.username = env("LUMVEX_TEST_PG_USER");
  r.password = SecretString(env("LUMVEX_TEST_PG_PASSWORD"));
  r.database = env("LUMVEX_TEST_PG_DATABASE");
  r.ssl_mode = SslMode::Disable;
  auto token = run(connect_with_context(*sdk, r, {}));
  ASSERT_TRUE(token) << token.error().message();
  auto meta = run(sdk_get_session(*sdk, *token));
  EXPECT_EQ(str(*meta, "database_type"), "Postgres");
  EXPECT_EQ(str(*meta, "conn_hash"), connection_hash(r.host, r.port, r.type, r.database));
  auto driver = get_session_driver(*sdk, *token);
  ASSERT_TRUE(driver);
  auto schemas = run(list_driver_schemas(*driver));
  ASSERT_TRUE(schemas) << schemas.error().message();
  EXPECT_NE(std::find(schemas->begin(), schemas->end(), "public"), schemas->end());
  // The typed metadata spells the kind in lowercase, unlike the JSON view above.
  EXPECT_EQ(get_session_metadata(*sdk, *token)->database_type, "postgres");

  auto wrong = r;
  wrong.password = SecretString(std::string("not-the-password"));
  // A wrong password must fail without disturbing the session already open.
  auto refused = run(connect_with_context(*sdk, wrong, {}));
  EXPECT_FALSE(refused);
  run(disconnect_session(*sdk, *token));
  // Only the first session existed; the refused connect added none.
  EXPECT_EQ(sdk->sessions.size(), 0u);
}
#endif

#endif  // LUMVEX_SDK_HAVE_SQLITE

TEST(SdkBuild, without_storage_there_is_no_repository_and_no_log) {
  testing::LogCapture logs;
  auto sdk = sdk_builder_new().build(session_context().get_executor());
  EXPECT_FALSE(sdk->storage);
  EXPECT_FALSE(logs.contains("Storage repository initialized"));
  EXPECT_FALSE(sdk_is_vault_locked(*sdk));
  // Locking with no vault configured is expected to do nothing harmful.
  sdk_lock_vault(*sdk);
  EXPECT_FALSE(sdk_has_biometric(*sdk));
  EXPECT_TRUE(dynamic_cast<ops::NoopAuditSink*>(sdk->audit.get()));
  EXPECT_EQ(sdk->session_idle_secs, 120u);
  // Without storage, asking for a key is still a success, just with no key.
  auto key = get_ai_api_key(*sdk, "openai");
  ASSERT_TRUE(key);
  EXPECT_FALSE(*key);
  // value_or(true) makes an error count as a failure of this check, just as a reported key would.
  EXPECT_FALSE(run(sdk_master_key_exists(*sdk)).value_or(true));
}

TEST(SdkBuild, storage_backend_gets_a_repository_and_logs_it) {
  testing::LogCapture logs;
  auto sdk = sdk_builder_new().with_storage(std::make_shared<storage::MemoryStorage>())
                 .build(session_context().get_executor());
  ASSERT_TRUE(sdk->storage);
  bool seen = false;
  for (const auto& r : logs.at(log::Level::Info)) {
    // The target is checked too, so the message must come from the builder and not from another
    // component.
    if (r.message == "Storage repository initialized with background flush" && r.target == "lumvexdb_sdk::builder") {
      ASSERT_EQ(r.fields.size(), 1u);
      EXPECT_EQ(r.fields[0].value, "memory");
      seen = true;
    }
  }
  EXPECT_TRUE(seen);
}

TEST(SdkBuild, storage_sync_progress_reports_and_cancels) {
  auto sdk = sdk_builder_new().build(session_context().get_executor());
  EXPECT_EQ(storage_sync_progress(*sdk), (ProgressSnapshot{0, 0, false}));
  sdk->sync_progress->total = 4;
  sdk->sync_progress->completed = 1;
  sdk->sync_progress->in_progress = true;
  // Cancelling only raises the flag; the counters and the in-progress state stay as they were set.
  cancel_storage_sync(*sdk);
  EXPECT_TRUE(sdk->sync_progress->cancelled.load());
  EXPECT_EQ(storage_sync_progress(*sdk), (ProgressSnapshot{4, 1, true}));
}

}  // namespace
}  // namespace lumvex::sdk
