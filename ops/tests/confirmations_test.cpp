/*
 * Tests ConfirmationStore, which issues a one-time token bound to a session, an SQL text and a
 * QueryTarget, and later consumes it only when all three match. The fixture shares a ManualClock
 * with the store, so expiry is tested by advancing time rather than waiting. consume_error turns a
 * consume result into its Auth message, or an empty string on success, so each test compares plain
 * strings. The tests also show that a wrong session spends the token and that concurrent consumes
 * succeed once.
 */
#include "lumvex/ops/query/confirmations.hpp"

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace lumvex::ops {
namespace {

using namespace std::chrono_literals;

class ConfirmationStoreTest : public ::testing::Test {
 protected:
  std::string issue(std::string_view session = "s1", std::string_view sql = "DROP TABLE t") {
    auto t = store.issue(session, sql, target);
    EXPECT_TRUE(t.has_value());
    return t.value_or("");
  }
  std::string consume_error(std::string_view token, std::string_view session = "s1",
                            std::string_view sql = "DROP TABLE t", const QueryTarget* other = nullptr) {
    // A null other means the fixture's own target; passing a different QueryTarget checks the
    // binding to database and schema.
    auto r = store.consume(token, session, sql, other ? *other : target);
    if (r) return "";
    // Every refusal here is expected to be an Auth error, and its message is what the tests
    // compare.
    EXPECT_TRUE(r.error().is<errors::Auth>());
    return r.error().get_if<errors::Auth>()->message;
  }

  // Declared before store, so it already exists when store is initialised from it.
  ManualClock clock;
  ConfirmationStore store{clock};
  QueryTarget target{"shop", "public"};
};

TEST_F(ConfirmationStoreTest, tokens_are_32_url_safe_characters_and_unique) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string t = issue();
    ASSERT_EQ(t.size(), 32U);
    EXPECT_EQ(t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
    EXPECT_TRUE(seen.insert(t).second);
  }
}

TEST_F(ConfirmationStoreTest, token_is_single_use) {
  const std::string t = issue();
  EXPECT_EQ(consume_error(t), "");
  EXPECT_EQ(consume_error(t), "Confirmation token invalid or expired");
}

TEST_F(ConfirmationStoreTest, foreign_session_spends_the_token) {
  const std::string t = issue();
  // The wrong session is refused, and the next line shows the token is gone afterwards, so a token
  // seen by another session cannot be retried.
  EXPECT_EQ(consume_error(t, "s2"), "Confirmation token does not belong to this session");
  EXPECT_EQ(consume_error(t), "Confirmation token invalid or expired");
}

TEST_F(ConfirmationStoreTest, sql_must_match_byte_for_byte) {
  // A trailing space or a change of case is enough to refuse, so the comparison is on the bytes,
  // not on normalised SQL.
  EXPECT_EQ(consume_error(issue(), "s1", "DROP TABLE t "), "Confirmation SQL does not match the pending prompt");
  EXPECT_EQ(consume_error(issue(), "s1", "drop table t"), "Confirmation SQL does not match the pending prompt");
}

TEST_F(ConfirmationStoreTest, token_is_bound_to_database_and_schema) {
  const QueryTarget other_db{"staging", "public"};
  const QueryTarget other_schema{"shop", "audit"};
  EXPECT_EQ(consume_error(issue(), "s1", "DROP TABLE t", &other_db), "Confirmation SQL does not match the pending prompt");
  EXPECT_EQ(consume_error(issue(), "s1", "DROP TABLE t", &other_schema),
            "Confirmation SQL does not match the pending prompt");
}

TEST_F(ConfirmationStoreTest, token_expires_at_300_seconds) {
  const std::string live = issue();
  clock.advance(299s);
  EXPECT_EQ(consume_error(live), "");
  const std::string late = issue();
  // At 299 s the first token is still accepted, but a token 300 s old is already expired. Both end
  // up removed, leaving no pending entries.
  clock.advance(300s);
  EXPECT_EQ(consume_error(late), "Confirmation token invalid or expired");
  EXPECT_EQ(store.pending_count(), 0U);
}

// Eight threads race to consume the same token; exactly one may see success.
TEST_F(ConfirmationStoreTest, racing_confirmations_spend_a_token_once) {
  const std::string t = issue();
  std::atomic<int> successes{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (store.consume(t, "s1", "DROP TABLE t", target)) ++successes;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(successes.load(), 1);
}

TEST_F(ConfirmationStoreTest, unknown_or_empty_token_is_refused) {
  EXPECT_EQ(consume_error(""), "Confirmation token invalid or expired");
  // This token has the right length and alphabet but was never issued, so format alone grants
  // nothing.
  EXPECT_EQ(consume_error("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"), "Confirmation token invalid or expired");
}

}  // namespace
}  // namespace lumvex::ops
