/*
 * Turns an application error, held as one alternative of the variant `v_`, into four text forms: a
 * fixed code, a message for people, a message safe for clients and a diagnostic rendering.
 * `code()` and `app_error_code` both read the same code table, one by the variant's index and one
 * by the enum value. `message()` and `debug_string()` each visit the variant with one lambda per
 * alternative. The `dbg` helpers build the quoted, escaped field values used by the diagnostic
 * form.
 */
#include "lumvex/core/app_error.hpp"

#include <array>

#include <fmt/format.h>

namespace lumvex {
namespace {

// The table is sized by `kAppErrorKindCount` and indexed both by `v_.index()` and by the numeric
// `AppErrorKind` value. Its order must therefore follow both the variant's alternatives and the
// enum. For example, entry 0 is "CONNECTION_FAILED", which `code()` returns for whichever
// alternative comes first in the variant.
constexpr std::array<std::string_view, kAppErrorKindCount> kCodes{
    "CONNECTION_FAILED", "ORACLE_CLIENT_MISSING", "INVALID_CREDENTIALS", "DATABASE_NOT_FOUND",
    "MISSING_DATABASE", "HOST_NOT_FOUND", "HOST_UNREACHABLE", "CONNECT_TIMEOUT", "TLS_ERROR",
    "QUERY_FAILED", "QUERY_TOO_LONG", "QUERY_TIMEOUT", "READ_ONLY_MODE", "CONFIRMATION_REQUIRED",
    "AUTH_FAILED", "SESSION_NOT_FOUND", "UNSUPPORTED_DATABASE", "NOT_FOUND", "EXPORT_FAILED",
    "IMPORT_FAILED", "RATE_LIMITED", "AI_SERVICE_ERROR", "INTERNAL_ERROR", "NOT_SUPPORTED",
    "VAULT_ACCESS_DENIED", "LOCKED",
};

// Debug rendering of field values: texts quoted with escapes, options as Some(..)/None.
std::string dbg(std::string_view s) {
  // The result is wrapped in double quotes, and quotes, backslashes and control bytes inside it
  // are escaped.
  std::string out = "\"";
  // The loop walks bytes, not code points, so each byte of a multi-byte UTF-8 sequence is at least
  // 0x80 and is copied unchanged by the default branch.
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20)
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        else
          out += c;
    }
  }
  return out + "\"";
}
// Forwards a `std::string` to the `string_view` form.
std::string dbg(const std::string& s) { return dbg(std::string_view(s)); }
// An engaged option renders as `Some("text")`, with the text escaped; an empty one renders as
// `None`.
std::string dbg_opt(const std::optional<std::string>& s) { return s ? "Some(" + dbg(*s) + ")" : "None"; }
// The record type is shown by its enumerator name, not by the stored JSON text or the service
// name.
std::string dbg_opt(const std::optional<VaultRecordType>& t) {
  if (!t) return "None";
  return *t == VaultRecordType::PamDatabase ? "Some(PamDatabase)" : "Some(DatabaseCredentials)";
}
// A list renders as `["a", "b"]`, with each item quoted and escaped; an empty list gives `[]`.
std::string dbg(const std::vector<std::string>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + dbg(v[i]);
  return out + "]";
}

// Merges the lambdas into one callable whose `operator()` overloads are picked by the
// alternative's type during `std::visit`.
template <class... Ts>
struct Overload : Ts... {
  using Ts::operator()...;
};
// The deduction guide lets `Overload{...}` take its base types from the lambdas it is given.
template <class... Ts>
Overload(Ts...) -> Overload<Ts...>;

}  // namespace

// The enum's numeric value is the index, so it must be below `kAppErrorKindCount`.
std::string_view app_error_code(AppErrorKind kind) noexcept { return kCodes[static_cast<std::size_t>(kind)]; }

// The active alternative's index picks the code.
std::string_view AppError::code() const noexcept { return kCodes[v_.index()]; }

// Builds the human-readable text, filling in each alternative's fields. `std::visit` needs a
// callable here for every alternative of the variant.
std::string AppError::message() const {
  using namespace errors;
  return std::visit(
      Overload{
          [](const Connection& e) { return fmt::format("Connection failed: {}", e.message); },
          [](const OracleClientMissing&) { return std::string("Oracle Instant Client is not installed"); },
          [](const InvalidCredentials&) { return std::string("Invalid username or password"); },
          [](const DatabaseNotFound& e) { return fmt::format("Database '{}' does not exist", e.database); },
          [](const MissingDatabase& e) {
            // Uses `display_name` of the database type, whereas the diagnostic form uses
            // `debug_name`.
            return fmt::format("{} connections require a database name", display_name(e.db_type));
          },
          [](const HostNotFound& e) { return fmt::format("Host '{}' could not be resolved", e.host); },
          [](const HostUnreachable& e) {
            return fmt::format("Cannot reach {}:{} \u2014 connection refused or network unreachable", e.host, e.port);
          },
          [](const ConnectTimeout& e) {
            // Gives, for example, "Connection to db:5432 timed out after 10s".
            return fmt::format("Connection to {}:{} timed out after {}s", e.host, e.port, e.timeout_secs);
          },
          [](const TlsError& e) { return fmt::format("TLS/SSL error: {}", e.message); },
          [](const Query& e) { return fmt::format("Query failed: {}", e.message); },
          [](const QueryTooLong& e) { return fmt::format("Query too long: {} bytes, max {} bytes", e.actual, e.max); },
          [](const QueryTimeout& e) { return fmt::format("Query exceeded {}s timeout", e.timeout_secs); },
          [](const ReadOnlyMode& e) {
            return fmt::format("Read-only mode: operation '{}' is not permitted", e.operation);
          },
          [](const ConfirmationRequired&) { return std::string("Confirmation required for dangerous operation"); },
          [](const Auth& e) { return fmt::format("Authentication failed: {}", e.message); },
          [](const SessionNotFound&) { return std::string("Session not found or expired"); },
          [](const UnsupportedDatabase& e) { return fmt::format("Unsupported database type: {}", debug_name(e.db_type)); },
          [](const NotFound& e) { return fmt::format("Not found: {}", e.detail); },
          [](const Export& e) { return fmt::format("Export error: {}", e.detail); },
          [](const Import& e) { return fmt::format("Import error: {}", e.detail); },
          [](const RateLimited&) { return std::string("Rate limit exceeded"); },
          [](const AIServiceError& e) { return fmt::format("AI service error: {}", e.reason); },
          [](const Internal& e) {
            // An empty message yields just "Internal error", with no trailing colon.
            return e.message.empty() ? std::string("Internal error") : fmt::format("Internal error: {}", e.message);
          },
          [](const NotSupported& e) { return fmt::format("Not supported: {}", e.feature); },
          [](const VaultAccessDenied& e) { return fmt::format("Lumvex Vault: {}", e.message); },
          [](const Locked&) { return std::string("App is locked"); },
      },
      v_);
}

// An `Internal` error always yields the bare "Internal error", whatever its message holds, so its
// detail never reaches a client. Every other kind returns the same text as `message()`.
std::string AppError::client_message() const {
  if (is<errors::Internal>()) return "Internal error";
  return message();
}

// Renders the variant in a struct-like form, `Name { field: value }`, with text fields quoted and
// escaped through `dbg`, and options shown as `Some(..)` or `None`.
std::string AppError::debug_string() const {
  using namespace errors;
  return std::visit(
      Overload{
          [](const Connection& e) { return "Connection { message: " + dbg(e.message) + " }"; },
          [](const OracleClientMissing&) { return std::string("OracleClientMissing"); },
          [](const InvalidCredentials&) { return std::string("InvalidCredentials"); },
          [](const DatabaseNotFound& e) { return "DatabaseNotFound { database: " + dbg(e.database) + " }"; },
          [](const MissingDatabase& e) {
            // The doubled braces print as literal `{` and `}`, and each optional field goes
            // through `dbg_opt`.
            return fmt::format("MissingDatabase {{ db_type: {}, record_title: {}, vault_name: {}, record_type: {} }}",
                               debug_name(e.db_type), dbg_opt(e.record_title), dbg_opt(e.vault_name), dbg_opt(e.record_type));
          },
          [](const HostNotFound& e) { return "HostNotFound { host: " + dbg(e.host) + " }"; },
          [](const HostUnreachable& e) {
            return fmt::format("HostUnreachable {{ host: {}, port: {} }}", dbg(e.host), e.port);
          },
          [](const ConnectTimeout& e) {
            return fmt::format("ConnectTimeout {{ host: {}, port: {}, timeout_secs: {} }}", dbg(e.host), e.port,
                               e.timeout_secs);
          },
          [](const TlsError& e) { return "TlsError { message: " + dbg(e.message) + " }"; },
          [](const Query& e) { return "Query { message: " + dbg(e.message) + " }"; },
          [](const QueryTooLong& e) { return fmt::format("QueryTooLong {{ actual: {}, max: {} }}", e.actual, e.max); },
          [](const QueryTimeout& e) { return fmt::format("QueryTimeout {{ timeout_secs: {} }}", e.timeout_secs); },
          [](const ReadOnlyMode& e) { return "ReadOnlyMode { operation: " + dbg(e.operation) + " }"; },
          // The token is a secret: the diagnostic form leaves it out.
          [](const ConfirmationRequired& e) {
            // The operations list goes through the vector form of `dbg`, so it prints as a quoted,
            // bracketed list.
            return "ConfirmationRequired { operations: " + dbg(e.operations) + ", confirmation_token: \"****\" }";
          },
          [](const Auth& e) { return "Auth { message: " + dbg(e.message) + " }"; },
          [](const SessionNotFound&) { return std::string("SessionNotFound"); },
          [](const UnsupportedDatabase& e) { return fmt::format("UnsupportedDatabase({})", debug_name(e.db_type)); },
          [](const NotFound& e) { return "NotFound(" + dbg(e.detail) + ")"; },
          [](const Export& e) { return "Export(" + dbg(e.detail) + ")"; },
          [](const Import& e) { return "Import(" + dbg(e.detail) + ")"; },
          [](const RateLimited&) { return std::string("RateLimited"); },
          [](const AIServiceError& e) {
            // Both fields are quoted and escaped, so a reason or action holding newlines stays on
            // one line.
            return "AIServiceError { reason: " + dbg(e.reason) + ", action: " + dbg(e.action) + " }";
          },
          [](const Internal& e) { return "Internal { message: " + dbg(e.message) + " }"; },
          [](const NotSupported& e) { return "NotSupported { feature: " + dbg(e.feature) + " }"; },
          [](const VaultAccessDenied& e) { return "VaultAccessDenied { message: " + dbg(e.message) + " }"; },
          [](const Locked&) { return std::string("Locked"); },
      },
      v_);
}

}  // namespace lumvex
