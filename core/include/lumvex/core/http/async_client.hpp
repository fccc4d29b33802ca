#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumvex/core/async.hpp"

namespace lumvex::http {

struct Header {
  std::string name;
  std::string value;
};

struct AsyncClientOptions {
  // Whole request, body included; zero means no total limit.
  std::chrono::milliseconds total_timeout{0};
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // Fails a transfer that receives no byte for this long (a paused body does not count).
  std::chrono::milliseconds stall_timeout{std::chrono::seconds(60)};
  // Trust this CA bundle instead of the system store.
  std::optional<std::string> ca_file;
};

struct AsyncRequest {
  std::string method = "POST";
  std::string url;
  std::vector<Header> headers;
  std::string body;
};

enum class HttpErrorKind : std::uint8_t {
  Timeout,      // total, connect or stall limit
  Connect,      // refused, unreachable, name not found
  Tls,          // handshake or certificate
  BadRequest,   // unparsable URL, unsupported scheme, refused header value
  Transport,    // connection dropped, protocol error
  TooLarge,     // body beyond the reader's cap
  Cancelled,
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Transport;
  std::string description;  // short, never the URL
  std::string detail;       // diagnostic form, for debug logs
  bool is_timeout() const noexcept { return kind == HttpErrorKind::Timeout; }
};

template <class T>
using HttpResult = std::expected<T, HttpError>;

// True when a header value may be sent as it is: no byte below 0x20 other than tab, no 0x7F.
bool is_safe_header_value(std::string_view v) noexcept;

struct TransferState;

// A response whose head has arrived; the body is read whole or chunk by chunk. While a
// chunk is not taken the transfer is paused, so a slow reader slows the peer. Dropping
// the response abandons the transfer and closes its connection.
class AsyncResponse {
 public:
  AsyncResponse();
  explicit AsyncResponse(std::shared_ptr<TransferState> s);
  AsyncResponse(AsyncResponse&&) noexcept;
  AsyncResponse& operator=(AsyncResponse&&) noexcept;
  ~AsyncResponse();

  int status() const noexcept { return status_; }
  const std::vector<Header>& headers() const noexcept { return headers_; }

  // The next piece of the body; none at its end.
  Task<HttpResult<std::optional<std::string>>> next_chunk();
  // The whole body, failing with TooLarge beyond `cap` bytes.
  Task<HttpResult<std::string>> read_all(std::size_t cap);

 private:
  std::shared_ptr<TransferState> s_;
  int status_ = 0;
  std::vector<Header> headers_;
};

// One HTTP client over libcurl's multi interface, driven by the caller's executor. Safe
// for concurrent use; no redirects are followed and only http and https are spoken.
class AsyncHttpClient {
 public:
  explicit AsyncHttpClient(AsyncClientOptions options = {});
  const AsyncClientOptions& options() const noexcept { return options_; }

  // Completes once the response head has arrived (or the request failed).
  Task<HttpResult<AsyncResponse>> send(AsyncRequest request) const;

 private:
  AsyncClientOptions options_;
};

using AsyncHttpClientPtr = std::shared_ptr<const AsyncHttpClient>;

}  // namespace lumvex::http
