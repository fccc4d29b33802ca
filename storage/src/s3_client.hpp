#pragma once
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lumvex/core/aws/credentials.hpp"
#include "lumvex/core/aws/http.hpp"
#include "lumvex/storage/config.hpp"

namespace lumvex::storage::s3detail {

using aws::AwsCredentials;
using aws::canonical_query;
using aws::CredentialProvider;
using aws::http_perform;
using aws::HttpReply;
using aws::HttpRequest;
using aws::SigV4;
using aws::uri_encode;

struct S3Endpoint {
  std::string base;  // scheme://host[:port][/path], no trailing slash; empty: the AWS default
  bool path_style = false;
};
// A configured endpoint (AWS_ENDPOINT_URL_S3, AWS_ENDPOINT_URL) is addressed path-style,
// as S3-compatible servers expect.
S3Endpoint resolve_s3_endpoint(const EnvLookup& env);

// The short classes a failed request is reported by; never its details.
enum class S3ErrorClass : std::uint8_t { Construct, Timeout, Dispatch, Response, Service };
std::string_view error_class_text(S3ErrorClass c) noexcept;

struct S3Failure {
  S3ErrorClass cls = S3ErrorClass::Dispatch;
  long status = 0;     // the HTTP status when a reply arrived
  std::string code;    // S3's error code, such as "NoSuchKey"
  std::string detail;  // libcurl's text of a broken transfer
};

struct S3Response {
  long status = 0;
  std::string body;
};

using S3Result = std::expected<S3Response, S3Failure>;

struct S3ListPage {
  std::vector<std::string> keys;
  bool truncated = false;
  std::optional<std::string> next_token;
};
// None when the reply is no ListObjectsV2 result.
std::optional<S3ListPage> parse_list_page(const std::string& xml);

// A signed S3 REST client over libcurl. Immutable after construction; safe to share.
class S3Client {
 public:
  S3Client(S3Endpoint endpoint, std::optional<std::string> region, std::shared_ptr<CredentialProvider> credentials);
  static std::shared_ptr<S3Client> from_environment(const std::optional<std::string>& region_override,
                                                     const EnvLookup& env);

  // key none: the bucket itself (listings).
  S3Result send(std::string_view method, std::string_view bucket, std::optional<std::string_view> key,
                std::vector<std::pair<std::string, std::string>> query = {}, const Bytes* body = nullptr,
                std::optional<std::string_view> content_type = std::nullopt) const;

  std::optional<std::string> url_for(std::string_view bucket, std::optional<std::string_view> key,
                                     const std::string& query) const;
  const std::optional<std::string>& region() const noexcept { return region_; }

 private:
  S3Endpoint endpoint_;
  std::optional<std::string> region_;
  std::shared_ptr<CredentialProvider> credentials_;
};

}  // namespace lumvex::storage::s3detail
