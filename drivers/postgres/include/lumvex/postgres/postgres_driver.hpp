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
  // `result_byte_limit`: the JSON size of the rows one statement's result keeps.
  explicit PostgresDriverFactory(std::size_t result_byte_limit = kResultByteLimit)
      : result_byte_limit_(result_byte_limit) {}
  DatabaseType database_type() const override { return DatabaseType::Postgres; }
  std::string_view display_name() const override { return "PostgreSQL"; }
  std::optional<std::uint16_t> default_port() const override { return 5432; }
  AsyncResult<DriverPtr> create_driver(const ConnectRequest& request) const override;

 private:
  std::size_t result_byte_limit_;
};

// libpq takes any connection setting it is not given, or is given empty (an empty password,
// user or database), from PG* environment variables. Removes them all from the process
// environment; call it at start-up, before any thread is started.
void clear_libpq_environment();

}  // namespace lumvex::postgres
