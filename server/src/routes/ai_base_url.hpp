#pragma once
// Where a stored AI base URL may send the provider's key.
#include <string_view>

#include "lumvex/core/app_error.hpp"

namespace lumvex::server::routes {

// https to a vendor host, a regional Vertex or Bedrock host, an allow-listed host
// (LUMVEXDB_AI_BASE_URL_ALLOWLIST, read at every call) or loopback; http only to loopback.
// The empty text is accepted. A text the HTTP client would read as another address than
// the URL standard does (a backslash, user information, a differing host or port) is
// refused. Refusals are Internal with the reason, which the save route shows the user.
VoidResult validate_ai_base_url(std::string_view base_url);
bool is_aws_region_name(std::string_view label);

}  // namespace lumvex::server::routes
