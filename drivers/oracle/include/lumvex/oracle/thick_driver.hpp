#pragma once
#include <memory>
#include <string>
#include <string_view>

#include "lumvex/core/driver.hpp"
#include "lumvex/oracle/oci_client.hpp"

namespace lumvex::oracle {

inline constexpr std::string_view kOracleConnectionLostMessage =
    "Oracle connection was lost (session killed or idle timeout); please reconnect";

// The thick-mode driver over one open client connection. Operations wait their turn at the
// connection (first come, first served) and run on the blocking pool; one given up by its
// caller returns at once while its call runs on, breaks its statement and never commits.
// `user_schema` is the upper-cased schema read at connect.
DriverPtr make_oracle_thick_driver(std::string user_schema, std::shared_ptr<OracleClient> client);

// Marks every thick connection closed and breaks the calls running on them. Runs at process
// exit, before the blocking pool joins its threads.
void break_running_thick_calls();

// The metadata both Oracle modes report.
DatabaseMetadata oracle_database_metadata();

}  // namespace lumvex::oracle
