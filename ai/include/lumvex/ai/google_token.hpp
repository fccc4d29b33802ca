#pragma once
#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lumvex/ai/config.hpp"
#include "lumvex/core/async.hpp"
#include "lumvex/core/encoding.hpp"
#include "lumvex/core/http/async_client.hpp"
#include "lumvex/core/secret_string.hpp"

namespace lumvex::ai {

inline constexpr std::string_view kCloudPlatformScope = "https://www.googleapis.com/auth/cloud-platform";

// A source of Google OAuth access tokens; shared, safe for concurrent use. Tokens are
// cached until shortly before they expire.
class AccessTokenProvider {
 public:
  virtual ~AccessTokenProvider() = default;
  virtual Task<std::expected<SecretString, std::string>> get_access_token(std::vector<std::string> scopes) const = 0;
};
using AccessTokenProviderPtr = std::shared_ptr<const AccessTokenProvider>;

struct GoogleAuthOptions {
  const Clock* clock = &SystemClock::instance();
  http::AsyncClientOptions http;  // for the token and metadata endpoints
};

// From a service-account key (JWT grant, RS256). The error names only member and position.
std::expected<AccessTokenProviderPtr, std::string> service_account_token_source(std::string_view key_json,
                                                                                GoogleAuthOptions options = {});
// From an authorized-user file (refresh grant).
std::expected<AccessTokenProviderPtr, std::string> authorized_user_token_source(std::string_view json,
                                                                               GoogleAuthOptions options = {});
// The instance metadata server at host[:port].
AccessTokenProviderPtr metadata_token_source(std::string host, GoogleAuthOptions options = {});
// `gcloud auth print-access-token` run by absolute path, no shell; a run past the limit
// is killed (with the processes it started) and fails.
AccessTokenProviderPtr gcloud_token_source(std::string absolute_path,
                                           std::chrono::milliseconds limit = std::chrono::seconds(10));
// The first absolute `name` on PATH (empty and relative entries skipped), or empty.
std::string find_on_path(std::string_view path_env, std::string_view name);

// Default discovery: GOOGLE_APPLICATION_CREDENTIALS (blank counts as unset), the gcloud
// application-default file, the metadata server, then gcloud.
Task<std::expected<AccessTokenProviderPtr, std::string>> discover_google_credentials(const EnvReader& env,
                                                                                   GoogleAuthOptions options = {});

}  // namespace lumvex::ai
