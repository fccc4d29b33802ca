#include "lumvex/core/http/client_url.hpp"

#include <charconv>
#include <memory>

#include <curl/curl.h>

#include "lumvex/core/ascii.hpp"

namespace lumvex::http {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};
struct TextDeleter {
  void operator()(char* p) const noexcept { curl_free(p); }
};
using CurlText = std::unique_ptr<char, TextDeleter>;

// The part, or nothing when the URL has none.
std::optional<std::string> part(CURLU* u, CURLUPart which, unsigned flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(u, which, &raw, flags) != CURLUE_OK || raw == nullptr) return std::nullopt;
  CurlText owned(raw);
  return std::string(owned.get());
}

}  // namespace

std::optional<ClientUrlReading> read_url_as_client(std::string_view url) {
  // The flags a transfer parses CURLOPT_URL with.
  constexpr unsigned kTransferFlags = CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME;
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return std::nullopt;
  const std::string text(url);  // the API reads a C string: a NUL inside would cut the text
  if (text.find('\0') != std::string::npos) return std::nullopt;
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), kTransferFlags) != CURLUE_OK) return std::nullopt;
  ClientUrlReading r;
  auto scheme = part(u.get(), CURLUPART_SCHEME);
  auto host = part(u.get(), CURLUPART_HOST);
  auto port = part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  for (char& c : *scheme) c = ascii_lower(c);
  r.scheme = std::move(*scheme);
  r.host = std::move(*host);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), value);
  if (ec != std::errc() || end != port->data() + port->size() || value > 65535) return std::nullopt;
  r.port = static_cast<std::uint16_t>(value);
  r.user_info = part(u.get(), CURLUPART_USER) || part(u.get(), CURLUPART_PASSWORD) ||
                part(u.get(), CURLUPART_OPTIONS);
  r.zone_id = part(u.get(), CURLUPART_ZONEID).has_value();
  return r;
}

}  // namespace lumvex::http
