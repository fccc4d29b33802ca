#pragma once

namespace lumvex::http::detail {

// libcurl's process-wide set-up, once, before the first handle.
void curl_global_init_once();

}  // namespace lumvex::http::detail
