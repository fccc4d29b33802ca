#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumvex::http {

// An absolute URL as the HTTP client reads it when handed the text for a transfer, so a
// check can compare it with the WHATWG reading and refuse texts the two parse apart.
struct ClientUrlReading {
  std::string scheme;  // lower case
  std::string host;    // the name or address it connects to; IPv6 in brackets
  std::uint16_t port = 0;  // the scheme's default when the text names none
  bool user_info = false;  // a user name, password or login options, even empty ones
  bool zone_id = false;
};

// Nothing when the client refuses the text.
std::optional<ClientUrlReading> read_url_as_client(std::string_view url);

}  // namespace lumvex::http
