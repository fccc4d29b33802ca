#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lumvex/core/app_error.hpp"

namespace lumvex {

// Operating-system I/O failure categories; each has a fixed short description.
enum class IoFailureKind : std::uint8_t {
  NotFound, PermissionDenied, ConnectionRefused, ConnectionReset, HostUnreachable,
  NetworkUnreachable, ConnectionAborted, NotConnected, AddrInUse, AddrNotAvailable, NetworkDown,
  BrokenPipe, AlreadyExists, WouldBlock, NotADirectory, IsADirectory, DirectoryNotEmpty,
  ReadOnlyFilesystem, FilesystemLoop, StaleNetworkFileHandle, InvalidInput, InvalidData, TimedOut,
  WriteZero, StorageFull, NotSeekable, QuotaExceeded, FileTooLarge, ResourceBusy,
  ExecutableFileBusy, Deadlock, CrossesDevices, TooManyLinks, InvalidFilename, ArgumentListTooLong,
  Interrupted, Unsupported, UnexpectedEof, OutOfMemory, InProgress, Other, Uncategorized,
};
std::string_view io_failure_description(IoFailureKind kind) noexcept;
// The standard classification of an errno value.
IoFailureKind io_failure_kind_from_errno(int err) noexcept;

// The error of the SQL client layer behind the PostgreSQL, MySQL, SQLite and Redshift drivers.
struct SqlClientError {
  enum class Kind : std::uint8_t { Configuration, Database, Io, Tls, PoolTimedOut, PoolClosed, Other };
  enum class Server : std::uint8_t { Postgres, Mysql, Sqlite };
  Kind kind = Kind::Other;
  std::string full_text;  // the library's complete text
  // Database kind: the server error object.
  Server server = Server::Postgres;
  std::optional<std::string> sqlstate;
  std::string server_message;  // the server's sentence alone
  std::optional<std::uint32_t> mysql_error_number;
  // Io kind.
  IoFailureKind io_kind = IoFailureKind::Other;
  std::string io_text;
  // Tls kind.
  std::string tls_text;

  // PostgreSQL: the message; MySQL: "<number> (<sqlstate>): <message>".
  std::string server_own_text() const;
};

// The source marker after which a client library appends notes about itself: " (" + name.
inline constexpr std::string_view kSqlClientSourceMarker = " (lumvex-sql";

struct TdsError {
  enum class Kind : std::uint8_t { Io, Server, Tls, Routing, Other };
  Kind kind = Kind::Other;
  std::string full_text;
  IoFailureKind io_kind = IoFailureKind::Other;
  std::string message;  // I/O message or server message
  std::uint32_t code = 0;
  std::uint8_t state = 0;
  std::uint8_t klass = 0;
  std::string server;
  std::string procedure;
  std::uint32_t line = 0;
  std::string tls_text;
  std::string routing_host;
  std::uint16_t routing_port = 0;
};

struct OracleClientError {
  enum class Kind : std::uint8_t { Oci, Dpi, Other };
  Kind kind = Kind::Other;
  std::int32_t ora_code = 0;
  std::string message;    // the database message
  std::string full_text;  // "OCI Error: ..." / "DPI Error: ..." / other text
};

// LUMVEXDB_RAW_ERRORS, read once per process.
bool raw_errors_enabled();
// Parses the switch's value the way raw_errors_enabled does (for tests and callers).
bool raw_errors_value_enabled(std::optional<std::string_view> value);

AppError connect_timeout_error(std::string_view host, std::uint16_t port, std::uint64_t timeout_secs);
AppError classify_sql_connect_error(const SqlClientError& e, std::string_view host, std::uint16_t port,
                                    std::uint64_t timeout_secs);
AppError classify_oracle_connect_error(const OracleClientError& e, std::string_view host, std::uint16_t port,
                                       std::uint64_t timeout_secs, const std::optional<std::string>& service);
AppError classify_tds_connect_error(const TdsError& e, std::string_view host, std::uint16_t port,
                                    std::uint64_t timeout_secs, const std::optional<std::string>& database);

std::string sanitize_sql_error(const SqlClientError& e, bool raw);
std::string sanitize_tds_error(const TdsError& e, bool raw);
std::string sanitize_oracle_error(const OracleClientError& e, bool raw);

bool is_postgres_connection_lost(const SqlClientError& e);
bool is_mysql_connection_lost(const SqlClientError& e);

}  // namespace lumvex
