#pragma once
#include <chrono>
#include <expected>
#include <string>

#include "lumvex/core/secret_string.hpp"

namespace lumvex::auth::detail {

struct HttpReply {
  long status = 0;
  SecretString body;  // token replies carry secrets
};

// A blocking form POST with a whole-request time-out. The error is curl's description.
std::expected<HttpReply, std::string> post_form(const std::string& url, const SecretString& body,
                                                std::chrono::seconds timeout);

}  // namespace lumvex::auth::detail
