/*
 * Screens stored connection targets before a reconnect, refusing Unix socket paths, the listed
 * cloud metadata hosts, network shares and paths under system directories.
 * validate_saved_connection sends SQLite entries to the path check. Every other type, and any type
 * that fails to parse, goes to the host check, which runs on each parsed host and on an MSSQL
 * failover partner; an Oracle connection-string override is refused. Hosts are trimmed of Unicode
 * white space, lowercased and stripped of trailing dots before comparison. Paths are normalised to
 * lowercase '/'-separated segments and then matched against directory prefixes. Every refusal is a
 * connection error.
 */
#include "lumvex/core/ascii.hpp"
#include "lumvex/sdk/saved_connection_check.hpp"

#include <string>
#include <vector>

#include "lumvex/core/database_type.hpp"

namespace lumvex::sdk {

namespace {

// Matched against the text after 'x:' of a drive path, so each entry starts and ends with a slash
// and only whole directory names match.
constexpr std::string_view kWindowsDirs[] = {
    "/windows/system32/config/", "/windows/system32/drivers/etc/", "/windows/repair/",
    "/programdata/",             "/program files/",                "/program files (x86)/",
    "/system volume information/", "/recovery/",                   "/$recycle.bin/",
};

// Matched as prefixes of the normalised path, which always ends in '/', so '/etc' matches '/etc/'
// while '/etcetera' does not.
constexpr std::string_view kUnixPrefixes[] = {
    "/etc/",          "/proc/",         "/sys/",          "/dev/",
    "/boot/",         "/root/",         "/var/log/",      "/var/lib/",
    "/var/spool/",    "/var/db/",       "/usr/",          "/lib/",
    "/lib64/",        "/bin/",          "/sbin/",         "/private/etc/",
    "/private/var/log/", "/private/var/lib/", "/private/var/spool/", "/private/var/db/",
    "/private/usr/",
};

// Compared for exact equality after trimming, lowercasing and dropping trailing dots.
constexpr std::string_view kMetadataHosts[] = {
    "169.254.169.254", "fd00:ec2::254", "100.100.100.200", "192.0.0.192", "metadata.google.internal",
};

AppError refused(std::string message) { return AppError::connection(std::move(message)); }

bool is_sep(char c) { return c == '/' || c == '\\'; }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Unicode white space at either end, in UTF-8.
std::size_t space_len(std::string_view s) {
  // Returns the byte length of one white-space character at the start of s, or 0. ASCII space and
  // tab through carriage return take 1 byte, the two listed 0xc2 sequences take 2, and the listed
  // three-byte sequences take 3. Only leading bytes are read.
  if (s.empty()) return 0;
  const auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  if (s.size() >= 2 && c == 0xc2 && (static_cast<unsigned char>(s[1]) == 0x85 || static_cast<unsigned char>(s[1]) == 0xa0))
    return 2;
  if (s.size() >= 3) {
    const auto b1 = static_cast<unsigned char>(s[1]);
    const auto b2 = static_cast<unsigned char>(s[2]);
    if (c == 0xe1 && b1 == 0x9a && b2 == 0x80) return 3;
    if (c == 0xe2 && b1 == 0x80 && (b2 <= 0x8a || b2 == 0xa8 || b2 == 0xa9 || b2 == 0xaf)) return 3;
    if (c == 0xe2 && b1 == 0x81 && b2 == 0x9f) return 3;
    if (c == 0xe3 && b1 == 0x80 && b2 == 0x80) return 3;
  }
  return 0;
}

// Leading characters are stripped one at a time. For the tail, the last 1, 2 or 3 bytes are each
// tried as a whole character, because space_len only looks forward. E.g. 'db ' followed by a
// three-byte space: n=1 and n=2 fail, n=3 matches, and the next pass removes the ASCII space with
// n=1.
std::string_view trim(std::string_view s) {
  while (auto n = space_len(s)) s.remove_prefix(n);
  for (bool again = true; again && !s.empty();) {
    again = false;
    for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
      if (space_len(s.substr(s.size() - n)) == n) {
        s.remove_suffix(n);
        again = true;
        break;
      }
    }
  }
  return s;
}

}  // namespace

VoidResult validate_saved_host(std::string_view host) {
  // Tested on the raw input, before trimming.
  if (!host.empty() && host.front() == '/') return fail(refused("Unix socket paths are not permitted as a database host"));
  std::string h(trim(host));
  for (char& c : h) c = ascii_lower(c);
  while (!h.empty() && h.back() == '.') h.pop_back();
  // An empty or all-white-space host passes this check.
  if (h.empty()) return {};
  for (auto m : kMetadataHosts) {
    if (h == m) return fail(refused("Cloud instance metadata endpoints are not permitted as a database host"));
  }
  return {};
}

VoidResult validate_saved_connection_target(std::string_view path) {
  // These exact values pass without any path checks. The comparison is case-sensitive and happens
  // before trimming.
  if (path.empty() || path == "main" || path == ":memory:" || path == "localhost") return {};
  // Two leading separators followed by a non-separator mark a UNC share. '///x' falls through and
  // is treated as the absolute path '/x/'.
  if (path.size() >= 3 && is_sep(path[0]) && is_sep(path[1]) && !is_sep(path[2]))
    return fail(refused("SQLite path must not be a UNC / network share"));

  std::string copy(path);
  for (char& c : copy) {
    if (c == '\\') c = '/';
  }
  std::optional<char> drive;
  bool absolute = false;
  std::string_view rest = copy;
  // The drive letter is kept in lowercase and removed together with a following slash, so
  // 'C:\Windows' and 'c:Windows' both leave rest 'Windows'.
  if (copy.size() >= 2 && is_ascii_letter(copy[0]) && copy[1] == ':') {
    drive = ascii_lower(copy[0]);
    rest = (copy.size() >= 3 && copy[2] == '/') ? std::string_view(copy).substr(3) : std::string_view(copy).substr(2);
  } else {
    // copy is not empty here because an empty path returned early.
    absolute = copy.front() == '/';
  }

  std::vector<std::string_view> kept;
  // Splits on '/' and drops empty and '.' segments. Any '..' is refused outright instead of being
  // resolved, so 'data/../x.db' fails.
  while (true) {
    const auto slash = rest.find('/');
    const auto seg = rest.substr(0, slash);
    if (seg == "..") return fail(refused("SQLite path must not contain '..' segments"));
    if (!seg.empty() && seg != ".") kept.push_back(seg);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::string joined;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) joined += '/';
    joined += kept[i];
  }
  for (char& c : joined) c = ascii_lower(c);

  // All three forms end in '/'. E.g. 'C:\Windows\System32\config\SAM' becomes
  // 'c:/windows/system32/config/sam/', which matches '/windows/system32/config/' after the 'c:'.
  std::string cmp;
  if (drive) {
    cmp = std::string(1, *drive) + ":/" + joined + "/";
  } else if (absolute) {
    cmp = "/" + joined + "/";
  } else {
    cmp = joined + "/";
  }

  // after begins with the slash that follows the colon, which matches the shape of the
  // kWindowsDirs entries.
  if (cmp.size() >= 2 && cmp[1] == ':' && cmp[0] >= 'a' && cmp[0] <= 'z') {
    const std::string_view after = std::string_view(cmp).substr(2);
    for (auto dir : kWindowsDirs) {
      if (after.starts_with(dir))
        return fail(refused("SQLite path is not permitted under a sensitive Windows system directory"));
    }
  }
  // Every prefix starts with '/', so only absolute non-drive forms can match here.
  for (auto prefix : kUnixPrefixes) {
    if (cmp.starts_with(prefix)) return fail(refused("SQLite path is not permitted under a sensitive system directory"));
  }
  return {};
}

VoidResult validate_saved_connection(std::string_view database_type, std::string_view host,
                                     const std::optional<AdvancedOptions>& advanced_options) {
  auto type = parse_database_type(database_type);
  // A type that fails to parse is not refused here; it takes the host route below.
  if (type && *type == DatabaseType::Sqlite) return validate_saved_connection_target(host);

  auto hosts = parse_hosts(host, 1);
  if (!hosts) {
    // The parse error is first wrapped as a connection error, and its message is embedded in the
    // refusal.
    const AppError parse_error = AppError::connection(hosts.error());
    return fail(refused("Saved connection host is invalid: " + parse_error.message()));
  }
  // Every parsed host must pass, and the first failure is returned unchanged.
  for (const auto& entry : *hosts) {
    if (auto ok = validate_saved_host(entry.host); !ok) return ok;
  }
  if (advanced_options) {
    if (const auto* mssql = std::get_if<MssqlAdvancedOptions>(&advanced_options->v)) {
      if (mssql->failover_partner) {
        if (auto ok = validate_saved_host(*mssql->failover_partner); !ok) return ok;
      }
    } else if (const auto* oracle = std::get_if<OracleAdvancedOptions>(&advanced_options->v)) {
      // Only presence is tested, so any set override is refused whatever its content.
      if (oracle->connection_string_override)
        return fail(refused(
            "Oracle connection_string_override is not permitted on saved-connection reconnect — re-enter via /api/connect"));
    }
  }
  return {};
}

}  // namespace lumvex::sdk
