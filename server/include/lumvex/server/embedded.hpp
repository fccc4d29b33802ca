#pragma once
#include <span>
#include <string>
#include <string_view>

#include "lumvex/server/http_message.hpp"

namespace lumvex::server {

// One file of the built web interface, compiled into the program.
struct EmbeddedFile {
  std::string_view path;  // relative, '/'-separated, no leading '/'
  std::string_view content;
};

// The table sorted by path in byte order.
std::span<const EmbeddedFile> embedded_files();

// The fallback handler's answer for a request target, from the given table. The answer
// points into the table's contents, which must outlive it (the built-in table lives as long
// as the process).
HttpResponse static_asset_response(std::span<const EmbeddedFile> table, std::string_view target);
std::string_view content_type_for(std::string_view path);

// The Content-Security-Policy: the page's inline scripts are allowed by their hashes.
const std::string& content_security_policy();
std::string content_security_policy_for(std::string_view index_html);

}  // namespace lumvex::server
