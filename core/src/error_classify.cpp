#include "lumvex/core/error_classify.hpp"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "unicode.hpp"

namespace lumvex {
namespace {

constexpr std::array<std::string_view, 42> kIoDescriptions{
    "entity not found", "permission denied", "connection refused", "connection reset", "host unreachable",
    "network unreachable", "connection aborted", "not connected", "address in use", "address not available",
    "network down", "broken pipe", "entity already exists", "operation would block", "not a directory",
    "is a directory", "directory not empty", "read-only filesystem or storage medium",
    "filesystem loop or indirection limit (e.g. symlink loop)", "stale network file handle",
    "invalid input parameter", "invalid data", "timed out", "write zero", "no storage space",
    "seek on unseekable file", "quota exceeded", "file too large", "resource busy", "executable file busy",
    "deadlock", "cross-device link or rename", "too many links", "invalid filename", "argument list too long",
    "operation interrupted", "unsupported", "unexpected end of file", "out of memory", "in progress",
    "other error", "uncategorized error",
};

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// The text between the first `q` and the next `q` after it.
std::optional<std::string> between(std::string_view s, char q) {
  auto a = s.find(q);
  if (a == std::string_view::npos) return std::nullopt;
  auto b = s.find(q, a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  return std::string(s.substr(a + 1, b - a - 1));
}

std::optional<std::uint32_t> first_word_number(std::string_view text) {
  auto words = unicode::split_whitespace(text);
  if (words.empty()) return std::nullopt;
  std::string_view w = words.front();
  if (!w.empty() && w.front() == '+') w.remove_prefix(1);
  if (w.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : w) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    if (v > 65535) return std::nullopt;
  }
  return v;
}

bool is_blank(std::string_view s) { return unicode::trim(s).empty(); }

std::string tls_handshake_message(std::string_view host, std::uint16_t port, std::string_view tls_text) {
  return fmt::format(
      "TLS handshake against {}:{} failed ({}). To trust a custom CA, mount it at "
      "/etc/pki/ca-trust/source/anchors/<name>.crt (read-only volume) or pass the PEM content in the "
      "CA_CERTIFICATES env var.",
      host, port, tls_text);
}

bool io_lost(const SqlClientError& e) {
  if (e.io_kind == IoFailureKind::ConnectionReset || e.io_kind == IoFailureKind::BrokenPipe ||
      e.io_kind == IoFailureKind::UnexpectedEof)
    return true;
  if (e.io_kind == IoFailureKind::Other) {
    std::string t = unicode::to_lower(e.io_text);
    return contains(t, "close_notify") || contains(t, "peer closed");
  }
  return false;
}

}  // namespace

std::string_view io_failure_description(IoFailureKind kind) noexcept {
  return kIoDescriptions[static_cast<std::size_t>(kind) % kIoDescriptions.size()];
}

IoFailureKind io_failure_kind_from_errno(int err) noexcept {
  switch (err) {
    case ENOENT: return IoFailureKind::NotFound;
    case EPERM:
    case EACCES: return IoFailureKind::PermissionDenied;
    case ECONNREFUSED: return IoFailureKind::ConnectionRefused;
    case ECONNRESET: return IoFailureKind::ConnectionReset;
    case EHOSTUNREACH: return IoFailureKind::HostUnreachable;
    case ENETUNREACH: return IoFailureKind::NetworkUnreachable;
    case ECONNABORTED: return IoFailureKind::ConnectionAborted;
    case ENOTCONN: return IoFailureKind::NotConnected;
    case EADDRINUSE: return IoFailureKind::AddrInUse;
    case EADDRNOTAVAIL: return IoFailureKind::AddrNotAvailable;
    case ENETDOWN: return IoFailureKind::NetworkDown;
    case EPIPE: return IoFailureKind::BrokenPipe;
    case EEXIST: return IoFailureKind::AlreadyExists;
    case EAGAIN: return IoFailureKind::WouldBlock;
    case ENOTDIR: return IoFailureKind::NotADirectory;
    case EISDIR: return IoFailureKind::IsADirectory;
    case ENOTEMPTY: return IoFailureKind::DirectoryNotEmpty;
    case EROFS: return IoFailureKind::ReadOnlyFilesystem;
    case ELOOP: return IoFailureKind::FilesystemLoop;
    case ESTALE: return IoFailureKind::StaleNetworkFileHandle;
    case EINVAL: return IoFailureKind::InvalidInput;
    case ETIMEDOUT: return IoFailureKind::TimedOut;
    case ENOSPC: return IoFailureKind::StorageFull;
    case ESPIPE: return IoFailureKind::NotSeekable;
    case EDQUOT: return IoFailureKind::QuotaExceeded;
    case EFBIG: return IoFailureKind::FileTooLarge;
    case EBUSY: return IoFailureKind::ResourceBusy;
    case ETXTBSY: return IoFailureKind::ExecutableFileBusy;
    case EDEADLK: return IoFailureKind::Deadlock;
    case EXDEV: return IoFailureKind::CrossesDevices;
    case EMLINK: return IoFailureKind::TooManyLinks;
    case ENAMETOOLONG: return IoFailureKind::InvalidFilename;
    case E2BIG: return IoFailureKind::ArgumentListTooLong;
    case EINTR: return IoFailureKind::Interrupted;
    case ENOSYS: return IoFailureKind::Unsupported;
    case ENOMEM: return IoFailureKind::OutOfMemory;
    case EINPROGRESS: return IoFailureKind::InProgress;
    default: return IoFailureKind::Uncategorized;
  }
}

std::string SqlClientError::server_own_text() const {
  if (server == Server::Mysql && mysql_error_number)
    return fmt::format("{} ({}): {}", *mysql_error_number, sqlstate.value_or(""), server_message);
  return server_message;
}

bool raw_errors_value_enabled(std::optional<std::string_view> value) {
  if (!value) return false;
  std::string t(unicode::trim(*value));
  if (t.empty()) return false;
  for (char& c : t)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return !(t == "false" || t == "no" || t == "0");
}

bool raw_errors_enabled() {
  static const bool enabled = [] {
    const char* v = std::getenv("LUMVEXDB_RAW_ERRORS");
    return raw_errors_value_enabled(v ? std::optional<std::string_view>(v) : std::nullopt);
  }();
  return enabled;
}

AppError connect_timeout_error(std::string_view host, std::uint16_t port, std::uint64_t timeout_secs) {
  return errors::ConnectTimeout{std::string(host), port, timeout_secs};
}

std::string sanitize_sql_error(const SqlClientError& e, bool raw) {
  if (raw) return e.full_text;
  if (e.kind == SqlClientError::Kind::Database) return e.server_own_text();
  auto at = e.full_text.rfind(kSqlClientSourceMarker);
  if (at == std::string::npos) return e.full_text;
  return e.full_text.substr(0, at);
}

AppError classify_sql_connect_error(const SqlClientError& e, std::string_view host, std::uint16_t port,
                                    std::uint64_t timeout_secs) {
  using K = SqlClientError::Kind;
  switch (e.kind) {
    case K::Configuration: return AppError::connection("Invalid connection configuration");
    case K::Database: {
      std::string code = e.sqlstate.value_or("");
      if (code == "28P01" || code == "28000") return errors::InvalidCredentials{};
      if (code == "3D000") return errors::DatabaseNotFound{between(e.server_message, '"').value_or("(unknown)")};
      std::string own = e.server_own_text();
      if (auto n = first_word_number(own)) {
        switch (*n) {
          case 1044:
          case 1045: return errors::InvalidCredentials{};
          case 1049: return errors::DatabaseNotFound{between(e.server_message, '\'').value_or("(unknown)")};
          case 2002:
          case 2003: return errors::HostUnreachable{std::string(host), port};
          case 2005: return errors::HostNotFound{std::string(host)};
          default: break;
        }
      }
      return AppError::connection(own);
    }
    case K::Io: {
      switch (e.io_kind) {
        case IoFailureKind::NotFound: return errors::HostNotFound{std::string(host)};
        case IoFailureKind::ConnectionRefused:
        case IoFailureKind::HostUnreachable:
        case IoFailureKind::NetworkUnreachable: return errors::HostUnreachable{std::string(host), port};
        case IoFailureKind::TimedOut: return connect_timeout_error(host, port, timeout_secs);
        default: break;
      }
      std::string t = unicode::to_lower(e.io_text);
      for (std::string_view needle : {"name or service", "nodename nor servname", "failed to lookup", "no such host"})
        if (contains(t, needle)) return errors::HostNotFound{std::string(host)};
      return AppError::connection(fmt::format("I/O error: {}", io_failure_description(e.io_kind)));
    }
    case K::Tls: return AppError::tls(tls_handshake_message(host, port, e.tls_text));
    case K::PoolTimedOut:
    case K::PoolClosed: return errors::HostUnreachable{std::string(host), port};
    case K::Other: break;
  }
  return AppError::connection(sanitize_sql_error(e, false));
}

std::string sanitize_tds_error(const TdsError& e, bool raw) {
  if (raw) return e.full_text;
  if (e.kind == TdsError::Kind::Server) return fmt::format("{}: {}", e.code, e.message);
  return e.full_text;
}

std::string sanitize_oracle_error(const OracleClientError& e, bool raw) {
  if (raw || e.kind == OracleClientError::Kind::Other) return e.full_text;
  return e.message;
}

AppError classify_oracle_connect_error(const OracleClientError& e, std::string_view host, std::uint16_t port,
                                       std::uint64_t timeout_secs, const std::optional<std::string>& service) {
  if (e.kind == OracleClientError::Kind::Other) return AppError::connection(sanitize_oracle_error(e, false));
  switch (e.ora_code) {
    case 1017: return errors::InvalidCredentials{};
    case 12154:
    case 12545: return errors::HostNotFound{std::string(host)};
    case 12170: return connect_timeout_error(host, port, timeout_secs);
    case 12514: {
      auto pick = [](std::optional<std::string> s) -> std::optional<std::string> {
        if (!s || s->empty() || is_blank(*s)) return std::nullopt;
        return s;
      };
      std::optional<std::string> name = pick(between(e.message, '\''));
      if (!name) name = pick(between(e.message, '"'));
      if (!name && service && !is_blank(*service)) name = *service;
      return errors::DatabaseNotFound{name.value_or("(service)")};
    }
    case 12541: return errors::HostUnreachable{std::string(host), port};
    default: return AppError::connection(sanitize_oracle_error(e, false));
  }
}

AppError classify_tds_connect_error(const TdsError& e, std::string_view host, std::uint16_t port,
                                    std::uint64_t timeout_secs, const std::optional<std::string>& database) {
  switch (e.kind) {
    case TdsError::Kind::Io: {
      switch (e.io_kind) {
        case IoFailureKind::NotFound: return errors::HostNotFound{std::string(host)};
        case IoFailureKind::ConnectionRefused: return errors::HostUnreachable{std::string(host), port};
        case IoFailureKind::TimedOut: return connect_timeout_error(host, port, timeout_secs);
        default: break;
      }
      std::string t = unicode::to_lower(e.message);
      for (std::string_view needle : {"name or service", "failed to lookup", "no such host"})
        if (contains(t, needle)) return errors::HostNotFound{std::string(host)};
      if (contains(t, "refused") || contains(t, "unreachable")) return errors::HostUnreachable{std::string(host), port};
      return AppError::connection(e.message);
    }
    case TdsError::Kind::Server:
      if (e.code == 4060)
        return errors::DatabaseNotFound{database && !is_blank(*database) ? *database : std::string("(configured)")};
      if (e.code == 18456) return errors::InvalidCredentials{};
      return AppError::connection(fmt::format("{}: {}", e.code, e.message));
    case TdsError::Kind::Tls: return AppError::tls(tls_handshake_message(host, port, e.tls_text));
    case TdsError::Kind::Routing:
      return AppError::connection(fmt::format(
          "SQL Server requested redirect to {}:{} but the connection could not be established", e.routing_host,
          e.routing_port));
    case TdsError::Kind::Other: break;
  }
  return AppError::connection(e.full_text);
}

bool is_postgres_connection_lost(const SqlClientError& e) {
  switch (e.kind) {
    case SqlClientError::Kind::Tls: {
      std::string t = unicode::to_lower(e.tls_text);
      return contains(t, "close_notify") || contains(t, "unexpected eof");
    }
    case SqlClientError::Kind::Io: return io_lost(e);
    case SqlClientError::Kind::Database: {
      std::string code = e.sqlstate.value_or("");
      return code == "57P01" || code == "57P02" || code == "08006";
    }
    default: return false;
  }
}

bool is_mysql_connection_lost(const SqlClientError& e) {
  switch (e.kind) {
    case SqlClientError::Kind::Tls: {
      std::string t = unicode::to_lower(e.tls_text);
      return contains(t, "close_notify") || contains(t, "peer closed");
    }
    case SqlClientError::Kind::Io: return io_lost(e);
    case SqlClientError::Kind::Database:
      return e.server == SqlClientError::Server::Mysql && e.mysql_error_number &&
             (*e.mysql_error_number == 1927 || *e.mysql_error_number == 2006 || *e.mysql_error_number == 4031);
    default: return false;
  }
}

}  // namespace lumvex
