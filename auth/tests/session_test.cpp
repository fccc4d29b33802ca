/*
 * Tests for session token generation, the periodic clean-up of the session and handoff stores, the
 * SessionManager that runs the clean-up on an executor, and the guard on connection strings in
 * plain auth mode. Both stores share a ManualClock, so expiry is driven by advance() rather than
 * by sleeping. Log output is checked through LogCapture, filtered to the session target.
 */
#include <gtest/gtest.h>

#include <set>

#include <boost/asio/io_context.hpp>

#include "lumvex/core/async/test_context.hpp"
#include "lumvex/auth/session.hpp"
#include "lumvex/core/encoding.hpp"
#include "random_token.hpp"
#include "test_support.hpp"

namespace lumvex::auth {
namespace {

using namespace std::chrono_literals;
using testing::field;
using testing::LogCapture;
using testing::run_sync;

// The clean-up pass logs under this target, and filtering by it ignores records from other
// components.
constexpr std::string_view kSessionTarget = "lumvexdb_auth::session";

// 43 characters from A–Z, a–z, 0–9, '-' and '_' with no '=' is 32 bytes of unpadded URL-safe
// base64. A set size of 200 after 200 draws shows that every token was distinct.
TEST(AuthSessionToken, is_43_url_safe_characters_without_padding_and_unique) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto token = generate_session_token();
    ASSERT_TRUE(token);
    ASSERT_EQ(token->size(), 43u);
    for (char c : *token) {
      const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      ASSERT_TRUE(ok) << *token;
    }
    seen.insert(*token);
  }
  EXPECT_EQ(seen.size(), 200u);
}

// The byte source is injected as a callback. On false the generator must return an Internal error
// after exactly one call, and it must discard the 0x41 bytes already written.
TEST(AuthSessionToken, random_source_failure_aborts_generation) {
  int calls = 0;
  auto token = detail::random_url_token([&](std::uint8_t* out, std::size_t n) {
    ++calls;
    std::fill(out, out + n, 0x41);  // whatever it wrote must not become a token
    return false;
  });
  ASSERT_FALSE(token);
  EXPECT_TRUE(token.error().is<errors::Internal>());
  EXPECT_EQ(calls, 1);
}

// The source writes 0xFB, 0xFC, … and wraps to 0x00 at the sixth byte. Decoding with the same
// alphabet and padding must give back those exact 32 bytes, so the token is the plain encoding of
// the drawn bytes.
TEST(AuthSessionToken, encodes_the_drawn_bytes) {
  auto token = detail::random_url_token([](std::uint8_t* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(0xFB + i);
    return true;
  });
  ASSERT_TRUE(token);
  Bytes expected(32);
  for (std::size_t i = 0; i < 32; ++i) expected[i] = static_cast<std::uint8_t>(0xFB + i);
  EXPECT_EQ(base64_decode(*token, Base64Alphabet::UrlSafe, Base64Padding::Unpadded), expected);
}

// The session store has a default TTL of 120 s and the handoff store 30 s, on one clock.
// add_expiring puts n null values with a 10 s TTL under prefix plus index, so advancing 10 s
// expires all of them.
class AuthCleanupTest : public ::testing::Test {
 protected:
  std::shared_ptr<ManualClock> clock = testing::manual_clock();
  std::shared_ptr<MemoryAuthStore> sessions = auth_store_map_new(120, clock);
  std::shared_ptr<MemoryAuthStore> handoff = auth_store_map_new(30, clock);
  LogCapture logs;

  void add_expiring(MemoryAuthStore& s, int n, const std::string& prefix) {
    for (int i = 0; i < n; ++i) s.put_stamped(prefix + std::to_string(i), JsonValue::null(), 10);
  }
};

// No time has passed, so nothing expires, and the pass must log nothing at all.
TEST_F(AuthCleanupTest, pass_that_removes_nothing_is_silent) {
  add_expiring(*sessions, 2, "s");
  run_sync(run_auth_cleanup_pass(*sessions, *handoff));
  EXPECT_TRUE(logs.from(kSessionTarget).empty());
  EXPECT_EQ(sessions->size(), 2u);
}

// Each store that lost entries gets one Info event, with the count in the "expired" field. In the
// second pass the session store is already empty, so only the handoff event is added, and the
// capture keeps earlier events, which puts it at index 1.
TEST_F(AuthCleanupTest, pass_logs_one_event_per_store_that_lost_entries) {
  add_expiring(*sessions, 3, "s");
  clock->advance(10s);
  run_sync(run_auth_cleanup_pass(*sessions, *handoff));
  auto events = logs.from(kSessionTarget);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Info);
  EXPECT_EQ(events[0].message, "Cleaned up expired sessions");
  EXPECT_EQ(field(events[0], "expired"), "3");

  add_expiring(*handoff, 2, "h");
  clock->advance(10s);
  run_sync(run_auth_cleanup_pass(*sessions, *handoff));
  events = logs.from(kSessionTarget);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].message, "Cleaned up expired handoff tokens");
  EXPECT_EQ(field(events[1], "expired"), "2");
}

// A store whose clean-up fails: the pass carries on to the other store.
class FailingStore final : public AuthStore {
 public:
  AsyncVoid store_put(std::string, JsonValue) override { co_return VoidResult{}; }
  AsyncVoid store_put_stamped(std::string, JsonValue, std::uint64_t) override { co_return VoidResult{}; }
  AsyncResult<std::optional<JsonValue>> store_get(std::string) override { co_return std::optional<JsonValue>{}; }
  AsyncVoid store_remove(std::string) override { co_return VoidResult{}; }
  AsyncResult<std::optional<JsonValue>> store_take(std::string) override { co_return std::optional<JsonValue>{}; }
  // Only clean-up fails; every other operation succeeds and returns nothing.
  AsyncResult<std::uint32_t> cleanup_expired() override { co_return fail(AppError::internal("down")); }
  Task<bool> store_touch(std::string) override { co_return false; }
};

// The failing store sits in the session position. Its error produces no event under the session
// target, and the handoff store is still cleaned.
TEST_F(AuthCleanupTest, failing_session_store_is_skipped_silently) {
  FailingStore failing;
  add_expiring(*handoff, 1, "h");
  clock->advance(10s);
  run_sync(run_auth_cleanup_pass(failing, *handoff));
  auto events = logs.from(kSessionTarget);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "Cleaned up expired handoff tokens");
}

// The four sessions expire before the manager starts, and a single poll() must run the first
// clean-up. use_count of 1 after the context stops shows the task released its reference to the
// store.
TEST_F(AuthCleanupTest, manager_runs_first_pass_at_once_and_stops_when_dropped) {
  add_expiring(*sessions, 4, "s");
  clock->advance(10s);
  lumvex::TestContext io;
  auto manager = std::make_unique<SessionManager>(AuthConfig{}, sessions, handoff, io.get_executor());
  io.poll();  // the first tick is due at once
  EXPECT_EQ(sessions->size(), 0u);
  ASSERT_EQ(logs.from(kSessionTarget).size(), 1u);
  EXPECT_EQ(manager->sessions(), sessions);

  // With the manager gone the task ends, so run() returns instead of waiting 60 s.
  manager.reset();
  io.run_for(5s);
  EXPECT_TRUE(io.stopped());
  EXPECT_EQ(sessions.use_count(), 1);
}

// The second AuthConfig field sets the handoff store's default TTL, read back as 45, and the
// config is kept as given.
TEST(AuthSessionManager, spawn_builds_handoff_store_from_config) {
  lumvex::TestContext io;
  AuthConfig config{AuthMode::plain(), 45};
  auto manager = spawn_auth_cleanup_task(io.get_executor(), auth_store_map_new(120), config);
  EXPECT_EQ(manager->handoff_tokens()->default_ttl_secs(), 45u);
  EXPECT_EQ(manager->config(), config);
  manager.reset();
  io.run_for(5s);
  EXPECT_TRUE(io.stopped());
}

// ---- the plain-mode guard ----

std::string b64(std::string_view json) { return base64_encode(json); }

// name serves as both the printed parameter and the generated test name.
struct GuardCase {
  std::string name;
  std::string advanced;  // the advanced_options member text, or empty for none
  bool plain_refuses;
  friend void PrintTo(const GuardCase& c, std::ostream* os) { *os << c.name; }
};

class AuthPlainModeGuard : public ::testing::TestWithParam<GuardCase> {};

// Builds an mssql connection JSON with optional advanced_options, base64-encodes it and checks it
// in plain mode. Only auth_mode "aad_token" is refused. Windows mode, no mode, another driver,
// absent options and null options all return the parsed connection with host "db".
TEST_P(AuthPlainModeGuard, refuses_only_entra_tokens_in_plain_mode) {
  const auto& c = GetParam();
  std::string json = R"({"type":"mssql","host":"db")";
  if (!c.advanced.empty()) json += R"(,"advanced_options":)" + c.advanced;
  json += "}";
  auto plain = reject_aad_token_in_plain_mode(AuthMode::plain(), b64(json));
  if (c.plain_refuses) {
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error(), AppError::auth("Azure AD tokens require encrypted credential delivery \u2014 this server "
                                            "is running in plain auth mode"));
  } else {
    ASSERT_TRUE(plain) << plain.error().message();
    EXPECT_EQ(plain->host, "db");
  }
}

// The name generator takes GuardCase::name, so each name must be unique and contain only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    AuthCases, AuthPlainModeGuard,
    ::testing::Values(GuardCase{"aad_token", R"({"driver":"mssql","auth_mode":"aad_token"})", true},
                      GuardCase{"windows", R"({"driver":"mssql","auth_mode":"windows"})", false},
                      GuardCase{"mssql_without_mode", R"({"driver":"mssql"})", false},
                      GuardCase{"postgres_options", R"({"driver":"postgres"})", false},
                      GuardCase{"no_options", "", false}, GuardCase{"null_options", "null", false}),
    [](const auto& info) { return info.param.name; });

// Input that is not base64 yields the generic reconnect message. In handoff mode, even an empty
// string is refused with the handoff message.
TEST(AuthPlainModeGuardErrors, decoding_errors_pass_through_unchanged) {
  auto r = reject_aad_token_in_plain_mode(AuthMode::plain(), "not base64!");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AppError::auth("Invalid connection, please try to reconnect"));
  auto h = reject_aad_token_in_plain_mode(AuthMode::handoff(SecretString("s")), "");
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error(), AppError::auth("Handoff mode uses token exchange, not URL credentials"));
}

}  // namespace
}  // namespace lumvex::auth
