#pragma once
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lumvex/core/error_classify.hpp"
#include "lumvex/core/secret_string.hpp"

namespace lumvex::oracle {

// An open connection of the Oracle client library; its owner knows the real type.
using ThickConnection = std::shared_ptr<void>;
using ThickConnectResult = std::expected<ThickConnection, OracleClientError>;
// One blocking connect through the client library.
using ThickConnectCall =
    std::function<ThickConnectResult(std::string_view user, const SecretString& password, std::string_view connect_string)>;

// True for the credential and account errors after which a second attempt must not be made.
bool is_final_thick_connect_error(const OracleClientError& e);

// Tries the primary connect string, then once the fallback unless the first failure was final.
// Runs on the blocking pool.
ThickConnectResult connect_thick_with_fallback(const ThickConnectCall& connect, std::string user, SecretString password,
                                               std::string primary, std::optional<std::string> fallback);

}  // namespace lumvex::oracle
