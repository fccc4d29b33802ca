#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumvex/core/http/blocking_client.hpp"
#include "lumvex/vault_sdk/error.hpp"

namespace lumvex::vault_sdk {

// Answers and downloads are cut off past this size, counted after decompression.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{64} * 1024 * 1024;

// The settings every request of one client shares (one handle, shared by its copies).
struct VaultHttpClient {
  bool verify_tls = true;
  std::optional<http::BlockingProxy> proxy;
  long timeout_ms = 30000;
  std::vector<std::string> connect_to;  // from the service file, tests only
  std::string ca_file;
};

// Builds the client: a proxy URL is parsed, its user information moved to basic
// authentication. Failures name the proxy with its password masked.
Result<std::shared_ptr<VaultHttpClient>> build_http_client(bool verify_tls, const std::optional<std::string>& proxy_url,
                                                           VaultSdkError::Kind error_kind);
// The proxy URL with any password shown as "****".
std::string mask_proxy_url(const std::string& url);

http::BlockingRequest base_request(const VaultHttpClient& c, std::string method, std::string url);

}  // namespace lumvex::vault_sdk
