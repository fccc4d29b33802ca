/*
 * Table-driven tests of the checks run on a saved connection's target before it is reconnected.
 * The checks cover SQLite file paths, network host strings, and whole records made of a type name,
 * a host list and advanced options. outcome() reduces every result to "ok" or to the Connection
 * error's message. One table can therefore mix accepted and refused inputs, and each failing case
 * is reported with its input.
 */
#include <gtest/gtest.h>

#include "lumvex/sdk/saved_connection_check.hpp"

namespace lumvex::sdk {
namespace {

constexpr std::string_view kUnc = "SQLite path must not be a UNC / network share";
constexpr std::string_view kDotDot = "SQLite path must not contain '..' segments";
constexpr std::string_view kWindows = "SQLite path is not permitted under a sensitive Windows system directory";
constexpr std::string_view kUnix = "SQLite path is not permitted under a sensitive system directory";
constexpr std::string_view kSocket = "Unix socket paths are not permitted as a database host";
constexpr std::string_view kMetadata = "Cloud instance metadata endpoints are not permitted as a database host";

// Any error that is not a Connection error becomes a distinct marker string carrying its message.
// A wrong error kind then fails the comparison visibly instead of matching an expected message by
// chance.
std::string outcome(const VoidResult& r) {
  if (r) return "ok";
  const auto* c = r.error().get_if<errors::Connection>();
  return c ? c->message : "not a Connection error: " + r.error().message();
}

TEST(SavedConnectionTarget, sqlite_paths) {
  // The cases below pin down several rules. Special names match regardless of case. UNC forms with
  // either slash direction and the extended-length prefix are refused, but a triple slash or a
  // bare "//" is not. Windows system paths are matched case-insensitively, even drive-relative.
  // '..' is refused before the directory check. '.' and doubled separators do not hide /etc. A
  // directory that merely starts with "etc", or a relative path, is accepted.
  struct Case {
    std::string_view path;
    std::string_view expected;
  } cases[] = {
      {"", "ok"},
      {"main", "ok"},
      {":memory:", "ok"},
      {"localhost", "ok"},
      {"MAIN", "ok"},
      {":MEMORY:", "ok"},
      {"\\\\server\\share\\x.db", kUnc},
      {"//server/share/x.db", kUnc},
      {"\\/server/x.db", kUnc},
      {"\\\\?\\C:\\x.db", kUnc},
      {"///tmp/x.db", "ok"},
      {"//", "ok"},
      {"C:\\Windows\\System32\\config\\SAM", kWindows},
      {"c:/windows/system32/config/sam", kWindows},
      {"C:/WiNdOwS/SyStEm32/CoNfIg", kWindows},
      {"D:\\Program Files (x86)\\app\\db.sqlite", kWindows},
      {"C:\\Windows\\System32\\x.db", "ok"},
      {"C:\\Windows\\Temp\\x.db", "ok"},
      {"C:windows/system32/config/x", kWindows},
      {"/tmp/../etc/passwd", kDotDot},
      {"/home/u/../../tmp/x.db", kDotDot},
      {"/etc/./passwd", kUnix},
      {"/etc//passwd", kUnix},
      {"/etc/passwd", kUnix},
      {"/etc", kUnix},
      {"/private/var/db/x.sqlite", kUnix},
      {"/USR/LIB/x.db", kUnix},
      {"/etcetera/x", "ok"},
      {"/var/tmp/x", "ok"},
      {"/home/alice/data.db", "ok"},
      {"etc/passwd", "ok"},
  };
  // Streaming the path after the comparison makes a failure name the input that produced it.
  for (const auto& c : cases) EXPECT_EQ(outcome(validate_saved_connection_target(c.path)), c.expected) << c.path;
}

TEST(SavedConnectionTarget, network_hosts) {
  // These cases show that surrounding spaces and one trailing dot are ignored and host names match
  // without regard to case. The bracketed IPv6 form is not treated as the metadata address. A
  // socket path is recognised only when the slash comes first, so a leading space lets it pass.
  // Blank or dot-only hosts are left to other checks.
  struct Case {
    std::string_view host;
    std::string_view expected;
  } cases[] = {
      {"169.254.169.254", kMetadata},
      {"  169.254.169.254. ", kMetadata},
      {"METADATA.GOOGLE.INTERNAL.", kMetadata},
      {"fd00:ec2::254", kMetadata},
      {"100.100.100.200", kMetadata},
      {"169.254.169.253", "ok"},
      {"[fd00:ec2::254]", "ok"},
      {"/var/run/postgresql", kSocket},
      {" /var/run/postgresql", "ok"},
      {"localhost", "ok"},
      {"10.0.0.5", "ok"},
      {"   ", "ok"},
      {"...", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(validate_saved_host(c.host)), c.expected) << c.host;
}

TEST(SavedConnectionTarget, whole_records) {
  MssqlAdvancedOptions mssql;
  // A failover partner is a second host the driver may connect to, so it must pass the same host
  // check as the main host.
  mssql.failover_partner = "169.254.169.254";
  OracleAdvancedOptions oracle_empty;
  // An empty override is still a set override: the case below shows that presence alone is
  // refused, while a default-constructed options value passes.
  oracle_empty.connection_string_override = "";
  struct Case {
    // Type names are matched loosely ("SQLite3" takes the SQLite path). A host list is split on
    // commas and each entry is checked. An empty entry is refused with the host parser's own
    // message wrapped in the saved-connection prefix.
    std::string_view type;
    std::string_view host;
    std::optional<AdvancedOptions> options;
    std::string expected;
  } cases[] = {
      {"sqlite", "/etc/passwd", std::nullopt, std::string(kUnix)},
      {"SQLite3", "/tmp/ok.db", std::nullopt, "ok"},
      {"postgres", "db1:5432,169.254.169.254:5432", std::nullopt, std::string(kMetadata)},
      {"postgres", "db1:5432,db2", std::nullopt, "ok"},
      {"postgres", "db1,,db2", std::nullopt,
       "Saved connection host is invalid: Connection failed: host must not be empty"},
      {"mssql", "sql1", AdvancedOptions{mssql}, std::string(kMetadata)},
      {"oracle", "ora1", AdvancedOptions{oracle_empty},
       "Oracle connection_string_override is not permitted on saved-connection reconnect — re-enter via /api/connect"},
      {"oracle", "ora1", AdvancedOptions{OracleAdvancedOptions{}}, "ok"},
      // An unknown kind is checked as a network host list, never as a file path.
      {"cockroach", "169.254.169.254", std::nullopt, std::string(kMetadata)},
      {"cockroach", "/etc/passwd", std::nullopt,
       "Saved connection host is invalid: Connection failed: invalid characters in host '/etc/passwd'"},
  };
  // The type and host are both streamed, because the same host can pass under one type and fail
  // under another.
  for (const auto& c : cases)
    EXPECT_EQ(outcome(validate_saved_connection(c.type, c.host, c.options)), c.expected) << c.type << " " << c.host;
}

}  // namespace
}  // namespace lumvex::sdk
