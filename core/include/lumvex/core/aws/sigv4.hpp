#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lumvex/core/aws/credentials.hpp"

// Signature Version 4 over OpenSSL's HMAC-SHA256.
namespace lumvex::aws {

// RFC 3986 percent-encoding of everything but the unreserved characters (and "/" when kept),
// with upper-case hex, as the canonical forms require.
std::string uri_encode(std::string_view s, bool keep_slash);
// "a=1&b=2": names and values encoded, sorted by name then value. The signer signs the
// query as the URL carries it, so the URL must carry this form.
std::string canonical_query(std::vector<std::pair<std::string, std::string>> params);

enum class SigningMode : std::uint8_t {
  S3,        // the URL path is signed as written; x-amz-content-sha256 is sent
  Standard,  // each path segment is encoded once more
};

struct SigningParams {
  std::string region;
  std::string service;
  const AwsCredentials* credentials = nullptr;
  SigningMode mode = SigningMode::Standard;
  // The signing time; an X-Amz-Date header among the request's headers wins.
  std::chrono::system_clock::time_point time = std::chrono::system_clock::now();
};

struct SigningHeader {
  std::string name;
  std::string value;
};

// The headers to add so the request is signed: X-Amz-Date (unless given),
// x-amz-content-sha256 (S3 mode, unless given), X-Amz-Security-Token (with a session
// token) and Authorization. Every header given is signed, plus Host from the URL. Fails
// only for a URL without scheme and host.
std::expected<std::vector<SigningHeader>, std::string> sigv4_sign(std::string_view method, std::string_view url,
                                                                  const std::vector<SigningHeader>& headers,
                                                                  std::string_view payload,
                                                                  const SigningParams& params);

}  // namespace lumvex::aws
