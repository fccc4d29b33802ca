#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lumvex/core/cell_value.hpp"
#include "lumvex/core/secret_string.hpp"

// libcurl plumbing shared by the S3 client and the AWS credential chain. Every call here
// blocks: callers run it on the blocking pool.
namespace lumvex::storage::s3detail {

struct AwsCredentials {
  SecretString access_key_id;
  SecretString secret_access_key;
  std::optional<SecretString> session_token;
  std::optional<std::chrono::system_clock::time_point> expiration;  // none: does not expire
};

// RFC 3986 percent-encoding of everything but the unreserved characters (and "/" when kept),
// with upper-case hex, as the SigV4 canonical forms require.
std::string uri_encode(std::string_view s, bool keep_slash);
// "a=1&b=2": names and values encoded, sorted by name then value. libcurl signs the query
// exactly as it appears in the URL, so the URL must carry the canonical form.
std::string canonical_query(std::vector<std::pair<std::string, std::string>> params);

struct SigV4 {
  std::string region;
  std::string service;
  const AwsCredentials* credentials = nullptr;
};

struct HttpRequest {
  std::string method = "GET";  // GET, PUT, DELETE, HEAD
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  const Bytes* body = nullptr;       // sent for PUT
  std::vector<std::string> connect_to;  // libcurl CONNECT_TO entries; tests only
  long connect_timeout_ms = 10000;
  long total_timeout_ms = 0;  // 0: only the stall guard applies
};

struct HttpReply {
  enum class Outcome : std::uint8_t {
    Reply,         // a full reply arrived (any status)
    BrokenReply,   // a status line arrived, then the transfer failed
    Timeout,
    Dispatch,      // no reply: connect, DNS, TLS or send failure
    BadRequest,    // the request could not be built
  };
  Outcome outcome = Outcome::Dispatch;
  long status = 0;
  std::string body;
  std::string error;  // libcurl's text when the transfer failed
};

HttpReply http_perform(const HttpRequest& req, const SigV4* sign = nullptr);

}  // namespace lumvex::storage::s3detail
