/*
 * Checks when a thick-client connect goes on to its fallback connect string. A scripted connect
 * call answers each attempt in turn and records the strings it was handed, so each case checks the
 * number and order of attempts and the final ORA code.
 */
#include <gtest/gtest.h>

#include <vector>

#include "lumvex/oracle/thick_connect.hpp"

using namespace lumvex;
using namespace lumvex::oracle;

namespace {

// The kind counts as much as the code: a Kind::Other error carrying 1017 is retried below, while
// Oci and Dpi errors with final codes end the connect.
OracleClientError ora(std::int32_t code, OracleClientError::Kind kind = OracleClientError::Kind::Oci) {
  OracleClientError e;
  e.kind = kind;
  e.ora_code = code;
  e.message = "ORA-" + std::to_string(code);
  return e;
}

// Answers each attempt from a script and records the connect strings it was given.
struct Scripted {
  std::vector<ThickConnectResult> answers;
  std::vector<std::string> tried;
  ThickConnectCall call() {
    return [this](std::string_view user, const SecretString& pw, std::string_view cs) -> ThickConnectResult {
      EXPECT_EQ(user, "scott");
      EXPECT_EQ(pw.view(), "tiger");
      tried.emplace_back(cs);
      // at throws if more attempts are made than the script holds, which fails the case instead of
      // reading past the end.
      auto a = answers.at(tried.size() - 1);
      return a;
    };
  }
};

// Any owned object serves as the connection here, since the cases only check success.
ThickConnectResult ok() { return ThickConnection(std::make_shared<int>(1)); }

}  // namespace

TEST(ThickConnectWithFallback, retry_rule) {
  struct Case {
    const char* what;
    std::vector<ThickConnectResult> answers;
    bool has_fallback;
    std::size_t attempts;
    std::optional<std::int32_t> error;  // nullopt: connected
  } cases[] = {
      {"primary works", {ok()}, true, 1, std::nullopt},
      {"12541 then fallback works", {std::unexpected(ora(12541)), ok()}, true, 2, std::nullopt},
      {"12541 then fallback fails with its own error", {std::unexpected(ora(12541)), std::unexpected(ora(12514))}, true,
       2, 12514},
      {"1017 is final", {std::unexpected(ora(1017))}, true, 1, 1017},
      {"28000 is final", {std::unexpected(ora(28000))}, true, 1, 28000},
      {"28001 is final", {std::unexpected(ora(28001, OracleClientError::Kind::Dpi))}, true, 1, 28001},
      {"28002 is final", {std::unexpected(ora(28002))}, true, 1, 28002},
      {"28003 is final", {std::unexpected(ora(28003))}, true, 1, 28003},
      {"28004 is retried", {std::unexpected(ora(28004)), ok()}, true, 2, std::nullopt},
      {"an error without ORA code is retried", {std::unexpected(ora(1017, OracleClientError::Kind::Other)), ok()}, true,
       2, std::nullopt},
      {"no fallback: one attempt", {std::unexpected(ora(12541))}, false, 1, 12541},
  };
  // Codes 12541 and 28004, and errors without an ORA code, go on to the fallback; 1017 and 28000
  // to 28003 end at once. A failing fallback reports its own code, and with no fallback only one
  // attempt is made.
  for (const auto& c : cases) {
    Scripted s{c.answers, {}};
    auto r = connect_thick_with_fallback(s.call(), "scott", SecretString("tiger"), "primary",
                                         c.has_fallback ? std::optional<std::string>("fallback") : std::nullopt);
    EXPECT_EQ(s.tried.size(), c.attempts) << c.what;
    EXPECT_EQ(s.tried.front(), "primary") << c.what;
    if (c.attempts == 2) {
      EXPECT_EQ(s.tried[1], "fallback") << c.what;
    }
    if (c.error) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().ora_code, *c.error) << c.what;
    } else {
      EXPECT_TRUE(r) << c.what;
    }
  }
}
