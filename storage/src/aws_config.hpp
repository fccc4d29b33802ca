#pragma once
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lumvex/core/encoding.hpp"
#include "lumvex/storage/config.hpp"
#include "s3_http.hpp"

// The standard AWS configuration chain as far as S3 needs it: credentials, region and
// endpoint from the environment and the shared configuration files.
namespace lumvex::storage::s3detail {

class CredentialProvider {
 public:
  virtual ~CredentialProvider() = default;
  // None when no source of the chain has credentials. Blocks (files, metadata endpoints).
  virtual std::optional<AwsCredentials> credentials() = 0;
};

// Environment, shared credentials and config files, the container credentials endpoint,
// then instance metadata (IMDSv2) unless AWS_EC2_METADATA_DISABLED is "true". Temporary
// credentials are cached until five minutes before they expire.
std::shared_ptr<CredentialProvider> default_credential_chain(EnvLookup env, const Clock& clock = SystemClock::instance());

// AWS_REGION, AWS_DEFAULT_REGION, then the profile's region in the config file.
std::optional<std::string> resolve_region(const EnvLookup& env);

struct S3Endpoint {
  std::string base;  // scheme://host[:port][/path], no trailing slash; empty: the AWS default
  bool path_style = false;
};
// AWS_ENDPOINT_URL_S3, then AWS_ENDPOINT_URL (both ignored when
// AWS_IGNORE_CONFIGURED_ENDPOINT_URLS is "true"); a configured endpoint is addressed
// path-style, as S3-compatible servers expect.
S3Endpoint resolve_s3_endpoint(const EnvLookup& env);

// One profile's section of an INI-style AWS file; empty when absent.
std::optional<std::string> ini_value(const std::string& text, const std::string& section, const std::string& key);

}  // namespace lumvex::storage::s3detail
