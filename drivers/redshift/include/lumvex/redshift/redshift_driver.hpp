#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "lumvex/core/driver.hpp"

namespace lumvex::redshift {

// The client variables a Redshift connection keeps on purpose (certificate files, its
// application name, extra server options), as the program found them when it started,
// before the PG* environment is cleared.
struct RedshiftEnvironment {
  std::string ssl_root_cert;     // PGSSLROOTCERT
  std::string ssl_cert;          // PGSSLCERT
  std::string ssl_key;           // PGSSLKEY
  std::string application_name;  // PGAPPNAME
  std::string options;           // PGOPTIONS
  static const RedshiftEnvironment& at_startup();
};

// Connects Amazon Redshift sessions over the PostgreSQL protocol: one test connection,
// then a pool of connections to the request's single host.
class RedshiftDriverFactory final : public DriverFactory {
 public:
  explicit RedshiftDriverFactory(std::size_t result_byte_limit = kResultByteLimit,
                                 RedshiftEnvironment environment = RedshiftEnvironment::at_startup())
      : result_byte_limit_(result_byte_limit), environment_(std::move(environment)) {}
  DatabaseType database_type() const override { return DatabaseType::Redshift; }
  std::string_view display_name() const override { return "Amazon Redshift"; }
  std::optional<std::uint16_t> default_port() const override { return 5439; }
  AsyncResult<DriverPtr> create_driver(const ConnectRequest& request) const override;

 private:
  std::size_t result_byte_limit_;
  RedshiftEnvironment environment_;
};

}  // namespace lumvex::redshift
