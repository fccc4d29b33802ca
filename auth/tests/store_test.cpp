/*
 * Tests for the in-memory auth store's expiry rules, driven by a manual clock. get and refresh
 * restart the idle time, touch reports liveness without extending it, an entry expires exactly at
 * its whole-second TTL and a clock that runs backwards counts as no time passed. take hands a
 * value out once, and clean-up counts what it removes. The fixture helpers unwrap or assert every
 * result, so a store error fails the test at the call.
 */
#include <gtest/gtest.h>

#include <functional>

#include "lumvex/auth/store.hpp"
#include "test_support.hpp"

namespace lumvex::auth {
namespace {

using namespace std::chrono_literals;
using testing::run_sync;

JsonValue value(std::string s) { return JsonValue::string(std::move(s)); }

class AuthMemoryStoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<ManualClock> clock = testing::manual_clock();
  std::shared_ptr<MemoryAuthStore> store = auth_store_map_new(120, clock);

  std::optional<JsonValue> get(const std::string& k) { return run_sync(store->store_get(k)).value(); }
  bool touch(const std::string& k) { return run_sync(store->store_touch(k)); }
  void put(const std::string& k, JsonValue v, std::uint64_t ttl) {
    ASSERT_TRUE(run_sync(store->store_put_stamped(k, std::move(v), ttl)));
  }
};

// An entry with TTL 0 is already expired when stored; the get returns nothing and also deletes it,
// so size drops to 0 without a clean-up pass.
TEST_F(AuthMemoryStoreTest, zero_ttl_entry_is_never_live_and_get_removes_it) {
  put("t", value("v"), 0);
  EXPECT_EQ(get("t"), std::nullopt);
  EXPECT_EQ(store->size(), 0u);
}

// get and refresh both restart the idle time; refresh answers without the value.
TEST_F(AuthMemoryStoreTest, get_and_refresh_within_ttl_restart_idle_time) {
  // Both lookups run through the same timeline. The put is at 0 with a 2 s TTL. A lookup at 1.9 s
  // restarts the idle time, one at 3.8 s is 1.9 s idle and still alive, and one at 5.8 s is 2.0 s
  // idle, so that lookup finds it expired and removes it.
  const std::function<bool(const std::string&)> lookups[] = {
      [&](const std::string& k) { return get(k) == std::optional<JsonValue>(value("v")); },
      [&](const std::string& k) { return run_sync(store->store_refresh(k)); },
  };
  for (const auto& live : lookups) {
    put("t", value("v"), 2);
    clock->advance(1900ms);
    EXPECT_TRUE(live("t"));
    // Counted from the lookup, not the put: 3.8 s after the put it is still alive.
    clock->advance(1900ms);
    EXPECT_TRUE(live("t"));
    clock->advance(2000ms);
    EXPECT_FALSE(live("t"));
    EXPECT_EQ(store->size(), 0u);
    EXPECT_FALSE(live("absent"));
  }
}

// Alive at 1999 ms and gone at 2000 ms: an entry lives for strictly less than its TTL.
TEST_F(AuthMemoryStoreTest, entry_expires_exactly_at_ttl_whole_seconds) {
  put("t", value("v"), 2);
  clock->advance(1999ms);
  EXPECT_TRUE(touch("t"));
  clock->advance(1ms);
  EXPECT_FALSE(touch("t"));
}

// After the clock moves back 30 s, the negative elapsed time counts as zero, so the entry stays
// live.
TEST_F(AuthMemoryStoreTest, clock_reading_before_last_access_counts_as_no_time) {
  put("t", value("v"), 1);
  clock->advance(-30s);
  EXPECT_TRUE(touch("t"));
  EXPECT_EQ(get("t"), value("v"));
}

// Touches at 0.6, 1.2 and 1.8 s succeed but restart nothing, so at 2.0 s from the put the entry
// has expired, and the get confirms it is gone.
TEST_F(AuthMemoryStoreTest, touch_reports_liveness_without_extending_it) {
  put("t", value("v"), 2);
  for (int i = 0; i < 3; ++i) {
    clock->advance(600ms);
    EXPECT_TRUE(touch("t"));
  }
  clock->advance(200ms);  // 2.0 s after the put
  EXPECT_FALSE(touch("t"));
  EXPECT_EQ(get("t"), std::nullopt);
  EXPECT_FALSE(touch("absent"));
}

// take returns the value and deletes the entry, so a second take and a get both find nothing.
TEST_F(AuthMemoryStoreTest, take_hands_a_live_value_out_once) {
  put("t", value("v"), 10);
  EXPECT_EQ(run_sync(store->store_take("t")).value(), value("v"));
  EXPECT_EQ(run_sync(store->store_take("t")).value(), std::nullopt);
  EXPECT_EQ(get("t"), std::nullopt);
}

// At exactly 1 s, the 1 s entry counts as expired; take returns nothing and still removes it.
TEST_F(AuthMemoryStoreTest, take_of_expired_entry_removes_it_and_returns_nothing) {
  put("t", value("v"), 1);
  clock->advance(1s);
  EXPECT_EQ(run_sync(store->store_take("t")).value(), std::nullopt);
  EXPECT_EQ(store->size(), 0u);
}

// The second put replaces everything. At 4.9 s after the first put, the old 1 s TTL would long be
// over, but the new 5 s TTL runs from 0.9 s, so only 4 s have passed; the key stays a single
// entry.
TEST_F(AuthMemoryStoreTest, put_on_existing_key_replaces_value_ttl_and_instants) {
  put("t", value("old"), 1);
  clock->advance(900ms);
  put("t", value("new"), 5);
  clock->advance(4s);
  EXPECT_EQ(get("t"), value("new"));
  EXPECT_EQ(store->size(), 1u);
}

// store_put takes the store's default TTL of 3 s: the entry is alive at 2 s and gone at 3 s.
TEST_F(AuthMemoryStoreTest, store_put_uses_default_ttl) {
  auto short_store = auth_store_map_new(3, clock);
  ASSERT_TRUE(run_sync(short_store->store_put("k", value("v"))));
  clock->advance(2s);
  EXPECT_TRUE(short_store->touch("k"));
  clock->advance(1s);
  EXPECT_FALSE(short_store->touch("k"));
}

// Removing an absent key also succeeds.
TEST_F(AuthMemoryStoreTest, remove_deletes_live_entries_and_ignores_absent_keys) {
  put("t", value("v"), 10);
  EXPECT_TRUE(run_sync(store->store_remove("t")));
  EXPECT_TRUE(run_sync(store->store_remove("never-there")));
  EXPECT_EQ(get("t"), std::nullopt);
}

// Of 87 keys, the 37 with a 5 s TTL are expired at 5 s and the 50 with 100 s stay. A second pass
// then removes 0.
TEST_F(AuthMemoryStoreTest, cleanup_removes_only_expired_entries_across_shards) {
  for (int i = 0; i < 50; ++i) put("live" + std::to_string(i), value("l"), 100);
  for (int i = 0; i < 37; ++i) put("dead" + std::to_string(i), value("d"), 5);
  clock->advance(5s);
  EXPECT_EQ(run_sync(store->cleanup_expired()).value(), 37u);
  EXPECT_EQ(store->size(), 50u);
  EXPECT_EQ(run_sync(store->cleanup_expired()).value(), 0u);
}

// Object members keep their insertion order, so "z" stays first rather than being sorted.
TEST_F(AuthMemoryStoreTest, keeps_object_member_order_of_stored_values) {
  JsonValue v = JsonValue::object({{"z", JsonValue::integer(1)}, {"a", JsonValue::integer(2)}});
  put("t", v, 10);
  auto got = get("t");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->as_object()[0].name, "z");
  EXPECT_EQ(*got, v);
}

// The way request handlers use the store: awaited from a coroutine with copied and
// temporary keys.
TEST_F(AuthMemoryStoreTest, awaited_from_a_coroutine_with_temporary_keys) {
  std::shared_ptr<AuthStore> shared = store;
  auto flow = [](std::shared_ptr<AuthStore> s) -> Task<std::optional<JsonValue>> {
    const std::string token = "a-token-long-enough-to-live-on-the-heap-0123456789";
    (void)co_await s->store_put_stamped(token, JsonValue::string("v"), 60);
    auto hit = co_await s->store_get(token);
    (void)co_await s->store_get(std::string("missing-key-also-long-enough-for-the-heap"));
    const bool live = co_await s->store_touch(token + "");
    EXPECT_TRUE(live);
    (void)co_await s->store_remove(std::string(token));
    co_return hit.value();
  };
  EXPECT_EQ(run_sync(flow(shared)), JsonValue::string("v"));
  EXPECT_EQ(store->size(), 0u);
}

}  // namespace
}  // namespace lumvex::auth
