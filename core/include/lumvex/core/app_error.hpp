/*
 * Defines the application error as a closed set of payload structs held in one std::variant. The
 * variant's alternative index doubles as the AppErrorKind value, so the struct list, the enum and
 * the Variant list must stay in the same order. AppError converts implicitly from any payload, has
 * shorthands for the variants that carry one text, and exposes kind, code and the message forms.
 * Result<T> and VoidResult pair it with std::expected, and fail() wraps an error so such functions
 * can return it.
 */
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lumvex/core/database_type.hpp"
#include "lumvex/core/vault_record_type.hpp"

namespace lumvex {

// The variants of the application error. Their order is fixed: the server's tables of
// API codes and HTTP statuses are indexed by position.
namespace errors {
struct Connection { std::string message;  bool operator==(const Connection&) const = default; };
struct OracleClientMissing {  bool operator==(const OracleClientMissing&) const = default; };
struct InvalidCredentials {  bool operator==(const InvalidCredentials&) const = default; };
struct DatabaseNotFound { std::string database;  bool operator==(const DatabaseNotFound&) const = default; };
// Only db_type is always set; the three record fields are optional, and the defaulted equality
// compares them too.
struct MissingDatabase {
  DatabaseType db_type;
  std::optional<std::string> record_title;
  std::optional<std::string> vault_name;
  std::optional<VaultRecordType> record_type;
  bool operator==(const MissingDatabase&) const = default;
};
struct HostNotFound { std::string host;  bool operator==(const HostNotFound&) const = default; };
struct HostUnreachable { std::string host; std::uint16_t port;  bool operator==(const HostUnreachable&) const = default; };
struct ConnectTimeout { std::string host; std::uint16_t port; std::uint64_t timeout_secs;  bool operator==(const ConnectTimeout&) const = default; };
struct TlsError { std::string message;  bool operator==(const TlsError&) const = default; };
struct Query { std::string message;  bool operator==(const Query&) const = default; };
struct QueryTooLong { std::uint64_t actual; std::uint64_t max;  bool operator==(const QueryTooLong&) const = default; };
struct QueryTimeout { std::uint64_t timeout_secs;  bool operator==(const QueryTimeout&) const = default; };
struct ReadOnlyMode { std::string operation;  bool operator==(const ReadOnlyMode&) const = default; };
// The token takes part in equality, so two otherwise equal confirmations with different tokens
// differ.
struct ConfirmationRequired { std::vector<std::string> operations; std::string confirmation_token;  bool operator==(const ConfirmationRequired&) const = default; };
struct Auth { std::string message;  bool operator==(const Auth&) const = default; };
struct SessionNotFound {  bool operator==(const SessionNotFound&) const = default; };
struct UnsupportedDatabase { DatabaseType db_type;  bool operator==(const UnsupportedDatabase&) const = default; };
struct NotFound { std::string detail;  bool operator==(const NotFound&) const = default; };
struct Export { std::string detail;  bool operator==(const Export&) const = default; };
struct Import { std::string detail;  bool operator==(const Import&) const = default; };
struct RateLimited {  bool operator==(const RateLimited&) const = default; };
// transient: whether a retry may help, when the provider knows; not serialised, not compared.
struct AIServiceError {
  std::string reason;
  std::string action;
  std::optional<bool> transient = std::nullopt;
  bool operator==(const AIServiceError& o) const { return reason == o.reason && action == o.action; }
};
struct Internal { std::string message;  bool operator==(const Internal&) const = default; };
struct NotSupported { std::string feature;  bool operator==(const NotSupported&) const = default; };
struct VaultAccessDenied { std::string message;  bool operator==(const VaultAccessDenied&) const = default; };
struct Locked {  bool operator==(const Locked&) const = default; };
}  // namespace errors

// kind() is a static_cast of the variant index: a held errors::Query has index 9 and reads back as
// AppErrorKind::Query, so an enumerator out of place mislabels every error after it.
enum class AppErrorKind : std::uint8_t {
  Connection, OracleClientMissing, InvalidCredentials, DatabaseNotFound, MissingDatabase,
  HostNotFound, HostUnreachable, ConnectTimeout, TlsError, Query, QueryTooLong, QueryTimeout,
  ReadOnlyMode, ConfirmationRequired, Auth, SessionNotFound, UnsupportedDatabase, NotFound,
  Export, Import, RateLimited, AIServiceError, Internal, NotSupported, VaultAccessDenied, Locked,
};
// The static_assert below fails to compile if the variant gains or loses an alternative without
// this count changing.
inline constexpr std::size_t kAppErrorKindCount = 26;

class AppError {
 public:
  using Variant = std::variant<
      errors::Connection, errors::OracleClientMissing, errors::InvalidCredentials,
      errors::DatabaseNotFound, errors::MissingDatabase, errors::HostNotFound,
      errors::HostUnreachable, errors::ConnectTimeout, errors::TlsError, errors::Query,
      errors::QueryTooLong, errors::QueryTimeout, errors::ReadOnlyMode,
      errors::ConfirmationRequired, errors::Auth, errors::SessionNotFound,
      errors::UnsupportedDatabase, errors::NotFound, errors::Export, errors::Import,
      errors::RateLimited, errors::AIServiceError, errors::Internal, errors::NotSupported,
      errors::VaultAccessDenied, errors::Locked>;
  static_assert(std::variant_size_v<Variant> == kAppErrorKindCount);

  // Accepts anything the variant can be built from, so a bare payload such as
  // errors::NotFound{...} becomes an AppError implicitly; the shorthands below rely on this. An
  // AppError argument does not meet the constraint and goes through the implicit copy and move
  // constructors.
  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  AppError(V&& v) : v_(std::forward<V>(v)) {}  // NOLINT(google-explicit-constructor)

  // Shorthands for the variants with one text.
  static AppError connection(std::string m) { return errors::Connection{std::move(m)}; }
  static AppError query(std::string m) { return errors::Query{std::move(m)}; }
  static AppError internal(std::string m) { return errors::Internal{std::move(m)}; }
  static AppError auth(std::string m) { return errors::Auth{std::move(m)}; }
  static AppError not_found(std::string d) { return errors::NotFound{std::move(d)}; }
  static AppError not_supported(std::string f) { return errors::NotSupported{std::move(f)}; }
  static AppError tls(std::string m) { return errors::TlsError{std::move(m)}; }

  AppErrorKind kind() const noexcept { return static_cast<AppErrorKind>(v_.index()); }
  // The raw position, for indexing the server's code and status tables.
  std::size_t index() const noexcept { return v_.index(); }
  // The upper-case API code, such as "CONNECTION_FAILED"; depends on the variant only.
  std::string_view code() const noexcept;
  // The error's display form, for logs and the console; an Internal error shows its cause.
  std::string message() const;
  // What an API client is told: as message(), but an Internal error's cause stays on the server.
  std::string client_message() const;
  // Variant name and fields by name, for logs.
  std::string debug_string() const;

  const Variant& variant() const noexcept { return v_; }
  // Mutable access can switch the alternative, which also changes kind() and code().
  Variant& variant() noexcept { return v_; }
  template <class V> bool is() const noexcept { return std::holds_alternative<V>(v_); }
  // Null when another alternative is held.
  template <class V> const V* get_if() const noexcept { return std::get_if<V>(&v_); }

  // Equal only when both hold the same alternative with equal payloads; that is where
  // AIServiceError's own operator lets transient differ.
  friend bool operator==(const AppError&, const AppError&) = default;

 private:
  Variant v_;
};

// The kind-level form of code(), usable without an error instance.
std::string_view app_error_code(AppErrorKind kind) noexcept;

template <class T>
using Result = std::expected<T, AppError>;
using VoidResult = std::expected<void, AppError>;

// Usage: return fail(AppError::query(msg)); from a function returning Result<T> or VoidResult.
inline std::unexpected<AppError> fail(AppError e) { return std::unexpected<AppError>(std::move(e)); }

}  // namespace lumvex
