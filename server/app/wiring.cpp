#include "wiring.hpp"

#include <cstdlib>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include "lumvex/ai/config.hpp"
#include "lumvex/ai/factory.hpp"
#include "lumvex/ai/retry.hpp"

#include "lumvex/auth/audit.hpp"
#include "lumvex/core/log.hpp"
#include "lumvex/mssql/mssql_driver.hpp"
#include "lumvex/mysql/mysql_driver.hpp"
#include "lumvex/oracle/factory.hpp"
#include "lumvex/oracle/oci_thick.hpp"
#include "lumvex/oracle/oic_detect.hpp"
#include "lumvex/oracle/thin_driver.hpp"
#include "lumvex/postgres/postgres_driver.hpp"
#include "lumvex/redshift/redshift_driver.hpp"
#include "lumvex/sdk/ai.hpp"
#include "lumvex/sdk/ai_reload.hpp"
#include "lumvex/server/routes/api_routes.hpp"
#include "lumvex/sqlite/sqlite_driver.hpp"
#include "lumvex/storage/config.hpp"

namespace lumvex::app {

namespace {
// Creation may wait for credential discovery, so it runs as a task of its own. A registry
// installed while it ran (a reload from the page) is newer and stays.
Task<void> create_ai_provider(ai::AiConfig config, std::shared_ptr<AiProviderSlot> slot, sdk::SdkPtr sdk,
                              std::uint64_t generation) {
  auto registry = ai::build_ai_provider_registry();
  auto made = co_await registry.create_provider(config);
  if (!made) co_return;  // unknown provider, already logged
  if (!*made) {
    log::emit(log::Level::Error, "lumvexdb_server",
              "Failed to create AI provider '" + config.provider + "': " + made->error().message());
    co_return;
  }
  std::shared_ptr<const ai::AiProvider> provider = std::make_shared<ai::RetryingProvider>(std::move(**made));
  auto providers = std::make_shared<ops::ProviderRegistry>();
  providers->register_provider(provider);
  if (!sdk::set_ai_registry_since(*sdk, std::move(providers), generation)) {
    log::emit(log::Level::Info, "lumvexdb_server",
              "AI provider from the environment not installed: the AI settings were reloaded meanwhile");
    co_return;
  }
  slot->set(std::move(provider));
}

Task<void> activate_stored_ai(sdk::SdkPtr sdk, std::uint64_t generation) {
  auto activating = sdk::reload_ai_from_settings(*sdk, "shared", false, generation);
  auto reply = co_await std::move(activating);
  if (!reply) {
    log::emit(log::Level::Warn, "lumvexdb_server", "Stored AI settings not activated: " + reply.error().message());
    co_return;
  }
  const JsonValue* provider = reply->find("provider");
  if (provider && provider->is_string())
    log::emit(log::Level::Info, "lumvexdb_server", "Stored AI settings activated", {{"provider", provider->as_string()}});
}
}  // namespace

std::future<void> activate_stored_ai_settings(boost::asio::any_io_executor executor, const Wiring& wired) {
  if (wired.ai_from_environment || !wired.sdk->storage) {
    std::promise<void> nothing;
    nothing.set_value();
    return nothing.get_future();
  }
  return boost::asio::co_spawn(executor, activate_stored_ai(wired.sdk, sdk::ai_registry_generation(*wired.sdk)),
                               boost::asio::use_future);
}

Result<Wiring> wire_application(boost::asio::any_io_executor executor, const WiringOptions& options,
                                server::LocalServerConfig& config) {
  // Without storage the server still serves: connections and queries work, nothing is kept.
  StoragePtr storage;
  if (auto built = storage::create_storage_backend(storage::storage_config_from_env()))
    storage = std::move(*built);
  else
    log::emit(log::Level::Error, "lumvexdb_server",
              "Storage back-end unavailable; running without storage: " + built.error().message());

  sdk::DriverRegistry drivers;
  sqlite::SqliteFactoryOptions sqlite_options;
  sqlite_options.server_mode = options.server_mode;
  auto sqlite_factory = std::make_shared<sqlite::SqliteDriverFactory>(sqlite_options);
  drivers.register_driver(std::make_unique<sqlite::SqliteDriverFactory>(sqlite_options));
  drivers.register_driver(std::make_unique<postgres::PostgresDriverFactory>());
  drivers.register_driver(std::make_unique<redshift::RedshiftDriverFactory>());
  drivers.register_driver(std::make_unique<mysql::MysqlDriverFactory>());
  drivers.register_driver(std::make_unique<mssql::MssqlDriverFactory>());
  // The client folder comes from the desktop's discovery when it ran first, else from the
  // environment; the probe checks its ownership before loading anything from it.
  if (const char* dir = std::getenv("LUMVEXDB_ORACLE_CLIENT_DIR"); dir && *dir) oracle::set_instant_client_dir(dir);
  oracle::OracleFactoryOptions oracle_options;
  oracle_options.server_mode = options.server_mode;
  oracle_options.thick = oracle::configured_thick_backend();
  oracle::ThinDriverConfig thin_config;
  thin_config.server_mode = options.server_mode;
  oracle_options.thin = oracle::make_thin_backend(std::move(thin_config));
  drivers.register_driver(std::make_unique<oracle::OracleDriverFactory>(std::move(oracle_options)));

  auto audit_log = config.audit_log ? config.audit_log : std::make_shared<auth::AuditLog>();
  config.audit_log = audit_log;

  sdk::SdkBuilder builder = sdk::sdk_builder_new();
  builder.with_drivers(std::move(drivers)).with_audit(sdk::audit_log_sink(audit_log));
  if (storage) builder.with_storage(storage);
  // Read (and warned about) once; the server's state gets the same value.
  const std::uint64_t idle_secs = server::session_idle_secs_from_env(!options.server_mode);
  builder.with_session_idle_secs(idle_secs);
  config.session_idle_secs = idle_secs;
  config.storage = storage;
  if (options.auth) builder.with_auth_config(*options.auth);
  if (options.vault) builder.with_vault(options.vault);
  if (options.secret_store) builder.with_secret_store(options.secret_store);
  if (options.master_key_store) builder.with_master_key_store(options.master_key_store);
  if (options.keychain) builder.with_keychain(options.keychain);
  if (options.secrets_path) builder.with_secrets_path(*options.secrets_path);
  for (const auto& d : options.reset_dirs) builder.add_reset_dir(d);
  auto sdk = builder.build(executor);
  auto adapter = server::sdk_adapter_new(sdk);
  config.sdk = adapter;

  server::routes::RouteContext routes;
  routes.sessions = adapter;
  routes.auth_mode = sdk->auth->config().mode;
  routes.oracle_client_present = options.oracle_client_present
                                     ? options.oracle_client_present
                                     : std::function<bool()>([] { return oracle::instant_client_present(); });
  routes.demo_path = sqlite::demo_database_path();
  routes.rebuild_demo = [sqlite_factory](const std::filesystem::path& p) {
    return sqlite::rebuild_demo_database(p, *sqlite_factory);
  };
  routes.ai_engine = [sdk](std::string_view token) { return sdk::ai_engine_for_session(*sdk, token); };
  routes.ai_engine_with_settings = [sdk](std::string token) -> AsyncResult<ops::AiEngine> {
    auto building = sdk::ai_engine_with_settings(*sdk, std::move(token));
    co_return co_await std::move(building);
  };
  routes.ai_registry = [sdk] { return sdk::ai_registry(*sdk); };
  routes.storage = sdk->storage;
  routes.sdk = sdk;
  routes.storage_keys = [sdk](std::string token) -> AsyncResult<std::pair<std::string, std::string>> {
    auto naming = sdk::session_storage_namespace(*sdk, token);
    auto ns = co_await std::move(naming);
    if (!ns) co_return fail(ns.error());
    auto keying = sdk::workspace_key(*sdk, token);
    auto key = co_await std::move(keying);
    if (!key) co_return fail(key.error());
    co_return std::pair<std::string, std::string>{std::move(*ns), std::move(*key)};
  };
  server::routes::register_api_routes(config.handlers, routes);
  std::string names;
  for (auto t : sdk::registered_database_types(*sdk)) names += (names.empty() ? "" : ", ") + std::string(display_name(t));
  log::emit(log::Level::Info, "lumvexdb_server", "Registered database drivers", {{"drivers", names}});
  Wiring wired{sdk, adapter};
  if (auto ai_config = ai::load_ai_config()) {
    wired.ai_from_environment = true;
    // The generation is read before the server listens, so any reload it serves is newer.
    boost::asio::co_spawn(executor,
                          create_ai_provider(std::move(*ai_config), wired.ai_provider, sdk,
                                             sdk::ai_registry_generation(*sdk)),
                          boost::asio::detached);
  }
  return wired;
}

}  // namespace lumvex::app
