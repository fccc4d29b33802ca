#pragma once
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lumvex/core/encoding.hpp"
#include "lumvex/core/secret_string.hpp"

// The standard AWS configuration chain: credentials, region and endpoints from the
// environment, the shared files and the metadata services. Every call that may read a
// file or the network blocks: callers run it on the blocking pool.
namespace lumvex::aws {

// Reads one environment variable; nothing when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
EnvLookup process_env();

struct AwsCredentials {
  SecretString access_key_id;
  SecretString secret_access_key;
  std::optional<SecretString> session_token;
  std::optional<std::chrono::system_clock::time_point> expiration;  // none: does not expire
  std::string provider_name;  // where they came from, for diagnostics
};

class CredentialProvider {
 public:
  virtual ~CredentialProvider() = default;
  // The error is "no credentials" when no source has any, or "failed to load credentials: …"
  // when a configured source failed. Blocks (files, metadata endpoints, STS).
  virtual std::expected<AwsCredentials, std::string> credentials() = 0;
};

// Environment, shared credentials and config files (profile AWS_PROFILE, else "default"),
// web identity through STS, the container credentials endpoint, then instance metadata
// (IMDSv2) unless AWS_EC2_METADATA_DISABLED is "true". Temporary credentials are cached
// until five minutes before they expire.
std::shared_ptr<CredentialProvider> default_credential_chain(EnvLookup env,
                                                             const Clock& clock = SystemClock::instance());
// Always the same keys, without session token or expiry.
std::shared_ptr<CredentialProvider> static_credentials(AwsCredentials creds);

// AWS_REGION, AWS_DEFAULT_REGION, then the profile's region in the config file.
std::optional<std::string> resolve_region(const EnvLookup& env);

// AWS_ENDPOINT_URL_<service_id> (such as "S3", "BEDROCK_RUNTIME", "STS"), then
// AWS_ENDPOINT_URL; both ignored when AWS_IGNORE_CONFIGURED_ENDPOINT_URLS is "true".
// No trailing "/".
std::optional<std::string> resolve_endpoint(const EnvLookup& env, std::string_view service_id);

// True when the variable holds "true" in any case.
bool env_true(const EnvLookup& env, const char* name);

// One key of one section of an INI-style AWS file.
std::optional<std::string> ini_value(const std::string& text, const std::string& section, const std::string& key);

}  // namespace lumvex::aws
