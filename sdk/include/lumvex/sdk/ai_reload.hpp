#pragma once
// Makes the AI provider stored in a namespace's settings the one the Sdk uses.
#include <cstdint>
#include <optional>
#include <string>

#include "lumvex/core/async.hpp"
#include "lumvex/core/json/value.hpp"
#include "lumvex/sdk/sdk.hpp"

namespace lumvex::sdk {

// Builds the provider named by the namespace's AI settings with its stored key, wrapped for
// retries, and installs a registry holding only it. The value is the "data" of the answer:
// {"enabled":true,"provider":…}, {"enabled":false}, {"enabled":false,"locked":true} or
// {"enabled":false,"error":…}. With clear_registry_on_failure a missing, unknown or failing
// provider also removes the installed registry; a locked secret store never does. Errors:
// no storage repository, an unreadable profile, a failing secret store. With only_since,
// the registry is changed only while its generation is still that value.
AsyncResult<JsonValue> reload_ai_from_settings(Sdk& sdk, std::string ns, bool clear_registry_on_failure,
                                               std::optional<std::uint64_t> only_since = std::nullopt);

}  // namespace lumvex::sdk
