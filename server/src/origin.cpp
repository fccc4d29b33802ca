// Origin and URL checks, following the WHATWG URL rules for http(s) URLs.
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "lumvex/core/ascii.hpp"
#include "lumvex/core/records/responses.hpp"
#include "lumvex/server/middleware.hpp"
#include "lumvex/core/log.hpp"

namespace lumvex::server {
namespace {

// Parsed pieces of an http or https URL. host is lower-case and canonical, port is absent when it
// equals the scheme's default, and path always starts with '/'.
struct UrlParts {
  std::string scheme;
  std::string username;
  std::string password;
  std::string host;
  std::optional<std::uint16_t> port;
  std::string path;
};

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes into raw bytes with no validation; a malformed escape is copied as is.
std::string percent_decode_raw(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexval(s[i + 1]) >= 0 && hexval(s[i + 2]) >= 0) {
      out += static_cast<char>(hexval(s[i + 1]) * 16 + hexval(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// One IPv4 number: 0x-prefixed hex, 0-prefixed octal, or decimal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  if (part.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : part) {
    int d = hexval(c);
    if (d < 0 || d >= base) return std::nullopt;
    v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    // Checked after each digit, so the value never grows past 32 bits.
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return v;
}

// Decides whether the host must be parsed as IPv4: its last label, ignoring one trailing dot, is
// all digits, or 0x followed by hex digits. "1.2.3.4." and "a.0x1f" qualify; "example.com" does
// not.
bool ends_in_number(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  auto last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
         std::all_of(last.begin() + 2, last.end(), [](char c) { return hexval(c) >= 0; });
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // A single trailing dot is ignored, as in "1.2.3.4.".
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> nums;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    nums.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < nums.size(); ++i)
    if (nums[i] > 255) return std::nullopt;
  const auto n = nums.size();
  if (nums.back() >= (1ull << (8 * (5 - n)))) return std::nullopt;
  std::uint64_t ip = nums.back();
  for (std::size_t i = 0; i + 1 < n; ++i) ip += nums[i] << (8 * (3 - i));
  return std::to_string((ip >> 24) & 255) + "." + std::to_string((ip >> 16) & 255) + "." +
         std::to_string((ip >> 8) & 255) + "." + std::to_string(ip & 255);
}

std::optional<UrlParts> parse_http_url(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string text;
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  std::string_view s = text;

  std::size_t i = 0;
  // The scheme must start with a letter and end at ':'. Only http and https are accepted, compared
  // case-insensitively.
  if (s.empty() || !is_alpha(s[0])) return std::nullopt;
  while (i < s.size() && (is_alpha(s[i]) || is_digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
  if (i >= s.size() || s[i] != ':') return std::nullopt;
  UrlParts u;
  u.scheme = ascii_lower(s.substr(0, i));
  if (u.scheme != "http" && u.scheme != "https") return std::nullopt;
  s.remove_prefix(i + 1);
  while (!s.empty() && (s.front() == '/' || s.front() == '\\')) s.remove_prefix(1);

  auto end = s.find_first_of("/\\?#");
  std::string_view authority = s.substr(0, end);
  std::string_view rest = end == std::string_view::npos ? std::string_view{} : s.substr(end);
  // The last '@' ends the userinfo, so in "a@b@host" the userinfo is "a@b".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    auto userinfo = authority.substr(0, at);
    auto colon = userinfo.find(':');
    u.username = std::string(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) u.password = std::string(userinfo.substr(colon + 1));
    authority.remove_prefix(at + 1);
  }
  std::string_view host_text = authority;
  std::string_view port_text;
  bool has_port = false;
  // A bracketed host must be an IPv6 literal. inet_pton and inet_ntop rewrite it in canonical
  // form, so [0:0:0:0:0:0:0:1] becomes [::1].
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host_text = authority.substr(0, close + 1);
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port_text = after.substr(1);
      has_port = true;
    }
    std::string inner(host_text.substr(1, host_text.size() - 2));
    in6_addr a6{};
    if (inet_pton(AF_INET6, inner.c_str(), &a6) != 1) return std::nullopt;
    std::array<char, INET6_ADDRSTRLEN> buf{};
    inet_ntop(AF_INET6, &a6, buf.data(), buf.size());
    u.host = "[" + std::string(buf.data()) + "]";
  } else {
    // For other hosts, the last ':' splits off the port.
    if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
      host_text = authority.substr(0, colon);
      port_text = authority.substr(colon + 1);
      has_port = true;
    }
    std::string host = ascii_lower(percent_decode_raw(host_text));
    if (host.empty()) return std::nullopt;
    // After decoding, spaces, controls, non-ASCII bytes and these delimiter characters are
    // rejected, so an escaped '/' or '@' cannot sit in the host.
    for (char c : host) {
      auto b = static_cast<unsigned char>(c);
      if (b <= 0x20 || b >= 0x7F || std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos)
        return std::nullopt;
    }
    if (ends_in_number(host)) {
      auto v4 = parse_ipv4(host);
      if (!v4) return std::nullopt;
      host = *v4;
    }
    u.host = host;
  }
  // An empty port after ':' is treated as no port. Any non-digit, or a value above 65535, rejects
  // the URL.
  if (has_port && !port_text.empty()) {
    if (!std::all_of(port_text.begin(), port_text.end(), is_digit)) return std::nullopt;
    std::uint64_t p = 0;
    for (char c : port_text) {
      p = p * 10 + static_cast<unsigned>(c - '0');
      if (p > 65535) return std::nullopt;
    }
    u.port = static_cast<std::uint16_t>(p);
  }
  const std::uint16_t def = u.scheme == "https" ? 443 : 80;
  if (u.port && *u.port == def) u.port.reset();

  auto qf = rest.find_first_of("?#");
  std::string_view path = rest.substr(0, qf);
  // Dot segments collapse; a special URL's path is never empty.
  std::vector<std::string> segs;
  if (!path.empty()) {
    std::string p(path);
    std::replace(p.begin(), p.end(), '\\', '/');
    std::size_t start = 1;
    bool trailing = false;
    while (start <= p.size()) {
      auto slash = p.find('/', start);
      std::string seg = p.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      std::string l = ascii_lower(seg);
      trailing = false;
      // Single dots, plain or written as %2e, are dropped, and double dots remove the previous
      // segment. "/a/./b/../c" becomes "/a/c". A path ending in a dot segment keeps a trailing
      // slash, so "/a/b/.." gives "/a/".
      if (l == "." || l == "%2e") {
        trailing = true;
      } else if (l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e") {
        if (!segs.empty()) segs.pop_back();
        trailing = true;
      } else {
        segs.push_back(seg);
      }
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    if (trailing) segs.emplace_back();
  }
  u.path = "/";
  for (std::size_t k = 0; k < segs.size(); ++k) u.path += (k ? "/" : "") + segs[k];
  return u;
}

std::string origin_of(const UrlParts& u) {
  std::string out = u.scheme + "://" + u.host;
  if (u.port) out += ":" + std::to_string(*u.port);
  return out;
}

}  // namespace

std::optional<std::string> canonical_origin(std::string_view text) {
  auto u = parse_http_url(text);
  if (!u) return std::nullopt;
  if (!u->username.empty() || !u->password.empty()) return std::nullopt;
  if (u->path != "/" && !u->path.empty()) return std::nullopt;
  if (u->host.empty()) return std::nullopt;
  return origin_of(*u);
}

bool is_allowed_url(std::string_view url) {
  auto u = parse_http_url(url);
  // Passes only https URLs without userinfo whose lower-case host is in kOpenUrlAllowedDomains.
  if (!u || u->scheme != "https") return false;
  if (!u->username.empty() || !u->password.empty()) return false;
  if (u->host.empty()) return false;
  return host_in_allow_list(ascii_lower(u->host), kOpenUrlAllowedDomains);
}

// Both headers must be present and the Origin must parse. An origin equal to
// LUMVEXDB_WS_ALLOWED_ORIGIN, after trimming whitespace, is accepted before the Host comparison.
bool check_ws_origin(const HeaderList& headers) {
  auto origin = headers.visible("origin");
  auto host = headers.visible("host");
  if (!origin || !host) return false;
  auto canon = canonical_origin(*origin);
  if (!canon) return false;
  if (const char* extra = std::getenv("LUMVEXDB_WS_ALLOWED_ORIGIN"); extra != nullptr) {
    std::string_view e = extra;
    while (!e.empty() && std::isspace(static_cast<unsigned char>(e.front()))) e.remove_prefix(1);
    while (!e.empty() && std::isspace(static_cast<unsigned char>(e.back()))) e.remove_suffix(1);
    if (!e.empty()) {
      if (auto allowed = canonical_origin(e); allowed && *allowed == *canon) return true;
    }
  }
  const std::string scheme = canon->substr(0, canon->find("://"));
  std::string host_text = ascii_lower(*host);
  if (auto colon = host_text.rfind(':'); colon != std::string::npos) {
    std::string_view port = std::string_view(host_text).substr(colon + 1);
    if (auto n = parse_port_text(port); n && *n == (scheme == "https" ? 443 : 80)) host_text.resize(colon);
  }
  return *canon == scheme + "://" + host_text;
}

// Accepts an optional leading '+' followed by digits up to 65535: "+8080" gives 8080, while "" and
// "80a" fail.
std::optional<std::uint16_t> parse_port_text(std::string_view port) {
  if (!port.empty() && port.front() == '+') port.remove_prefix(1);
  if (port.empty() || !std::all_of(port.begin(), port.end(), is_digit)) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : port) {
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

void log_ws_origin_rejected(const HeaderList& headers, std::string_view route) {
  auto shown = [&](std::string_view name) {
    auto v = headers.visible(name);
    // Missing values, and values with control characters, are logged as <missing>.
    return v ? std::string(*v) : std::string("<missing>");
  };
  log::emit(log::Level::Warn, "lumvexdb_server::routes::ws",
            "WS upgrade rejected \u2014 Origin does not match Host. Set LUMVEXDB_WS_ALLOWED_ORIGIN=<origin> if "
            "this is an expected proxy / cross-origin deployment.",
            {{"route", std::string(route)}, {"origin", shown("origin")}, {"host", shown("host")}});
}

// Connection errors, and query messages that mention a password, contain '@' or say Connection
// refused, get fixed text. Other query messages pass through, cut at 500 bytes.
std::string sanitize_ws_query_error(const AppError& error) {
  if (error.is<errors::Connection>()) return "Database connection error";
  if (const auto* q = error.get_if<errors::Query>()) {
    const std::string& m = q->message;
    if (m.find("password") != std::string::npos || m.find('@') != std::string::npos ||
        m.find("Connection refused") != std::string::npos)
      return "Query failed \u2014 database connection error";
    if (m.size() <= 500) return m;
    std::size_t cut = 500;
    while (cut > 0 && (static_cast<unsigned char>(m[cut]) & 0xC0) == 0x80) --cut;
    return m.substr(0, cut) + "...";
  }
  // The AI error's own text is its display text.
  return error.client_message();
}

}  // namespace lumvex::server
