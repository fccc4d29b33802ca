#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include "lumvex/core/driver.hpp"

namespace lumvex::mysql {

// Connects MySQL and MariaDB sessions: tries the request's hosts one after another (or
// shuffled), each under the connect time limit, and serves the session from a pool of
// connections to the first host that answers.
class MysqlDriverFactory final : public DriverFactory {
 public:
  DatabaseType database_type() const override { return DatabaseType::Mysql; }
  std::string_view display_name() const override { return "MySQL"; }
  std::optional<std::uint16_t> default_port() const override { return 3306; }
  AsyncResult<DriverPtr> create_driver(const ConnectRequest& request) const override;
};

}  // namespace lumvex::mysql
