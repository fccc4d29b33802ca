#include "lumvex/oracle/connect_string.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>

#include "lumvex/core/ascii.hpp"

namespace lumvex::oracle {
namespace {

const OracleAdvancedOptions* oracle_options(const ConnectRequest& r) {
  if (!r.advanced_options) return nullptr;
  return std::get_if<OracleAdvancedOptions>(&r.advanced_options->v);
}

bool is_ipv6(std::string_view h) {
  in6_addr a{};
  std::string s(h);
  return inet_pton(AF_INET6, s.c_str(), &a) == 1;
}

// A host name or an IPv4 address as is; an IPv6 address in brackets; anything else refused.
std::expected<std::string, AppError> host_part(std::string_view host) {
  if (is_ipv6(host)) return fmt::format("[{}]", host);
  bool ok = !host.empty();
  for (char c : host)
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_');
  if (!ok) return std::unexpected(AppError::connection(fmt::format("invalid Oracle host '{}'", host)));
  return std::string(host);
}

// Service names are dotted words; '?', '/', '(' or '&' would change what the string asks for.
std::expected<void, AppError> check_service_name(std::string_view service) {
  for (char c : service) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_' || c == '$' || c == '#';
    if (!ok) return std::unexpected(AppError::connection(fmt::format("invalid Oracle service name '{}'", service)));
  }
  return {};
}

}  // namespace

std::expected<std::string, AppError> build_oracle_connect_string(const ConnectRequest& r) {
  const OracleAdvancedOptions* opts = oracle_options(r);
  if (opts && opts->connection_string_override) {
    std::string_view t = trim_ascii(*opts->connection_string_override);
    if (t.empty()) return std::unexpected(AppError::connection("connection_string_override is empty"));
    return std::string(t);
  }
  auto hosts = resolve_hosts(r);
  if (!hosts) return std::unexpected(AppError::connection(hosts.error()));
  if (auto ok = check_service_name(r.database); !ok) return std::unexpected(ok.error());
  const bool tls = r.ssl_mode != SslMode::Disable;
  // Names must match the certificate: without the match any trusted certificate passes for any host.
  constexpr std::string_view kDnMatch = "ssl_server_dn_match=yes";
  if (hosts->size() == 1) {
    auto h = host_part(hosts->front().host);
    if (!h) return std::unexpected(h.error());
    if (!tls) return fmt::format("//{}:{}/{}", *h, hosts->front().port, r.database);
    return fmt::format("tcps://{}:{}/{}?{}", *h, hosts->front().port, r.database, kDnMatch);
  }
  std::string list;
  for (const auto& e : *hosts) {
    auto h = host_part(e.host);
    if (!h) return std::unexpected(h.error());
    if (!list.empty()) list += ',';
    list += fmt::format("{}:{}", *h, e.port);
  }
  const bool balance = opts && opts->load_balance.value_or(false);
  std::string suffix;
  if (balance) suffix = "?load_balance=on";
  if (tls) suffix += fmt::format("{}{}", balance ? "&" : "?", kDnMatch);
  return fmt::format("{}://{}/{}{}", tls ? "tcps" : "tcp", list, r.database, suffix);
}

}  // namespace lumvex::oracle
