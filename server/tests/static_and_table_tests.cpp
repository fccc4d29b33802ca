/*
 * Tests for static asset answers over a small in-memory file table, the content security policy
 * built from a page, and the counts in the built-in route table. They also cover the router's
 * duplicate-registration check and the wake detector's threshold. Each test calls the server
 * function directly with fixed inputs and compares exact strings or counts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "lumvex/server/background.hpp"
#include "lumvex/server/embedded.hpp"
#include "lumvex/server/router.hpp"

namespace lumvex::server {
namespace {

// Listed in path order, like the built-in table whose order the sorted-table test checks.
const EmbeddedFile kTable[] = {
    {"assets/index-abc123.js", "console.log(1)"},
    {"favicon.svg", "<svg/>"},
    {"index.html", "<html>page</html>"},
    {"login-console.png", "PNG"},
    {"sub/page.html", "<p>"},
};

TEST(ServerStaticAssets, cache_rules_and_page_fallback) {
  struct Case {
    std::string target;
    std::string type;
    std::optional<std::string> cache;
    std::string body;
  };
  // Page routes such as "/" and "/explorer" get the page with a charset and no cache-control,
  // while "/index.html" asked for directly gets no-cache. A missing file under assets/ also falls
  // back to the page. Leading double slashes and a query string are ignored. A backslash path
  // still finds the hashed file but gets only the hour-long cache, not the year-long immutable one
  // (31536000 = 365 × 86400 seconds).
  const std::vector<Case> cases = {
      {"/", "text/html; charset=utf-8", std::nullopt, "<html>page</html>"},
      {"/explorer", "text/html; charset=utf-8", std::nullopt, "<html>page</html>"},
      {"/index.html", "text/html", "no-cache", "<html>page</html>"},
      {"/sub/page.html", "text/html", "no-cache", "<p>"},
      {"/assets/index-abc123.js", "text/javascript", "max-age=31536000, immutable", "console.log(1)"},
      {"/assets/missing-1.js", "text/html; charset=utf-8", std::nullopt, "<html>page</html>"},
      {"/favicon.svg", "image/svg+xml", "max-age=3600", "<svg/>"},
      {"//favicon.svg?v=2", "image/svg+xml", "max-age=3600", "<svg/>"},
      {"/login-console.png", "image/png", "max-age=3600", "PNG"},
      {"/assets\\index-abc123.js", "text/javascript", "max-age=3600", "console.log(1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = static_asset_response(kTable, c.target);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.headers.first("content-type"), c.type);
    auto cache = r.headers.first("cache-control");
    EXPECT_EQ(cache ? std::optional<std::string>(std::string(*cache)) : std::nullopt, c.cache);
    EXPECT_EQ(r.body_text(), c.body);
  }
}

TEST(ServerStaticAssets, not_found_without_a_page) {
  const EmbeddedFile only[] = {{"a.css", "x"}};
  // Without index.html in the table there is no page to fall back to, so an unknown path is a 404.
  auto r = static_asset_response(only, "/b");
  EXPECT_EQ(r.status, 404u);
  EXPECT_EQ(r.body_text(), "Not found");
}

TEST(ServerStaticAssets, built_in_table_is_sorted_and_has_the_page) {
  auto files = embedded_files();
  ASSERT_FALSE(files.empty());
  EXPECT_TRUE(std::is_sorted(files.begin(), files.end(),
                             [](const EmbeddedFile& a, const EmbeddedFile& b) { return a.path < b.path; }));
  EXPECT_TRUE(std::any_of(files.begin(), files.end(), [](const EmbeddedFile& f) { return f.path == "index.html"; }));
}

TEST(ServerContentSecurityPolicy, allows_inline_scripts_by_hash_only) {
  // SHA-256 of "alert(1)".
  auto csp = content_security_policy_for("<script>alert(1)</script><script type=\"module\" src=\"/a.js\"></script>");
  // Only the inline script's hash is allowed; the module script loaded by src adds nothing beyond
  // 'self'.
  EXPECT_EQ(csp,
            "default-src 'self'; script-src 'self' 'sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI='; "
            "style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self'");
  // The default policy never has 'unsafe-inline' directly before the style directive, so its
  // script-src does not allow inline scripts.
  EXPECT_EQ(content_security_policy().find("'unsafe-inline'; style"), std::string::npos);
}

TEST(ServerRouteTable, has_every_registration) {
  const auto& table = route_table();
  // 88 entries give 107 method-handler pairs over 86 distinct paths, so 88 − 86 = 2 entries repeat
  // a path already listed. In every entry, methods and handlers are parallel lists of equal
  // length.
  EXPECT_EQ(table.size(), 88u);
  std::size_t pairs = 0;
  std::set<std::string> paths;
  for (const auto& r : table) {
    ASSERT_EQ(r.methods.size(), r.handlers.size()) << r.path;
    pairs += r.methods.size();
    paths.insert(r.path);
  }
  EXPECT_EQ(pairs, 107u);
  EXPECT_EQ(paths.size(), 86u);
}

TEST(ServerRouter, refuses_a_method_registered_twice) {
  Router router;
  Handler h = [](HttpRequest&, AppState) -> Task<HttpResponse> { co_return HttpResponse{}; };
  router.add({"GET"}, "/a", {h});
  // The same method on the same path a second time throws rather than replacing the first handler.
  EXPECT_THROW(router.add({"GET"}, "/a", {h}), std::logic_error);
}

TEST(ServerWakeDetector, locks_only_on_a_jump_of_five_seconds_or_more) {
  using namespace std::chrono;
  const auto t0 = system_clock::time_point{} + hours(1000);
  const auto m0 = steady_clock::time_point{} + hours(5);  // stands still: the jumps are sleeps
  WakeDetector d(t0, m0);
  // Each gap is measured from the previous observation, not from t0. 4.9 s is below the threshold,
  // then 9.9 − 4.9 = 5.0 s reports 5. A wall clock moving back yields nothing, and the next
  // one-second step from there is again too small.
  EXPECT_EQ(d.observe(t0 + milliseconds(4900), m0), std::nullopt);
  EXPECT_EQ(d.observe(t0 + milliseconds(9900), m0), 5u);
  EXPECT_EQ(d.observe(t0 - seconds(100), m0), std::nullopt);  // the clock went back
  EXPECT_EQ(d.observe(t0 - seconds(99), m0), std::nullopt);
}

}  // namespace
}  // namespace lumvex::server
