#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "lumvex/desktop/bridge.hpp"

using namespace lumvex::desktop;
namespace fs = std::filesystem;

TEST(ShellOrigin, only_the_exact_origin_matches) {
  std::string o = page_origin("http://127.0.0.1:43123/?launch=abc");
  EXPECT_EQ(o, "http://127.0.0.1:43123");
  EXPECT_TRUE(same_origin("http://127.0.0.1:43123/explorer#x", o));
  EXPECT_FALSE(same_origin("http://127.0.0.1:43124/", o));
  EXPECT_FALSE(same_origin("http://localhost:43123/", o));
  EXPECT_FALSE(same_origin("https://127.0.0.1:43123/", o));
  EXPECT_FALSE(same_origin("http://127.0.0.1:43123@evil.example/", o));
  EXPECT_FALSE(same_origin("javascript:alert(1)", o));
  EXPECT_EQ(page_origin("file:///etc/passwd"), "");
}

TEST(ShellBridge, files_only_at_paths_the_user_picked) {
  fs::path dir = fs::temp_directory_path() / ("lumvex-bridge-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string picked = (dir / "export.csv").string();
  std::string other = (dir / "other.txt").string();
  std::ofstream(other) << "private";
  int ready = 0;
  DialogRequest seen;
  ShellBridge bridge({
      [&](const DialogRequest& r) {
        seen = r;
        return std::optional<std::string>(picked);
      },
      [&](const DialogRequest&) { return std::optional<std::string>(); },
      [&] { ++ready; },
  });

  EXPECT_EQ(bridge.handle(R"({"op":"write_text_file","args":{"path":")" + picked + R"(","contents":"a,b"}})").error(),
            "path was not chosen in the save dialog");
  auto chosen = bridge.handle(
      R"({"op":"save_dialog","args":{"default_name":"export.csv","filters":[{"name":"CSV","extensions":["csv"]}]}})");
  ASSERT_TRUE(chosen);
  EXPECT_EQ(*chosen, "\"" + picked + "\"");
  EXPECT_EQ(seen.default_name, "export.csv");
  ASSERT_EQ(seen.filters.size(), 1u);
  EXPECT_EQ(seen.filters[0].extensions.at(0), "csv");
  ASSERT_TRUE(bridge.handle(R"({"op":"write_text_file","args":{"path":")" + picked + R"(","contents":"a,b\n"}})"));
  std::ifstream in(picked);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "a,b\n");

  // A picked save path is not readable, other paths are neither readable nor writable.
  EXPECT_FALSE(bridge.handle(R"({"op":"read_text_file","args":{"path":")" + picked + R"("}})"));
  EXPECT_FALSE(bridge.handle(R"({"op":"write_text_file","args":{"path":")" + other + R"(","contents":"x"}})"));
  EXPECT_EQ(*bridge.handle(R"({"op":"open_dialog","args":{}})"), "null");
  EXPECT_FALSE(bridge.handle(R"({"op":"read_text_file","args":{"path":")" + other + R"("}})"));
  EXPECT_EQ(*bridge.handle(R"({"op":"webview_ready"})"), "null");
  EXPECT_EQ(ready, 1);
  EXPECT_FALSE(bridge.handle("not json"));
  EXPECT_FALSE(bridge.handle(R"({"op":"exec"})"));
  fs::remove_all(dir);
}
