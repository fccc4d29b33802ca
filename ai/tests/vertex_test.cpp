/*
 * Checks the Vertex AI provider and Google credential discovery against FakeServer instances on
 * loopback, temporary folders and small shell scripts named gcloud. Environment lookups go through
 * env_of, a map-backed function, so no test reads the process environment, and run_task drives
 * every coroutine to completion synchronously. The cases cover location validation, which
 * credentials a custom base URL may use, token caching for an inline service-account key, keeping
 * credential text out of logs, the order of discovery sources, and killing and reaping a gcloud
 * run that overruns its limit.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "lumvex/ai/vertex_ai.hpp"
#include "support/fake_server.hpp"
#include "support/google_fakes.hpp"
#include "support/run.hpp"

namespace lumvex::ai {
namespace {

using testing::FakeServer;
using testing::LogCapture;
using testing::run_task;

// Any error that is not an AIServiceError becomes "<not AI>", so a comparison with an expected
// reason fails visibly instead of matching an empty string.
std::string reason(const AppError& e) {
  const auto* ai = e.get_if<errors::AIServiceError>();
  return ai ? ai->reason : "<not AI>";
}

VertexEnvironment env_of(std::map<std::string, std::string> vars) {
  VertexEnvironment e;
  // The lambda captures the map by value, so the environment stays valid after vars is gone. An
  // unknown name gives nullopt, just as an unset variable would.
  e.env = [vars](std::string_view n) -> std::optional<std::string> {
    auto it = vars.find(std::string(n));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  return e;
}

AiConfig vertex_config(std::optional<std::string> region) {
  AiConfig c;
  c.provider = "vertex-ai";
  c.model = "google/gemini-2.5-flash";
  c.region = std::move(region);
  c.timeout_secs = 10;
  return c;
}

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char tmpl[] = "/tmp/lumvex-ai-XXXXXX";
    // mkdtemp replaces the XXXXXX with a unique suffix and creates the folder. The destructor
    // removes the folder with everything in it.
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// Sends a single user message "hi" with an empty third argument and returns the provider's result
// unchanged.
Task<Result<AiResponse>> chat_once(const AiProvider& p) {
  std::vector<ChatMessage> msgs{{"user", "hi"}};
  co_return co_await p.chat("google/gemini-2.5-flash", std::move(msgs), "");
}

TEST(Vertex, checks_the_location) {
  struct Case {
    std::optional<std::string> region;
    std::string error;
  };
  // The cases pin down the region rule: a single lowercase letter passes, and 64 characters pass
  // while 65 fail. An uppercase start, a leading digit, a trailing hyphen, a space or an empty
  // string fail too. Only a missing region gets the "requires a location" message.
  const std::vector<Case> cases = {
      {"us-central1", ""},
      {"a", ""},
      {std::nullopt, "Vertex AI requires a location"},
      {"Us-central1", "Vertex AI location 'Us-central1' is not a valid region id"},
      {"1us", "Vertex AI location '1us' is not a valid region id"},
      {"us-", "Vertex AI location 'us-' is not a valid region id"},
      {"us central", "Vertex AI location 'us central' is not a valid region id"},
      {"", "Vertex AI location '' is not a valid region id"},
      {std::string(65, 'a'), "Vertex AI location '" + std::string(65, 'a') + "' is not a valid region id"},
      {std::string(64, 'a'), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.region.value_or("<none>"));
    AiConfig cfg = vertex_config(c.region);
    // With an api key set, credentials are not read (see the end of
    // bad_credentials_are_logged_without_their_text), so only the location decides whether
    // construction succeeds.
    cfg.api_key = SecretString("k");
    auto made = run_task(new_vertex_ai_provider(cfg, env_of({})));
    if (c.error.empty()) {
      ASSERT_TRUE(made);
      EXPECT_EQ((*made)->id(), "vertex-ai");
      EXPECT_EQ((*made)->display_name(), "Google Vertex AI");
    } else {
      ASSERT_FALSE(made);
      EXPECT_EQ(reason(made.error()), c.error);
    }
  }
  // The region appears both in the host and in the locations path segment, and the project segment
  // is used as given.
  EXPECT_EQ(vertex_default_base_url("europe-west4", "default"),
            "https://europe-west4-aiplatform.googleapis.com/v1beta1/projects/default/locations/europe-west4/endpoints/openapi");
}

// Pointing base_url at a custom host must stop the provider from using ambient credentials, even
// though a working metadata server is reachable through GCE_METADATA_HOST.
TEST(Vertex, a_custom_base_url_gets_no_ambient_credentials) {
  FakeServer fake;
  AiConfig cfg = vertex_config("us-central1");
  cfg.base_url = fake.base_url() + "/";
  // Started before the provider is built, so every record from construction onward is counted.
  LogCapture logs;
  // Ambient credentials that would be found: a metadata server that answers.
  fake.set_handler(testing::google_endpoints(std::make_shared<testing::TestServiceAccount>(), "", "ambient"));
  auto made = run_task(new_vertex_ai_provider(cfg, env_of({{"GCE_METADATA_HOST", "127.0.0.1:" + std::to_string(fake.port())}})));
  ASSERT_TRUE(made);
  auto r = run_task(chat_once(**made));
  ASSERT_FALSE(r);
  EXPECT_EQ(reason(r.error()), "No Vertex AI credentials available");
  // A capacity-1 channel. The failed stream must put nothing in it and leave it closed.
  auto [tx, rx] = async::make_channel<std::string>(1);
  std::vector<ChatMessage> msgs{{"user", "hi"}};
  EXPECT_FALSE(run_task((*made)->chat_stream("m", msgs, "", std::move(tx))));
  EXPECT_FALSE(rx.try_receive());
  EXPECT_TRUE(rx.is_closed());
  // Zero accepted connections shows that neither the metadata server nor any chat endpoint was
  // contacted.
  EXPECT_EQ(fake.connections_accepted(), 0u);
  EXPECT_EQ(logs.with_target("lumvexdb_ai::vertex_ai").size(), 1u);
  EXPECT_TRUE(run_task((*made)->list_models()));
}

TEST(Vertex, inline_service_account_key_gets_a_token_the_chat_carries) {
  FakeServer fake;
  auto account = std::make_shared<testing::TestServiceAccount>();
  const std::string token_uri = fake.base_url() + "/token";
  // Only /chat/completions gets the fixed answer. Every other target, including /token, goes to
  // the Google endpoints set up for this account, which issue tok-1.
  fake.set_handler([&, google = testing::google_endpoints(account, token_uri, "tok-1")](const testing::RecordedRequest& req) {
    if (req.target == "/chat/completions")
      return testing::json_answer(200, R"({"choices":[{"message":{"content":"SELECT 1"}}]})");
    return google(req);
  });
  AiConfig cfg = vertex_config("us-central1");
  cfg.base_url = fake.base_url();
  cfg.credentials = SecretString(account->key_json(token_uri));
  auto made = run_task(new_vertex_ai_provider(cfg, env_of({})));
  ASSERT_TRUE(made);
  // Two chats, so the request log can show that the token was fetched for the first chat only.
  for (int i = 0; i < 2; ++i) {
    auto r = run_task(chat_once(**made));
    ASSERT_TRUE(r) << reason(r.error());
    EXPECT_EQ(r->provider, "vertex-ai");
  }
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 3u);  // the token once (cached), then two chats
  EXPECT_EQ(reqs[0].target, "/token");
  for (int i : {1, 2}) {
    EXPECT_EQ(reqs[i].target, "/chat/completions");
    EXPECT_EQ(reqs[i].header("Authorization"), "Bearer tok-1");
  }
  // A key the endpoint does not trust: the token error, nothing sent to the chat.
  auto other = std::make_shared<testing::TestServiceAccount>();
  // A key from a second account signs the token request, but the endpoint was built for the first
  // account, so the token fetch fails before any chat request.
  cfg.credentials = SecretString(other->key_json(token_uri));
  auto wrong = run_task(new_vertex_ai_provider(cfg, env_of({})));
  auto r = run_task(chat_once(**wrong));
  ASSERT_FALSE(r);
  EXPECT_TRUE(reason(r.error()).starts_with("Failed to get Vertex AI access token: ")) << reason(r.error());
}

TEST(Vertex, bad_credentials_are_logged_without_their_text) {
  TempDir dir;
  struct Case {
    std::string credentials;
    std::string logged_prefix;
  };
  // A folder path fails while reading the file, a number for private_key fails the type check, and
  // a malformed object fails the JSON parse. Each message must leave out the client_email text.
  const std::vector<Case> cases = {
      {dir.path.string(), "Failed to read credentials file: "},
      {R"({"client_email":"secret-mail","private_key":12})", "Invalid service account JSON: member `private_key` is not a string"},
      {R"({"client_email":"secret-mail", oops})", "Invalid service account JSON: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.credentials);
    LogCapture logs;
    AiConfig cfg = vertex_config("us-central1");
    cfg.credentials = SecretString(c.credentials);
    auto made = run_task(new_vertex_ai_provider(cfg, env_of({})));
    // An unusable credentials value still yields a provider; the failure shows up only as the one
    // log record and the chat error.
    ASSERT_TRUE(made);
    auto events = logs.with_target("lumvexdb_ai::vertex_ai");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, log::Level::Error);
    EXPECT_TRUE(events[0].message.starts_with(c.logged_prefix)) << events[0].message;
    EXPECT_EQ(events[0].message.find("secret-mail"), std::string::npos);
    EXPECT_EQ(reason(run_task(chat_once(**made)).error()), "No Vertex AI credentials available");
  }
  // With a key, the credentials are never read.
  LogCapture logs;
  AiConfig cfg = vertex_config("us-central1");
  // Even an empty api key counts as a key here: with it set, the folder path in credentials
  // produces no log record at all.
  cfg.api_key = SecretString("");
  cfg.credentials = SecretString(dir.path.string());
  ASSERT_TRUE(run_task(new_vertex_ai_provider(cfg, env_of({}))));
  EXPECT_TRUE(logs.with_target("lumvexdb_ai::vertex_ai").empty());
}

TEST(GoogleDiscovery, reads_the_application_default_file_first) {
  FakeServer fake;
  fake.set_handler(testing::google_endpoints(std::make_shared<testing::TestServiceAccount>(), "", "refreshed"));
  TempDir config;
  std::filesystem::create_directories(config.path / "gcloud");
  {
    // An authorized_user file under XDG_CONFIG_HOME whose token_uri points at the fake, so
    // refreshing it returns "refreshed".
    std::ofstream(config.path / "gcloud" / "application_default_credentials.json")
        << R"({"type":"authorized_user","client_id":"cid","client_secret":"csecret","refresh_token":"rtoken","token_uri":")"
        << fake.base_url() << R"(/token"})";
  }
  auto found = run_task(discover_google_credentials(env_of({{"XDG_CONFIG_HOME", config.path.string()}}).env));
  ASSERT_TRUE(found) << found.error();
  std::vector<std::string> scopes{std::string(kCloudPlatformScope)};
  auto token = run_task((*found)->get_access_token(scopes));
  ASSERT_TRUE(token) << token.error();
  EXPECT_EQ(token->view(), "refreshed");
  // APPDATA wins over XDG_CONFIG_HOME; an empty folder there finds nothing, and the
  // metadata server and gcloud are missing too.
  TempDir empty;
  // Port 9 has nothing listening, and a PATH containing only the empty folder leaves no gcloud to
  // find.
  auto none = run_task(discover_google_credentials(env_of({{"APPDATA", empty.path.string()},
                                                           {"XDG_CONFIG_HOME", config.path.string()},
                                                           {"GCE_METADATA_HOST", "127.0.0.1:9"},
                                                           {"PATH", empty.path.string()}}).env));
  EXPECT_FALSE(none);
}

TEST(GoogleDiscovery, uses_the_metadata_server_then_gcloud) {
  FakeServer meta;
  meta.set_handler(testing::google_endpoints(std::make_shared<testing::TestServiceAccount>(), "", "meta-token"));
  TempDir home;
  const std::string meta_host = "127.0.0.1:" + std::to_string(meta.port());
  std::vector<std::string> scopes{std::string(kCloudPlatformScope)};
  {
    // A blank GOOGLE_APPLICATION_CREDENTIALS counts as unset.
    auto found = run_task(discover_google_credentials(
        env_of({{"GOOGLE_APPLICATION_CREDENTIALS", "  "}, {"XDG_CONFIG_HOME", home.path.string()}, {"GCE_METADATA_HOST", meta_host}}).env));
    ASSERT_TRUE(found) << found.error();
    auto token = run_task((*found)->get_access_token(scopes));
    ASSERT_TRUE(token);
    EXPECT_EQ(token->view(), "meta-token");
    // Every request to the metadata server must carry Metadata-Flavor: Google.
    for (auto& r : meta.requests()) EXPECT_EQ(r.header("Metadata-Flavor"), "Google");
  }
  // No metadata server: a fake gcloud first on PATH, run without a shell.
  std::uint16_t dead;
  {
    // The server is destroyed at the end of this block, leaving a port number that most likely has
    // no listener.
    FakeServer gone;
    dead = gone.port();
  }
  auto bin = home.path / "bin";
  std::filesystem::create_directories(bin);
  auto args_file = home.path / "args";
  {
    std::ofstream s(bin / "gcloud");
    // Each run appends its arguments to args_file, one per line, then prints the token, so the
    // file accumulates the argument list of every call.
    s << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << args_file.string() << "'\necho gcloud-token\n";
  }
  chmod((bin / "gcloud").c_str(), 0755);
  // PATH starts with an empty entry and a relative one. The gcloud expected is the absolute one in
  // bin.
  auto found = run_task(discover_google_credentials(env_of({{"PATH", ":relative:" + bin.string() + ":/usr/bin"},
                                                            {"XDG_CONFIG_HOME", home.path.string()},
                                                            {"GCE_METADATA_HOST", "127.0.0.1:" + std::to_string(dead)}}).env));
  ASSERT_TRUE(found) << found.error();
  auto token = run_task((*found)->get_access_token(scopes));
  ASSERT_TRUE(token);
  EXPECT_EQ(token->view(), "gcloud-token");
  std::ifstream in(args_file);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  // Once while discovering, once for this token.
  EXPECT_EQ(all, "auth\nprint-access-token\n--quiet\nauth\nprint-access-token\n--quiet\n");
  EXPECT_EQ(find_on_path(":relative:" + bin.string(), "gcloud"), (bin / "gcloud").string());
  // A PATH holding only a relative entry and an empty one yields an empty string rather than a
  // path.
  EXPECT_EQ(find_on_path("relative:", "gcloud"), "");
}

// Whether a process is gone: no entry, or a zombie no one has collected yet.
bool process_gone(long pid) {
  // The stat file reads as empty when no process with that pid exists.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  if (text.empty()) return true;
  // The state letter follows ") " after the command name. rfind is used because the name itself
  // may contain ')'. For "123 (sh) Z 1 ..." close+2 lands on 'Z'.
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

long read_pid(const std::filesystem::path& p) {
  std::ifstream in(p);
  // Stays 0 when the file is missing or holds no number, which the caller's ASSERT_GT rejects.
  long pid = 0;
  in >> pid;
  return pid;
}

TEST(GcloudToken, a_run_past_its_limit_is_killed_with_its_helpers_and_reaped) {
  struct Case {
    std::string name;
    std::string body;  // after the script wrote its own pid to "pid"
  };
  // Each script first records its pid, then outlives the limit in a different way: closing stdout
  // and sleeping, staying silent, or exiting while a background helper keeps the output open.
  const std::vector<Case> cases = {
      {"closes its output and keeps running", "exec >&-\nexec sleep 5\n"},
      {"stays silent", "exec sleep 5\n"},
      {"leaves a helper holding the output", "sleep 5 &\necho $! > \"$dir/helper\"\nexit 0\n"},
  };
  std::vector<std::string> scopes{std::string(kCloudPlatformScope)};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto script = dir.path / "gcloud";
    {
      std::ofstream s(script);
      s << "#!/bin/sh\ndir='" << dir.path.string() << "'\necho $$ > \"$dir/pid\"\n" << c.body;
    }
    chmod(script.c_str(), 0755);
    // The script path is given directly with a 300 ms limit, against scripts that would otherwise
    // run for 5 s.
    auto token = run_task(gcloud_token_source(script.string(), std::chrono::milliseconds(300))->get_access_token(scopes));
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error(), "gcloud did not finish in time or wrote too much");
    const long pid = read_pid(dir.path / "pid");
    ASSERT_GT(pid, 0);
    // Reaped by the call itself: not even a zombie is left behind.
    EXPECT_NE(::kill(static_cast<pid_t>(pid), 0), 0);
    if (std::filesystem::exists(dir.path / "helper")) {
      const long helper = read_pid(dir.path / "helper");
      // Killed with the group; its new parent collects it in its own time.
      bool gone = false;
      // Polls up to 200 times at 10 ms intervals, about two seconds, for the helper to disappear
      // or become a zombie.
      for (int i = 0; i < 200 && !gone; ++i) {
        gone = process_gone(helper);
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_TRUE(gone);
    }
  }
}

}  // namespace
}  // namespace lumvex::ai
