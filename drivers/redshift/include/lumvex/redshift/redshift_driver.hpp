#pragma once
#include <optional>
#include <string_view>

#include "lumvex/core/driver.hpp"

namespace lumvex::redshift {

// Connects Amazon Redshift sessions over the PostgreSQL protocol: one test connection,
// then a pool of connections to the request's single host.
class RedshiftDriverFactory final : public DriverFactory {
 public:
  explicit RedshiftDriverFactory(std::size_t result_byte_limit = kResultByteLimit)
      : result_byte_limit_(result_byte_limit) {}
  DatabaseType database_type() const override { return DatabaseType::Redshift; }
  std::string_view display_name() const override { return "Amazon Redshift"; }
  std::optional<std::uint16_t> default_port() const override { return 5439; }
  AsyncResult<DriverPtr> create_driver(const ConnectRequest& request) const override;

 private:
  std::size_t result_byte_limit_;
};

}  // namespace lumvex::redshift
