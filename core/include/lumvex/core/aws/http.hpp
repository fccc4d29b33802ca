#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "lumvex/core/aws/sigv4.hpp"
#include "lumvex/core/cell_value.hpp"

// Blocking AWS requests over core's blocking client, signed by our own signer. Every call
// blocks: callers run it on the blocking pool.
namespace lumvex::aws {

struct SigV4 {
  std::string region;
  std::string service;
  const AwsCredentials* credentials = nullptr;
  SigningMode mode = SigningMode::S3;
};

struct HttpRequest {
  std::string method = "GET";  // GET, PUT, POST, DELETE, HEAD
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  const Bytes* body = nullptr;       // sent for PUT and POST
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
  std::string error;  // the transport's text when the transfer failed
};

HttpReply http_perform(const HttpRequest& req, const SigV4* sign = nullptr);

}  // namespace lumvex::aws
