/*
 * Tests for the WHATWG URL parser and the form encoder. Special URLs must serialise in normalised
 * form, malformed ones must be refused, other schemes must keep their own scheme, and an empty
 * query or fragment must stay distinct from an absent one.
 */
#include <gtest/gtest.h>

#include "whatwg_url.hpp"

namespace lumvex::auth::detail {
namespace {

TEST(AuthWhatwgUrl, normalises_special_urls) {
  struct Case {
    std::string in;
    std::string out;
  };
  // These cases check several normalising rules. Surrounding whitespace is trimmed and port 80 is
  // dropped for http. "./" is removed and "y/.." collapses, and backslashes act as slashes.
  // 2130706433 read as one 32-bit number and "0x7f.1" (hex 127, with 1 filling the last three
  // bytes) both give 127.0.0.1. A space becomes %20, "'" in the query becomes %27, "%2e%2E" counts
  // as "..", and an empty "//" path segment is kept.
  const std::vector<Case> cases{
      {"http://localhost:5173", "http://localhost:5173/"},
      {"HTTP://LOCALHOST:8080/", "http://localhost:8080/"},
      {"  http://a.example:80/x/./y/../z?q=1#f  ", "http://a.example/x/z?q=1#f"},
      {"http:\\\\a.example\\b\\c", "http://a.example/b/c"},
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://u:p@h.example:8443/a b", "http://u:p@h.example:8443/a%20b"},
      {"https://h.example/p?x=a b'", "https://h.example/p?x=a%20b%27"},
      {"http://h.example/a/%2e%2E/b", "http://h.example/b"},
      {"http://h.example/a/..", "http://h.example/"},
      {"http://[::1]:8080/", "http://[::1]:8080/"},
      {"https://login.example//oauth2", "https://login.example//oauth2"},
  };
  for (const auto& c : cases) {
    auto u = parse_whatwg_url(c.in);
    ASSERT_TRUE(u) << c.in << ": " << u.error();
    EXPECT_EQ(u->serialize(), c.out) << c.in;
  }
}

// These are refused: a port over 65535, a non-digit port, an octet over 255, a space in the host,
// an unclosed IPv6 bracket and a non-ASCII host.
TEST(AuthWhatwgUrl, refuses_unparseable_urls) {
  for (std::string_view in : {"", "/relative", "http://", "http://h.example:99999/",
                              "http://h.example:8x/", "http://1.2.3.256/", "http://a b/", "http://[::1/",
                              "http://h\xC3\xA9.example/"}) {
    EXPECT_FALSE(parse_whatwg_url(in)) << in;
  }
}

// The text before the first colon is a valid scheme, so this parses as scheme "localhost" with no
// host, not as a host and port.
TEST(AuthWhatwgUrl, other_schemes_parse_with_their_own_scheme) {
  auto u = parse_whatwg_url("localhost:8080/");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "localhost");
  EXPECT_FALSE(u->host);
}

// Query and fragment are optionals: "?#" sets both to empty, while their absence leaves both
// unset.
TEST(AuthWhatwgUrl, keeps_empty_query_and_fragment_distinct_from_absent) {
  auto u = parse_whatwg_url("http://localhost:1/?#");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->query, "");
  EXPECT_EQ(u->fragment, "");
  auto v = parse_whatwg_url("http://localhost:1/");
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->query || v->fragment);
}

// Pairs are joined with '&'. ':' and '/' are percent-encoded, a space becomes '+', '*' stays and
// '~' becomes %7E.
TEST(AuthFormEncoding, encodes_like_html_forms) {
  std::string out;
  append_form_pair(out, "redirect_uri", "http://localhost:5173");
  append_form_pair(out, "scope", "https://r.example//.default a*b~");
  EXPECT_EQ(out, "redirect_uri=http%3A%2F%2Flocalhost%3A5173&scope=https%3A%2F%2Fr.example%2F%2F.default+a*b%7E");
}

}  // namespace
}  // namespace lumvex::auth::detail
