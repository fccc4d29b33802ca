#include "wiring.hpp"

#include "lumvex/auth/audit.hpp"
#include "lumvex/core/log.hpp"
#include "lumvex/mysql/mysql_driver.hpp"
#include "lumvex/postgres/postgres_driver.hpp"
#include "lumvex/server/routes/api_routes.hpp"
#include "lumvex/sqlite/sqlite_driver.hpp"
#include "lumvex/storage/config.hpp"

namespace lumvex::app {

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
  drivers.register_driver(std::make_unique<mysql::MysqlDriverFactory>());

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
  if (options.secrets_path) builder.with_secrets_path(*options.secrets_path);
  for (const auto& d : options.reset_dirs) builder.add_reset_dir(d);
  auto sdk = builder.build(executor);
  auto adapter = server::sdk_adapter_new(sdk);
  config.sdk = adapter;

  server::routes::RouteContext routes;
  routes.sessions = adapter;
  routes.auth_mode = sdk->auth->config().mode;
  routes.oracle_client_present = options.oracle_client_present;
  routes.demo_path = sqlite::demo_database_path();
  routes.rebuild_demo = [sqlite_factory](const std::filesystem::path& p) {
    return sqlite::rebuild_demo_database(p, *sqlite_factory);
  };
  server::routes::register_api_routes(config.handlers, routes);
  std::string names;
  for (auto t : sdk::registered_database_types(*sdk)) names += (names.empty() ? "" : ", ") + std::string(display_name(t));
  log::emit(log::Level::Info, "lumvexdb_server", "Registered database drivers", {{"drivers", names}});
  return Wiring{sdk, adapter};
}

}  // namespace lumvex::app
