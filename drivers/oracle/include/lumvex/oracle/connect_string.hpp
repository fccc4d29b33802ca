#pragma once
#include <expected>
#include <string>

#include "lumvex/core/app_error.hpp"
#include "lumvex/core/connection.hpp"

namespace lumvex::oracle {

// The Easy Connect string of thick mode: the trimmed override when one is set, else one
// host or a host list, TLS and load balancing as parameters. Hosts must be host names or
// addresses and the database a service name, so no text can add parameters of its own.
std::expected<std::string, AppError> build_oracle_connect_string(const ConnectRequest& request);

}  // namespace lumvex::oracle
