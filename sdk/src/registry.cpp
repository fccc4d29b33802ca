/*
 * Keeps one driver factory per database type and turns a connect request into a live driver.
 * Registering a type that already has a factory replaces it. connect_driver fails on the MSSQL
 * auth check first, then fails with UnsupportedDatabase for an unknown type, and otherwise awaits
 * the factory's create_driver.
 */
#include "lumvex/sdk/registry.hpp"

#include <fmt/format.h>

#include "lumvex/core/log.hpp"

namespace lumvex::sdk {

void DriverRegistry::register_driver(std::unique_ptr<DriverFactory> factory) {
  // The type and name are read here because the move below leaves factory empty.
  DatabaseType type = factory->database_type();
  std::string name(factory->display_name());
  log::emit(log::Level::Info, "lumvexdb_sdk::registry", fmt::format("Registered driver: {}", name),
            {{"database", name}});
  factories_.insert_or_assign(type, std::move(factory));
}

const DriverFactory* DriverRegistry::find(DatabaseType type) const {
  auto it = factories_.find(type);
  return it == factories_.end() ? nullptr : it->second.get();
}

std::vector<DatabaseType> DriverRegistry::registered_database_types() const {
  std::vector<DatabaseType> out;
  out.reserve(factories_.size());
  for (const auto& [type, f] : factories_) out.push_back(type);
  return out;
}

AsyncResult<DriverPtr> connect_driver(const DriverRegistry& registry, const ConnectRequest& request) {
  if (auto ok = validate_mssql_auth(request); !ok) co_return fail(AppError::connection(ok.error()));
  const DriverFactory* factory = registry.find(request.type);
  if (!factory) co_return fail(errors::UnsupportedDatabase{request.type});
  co_return co_await factory->create_driver(request);
}

}  // namespace lumvex::sdk
