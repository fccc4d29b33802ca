#include <gtest/gtest.h>

#include "lumvex/core/log.hpp"
#include "lumvex/server/error_response.hpp"

namespace lumvex::server {
namespace {

struct ErrorCase {
  AppError error;
  unsigned status;
  std::string body;
};

TEST(ServerErrorResponse, writes_every_variant_with_its_status_and_exact_body) {
  using namespace errors;
  const std::vector<ErrorCase> cases = {
      {Connection{"refused"}, 502,
       R"({"error":{"code":"CONNECTION_FAILED","message":"Connection failed: refused","status":502}})"},
      {OracleClientMissing{}, 502,
       R"({"error":{"code":"ORACLE_CLIENT_MISSING","message":"Oracle Instant Client is not installed","status":502}})"},
      {InvalidCredentials{}, 401,
       R"({"error":{"code":"INVALID_CREDENTIALS","message":"Invalid username or password","status":401}})"},
      {DatabaseNotFound{"sales"}, 404,
       R"({"error":{"code":"DATABASE_NOT_FOUND","message":"Database 'sales' does not exist","status":404}})"},
      {MissingDatabase{DatabaseType::Mssql, std::nullopt, std::nullopt, std::nullopt}, 400,
       R"({"error":{"code":"MISSING_DATABASE","message":"SQL Server connections require a database name","status":400,"db_type":"mssql","record_title":null,"vault_name":null,"record_type":null}})"},
      {MissingDatabase{DatabaseType::Postgres, "Prod", "Team", VaultRecordType::PamDatabase}, 400,
       R"({"error":{"code":"MISSING_DATABASE","message":"PostgreSQL connections require a database name","status":400,"db_type":"postgres","record_title":"Prod","vault_name":"Team","record_type":"pamDatabase"}})"},
      {HostNotFound{"db.local"}, 502,
       R"({"error":{"code":"HOST_NOT_FOUND","message":"Host 'db.local' could not be resolved","status":502}})"},
      {HostUnreachable{"10.0.0.1", 5432}, 502,
       "{\"error\":{\"code\":\"HOST_UNREACHABLE\",\"message\":\"Cannot reach 10.0.0.1:5432 \u2014 connection refused or network unreachable\",\"status\":502}}"},
      {ConnectTimeout{"h", 3306, 15}, 504,
       R"({"error":{"code":"CONNECT_TIMEOUT","message":"Connection to h:3306 timed out after 15s","status":504}})"},
      {TlsError{"bad cert"}, 502, R"({"error":{"code":"TLS_ERROR","message":"TLS/SSL error: bad cert","status":502}})"},
      {Query{"syntax \"x\""}, 400,
       R"({"error":{"code":"QUERY_FAILED","message":"Query failed: syntax \"x\"","status":400}})"},
      {QueryTooLong{120, 100}, 413,
       R"({"error":{"code":"QUERY_TOO_LONG","message":"Query too long: 120 bytes, max 100 bytes","status":413}})"},
      {QueryTimeout{30}, 504, R"({"error":{"code":"QUERY_TIMEOUT","message":"Query exceeded 30s timeout","status":504}})"},
      {ReadOnlyMode{"DROP"}, 403,
       R"({"error":{"code":"READ_ONLY_MODE","message":"Read-only mode: operation 'DROP' is not permitted","status":403}})"},
      {ConfirmationRequired{{"DROP TABLE", "DELETE without WHERE"}, "tok1"}, 409,
       R"({"error":{"code":"CONFIRMATION_REQUIRED","message":"Confirmation required for dangerous operation","status":409,"operations":["DROP TABLE","DELETE without WHERE"],"confirmation_token":"tok1"}})"},
      {ConfirmationRequired{{}, "t"}, 409,
       R"({"error":{"code":"CONFIRMATION_REQUIRED","message":"Confirmation required for dangerous operation","status":409,"operations":[],"confirmation_token":"t"}})"},
      {Auth{"nope"}, 401, R"({"error":{"code":"AUTH_FAILED","message":"Authentication failed: nope","status":401}})"},
      {SessionNotFound{}, 401,
       R"({"error":{"code":"SESSION_NOT_FOUND","message":"Session not found or expired","status":401}})"},
      {UnsupportedDatabase{DatabaseType::Redshift}, 400,
       R"({"error":{"code":"UNSUPPORTED_DATABASE","message":"Unsupported database type: Redshift","status":400}})"},
      {NotFound{"/api/version-check"}, 404,
       R"({"error":{"code":"NOT_FOUND","message":"Not found: /api/version-check","status":404}})"},
      {Export{"disk"}, 500, R"({"error":{"code":"EXPORT_FAILED","message":"Export error: disk","status":500}})"},
      {Import{"csv"}, 400, R"({"error":{"code":"IMPORT_FAILED","message":"Import error: csv","status":400}})"},
      {RateLimited{}, 429, R"({"error":{"code":"RATE_LIMITED","message":"Rate limit exceeded","status":429}})"},
      {AIServiceError{"quota", "add credit"}, 502,
       R"({"error":{"code":"AI_SERVICE_ERROR","reason":"quota","action":"add credit","status":502}})"},
      {Internal{"URL not in allowlist"}, 500,
       R"({"error":{"code":"INTERNAL_ERROR","message":"Internal error","status":500}})"},
      {NotSupported{"graphs"}, 501, R"({"error":{"code":"NOT_SUPPORTED","message":"Not supported: graphs","status":501}})"},
      {VaultAccessDenied{"denied"}, 403,
       R"({"error":{"code":"VAULT_ACCESS_DENIED","message":"Lumvex Vault: denied","status":403}})"},
      {Locked{}, 423, R"({"error":{"code":"LOCKED","message":"App is locked","status":423}})"},
  };
  std::vector<bool> seen(kAppErrorKindCount);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = api_error_response(c.error);
    seen[c.error.index()] = true;
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.headers.first("content-type"), "application/json");
  }
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << "variant " << i << " not covered";
}

TEST(ServerErrorResponse, logs_server_errors_at_error_with_the_hidden_payload) {
  auto sink = std::make_shared<log::CaptureSink>();
  log::add_sink(sink);
  log::set_filter("debug");
  api_error_response(AppError::internal("URL not in allowlist"));
  api_error_response(errors::Locked{});
  log::remove_sink(sink);
  auto records = sink->records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, log::Level::Error);
  EXPECT_EQ(records[0].target, "lumvexdb_server::error");
  EXPECT_EQ(records[0].message, "API error \u2192 5xx response");
  ASSERT_FALSE(records[0].fields.empty());
  EXPECT_NE(records[0].fields[0].value.find("URL not in allowlist"), std::string::npos);
  EXPECT_EQ(records[1].level, log::Level::Debug);
  EXPECT_EQ(records[1].message, "API error \u2192 4xx response");
}

TEST(ServerErrorResponse, json_response_of_null_is_four_bytes) {
  auto r = json_response(JsonValue::null());
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "null");
}

}  // namespace
}  // namespace lumvex::server
