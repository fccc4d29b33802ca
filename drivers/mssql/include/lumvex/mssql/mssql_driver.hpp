#pragma once
#include <optional>
#include <string_view>

#include "lumvex/core/driver.hpp"

namespace lumvex::mssql {

// Connects SQL Server sessions over our own TDS client: tries the request's hosts and the
// failover partner in turn, proves each with one probe login, and serves the session from
// a pool of connections to the first host that answers.
class MssqlDriverFactory final : public DriverFactory {
 public:
  DatabaseType database_type() const override { return DatabaseType::Mssql; }
  std::string_view display_name() const override { return "SQL Server"; }
  std::optional<std::uint16_t> default_port() const override { return 1433; }
  AsyncResult<DriverPtr> create_driver(const ConnectRequest& request) const override;
};

}  // namespace lumvex::mssql
