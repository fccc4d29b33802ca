#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "lumvex/storage/memory.hpp"
#include "test_support.hpp"

namespace lumvex::storage {
namespace {
using testing::bytes;
using testing::run;

std::set<std::string> as_set(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

TEST(MemoryStorage, fresh_instance_holds_nothing) {
  MemoryStorage m;
  EXPECT_EQ(run(m.read("k")).value(), std::nullopt);
  EXPECT_FALSE(run(m.exists("k")).value());
  EXPECT_TRUE(run(m.list("")).value().empty());
  EXPECT_EQ(m.backend_name(), "memory");
  EXPECT_EQ(m.description(), "in-memory (not persisted)");
}

TEST(MemoryStorage, write_replaces_and_empty_value_is_present) {
  MemoryStorage m;
  ASSERT_TRUE(run(m.write("k", bytes("one"))));
  ASSERT_TRUE(run(m.write("k", bytes("two"))));
  EXPECT_EQ(run(m.read("k")).value(), bytes("two"));
  EXPECT_EQ(run(m.list("")).value(), std::vector<std::string>{"k"});

  ASSERT_TRUE(run(m.write("empty", Bytes{})));
  auto r = run(m.read("empty")).value();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(run(m.exists("empty")).value());

  ASSERT_TRUE(run(m.delete_key("k")));
  ASSERT_TRUE(run(m.delete_key("never")));
  EXPECT_EQ(run(m.read("k")).value(), std::nullopt);
}

TEST(MemoryStorage, prefixes_are_plain_text_prefixes) {
  MemoryStorage m;
  for (const char* k : {"P", "Pa", "P/name", "other", "p/name", "P/name "}) ASSERT_TRUE(run(m.write(k, bytes(k))));
  EXPECT_EQ(as_set(run(m.list("P")).value()), (std::set<std::string>{"P", "Pa", "P/name", "P/name "}));
  EXPECT_EQ(as_set(run(m.list("P/")).value()), (std::set<std::string>{"P/name", "P/name "}));
  EXPECT_EQ(run(m.list("")).value().size(), 6u);

  ASSERT_TRUE(run(m.delete_prefix("P/")));
  EXPECT_EQ(as_set(run(m.list("")).value()), (std::set<std::string>{"P", "Pa", "other", "p/name"}));
  ASSERT_TRUE(run(m.delete_prefix("nothing-here")));
  EXPECT_EQ(run(m.list("")).value().size(), 4u);
}

TEST(MemoryStorage, stored_values_are_copies) {
  MemoryStorage m;
  Bytes b = bytes("abc");
  ASSERT_TRUE(run(m.write("k", b)));
  b[0] = 'X';
  auto got = run(m.read("k")).value();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, bytes("abc"));
  (*got)[1] = 'Y';
  EXPECT_EQ(run(m.read("k")).value(), bytes("abc"));
}

TEST(MemoryStorage, concurrent_writers_lose_nothing) {
  MemoryStorage m;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&m, t] {
      for (int i = 0; i < 200; ++i) {
        std::string k = "t" + std::to_string(t) + "/" + std::to_string(i);
        ASSERT_TRUE(run(m.write(k, bytes(k))));
        ASSERT_TRUE(run(m.read(k)).value().has_value());
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(run(m.list("")).value().size(), 1600u);
  EXPECT_EQ(run(m.list("t3/")).value().size(), 200u);
}

}  // namespace
}  // namespace lumvex::storage
