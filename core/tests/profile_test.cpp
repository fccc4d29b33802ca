/*
 * Checks the default profile, UI and workspace values, how a session's persistence mode and ids
 * pick a storage namespace, and how session tokens are shortened before logging.
 */
#include <gtest/gtest.h>

#include "lumvex/core/profile.hpp"

using namespace lumvex;

TEST(Defaults, profile_ui_and_workspace) {
  auto s = profile_settings_default();
  EXPECT_EQ(s.theme, "system");
  EXPECT_EQ(s.font_size, "medium");
  EXPECT_EQ(s.border_radius, "medium");
  EXPECT_EQ(s.spacing, "comfortable");
  EXPECT_EQ(s.page_size, 50u);
  EXPECT_EQ(s.query_timeout, 30u);
  EXPECT_EQ(s.default_select_limit, 1000u);
  EXPECT_EQ(s.idle_timeout_minutes, 10u);
  EXPECT_FALSE(s.read_only);
  EXPECT_FALSE(s.preset);
  auto ui = ui_state_default();
  EXPECT_TRUE(ui.sidebar_open);
  EXPECT_EQ(ui.active_tab, "data");
  auto w = workspace_default();
  EXPECT_EQ(w.schema_version, 1u);
  EXPECT_EQ(w.version, 0u);
  EXPECT_TRUE(w.graph.empty());
  EXPECT_FALSE(w.ui_state);
}

TEST(StorageNamespace, forms_and_failures) {
  using P = SessionPersistence;
  // With no mode, or a user mode whose user id is empty, the session falls back to the one shared
  // namespace.
  EXPECT_EQ(*resolve_storage_namespace(std::nullopt, std::nullopt, std::nullopt, std::nullopt), "shared");
  EXPECT_EQ(*resolve_storage_namespace(P::User, "", std::nullopt, std::nullopt), "shared");
  auto u1 = *resolve_storage_namespace(P::User, "alice", std::nullopt, std::nullopt);
  EXPECT_EQ(u1, hash_namespace_id("alice"));
  // The user id is replaced by a 12-character hash, so distinct ids give distinct namespaces.
  EXPECT_EQ(u1.size(), 12u);
  EXPECT_NE(u1, *resolve_storage_namespace(P::User, "bob", std::nullopt, std::nullopt));
  // SHA-256("abc") begins ba7816bf8f01.
  EXPECT_EQ(hash_namespace_id("abc"), "ba7816bf8f01");
  // Resource namespaces use the same 12-character hash as user ones, behind the "_r_" prefix.
  EXPECT_EQ(*resolve_storage_namespace(P::Resource, std::nullopt, "abc", std::nullopt), "_r_ba7816bf8f01");
  // A resource mode with an empty resource_id is refused as an authentication failure, even when a
  // user id is given.
  EXPECT_EQ(resolve_storage_namespace(P::Resource, "alice", "", std::nullopt).error().message(),
            "Authentication failed: session_persistence=resource requires resource_id");
  // Incognito ids are not hashed: the first 12 characters are kept after "_i_", here a through l,
  // and a shorter id is kept whole, counted in characters rather than bytes.
  EXPECT_EQ(*resolve_storage_namespace(P::None, std::nullopt, std::nullopt, "abcdefghijklmnopqrst"), "_i_abcdefghijkl");
  EXPECT_EQ(*resolve_storage_namespace(P::None, std::nullopt, std::nullopt, "ab\xC3\xA9"), "_i_ab\xC3\xA9");
  auto err = resolve_storage_namespace(P::None, std::nullopt, std::nullopt, "").error();
  EXPECT_EQ(err, AppError::internal("Incognito mode requires an incognito_id"));
}

TEST(SessionTokens, masked_in_logs) {
  EXPECT_EQ(mask_session_token("12345678"), "****");
  // Up to eight characters the whole token is hidden; from nine on, four characters are kept at
  // each end. The non-ASCII case has nine characters (four multi-byte ones, xyz, two multi-byte
  // ones), so it keeps the first four and yz plus the last two.
  EXPECT_EQ(mask_session_token("123456789"), "1234...6789");
  EXPECT_EQ(mask_session_token(""), "****");
  // Cuts at character boundaries for non-ASCII tokens.
  EXPECT_EQ(mask_session_token("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9xyz\xC3\xA9\xC3\xA9"), "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9...yz\xC3\xA9\xC3\xA9");
}
