#pragma once
// Sign-in parses URLs with core's WHATWG helper.
#include "lumvex/core/http/whatwg_url.hpp"

namespace lumvex::auth::detail {
using http::append_form_pair;
using http::parse_whatwg_url;
using http::WhatwgUrl;
}  // namespace lumvex::auth::detail
