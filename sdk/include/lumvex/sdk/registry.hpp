#pragma once
#include <memory>
#include <unordered_map>
#include <vector>

#include "lumvex/core/async.hpp"
#include "lumvex/core/connection.hpp"
#include "lumvex/core/database_type.hpp"
#include "lumvex/core/driver.hpp"

namespace lumvex::sdk {

// One driver factory per database kind.
class DriverRegistry {
 public:
  // Replaces (and drops) a factory registered before for the same kind.
  void register_driver(std::unique_ptr<DriverFactory> factory);
  const DriverFactory* find(DatabaseType type) const;
  // The registered kinds, in the table's own order.
  std::vector<DatabaseType> registered_database_types() const;

 private:
  std::unordered_map<DatabaseType, std::unique_ptr<DriverFactory>> factories_;
};

// Checks the request's SQL Server authentication settings, then asks the kind's factory
// for a new driver. The registry must outlive the returned task.
AsyncResult<DriverPtr> connect_driver(const DriverRegistry& registry, const ConnectRequest& request);

}  // namespace lumvex::sdk
