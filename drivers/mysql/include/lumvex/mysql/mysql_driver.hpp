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
  // `result_byte_limit`: the JSON size of the rows one statement's result keeps.
  explicit MysqlDriverFactory(std::size_t result_byte_limit = kResultByteLimit)
      : result_byte_limit_(result_byte_limit) {}
  DatabaseType database_type() const override { return DatabaseType::Mysql; }
  std::string_view display_name() const override { return "MySQL"; }
  std::optional<std::uint16_t> default_port() const override { return 3306; }
  AsyncResult<DriverPtr> create_driver(const ConnectRequest& request) const override;

 private:
  std::size_t result_byte_limit_;
};

}  // namespace lumvex::mysql
