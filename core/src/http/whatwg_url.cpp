#include "lumvex/core/http/whatwg_url.hpp"

#include <array>
#include <vector>

#include <fmt/format.h>

#include "lumvex/core/ascii.hpp"

namespace lumvex::http {
namespace {

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
enum class EncodeSet : std::uint8_t { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

bool in_set(unsigned char b, EncodeSet set) {
  if (b < 0x20 || b > 0x7E) return true;
  const char c = static_cast<char>(b);
  switch (set) {
    case EncodeSet::C0:
      return false;
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    case EncodeSet::Path:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' ||
             c == '}';
    case EncodeSet::Userinfo:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' ||
             c == '}' || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' || c == '\\' ||
             c == ']' || c == '^' || c == '|';
  }
  return true;
}

void percent_encode(std::string& out, std::string_view in, EncodeSet set) {
  for (char c : in) {
    const auto b = static_cast<unsigned char>(c);
    if (in_set(b, set)) {
      out += fmt::format("%{:02X}", b);
    } else {
      out += c;
    }
  }
}

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && hex_value(in[i + 1]) >= 0 && hex_value(in[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

// One IPv4 part: decimal, 0x-hex or 0-octal. nullopt when it is not a number.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  if (part.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : part) {
    const int d = hex_value(c);
    if (d < 0 || d >= radix) return std::nullopt;
    v = v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    if (v > 0xFFFFFFFFULL * 256) return v;  // far out of range; stop growing
  }
  return v;
}

bool ends_in_number(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      parts.push_back(host.substr(start, i - start));
      start = i + 1;
    }
  }
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  if (!last.empty()) {
    bool all_digits = true;
    for (char c : last) all_digits = all_digits && is_digit(c);
    if (all_digits) return true;
  }
  return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X');
}

std::expected<std::string, std::string> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      parts.push_back(host.substr(start, i - start));
      start = i + 1;
    }
  }
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  if (parts.size() > 4) return std::unexpected(std::string("invalid IPv4 address"));
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::unexpected(std::string("invalid IPv4 address"));
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::unexpected(std::string("invalid IPv4 address"));
  }
  const std::uint64_t limit = 1ULL << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::unexpected(std::string("invalid IPv4 address"));
  std::uint64_t addr = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) addr += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (addr >> 24) & 255, (addr >> 16) & 255, (addr >> 8) & 255, addr & 255);
}

// The Standard's IPv6 parser: eight 16-bit pieces, one "::" compression, and an IPv4
// tail in the last two pieces.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0, i = 0;
  std::optional<std::size_t> compress;
  if (i < in.size() && in[i] == ':') {
    if (in.size() < 2 || in[1] != ':') return std::nullopt;
    i += 2;
    compress = ++piece;
  }
  while (i < in.size()) {
    if (piece == 8) return std::nullopt;
    if (in[i] == ':') {
      if (compress) return std::nullopt;
      ++i;
      compress = ++piece;
      continue;
    }
    std::uint32_t value = 0;
    std::size_t length = 0;
    while (length < 4 && i < in.size() && hex_value(in[i]) >= 0) {
      value = value * 16 + static_cast<std::uint32_t>(hex_value(in[i]));
      ++i;
      ++length;
    }
    if (i < in.size() && in[i] == '.') {
      if (length == 0 || piece > 6) return std::nullopt;
      i -= length;
      std::size_t seen = 0;
      while (i < in.size()) {
        std::optional<std::uint32_t> v4;
        if (seen > 0) {
          if (in[i] != '.' || seen >= 4) return std::nullopt;
          ++i;
        }
        if (i >= in.size() || in[i] < '0' || in[i] > '9') return std::nullopt;
        while (i < in.size() && in[i] >= '0' && in[i] <= '9') {
          const auto n = static_cast<std::uint32_t>(in[i] - '0');
          if (!v4) v4 = n;
          else if (*v4 == 0) return std::nullopt;
          else v4 = *v4 * 10 + n;
          if (*v4 > 255) return std::nullopt;
          ++i;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    }
    if (i < in.size() && in[i] == ':') {
      ++i;
      if (i == in.size()) return std::nullopt;
    } else if (i < in.size()) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

// Lower-case hex pieces with the first longest run of two or more zero pieces as "::".
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& a) {
  std::optional<std::size_t> best;
  std::size_t best_len = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out;
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (best && *best == i) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    out += fmt::format("{:x}", a[i]);
    if (i != 7) out += ':';
  }
  return out;
}

bool is_forbidden_domain_char(unsigned char b) {
  if (b <= 0x20 || b == 0x7F) return true;
  switch (b) {
    case '#': case '/': case ':': case '<': case '>': case '?': case '@': case '[': case '\\': case ']':
    case '^': case '|': case '%':
      return true;
    default:
      return false;
  }
}

std::expected<std::string, std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 3) return std::unexpected(std::string("invalid IPv6 address"));
    auto pieces = parse_ipv6(input.substr(1, input.size() - 2));
    if (!pieces) return std::unexpected(std::string("invalid IPv6 address"));
    return "[" + serialize_ipv6(*pieces) + "]";
  }
  if (!special) {
    std::string out;
    percent_encode(out, input, EncodeSet::C0);
    return out;
  }
  const std::string decoded = percent_decode(input);
  std::string ascii;
  for (char c : decoded) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x80) return std::unexpected(std::string("invalid international domain name"));
    if (is_forbidden_domain_char(b)) return std::unexpected(std::string("invalid domain character"));
    ascii += ascii_lower(c);
  }
  if (ascii.empty()) return std::unexpected(std::string("empty host"));
  if (ends_in_number(ascii)) return parse_ipv4(ascii);
  return ascii;
}

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool is_double_dot(std::string_view s) {
  if (s == "..") return true;
  if (s.size() == 4 && (s.substr(0, 3) == "%2e" || s.substr(0, 3) == "%2E") && s[3] == '.') return true;
  if (s.size() == 4 && s[0] == '.' && (s.substr(1) == "%2e" || s.substr(1) == "%2E")) return true;
  return s.size() == 6 && (s.substr(0, 3) == "%2e" || s.substr(0, 3) == "%2E") &&
         (s.substr(3) == "%2e" || s.substr(3) == "%2E");
}

std::string parse_special_path(std::string_view in) {
  std::vector<std::string> segments;
  // Split on "/" and "\"; a leading separator opens the first segment.
  std::size_t start = (!in.empty() && (in[0] == '/' || in[0] == '\\')) ? 1 : 0;
  for (std::size_t i = start; i <= in.size(); ++i) {
    if (i == in.size() || in[i] == '/' || in[i] == '\\') {
      const auto seg = in.substr(start, i - start);
      const bool last = i == in.size();
      if (is_double_dot(seg)) {
        if (!segments.empty()) segments.pop_back();
        if (last) segments.emplace_back();
      } else if (is_single_dot(seg)) {
        if (last) segments.emplace_back();
      } else {
        std::string enc;
        percent_encode(enc, seg, EncodeSet::Path);
        segments.push_back(std::move(enc));
      }
      start = i + 1;
    }
  }
  std::string out;
  for (const auto& s : segments) {
    out += '/';
    out += s;
  }
  if (out.empty()) out = "/";
  return out;
}

}  // namespace

std::expected<WhatwgUrl, std::string> parse_whatwg_url(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string text;
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  }
  std::string_view in = text;

  WhatwgUrl url;
  std::size_t colon = 0;
  if (in.empty() || !is_alpha(in[0])) return std::unexpected(std::string("relative URL without a base"));
  while (colon < in.size() && (is_alpha(in[colon]) || is_digit(in[colon]) || in[colon] == '+' || in[colon] == '-' ||
                               in[colon] == '.')) {
    ++colon;
  }
  if (colon >= in.size() || in[colon] != ':') return std::unexpected(std::string("relative URL without a base"));
  for (char c : in.substr(0, colon)) url.scheme += ascii_lower(c);
  in.remove_prefix(colon + 1);

  // Query and fragment are cut off first; neither may hold the other's marker before it.
  std::string_view rest = in;
  std::optional<std::string_view> fragment;
  std::optional<std::string_view> query;
  if (auto h = rest.find('#'); h != std::string_view::npos) {
    fragment = rest.substr(h + 1);
    rest = rest.substr(0, h);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  const bool special = is_special(url.scheme);

  if (special) {
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    const std::size_t auth_end = rest.find_first_of("/\\");
    std::string_view authority = rest.substr(0, auth_end);
    std::string_view path = auth_end == std::string_view::npos ? std::string_view{} : rest.substr(auth_end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      const auto userinfo = authority.substr(0, at);
      authority.remove_prefix(at + 1);
      const auto c = userinfo.find(':');
      percent_encode(url.username, userinfo.substr(0, c), EncodeSet::Userinfo);
      if (c != std::string_view::npos) percent_encode(url.password, userinfo.substr(c + 1), EncodeSet::Userinfo);
    }
    std::string_view host_text = authority;
    std::optional<std::string_view> port_text;
    std::size_t port_colon = std::string_view::npos;
    bool in_brackets = false;
    for (std::size_t i = 0; i < authority.size(); ++i) {
      if (authority[i] == '[') in_brackets = true;
      if (authority[i] == ']') in_brackets = false;
      if (authority[i] == ':' && !in_brackets) {
        port_colon = i;
        break;
      }
    }
    if (port_colon != std::string_view::npos) {
      host_text = authority.substr(0, port_colon);
      port_text = authority.substr(port_colon + 1);
    }
    if (url.scheme == "file" && host_text.empty()) {
      url.host = std::string();
    } else {
      auto host = parse_host(host_text, true);
      if (!host) return std::unexpected(host.error());
      url.host = std::move(*host);
    }
    if (port_text && !port_text->empty()) {
      std::uint32_t port = 0;
      for (char c : *port_text) {
        if (!is_digit(c)) return std::unexpected(std::string("invalid port number"));
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        if (port > 65535) return std::unexpected(std::string("invalid port number"));
      }
      if (default_port(url.scheme) != port) url.port = static_cast<std::uint16_t>(port);
    }
    url.path = parse_special_path(path);
  } else {
    std::string opaque;
    percent_encode(opaque, rest, EncodeSet::C0);
    url.path = std::move(opaque);
  }
  if (query) {
    std::string q;
    percent_encode(q, *query, special ? EncodeSet::SpecialQuery : EncodeSet::Query);
    url.query = std::move(q);
  }
  if (fragment) {
    std::string f;
    percent_encode(f, *fragment, EncodeSet::Fragment);
    url.fragment = std::move(f);
  }
  return url;
}

std::string WhatwgUrl::serialize() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

void append_form_pair(std::string& out, std::string_view name, std::string_view value) {
  auto encode = [&out](std::string_view s) {
    for (char c : s) {
      if (is_alpha(c) || is_digit(c) || c == '*' || c == '-' || c == '.' || c == '_') {
        out += c;
      } else if (c == ' ') {
        out += '+';
      } else {
        out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
      }
    }
  };
  if (!out.empty()) out += '&';
  encode(name);
  out += '=';
  encode(value);
}

}  // namespace lumvex::http
