#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace lumvex::http {

// An absolute URL parsed by the WHATWG URL Standard's rules for the cases sign-in and the
// AI base-URL check need: special schemes in full (lower-cased host, IPv4 number forms,
// canonical bracketed IPv6, dot segments, "/" for an empty path, percent-encoding sets);
// other schemes keep their text after the scheme. Non-ASCII domain names are refused
// rather than mapped.
struct WhatwgUrl {
  std::string scheme;
  std::string username;
  std::string password;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::string path;  // serialised path, or the opaque rest of a non-special URL
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  std::string serialize() const;
};

std::expected<WhatwgUrl, std::string> parse_whatwg_url(std::string_view input);

// application/x-www-form-urlencoded: name=value pairs joined by "&".
void append_form_pair(std::string& out, std::string_view name, std::string_view value);

}  // namespace lumvex::http
