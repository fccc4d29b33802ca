/*
 * Pins the code and English text of every AppError kind, the redacted text clients get for
 * internal errors, and the debug form that names fields. The table test also shows that the rows
 * cover each kind exactly once and that no two kinds share a code.
 */
#include <gtest/gtest.h>

#include <set>

#include "lumvex/core/app_error.hpp"

using namespace lumvex;
namespace e = lumvex::errors;

TEST(AppError, codes_and_texts_are_exact) {
  struct Case {
    AppError err;
    std::string_view code;
    std::string text;
  };
  // Each row builds one kind from its fields, and the message interpolates them:
  // QueryTooLong{120000, 100000} yields both numbers followed by 'bytes'.
  const std::vector<Case> cases = {
      {e::Connection{"boom"}, "CONNECTION_FAILED", "Connection failed: boom"},
      {e::OracleClientMissing{}, "ORACLE_CLIENT_MISSING", "Oracle Instant Client is not installed"},
      {e::InvalidCredentials{}, "INVALID_CREDENTIALS", "Invalid username or password"},
      {e::DatabaseNotFound{"app"}, "DATABASE_NOT_FOUND", "Database 'app' does not exist"},
      {e::MissingDatabase{DatabaseType::Mssql, {}, {}, {}}, "MISSING_DATABASE", "SQL Server connections require a database name"},
      {e::MissingDatabase{DatabaseType::Redshift, "r", "v", VaultRecordType::PamDatabase}, "MISSING_DATABASE",
       "Amazon Redshift connections require a database name"},
      {e::HostNotFound{"db.x"}, "HOST_NOT_FOUND", "Host 'db.x' could not be resolved"},
      {e::HostUnreachable{"db1", 5432}, "HOST_UNREACHABLE",
       "Cannot reach db1:5432 \xE2\x80\x94 connection refused or network unreachable"},
      {e::ConnectTimeout{"db1", 5432, 10}, "CONNECT_TIMEOUT", "Connection to db1:5432 timed out after 10s"},
      {e::TlsError{"bad"}, "TLS_ERROR", "TLS/SSL error: bad"},
      {e::Query{"syntax"}, "QUERY_FAILED", "Query failed: syntax"},
      {e::QueryTooLong{120000, 100000}, "QUERY_TOO_LONG", "Query too long: 120000 bytes, max 100000 bytes"},
      {e::QueryTimeout{30}, "QUERY_TIMEOUT", "Query exceeded 30s timeout"},
      {e::ReadOnlyMode{"DROP"}, "READ_ONLY_MODE", "Read-only mode: operation 'DROP' is not permitted"},
      {e::ConfirmationRequired{{"DROP"}, "tok"}, "CONFIRMATION_REQUIRED", "Confirmation required for dangerous operation"},
      {e::Auth{"nope"}, "AUTH_FAILED", "Authentication failed: nope"},
      {e::SessionNotFound{}, "SESSION_NOT_FOUND", "Session not found or expired"},
      {e::UnsupportedDatabase{DatabaseType::Redshift}, "UNSUPPORTED_DATABASE", "Unsupported database type: Redshift"},
      {e::NotFound{"x"}, "NOT_FOUND", "Not found: x"},
      {e::Export{"x"}, "EXPORT_FAILED", "Export error: x"},
      {e::Import{"x"}, "IMPORT_FAILED", "Import error: x"},
      {e::RateLimited{}, "RATE_LIMITED", "Rate limit exceeded"},
      {e::AIServiceError{"down", "retry"}, "AI_SERVICE_ERROR", "AI service error: down"},
      {e::Internal{"secret detail"}, "INTERNAL_ERROR", "Internal error: secret detail"},
      {e::NotSupported{"x"}, "NOT_SUPPORTED", "Not supported: x"},
      {e::VaultAccessDenied{"no"}, "VAULT_ACCESS_DENIED", "Lumvex Vault: no"},
      {e::Locked{}, "LOCKED", "App is locked"},
  };
  // Gathered in sets so that duplicates collapse.
  std::set<std::string_view> codes;
  std::set<std::size_t> kinds;
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.code(), c.code);
    EXPECT_EQ(c.err.message(), c.text);
    codes.insert(c.err.code());
    kinds.insert(c.err.index());
  }
  // Both sizes equal kAppErrorKindCount only if the rows reach every variant index and every code
  // is distinct.
  EXPECT_EQ(kinds.size(), kAppErrorKindCount);
  EXPECT_EQ(codes.size(), kAppErrorKindCount);
}

TEST(AppError, client_text_keeps_an_internal_cause_on_the_server) {
  // client_message drops an Internal error's detail, which stays in message() for the server.
  EXPECT_EQ(AppError(e::Internal{"secret detail"}).client_message(), "Internal error");
  // An empty detail leaves no trailing ': '.
  EXPECT_EQ(AppError(e::Internal{""}).message(), "Internal error");
  // Other kinds send their full message to clients.
  EXPECT_EQ(AppError(e::Query{"boom"}).client_message(), "Query failed: boom");
}

TEST(AppError, debug_form_names_fields_and_hides_the_confirmation_token) {
  EXPECT_EQ(AppError(e::Internal{"m"}).debug_string(), "Internal { message: \"m\" }");
  EXPECT_EQ(AppError(e::Auth{"unlock cancelled"}).debug_string(), "Auth { message: \"unlock cancelled\" }");
  // Fields are named in order, with strings quoted and numbers bare.
  EXPECT_EQ(AppError(e::HostUnreachable{"h", 1}).debug_string(), "HostUnreachable { host: \"h\", port: 1 }");
  // A kind with no fields prints only its name; one holding only a database type prints that type
  // in parentheses.
  EXPECT_EQ(AppError(e::Locked{}).debug_string(), "Locked");
  EXPECT_EQ(AppError(e::UnsupportedDatabase{DatabaseType::Mssql}).debug_string(), "UnsupportedDatabase(Mssql)");
  // Only the absence of the token is checked, not the rest of the form.
  std::string d = AppError(e::ConfirmationRequired{{"DROP"}, "secret-token"}).debug_string();
  EXPECT_EQ(d.find("secret-token"), std::string::npos);
}
