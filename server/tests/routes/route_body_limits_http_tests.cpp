// Each route that reads its own body answers with its own error for any body over its limit,
// however far over, and the error names the size that was sent: the program's wiring
// behind the real server, the head announced on a raw connection.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "settings_http_fixture.hpp"

namespace lumvex::server::routes::body_limit_testing {
namespace {

using settings_testing::SettingsHttp;
namespace st = lumvex::server::testing;

constexpr const char* kInternal = R"({"error":{"code":"INTERNAL_ERROR","message":"Internal error","status":500}})";
constexpr std::uint64_t kMiB = 1024 * 1024;

class RouteBodyLimits : public SettingsHttp {
 protected:
  // Announces `length` bytes of JSON and sends none: the answer comes from the head.
  std::pair<unsigned, std::string> announce(const std::string& method, const std::string& path,
                                            std::uint64_t length, const std::string& token) {
    st::Client c(handle_->local_port);
    c.write_raw(method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(handle_->local_port) +
                "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(length) +
                "\r\nCookie: lumvexdb_launch=" + kLaunch + "; lumvexdb_session=" + token + "\r\n\r\n");
    const std::string text = c.read_until_closed();
    const auto status = text.size() > 12 ? static_cast<unsigned>(std::stoul(text.substr(9, 3))) : 0u;
    const auto body_at = text.find("\r\n\r\n");
    return {status, body_at == std::string::npos ? std::string() : text.substr(body_at + 4)};
  }
};

TEST_F(RouteBodyLimits, one_error_for_every_body_over_the_route_limit) {
  start();
  const std::string token = connect();
  struct Case {
    std::string method, path;
    std::uint64_t limit;
    unsigned status;
    std::string body;
  };
  const std::string kill =
      R"({"error":{"code":"QUERY_FAILED","message":"Query failed: Failed to read body: length limit exceeded","status":400}})";
  const std::vector<Case> cases = {
      {"POST", "/api/settings", kMiB, 500, kInternal},
      {"POST", "/api/connections/saved", kMiB, 500, kInternal},
      {"POST", "/api/settings/ai", kMiB, 500, kInternal},
      {"POST", "/api/settings/ai/preferences", 64 * 1024, 500, kInternal},
      {"POST", "/api/state/ui", kMiB, 500, kInternal},
      {"POST", "/api/state/graph/main", kMiB, 500, kInternal},
      {"POST", "/api/ai/generate-sql", kMiB, 500, kInternal},
      {"POST", "/api/ai/chat", kMiB, 500, kInternal},
      {"POST", "/api/storage/vault", kMiB, 500, kInternal},
      {"PATCH", "/api/storage/vault/record-type", kMiB, 500, kInternal},
      {"POST", "/api/perf/kill", 64 * 1024, 400, kill},
      {"POST", "/api/perf/kill-batch", 64 * 1024, 400, kill},
  };
  for (const auto& c : cases) {
    // Just over the route's own limit, and past the standard reader's 2 MiB.
    for (const std::uint64_t length : {c.limit + 1, 5 * kMiB / 2}) {
      SCOPED_TRACE(c.method + " " + c.path + " " + std::to_string(length));
      const auto [status, body] = announce(c.method, c.path, length, token);
      EXPECT_EQ(status, c.status);
      EXPECT_EQ(body, c.body);
    }
  }
}

TEST_F(RouteBodyLimits, a_statement_too_long_names_the_length_sent) {
  start();
  const std::string token = connect();
  for (const std::uint64_t length : {kMiB + 1, 3 * kMiB}) {
    const auto [status, body] = announce("POST", "/api/query", length, token);
    EXPECT_EQ(status, 413u);
    EXPECT_EQ(body, R"({"error":{"code":"QUERY_TOO_LONG","message":"Query too long: )" + std::to_string(length) +
                        R"( bytes, max 1048576 bytes","status":413}})");
  }
}

}  // namespace
}  // namespace lumvex::server::routes::body_limit_testing
