/*
 * Turns the SDK's TLS and proxy settings into one client record and copies that record onto each
 * outgoing blocking request. build_http_client checks a proxy URL once and moves its credentials
 * into separate fields. mask_proxy_url keeps a proxy password out of error texts. base_request
 * stamps the client's settings onto every new request, always HTTPS-only and capped at
 * kMaxBodyBytes.
 */
#include "lumvex/vault_sdk/http.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "lumvex/vault_sdk/service.hpp"

namespace lumvex::vault_sdk {

std::string mask_proxy_url(const std::string& url) {
  auto at = url.rfind('@');
  auto scheme = url.find("://");
  std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  if (at == std::string::npos || at < start) return url;
  auto colon = url.find(':', start);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "****" + url.substr(at);
}

Result<std::shared_ptr<VaultHttpClient>> build_http_client(bool verify_tls, const std::optional<std::string>& proxy_url,
                                                           VaultSdkError::Kind error_kind) {
  auto c = std::make_shared<VaultHttpClient>();
  c->verify_tls = verify_tls;
  // The connect-to and CA-file overrides apply only when a service config loads; otherwise both
  // fields keep their initial values.
  if (auto svc = load_service_config()) {
    c->connect_to = svc->connect_to;
    c->ca_file = svc->ca_file;
  }
  if (proxy_url) {
    auto u = boost::urls::parse_absolute_uri(*proxy_url);
    if (!u) {
      return fail(error_kind, "Invalid proxy URL '" + mask_proxy_url(*proxy_url) + "': " + u.error().message());
    }
    if (!u->has_authority() || u->encoded_host().empty())
      return fail(error_kind, "Invalid proxy URL '" + mask_proxy_url(*proxy_url) + "': empty host");
    std::string scheme(u->scheme());
    if (scheme != "http" && scheme != "https" && scheme != "socks5" && scheme != "socks5h")
      return fail(error_kind, "Failed to configure proxy: unsupported proxy scheme " + scheme);
    http::BlockingProxy p;
    boost::urls::url plain(*u);
    // An empty user name drops the credentials, yet the userinfo is still stripped, so the stored
    // proxy URL never carries them.
    if (u->has_userinfo()) {
      std::string user = u->user();
      if (!user.empty()) {
        p.user = user;
        p.password = SecretString(std::string(u->password()));
      }
      plain.remove_userinfo();
    }
    p.url = std::string(plain.buffer());
    c->proxy = std::move(p);
  }
  return c;
}

http::BlockingRequest base_request(const VaultHttpClient& c, std::string method, std::string url) {
  http::BlockingRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.verify_tls = c.verify_tls;
  r.proxy = c.proxy;
  r.total_timeout_ms = c.timeout_ms;
  r.connect_to = c.connect_to;
  r.ca_file = c.ca_file;
  r.https_only = true;
  r.max_body_bytes = kMaxBodyBytes;
  return r;
}

}  // namespace lumvex::vault_sdk
