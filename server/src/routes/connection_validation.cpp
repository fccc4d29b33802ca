#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "lumvex/core/ascii.hpp"
#include "lumvex/core/log.hpp"
#include "lumvex/core/sqlite_path.hpp"
#include "lumvex/server/routes/api_routes.hpp"

namespace lumvex::server::routes {
namespace {

constexpr std::array<std::string_view, 5> kMetadataHosts = {
    "169.254.169.254", "fd00:ec2::254", "100.100.100.200", "192.0.0.192", "metadata.google.internal"};

std::string_view engine_name(DatabaseType t) { return debug_name(t); }

bool metadata_v4(const std::uint8_t* a) {
  if (a[0] == 169 && a[1] == 254) return true;  // link-local, where most clouds answer
  if (a[0] == 100 && a[1] == 100 && a[2] == 100 && a[3] == 200) return true;
  return a[0] == 192 && a[1] == 0 && a[2] == 0 && a[3] == 192;
}

bool metadata_address(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return metadata_v4(reinterpret_cast<const std::uint8_t*>(&in->sin_addr));
  }
  if (sa->sa_family != AF_INET6) return false;
  const auto* a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr.s6_addr;
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return true;  // fe80::/10
  static constexpr std::uint8_t kEc2[16] = {0xfd, 0x00, 0x0e, 0xc2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x54};
  if (std::memcmp(a, kEc2, 16) == 0) return true;
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static constexpr std::uint8_t kCompat[12] = {};
  if (std::memcmp(a, kMapped, 12) == 0 || std::memcmp(a, kCompat, 12) == 0) return metadata_v4(a + 12);
  return false;
}

// Where the name really leads: numeric spellings ("2852039166", "::ffff:a9fe:a9fe") and
// names pointing at a metadata address are refused as well. A name that does not
// resolve passes; the connect itself fails on it.
bool resolves_to_metadata(std::string host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return false;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return false;
  bool hit = false;
  for (addrinfo* p = found; p != nullptr && !hit; p = p->ai_next) hit = p->ai_addr != nullptr && metadata_address(p->ai_addr);
  ::freeaddrinfo(found);
  return hit;
}

// The hosts an Oracle connection text names: every HOST= of a descriptor, or the host
// list of an easy-connect text ("[//]h1[:p],h2[:p]/service"). A bare alias names none.
std::vector<std::string> oracle_override_hosts(std::string_view text) {
  std::vector<std::string> hosts;
  std::string upper(text);
  for (auto& c : upper) c = ascii_upper(c);
  if (upper.find('(') != std::string::npos) {
    std::size_t at = 0;
    while ((at = upper.find("HOST", at)) != std::string::npos) {
      std::size_t p = at + 4;
      at = p;
      while (p < upper.size() && (upper[p] == ' ' || upper[p] == '\t')) ++p;
      if (p >= upper.size() || upper[p] != '=') continue;
      ++p;
      auto end = upper.find(')', p);
      hosts.emplace_back(trim_ascii(text.substr(p, end == std::string::npos ? std::string_view::npos : end - p)));
    }
    return hosts;
  }
  std::string_view rest = trim_ascii(text);
  if (rest.starts_with("//")) rest.remove_prefix(2);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos && rest.find(':') == std::string_view::npos) return hosts;  // an alias
  std::string_view list = rest.substr(0, slash);
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view one = trim_ascii(list.substr(0, comma));
    if (one.starts_with('[')) {
      auto close = one.find(']');
      one = one.substr(0, close == std::string_view::npos ? one.size() : close + 1);
    } else if (auto colon = one.find(':'); colon != std::string_view::npos) {
      one = one.substr(0, colon);
    }
    if (!one.empty()) hosts.emplace_back(one);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return hosts;
}

}  // namespace

// The same rules guard the files a SQLite connection attaches later.
VoidResult validate_sqlite_path(std::string_view path) { return check_sqlite_path(path); }

VoidResult validate_db_host(DatabaseType type, std::string_view host) {
  if (type == DatabaseType::Sqlite) return {};
  if (!host.empty() && host.front() == '/')
    return fail(AppError::connection("Unix socket paths are not permitted as a database host"));
  std::string h(trim_ascii(host));
  for (auto& c : h) c = ascii_lower(c);
  while (!h.empty() && h.back() == '.') h.pop_back();
  bool refused = false;
  for (auto m : kMetadataHosts) refused = refused || h == m;
  if (refused || resolves_to_metadata(h))
    return fail(AppError::connection("Cloud instance metadata endpoints are not permitted as a database host"));
  return {};
}

VoidResult validate_connect_request(const ConnectRequest& request) {
  const DatabaseType type = request.type;
  if (request.advanced_options) {
    const auto& v = request.advanced_options->v;
    bool matches = (std::holds_alternative<PostgresAdvancedOptions>(v) && type == DatabaseType::Postgres) ||
                   (std::holds_alternative<MysqlAdvancedOptions>(v) && type == DatabaseType::Mysql) ||
                   (std::holds_alternative<MssqlAdvancedOptions>(v) && type == DatabaseType::Mssql) ||
                   (std::holds_alternative<OracleAdvancedOptions>(v) && type == DatabaseType::Oracle);
    if (!matches)
      return fail(AppError::connection("advanced_options.driver does not match connection type " +
                                       std::string(engine_name(type))));
    if (const auto* ora = std::get_if<OracleAdvancedOptions>(&v); ora && ora->connection_string_override) {
      if (trim_ascii(*ora->connection_string_override).empty())
        return fail(AppError::connection("connection_string_override must not be empty"));
      for (const auto& h : oracle_override_hosts(*ora->connection_string_override))
        if (auto r = validate_db_host(type, h); !r) return r;
      return {};
    }
  }
  if (type == DatabaseType::Sqlite) {
    if (auto r = validate_sqlite_path(request.host); !r) return r;
    return validate_sqlite_path(request.database);
  }
  auto hosts = resolve_hosts(request);
  if (!hosts) return fail(AppError::connection(hosts.error()));
  for (const auto& h : *hosts)
    if (auto r = validate_db_host(type, h.host); !r) return r;
  if (request.advanced_options) {
    if (const auto* ms = request.advanced_options->mssql(); ms && ms->failover_partner)
      return validate_db_host(type, *ms->failover_partner);
  }
  return {};
}

Result<std::string> entra_redirect_host(const HeaderList& headers) {
  auto host = headers.visible("host");
  if (!host) return fail(AppError::auth("missing Host header"));
  std::string value(*host);
  if (value.starts_with("127.0.0.1")) value.replace(0, 9, "localhost");
  return "http://" + value + "/";
}

void url_login_defaults(ConnectRequest& request) {
  if (request.type != DatabaseType::Mssql) return;
  constexpr std::string_view kConnectionValidationLog = "lumvexdb_server::routes::connection";
  if (!request.advanced_options) {
    MssqlAdvancedOptions opts;
    opts.trust_server_certificate = true;
    request.advanced_options = AdvancedOptions{opts};
    log::emit(log::Level::Info, kConnectionValidationLog,
              "url-login MSSQL: defaulting trust_server_certificate=true (Gateway did not set advanced_options)",
              {log::Field{"host", request.host}});
    return;
  }
  auto* ms = std::get_if<MssqlAdvancedOptions>(&request.advanced_options->v);
  if (ms && ms->auth_mode != MssqlAuthMode::AadToken && !ms->trust_server_certificate) {
    ms->trust_server_certificate = true;
    log::emit(log::Level::Info, kConnectionValidationLog,
              "url-login MSSQL: defaulting trust_server_certificate=true (Gateway omitted the field)",
              {log::Field{"host", request.host}});
  }
}

}  // namespace lumvex::server::routes
