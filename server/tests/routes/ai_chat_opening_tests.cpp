// The chat socket's opening without an AI provider, over the program's own wiring and a
// real socket, read by an independent WebSocket client.
#include <filesystem>
#include <string>

#include "settings_http_fixture.hpp"

namespace lumvex::server::routes::settings_testing {
namespace {

class AiChatOpening : public SettingsHttp {
 protected:
  // The first message the chat socket sends to a live session.
  std::string first_message(const std::string& token) {
    const auto script = (std::filesystem::path(__FILE__).parent_path().parent_path() / "ws_first_message.py").string();
    const std::string cookie = std::string("lumvexdb_launch=") + kLaunch + "; lumvexdb_session=" + token;
    auto r = st::run_program({"/usr/bin/python3", script, std::to_string(handle_->local_port), "/api/ws/ai-chat", cookie});
    if (r.status == 77) return "skip";
    EXPECT_EQ(r.status, 0) << r.out;
    return r.out;
  }
};

TEST_F(AiChatOpening, without_a_provider_points_to_settings_only_where_a_key_can_be_kept) {
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "python3 is not installed";
  SettingsEnvVar no_key("LUMVEXDB_AI_API_KEY", std::nullopt);
  SettingsEnvVar no_provider("LUMVEXDB_AI_PROVIDER", std::nullopt);
  struct Case {
    bool secrets;
    std::string action;
  };
  const Case cases[] = {
      {true, "Open Settings to configure your AI provider"},
      {false, "Set LUMVEXDB_AI_API_KEY environment variable"},
  };
  for (const auto& c : cases) {
    SettingsStart o;
    o.secrets = c.secrets;
    start(o);
    const auto token = connect(c.secrets ? "with.db" : "without.db");
    const auto got = first_message(token);
    if (got == "skip") GTEST_SKIP() << "python3-websockets is not installed";
    EXPECT_EQ(got, R"({"type":"error","reason":"No AI provider configured","action":")" + c.action + "\"}\n")
        << "secret store: " << c.secrets;
  }
}

}  // namespace
}  // namespace lumvex::server::routes::settings_testing
