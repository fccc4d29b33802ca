#pragma once
#include <optional>
#include <string_view>

#include "lumvex/core/app_error.hpp"
#include "lumvex/core/connection.hpp"

namespace lumvex::sdk {

// Checks where a stored connection would lead before it is connected again: network
// shares, system directories, local sockets, cloud metadata hosts and raw Oracle connect
// strings are refused. Pure text checks; nothing is opened or resolved.
VoidResult validate_saved_connection(std::string_view database_type, std::string_view host,
                                     const std::optional<AdvancedOptions>& advanced_options);
VoidResult validate_saved_connection_target(std::string_view path);
VoidResult validate_saved_host(std::string_view host);

}  // namespace lumvex::sdk
