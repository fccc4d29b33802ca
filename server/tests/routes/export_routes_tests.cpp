/*
 * Checks the export routes against the sample session. attachment_disposition builds the
 * Content-Disposition header. The POST route answers a table as csv, json or sql with a matching
 * content type, disposition and size header, and the GET download route takes the same choice from
 * its query string, with an optional max_rows. Refusals are told apart by their error codes.
 */
#include <gtest/gtest.h>

#include "route_fixture.hpp"

namespace lumvex::server::routes {
// Declared here so that its output can be checked directly, without going through a route.
std::string attachment_disposition(std::string_view file_name);
}

namespace lumvex::server::routes::testing {
namespace {

using ExportRoutes = RouteTest;

TEST(AttachmentDisposition, unsafe_bytes_are_replaced_and_percent_encoded) {
  EXPECT_EQ(attachment_disposition("t_2026.csv"), "attachment; filename=\"t_2026.csv\"; filename*=UTF-8''t_2026.csv");
  // Quote, semicolon and both bytes of é become underscores in the plain name, giving a_b___.csv,
  // and become %22, %3B and %C3%A9 in filename*.
  EXPECT_EQ(attachment_disposition("a\"b;é.csv"),
            "attachment; filename=\"a_b___.csv\"; filename*=UTF-8''a%22b%3B%C3%A9.csv");
  // An empty name falls back to download in the plain form, while filename* stays empty.
  EXPECT_EQ(attachment_disposition(""), "attachment; filename=\"download\"; filename*=UTF-8''");
}

TEST_F(ExportRoutes, export_answers_the_file_with_its_headers) {
  const std::string token = connect_sample();
  struct Case {
    std::string format;
    std::string type;
    std::string extension;
    std::string contains;
  };
  // Format names match in any case, as CSV shows; the sample rows a and b give each format some
  // text to look for.
  const std::vector<Case> cases = {
      {"CSV", "text/csv", "csv", "a"}, {"json", "application/json", "json", "\"b\""}, {"sql", "application/sql", "sql", "INSERT INTO"}};
  for (const auto& c : cases) {
    auto a = call("export_handler",
                  request("POST", "/api/export", R"({"schema":"main","table":"t","format":")" + c.format + R"("})", token));
    ASSERT_EQ(a.res.status, 200u) << c.format << a.res.body;
    EXPECT_EQ(a.header("Content-Type").value_or(""), c.type);
    auto disposition = a.header("Content-Disposition").value_or("");
    // The file name starts with the table name and an underscore; the rest of the name is not
    // checked.
    EXPECT_TRUE(disposition.starts_with("attachment; filename=\"t_")) << disposition;
    EXPECT_TRUE(disposition.ends_with("." + c.extension)) << disposition;
    EXPECT_EQ(a.header("X-Export-Max-Bytes").value_or(""), "536870912");
    EXPECT_NE(a.res.body.find(c.contains), std::string::npos) << c.format << a.res.body;
  }
  auto get = call("export_download_handler",
                  request("GET", "/api/export/download?schema=main&table=t&format=csv&max_rows=1", "", token));
  ASSERT_EQ(get.res.status, 200u) << get.res.body;
  // With max_rows=1 only the first sample row is written, so b never appears.
  EXPECT_EQ(get.res.body.find("b"), std::string::npos) << "max_rows 1 keeps only the first row: " << get.res.body;
}

TEST_F(ExportRoutes, export_refusals_carry_their_codes) {
  const std::string token = connect_sample();
  auto xml = call("export_handler", request("POST", "/api/export", R"({"schema":"main","table":"t","format":"XML"})", token));
  EXPECT_EQ(xml.res.status, 500u);
  EXPECT_EQ(xml.error_code(), "EXPORT_FAILED");
  // The message shows the requested format lower-cased.
  EXPECT_NE(xml.error_message().find("Unsupported format: xml. Use csv, json, or sql"), std::string::npos);
  auto bad = call("export_handler", request("POST", "/api/export", R"({"schema":"main","format":"csv"})", token));
  EXPECT_EQ(bad.error_code(), "EXPORT_FAILED");
  auto missing = call("export_handler",
                      request("POST", "/api/export", R"({"schema":"main","table":"nope","format":"csv"})", token));
  // A table missing from the request is an export failure, while a table missing from the database
  // fails in the query.
  EXPECT_EQ(missing.error_code(), "QUERY_FAILED");
  auto no_query = call("export_download_handler", request("GET", "/api/export/download", "", token));
  EXPECT_EQ(no_query.res.status, 400u);
}

}  // namespace
}  // namespace lumvex::server::routes::testing
