#include <gtest/gtest.h>

#include "lumvex/auth/audit.hpp"
#include "lumvex/core/encoding.hpp"
#include "lumvex/core/json/writer.hpp"
#include "test_support.hpp"

namespace lumvex::auth {
namespace {

using namespace std::chrono;
using testing::field;
using testing::LogCapture;

AuditEntry entry(std::string session, std::string details, AuditAction action = AuditAction::Query) {
  AuditEntry e;
  e.timestamp = AuditTime{sys_days{year{2026} / 3 / 4}} + 5h + 6min + 7s;
  e.session_id = std::move(session);
  e.action = action;
  e.details = std::move(details);
  e.duration_ms = 12;
  e.success = true;
  return e;
}

std::vector<std::string> details_of(const std::vector<AuditEntry>& v) {
  std::vector<std::string> out;
  for (const auto& e : v) out.push_back(e.details);
  return out;
}

TEST(AuthAuditLog, keeps_the_newest_thousand_entries) {
  AuditLog log;
  for (int i = 0; i < 1001; ++i) log.append(entry("s", std::to_string(i)));
  EXPECT_EQ(log.size(), 1000u);
  auto all = log.list("s", 5000);
  ASSERT_EQ(all.size(), 1000u);
  EXPECT_EQ(all.front().details, "1000");
  EXPECT_EQ(all.back().details, "1");  // "0" was evicted; "1" is now the oldest
}

TEST(AuthAuditLog, lists_only_the_sessions_entries_newest_first_up_to_limit) {
  AuditLog log;
  log.append(entry("A", "a1"));
  log.append(entry("B", "b1"));
  log.append(entry("A", "a2"));
  log.append(entry("a", "lower-case a"));
  log.append(entry("A", "a3"));
  EXPECT_EQ(details_of(log.list("A", 10)), (std::vector<std::string>{"a3", "a2", "a1"}));
  EXPECT_EQ(details_of(log.list("A", 2)), (std::vector<std::string>{"a3", "a2"}));
  EXPECT_TRUE(log.list("A", 0).empty());
  EXPECT_TRUE(log.list("nobody", 10).empty());
  EXPECT_EQ(details_of(log.list("a", 10)), (std::vector<std::string>{"lower-case a"}));
}

TEST(AuthAuditLog, list_after_wraparound_stays_newest_first) {
  AuditLog log;
  for (int i = 0; i < 2500; ++i) log.append(entry(i % 2 ? "odd" : "even", std::to_string(i)));
  EXPECT_EQ(details_of(log.list("odd", 3)), (std::vector<std::string>{"2499", "2497", "2495"}));
  auto evens = log.list("even", 1000);
  ASSERT_EQ(evens.size(), 500u);
  EXPECT_EQ(evens.back().details, "1500");
}

TEST(AuthAuditLog, record_emits_debug_event_with_short_session_id_only) {
  LogCapture logs;
  AuditLog log;
  const std::string token = "k3P9xq7Lw2mZr8TnVb5YcJ1hFg4Dd6SaQe0WuXoIiEl";
  EXPECT_TRUE(testing::run_sync(log.record(entry(token, "", AuditAction::QueryConfirmed))));
  log.append(entry(token, "SELECT 1", AuditAction::SessionExpired));
  auto events = logs.from("lumvexdb_auth::audit");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, log::Level::Debug);
  EXPECT_EQ(events[0].message, "Audit: ");
  EXPECT_EQ(field(events[0], "action"), "QueryConfirmed");
  EXPECT_EQ(field(events[0], "session"), short_session_id(token));
  EXPECT_EQ(field(events[0], "success"), "true");
  EXPECT_EQ(events[1].message, "Audit: SELECT 1");
  EXPECT_EQ(field(events[1], "action"), "SessionExpired");
  for (const auto& r : logs.all()) {
    EXPECT_EQ(log::format_body(r).find(token), std::string::npos);
  }
}

TEST(AuthShortSessionId, is_first_four_digest_bytes_in_lower_hex) {
  EXPECT_EQ(short_session_id(""), "e3b0c442");
  EXPECT_EQ(short_session_id("abc"), "ba7816bf");
}

TEST(AuthAuditAction, names_follow_declaration_order) {
  const std::vector<std::pair<std::string, std::string>> expected{
      {"connect", "Connect"},         {"disconnect", "Disconnect"},
      {"query", "Query"},             {"query_confirmed", "QueryConfirmed"},
      {"select_rows", "SelectRows"},  {"insert_row", "InsertRow"},
      {"update_row", "UpdateRow"},    {"delete_row", "DeleteRow"},
      {"export", "Export"},           {"import", "Import"},
      {"schema_discovery", "SchemaDiscovery"}, {"session_expired", "SessionExpired"}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto a = static_cast<AuditAction>(i);
    EXPECT_EQ(audit_action_name(a), expected[i].first);
    EXPECT_EQ(audit_action_debug_name(a), expected[i].second);
  }
}

TEST(AuthAuditEntryJson, writes_members_in_order_with_shortest_exact_fraction) {
  struct Case {
    nanoseconds sub;
    std::string stamp;
  };
  const std::vector<Case> cases{
      {0ns, "2026-03-04T05:06:07Z"},
      {120ms, "2026-03-04T05:06:07.120Z"},
      {123456us, "2026-03-04T05:06:07.123456Z"},
      {1ns, "2026-03-04T05:06:07.000000001Z"},
      {5us, "2026-03-04T05:06:07.000005Z"},
  };
  for (const auto& c : cases) {
    auto e = entry("tok", "SELECT \"x\"", AuditAction::SchemaDiscovery);
    e.timestamp += c.sub;
    e.success = false;
    EXPECT_EQ(write_json(audit_entry_to_json(e)),
              R"({"timestamp":")" + c.stamp +
                  R"(","session_id":"1a7674eb","action":"schema_discovery","details":"SELECT \"x\"","duration_ms":12,"success":false})");
  }
}

TEST(AuthAuditEntryJson, writes_the_short_session_id_never_the_token) {
  const std::string token = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  const auto e = entry(token, "SELECT 1");
  const std::string text = write_json(audit_entry_to_json(e));
  EXPECT_NE(text.find(R"("session_id":"a8ae6e6e")"), std::string::npos) << text;
  EXPECT_EQ(text.find(token.substr(0, 16)), std::string::npos) << text;
  EXPECT_NE(write_json(audit_entry_to_json(entry(token, "other"))).find(R"("session_id":"a8ae6e6e")"),
            std::string::npos);
  EXPECT_EQ(e.session_id, token);  // the kept entry is not changed
}

}  // namespace
}  // namespace lumvex::auth
