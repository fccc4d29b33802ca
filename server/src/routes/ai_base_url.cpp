/*
 * Checks the base URL an AI provider is configured with before requests go to it.
 * validate_ai_base_url parses the text with the shared URL parser, rejects backslashes,
 * credentials and missing hosts, and for http and https requires the HTTP client's reading of the
 * URL to reach the same host and port. A host then passes if it is loopback, a listed vendor host,
 * a Vertex or Bedrock host, or on the operator's allowlist from LUMVEXDB_AI_BASE_URL_ALLOWLIST;
 * http is accepted only for loopback.
 */
#include "routes/ai_base_url.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lumvex/core/ascii.hpp"
#include "lumvex/core/http/client_url.hpp"
#include "lumvex/core/http/whatwg_url.hpp"
#include "lumvex/core/records/responses.hpp"
#include "lumvex/core/unicode.hpp"
#include "lumvex/server/middleware.hpp"

namespace lumvex::server::routes {

namespace {

// Fixed vendor hosts checked through host_in_allow_list; Bedrock regions outside these three pass
// through is_bedrock_host.
constexpr std::array<std::string_view, 7> kVendorAiHosts = {
    "api.openai.com",
    "api.anthropic.com",
    "generativelanguage.googleapis.com",
    "openai.azure.com",
    "bedrock-runtime.us-east-1.amazonaws.com",
    "bedrock-runtime.us-west-2.amazonaws.com",
    "bedrock-runtime.eu-central-1.amazonaws.com",
};
constexpr std::string_view kVertexDomain = "aiplatform.googleapis.com";
constexpr std::string_view kAwsDomain = "amazonaws.com";

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Bracketed IPv6 text such as "[::1]" is unwrapped before parsing.
bool is_loopback_host(std::string_view host) {
  std::string_view bare = host;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  const std::string text(bare);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  // A mapped IPv4 address (::ffff:127.0.0.1) is not loopback: only ::1 is.
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  // The name "localhost" is accepted only as exact text; callers pass an already lowercased host.
  return host == "localhost";
}

// Reads the environment on every call; an unset variable or one that is not valid UTF-8 gives an
// empty list.
std::vector<std::string> operator_allow_list() {
  std::vector<std::string> entries;
  const char* raw = std::getenv("LUMVEXDB_AI_BASE_URL_ALLOWLIST");
  if (!raw || !is_valid_utf8(raw)) return entries;
  std::string_view rest(raw);
  while (true) {
    const auto comma = rest.find(',');
    const auto piece = unicode::trim(rest.substr(0, comma));
    // An empty entry would match every host ending in ".".
    if (!piece.empty()) entries.push_back(lower(piece));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return entries;
}

// "bedrock-runtime.ap-south-1.amazonaws.com" splits into four labels: the service, a region,
// "amazonaws" and "com".
bool is_bedrock_host(std::string_view host) {
  std::vector<std::string_view> labels;
  std::size_t start = 0;
  while (true) {
    auto dot = host.find('.', start);
    labels.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Exactly four labels, so deeper hosts such as "x.bedrock.us-east-1.amazonaws.com" fail.
  if (labels.size() != 4) return false;
  if (labels[0] != "bedrock" && labels[0] != "bedrock-runtime") return false;
  if (std::string(labels[2]) + "." + std::string(labels[3]) != kAwsDomain) return false;
  return is_aws_region_name(labels[1]);
}

// A file URL's host is what stands between "file://" and the next slash; the shared
// parser reads file URLs as it reads http ones, so look at the text itself.
bool file_url_has_host(const http::WhatwgUrl& url, std::string_view text) {
  // Non-file URLs are judged by the parsed host alone.
  if (url.scheme != "file") return true;
  auto rest = unicode::trim(text).substr(5);  // after "file:"
  auto is_slash = [](char c) { return c == '/' || c == '\\'; };
  // "file:x" or "file:/x" has no authority and so no host.
  if (rest.size() < 2 || !is_slash(rest[0]) || !is_slash(rest[1])) return false;
  return rest.size() > 2 && !is_slash(rest[2]);
}

// "API.OpenAI.com." becomes "api.openai.com", so trailing dots and case cannot dodge the host
// checks.
std::string normalised_host(std::string_view host) {
  std::string out = lower(host);
  while (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

// Whether two hosts name one place: the same text, or the same bracketed IPv6 address
// written two ways.
bool same_host(const std::string& a, const std::string& b) {
  // Non-bracketed hosts must match as text; for bracketed ones "[::1]" and "[0:0:0:0:0:0:0:1]"
  // parse to the same 16 bytes and match.
  if (a == b) return true;
  if (a.size() < 2 || b.size() < 2 || a.front() != '[' || b.front() != '[' || a.back() != ']' || b.back() != ']')
    return false;
  in6_addr x{}, y{};
  return ::inet_pton(AF_INET6, a.substr(1, a.size() - 2).c_str(), &x) == 1 &&
         ::inet_pton(AF_INET6, b.substr(1, b.size() - 2).c_str(), &y) == 1 && std::memcmp(&x, &y, sizeof x) == 0;
}

}  // namespace

// "us-east-1" and "us-gov-west-1" pass; "eu-1" has too few parts and "us-east-x" fails because the
// last part must be digits.
bool is_aws_region_name(std::string_view label) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto dash = label.find('-', start);
    parts.push_back(label.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  if (parts.size() < 3 || parts.size() > 4) return false;
  // Every part but the last must be lowercase ASCII letters, so "US-east-1" fails.
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].empty()) return false;
    const bool last = i + 1 == parts.size();
    for (char c : parts[i])
      if (last ? (c < '0' || c > '9') : (c < 'a' || c > 'z')) return false;
  }
  return true;
}

VoidResult validate_ai_base_url(std::string_view base_url) {
  // An empty base URL is accepted with nothing to check.
  if (base_url.empty()) return {};
  auto url = http::parse_whatwg_url(base_url);
  if (!url) return fail(AppError::internal("AI base_url is not a valid URL"));
  // The URL standard reads a backslash as a slash, the HTTP client as part of the
  // authority: "https://vendor\@other/" would pass the check and go to "other".
  if (base_url.find('\\') != std::string_view::npos)
    return fail(AppError::internal("AI base_url must not contain a backslash"));
  const auto client = http::read_url_as_client(base_url);
  // Credentials in either reading of the URL are refused.
  if (!url->username.empty() || !url->password.empty() || (client && client->user_info))
    return fail(AppError::internal("AI base_url must not embed credentials"));
  if (!url->host || url->host->empty() || !file_url_has_host(*url, base_url))
    return fail(AppError::internal("AI base_url must include a host"));
  // The same normalisation is applied to the client's host below, so both compare in one form.
  const std::string host = normalised_host(*url->host);
  // The key goes where the HTTP client connects, so the check must judge that place.
  if (url->scheme == "http" || url->scheme == "https") {
    const std::uint16_t default_port = url->scheme == "http" ? 80 : 443;
    // A zone id, another scheme, another port or another host in the client's reading fails, so
    // the check judges where the key is sent.
    if (!client || client->zone_id || client->scheme != url->scheme ||
        client->port != url->port.value_or(default_port) || !same_host(normalised_host(client->host), host))
      return fail(AppError::internal(client ? "AI base_url is ambiguous: the HTTP client would connect to '" +
                                                  client->host + ":" + std::to_string(client->port) + "'"
                                            : std::string("AI base_url is not a valid URL")));
  }
  const bool loopback = is_loopback_host(host);
  if (url->scheme == "http") {
    if (loopback) return {};
    return fail(AppError::internal("AI base_url must use https (http only permitted for loopback)"));
  }
  if (url->scheme != "https") return fail(AppError::internal("AI base_url scheme must be https"));
  // Over https a loopback host passes before any allowlist is consulted.
  if (loopback) return {};
  if (host_in_allow_list(host, kVendorAiHosts)) return {};
  // "us-central1-aiplatform.googleapis.com" and "x.aiplatform.googleapis.com" pass, while the bare
  // domain fails on the length test.
  const std::string vertex_dash = "-" + std::string(kVertexDomain), vertex_dot = "." + std::string(kVertexDomain);
  if ((host.size() > vertex_dash.size() && host.ends_with(vertex_dash)) ||
      (host.size() > vertex_dot.size() && host.ends_with(vertex_dot)))
    return {};
  if (is_bedrock_host(host)) return {};
  const auto entries = operator_allow_list();
  std::vector<std::string_view> views(entries.begin(), entries.end());
  // The operator's entries are checked last, only when no built-in rule accepts the host.
  if (host_in_allow_list(host, views)) return {};
  return fail(AppError::internal("AI base_url host '" + host +
                                 "' is not in the vendor allowlist (set LUMVEXDB_AI_BASE_URL_ALLOWLIST to permit "
                                 "additional hosts)"));
}

}  // namespace lumvex::server::routes
