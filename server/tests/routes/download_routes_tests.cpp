/*
 * Drives the download stash routes through the route fixture. A POST stores a named file body for
 * the caller's session token and answers a generated id, and a GET on that id returns the body as
 * an attachment. Fetching is scoped to the storing token, does not consume the entry, and stops
 * working once the fixture's clock reaches the expiry. The second test also fills the stash
 * directly through stash_ to reach its per-session and total caps.
 */
#include <gtest/gtest.h>

#include "route_fixture.hpp"

namespace lumvex::server::routes::testing {
namespace {

using DownloadRoutes = RouteTest;

TEST_F(DownloadRoutes, stashed_file_is_served_to_its_owner_until_it_expires) {
  auto stored = call("stash_download_handler",
                     request("POST", "/api/download", R"({"filename":"résumé.csv","content":"a,b\n"})", std::string("tok-a")));
  ASSERT_EQ(stored.res.status, 200u) << stored.res.body;
  const std::string id = stored.json.find("id")->as_string();
  // Thirty-two characters with '4' at index 12 is the layout of a random (version 4) UUID written
  // without hyphens.
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id[12], '4');

  auto fetch = [&](const std::string& token) {
    auto r = request("GET", "/api/download/" + id, "", token);
    r.path_params["id"] = id;
    return call("download_handler", r);
  };
  auto got = fetch("tok-a");
  ASSERT_EQ(got.res.status, 200u);
  EXPECT_EQ(got.res.body, "a,b\n");
  EXPECT_EQ(got.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(got.header("X-Content-Type-Options"), "nosniff");
  // Each UTF-8 byte of é becomes '_' in the plain filename, so résumé gives r__sum__, while
  // filename* percent-encodes the same two bytes as %C3%A9.
  EXPECT_EQ(got.header("Content-Disposition"),
            "attachment; filename=\"r__sum__.csv\"; filename*=UTF-8''r%C3%A9sum%C3%A9.csv");
  EXPECT_EQ(fetch("tok-a").res.status, 200u) << "a fetch does not remove the entry";
  // Another token sees the id as absent, with an empty 404 body, rather than as forbidden.
  EXPECT_EQ(fetch("tok-b").res.status, 404u);
  EXPECT_TRUE(fetch("tok-b").res.body.empty());

  clock_.advance(std::chrono::seconds(59));
  EXPECT_EQ(fetch("tok-a").res.status, 200u);
  // The entry is still served at 59 seconds and is gone at exactly 60.
  clock_.advance(std::chrono::seconds(1));
  EXPECT_EQ(fetch("tok-a").res.status, 404u);
}

TEST_F(DownloadRoutes, stash_refuses_bad_bodies_and_a_full_store) {
  auto bad = call("stash_download_handler", request("POST", "/api/download", R"({"filename":"x"})", std::string("t")));
  EXPECT_EQ(bad.res.status, 400u);
  // A body without content is refused with a fixed JSON error rather than stored.
  EXPECT_EQ(bad.res.body, R"({"error":{"message":"invalid download request","status":400}})");
  // An oversized body is answered 413 rather than 400, even though it is not JSON at all.
  auto huge = call("stash_download_handler",
                   request("POST", "/api/download", std::string(33554433, ' '), std::string("t")));
  EXPECT_EQ(huge.res.status, 413u);

  // One session stops at its own share; others still get theirs.
  for (std::size_t i = 0; i < DownloadStash::kMaxPerSession; ++i)
    ASSERT_TRUE(stash_->insert("t", "f", "c").has_value());
  // The session's cap also holds for direct inserts, and a refused insert returns an empty
  // optional.
  EXPECT_FALSE(stash_->insert("t", "f", "c").has_value());
  for (std::size_t i = DownloadStash::kMaxPerSession; i < DownloadStash::kMaxEntries; ++i)
    ASSERT_TRUE(stash_->insert("other-" + std::to_string(i % 3), "f", "c").has_value());
  // Once the whole stash is full, the route answers 429 with the fixed retry message for this
  // token.
  auto full = call("stash_download_handler",
                   request("POST", "/api/download", R"({"filename":"x","content":"y"})", std::string("t")));
  EXPECT_EQ(full.res.status, 429u);
  EXPECT_EQ(full.res.body, R"({"error":{"message":"download stash is full; retry shortly","status":429}})");
  clock_.advance(std::chrono::seconds(60));
  auto after = call("stash_download_handler",
                    request("POST", "/api/download", R"({"filename":"x","content":"y"})", std::string("t")));
  EXPECT_EQ(after.res.status, 200u) << "expired entries are purged before counting";
}

}  // namespace
}  // namespace lumvex::server::routes::testing
