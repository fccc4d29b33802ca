#pragma once
#include <optional>
#include <string_view>

#include "lumvex/core/driver.hpp"

namespace lumvex::postgres {

// Connects PostgreSQL sessions: tries the request's hosts in order (or shuffled), each
// under the connect time limit, checks the session attributes the request asks for,
// and serves the session from a pool of connections to the host it chose.
class PostgresDriverFactory final : public DriverFactory {
 public:
  DatabaseType database_type() const override { return DatabaseType::Postgres; }
  std::string_view display_name() const override { return "PostgreSQL"; }
  std::optional<std::uint16_t> default_port() const override { return 5432; }
  AsyncResult<DriverPtr> create_driver(const ConnectRequest& request) const override;
};

}  // namespace lumvex::postgres
