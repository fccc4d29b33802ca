#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lumvex/core/storage_backend.hpp"
#include "test_support.hpp"

namespace lumvex::storage::testing {

// What every back-end must do with the keys the storage repository uses, under one
// namespace of the caller's choosing (so back-ends that share state between tests can run it).
inline void check_storage_contract(StorageBackend& s, const std::string& ns) {
  const std::vector<std::pair<std::string, std::string>> docs = {
      {ns + "/profile.json", R"({"v":1})"},
      {ns + "/w1/workspace.json", "workspace one"},
      {ns + "/w2/workspace.json", std::string(3000, 'x')},
  };
  for (const auto& [k, v] : docs) ASSERT_TRUE(run(s.write(k, bytes(v)))) << k;
  for (const auto& [k, v] : docs) {
    auto got = run(s.read(k));
    ASSERT_TRUE(got && *got) << k;
    EXPECT_EQ(text(**got), v) << k;
  }
  // A second write replaces, never appends.
  ASSERT_TRUE(run(s.write(ns + "/profile.json", bytes(R"({"v":2})"))));
  EXPECT_EQ(text(**run(s.read(ns + "/profile.json"))), R"({"v":2})");

  auto listed = *run(s.list(ns + "/"));
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{ns + "/profile.json", ns + "/w1/workspace.json", ns + "/w2/workspace.json"}));
  EXPECT_TRUE(run(s.list(ns + "-none/"))->empty());

  EXPECT_EQ(*run(s.exists(ns + "/profile.json")), true);
  EXPECT_EQ(*run(s.exists(ns + "/w9/workspace.json")), false);
  EXPECT_FALSE(*run(s.read(ns + "/w9/workspace.json")));

  ASSERT_TRUE(run(s.delete_key(ns + "/w1/workspace.json")));
  ASSERT_TRUE(run(s.delete_key(ns + "/w1/workspace.json"))) << "deleting an absent key succeeds";
  EXPECT_FALSE(*run(s.read(ns + "/w1/workspace.json")));
  ASSERT_TRUE(run(s.delete_prefix(ns + "/")));
  EXPECT_TRUE(run(s.list(ns + "/"))->empty());
}

}  // namespace lumvex::storage::testing
