#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumvex/core/secret_string.hpp"

// Blocking HTTP over libcurl easy handles, shared by S3 and the vault client. Every call
// blocks its thread: callers run it on the blocking pool, never on the I/O threads.
namespace lumvex::http {

struct BlockingProxy {
  std::string url;  // scheme, host and port; no user information
  std::optional<std::string> user;
  SecretString password;
};

// One multipart/form-data part; libcurl picks the boundary.
struct FormPart {
  std::string name;
  std::string data;
  bool as_file = false;  // binary part without file name or content type of its own
};

struct BlockingSigV4 {
  std::string region;
  std::string service;
  std::string access_key_id;
  SecretString secret_access_key;
};

struct BlockingRequest {
  std::string method = "GET";  // GET, PUT, POST, DELETE, HEAD
  std::string url;
  std::vector<std::string> headers;  // "Name: value", sent in this order
  const std::uint8_t* body = nullptr;  // sent for PUT and POST
  std::size_t body_size = 0;
  std::vector<FormPart> form;  // non-empty: a multipart/form-data POST
  std::vector<std::string> connect_to;  // libcurl CONNECT_TO entries; tests only
  std::string ca_file;                  // extra trust anchor file; empty: system store
  bool verify_tls = true;
  std::optional<BlockingProxy> proxy;
  // Sent as Accept-Encoding and undone by libcurl before the body reaches the caller.
  std::string accept_encoding;
  bool https_only = false;  // refuse every scheme but https
  std::size_t max_body_bytes = 0;  // 0: unbounded; counted after decompression
  long connect_timeout_ms = 10000;
  long total_timeout_ms = 0;  // 0: only the stall guard applies
  bool path_as_is = false;    // keep "." and ".." segments as written
  const BlockingSigV4* sigv4 = nullptr;
};

struct BlockingReply {
  enum class Outcome : std::uint8_t {
    Reply,        // a full reply arrived (any status)
    BrokenReply,  // a status line arrived, then the transfer failed
    Timeout,
    Dispatch,     // no reply: connect, DNS, TLS or send failure
    BadRequest,   // the request could not be built
    TooLarge,     // the body passed max_body_bytes
  };
  Outcome outcome = Outcome::Dispatch;
  long status = 0;
  std::string body;
  std::string error;  // libcurl's text when the transfer failed
};

BlockingReply blocking_perform(const BlockingRequest& req);

// The standard reason phrase of a status ("Not Found"), empty when there is none.
std::string_view blocking_reason_phrase(long status) noexcept;

}  // namespace lumvex::http
