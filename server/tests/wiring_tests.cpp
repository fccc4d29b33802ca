// Start-up as the programs put it together: wiring over the environment, then the server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "lumvex/core/encoding.hpp"
#include "lumvex/core/log.hpp"
#include "lumvex/sdk/ai.hpp"
#include "test_server.hpp"
#include "wiring.hpp"

namespace lumvex::app {
namespace {

namespace fs = std::filesystem;
namespace st = lumvex::server::testing;

class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class ProgramWiring : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/lumvex-wiring-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    previous_filter_ = log::current_filter();
    log::set_filter("debug");
    log::add_sink(sink_);
  }
  void TearDown() override {
    log::remove_sink(sink_);
    log::set_filter(previous_filter_);
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    st::wait_for_blocking_jobs_or_abort();
    fs::remove_all(dir_);
  }

  // Wires and starts the server the way the programs do; the server keeps running.
  server::ServerHandle start(const WiringOptions& options, server::LocalServerConfig& config) {
    config.background_tasks = false;
    config.serve.shutdown_grace = std::chrono::milliseconds(300);
    auto wired = wire_application(io_.get_executor(), options, config);
    EXPECT_TRUE(wired.has_value());
    if (wired) wiring_ = *wired;
    auto started = boost::asio::co_spawn(io_, server::start_local_server(config), boost::asio::use_future).get();
    EXPECT_TRUE(started.has_value());
    return started ? std::move(*started) : server::ServerHandle{};
  }
  long count(std::string_view text) const {
    long n = 0;
    for (const auto& r : sink_->records()) n += r.message.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

  fs::path dir_;
  std::string previous_filter_;
  std::shared_ptr<log::CaptureSink> sink_ = std::make_shared<log::CaptureSink>();
  boost::asio::io_context io_{2};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{io_.get_executor()};
  std::vector<std::thread> threads_ = [this] {
    std::vector<std::thread> t;
    for (int i = 0; i < 2; ++i) t.emplace_back([this] { io_.run(); });
    return t;
  }();
  std::optional<app::Wiring> wiring_;
};

// A storage back-end that cannot be built leaves the server running without storage, and
// the log says why.
TEST_F(ProgramWiring, storage_that_cannot_be_built_starts_without_storage_and_logs_the_cause) {
  struct Case {
    std::string name;
    std::optional<std::string> storage, data_dir, bucket;
  };
  const std::vector<Case> cases = {
      {"s3 without a bucket", "s3", std::nullopt, std::nullopt},
      {"an unknown back-end", "vqm", std::nullopt, std::nullopt},
      {"an empty data directory", "filesystem", "", std::nullopt},
  };
  for (const auto& c : cases) {
    ScopedEnv storage("LUMVEXDB_STORAGE", c.storage);
    ScopedEnv data("LUMVEXDB_DATA_DIR", c.data_dir);
    ScopedEnv bucket("LUMVEXDB_S3_BUCKET", c.bucket);
    ScopedEnv metadata("AWS_EC2_METADATA_DISABLED", "true");
    sink_->clear();
    server::LocalServerConfig config;
    config.standalone = false;
    auto handle = start(WiringOptions{.server_mode = true}, config);
    ASSERT_NE(handle.local_port, 0) << c.name;
    EXPECT_FALSE(wiring_->sdk->storage) << c.name;
    auto health = st::get(handle.local_port, "/api/health");
    EXPECT_EQ(health.status, 200u) << c.name;
    EXPECT_NE(health.body.find(R"("storage":"none")"), std::string::npos) << c.name << health.body;
    const log::Record* line = nullptr;
    auto records = sink_->records();
    for (const auto& r : records)
      if (r.message.starts_with("Storage back-end unavailable; running without storage: ")) line = &r;
    ASSERT_NE(line, nullptr) << c.name;
    // The cause is shown, not only the kind of error.
    EXPECT_NE(line->message, "Storage back-end unavailable; running without storage: Internal error") << c.name;
    handle.shutdown.send();
    handle.server_task.wait();
  }
}

TEST_F(ProgramWiring, start_deletes_the_legacy_session_key_and_reads_the_idle_time_out_once) {
  ScopedEnv storage("LUMVEXDB_STORAGE", "filesystem");
  ScopedEnv data("LUMVEXDB_DATA_DIR", (dir_ / "data").string());
  ScopedEnv idle("LUMVEXDB_SESSION_IDLE_SECS", "30");
  ScopedEnv legacy_file("LUMVEXDB_SESSION_FILE", (dir_ / "none.json").string());
  fs::create_directories(dir_ / "data" / "sessions");
  std::ofstream(dir_ / "data" / "sessions" / "active.json") << R"({"password":"old plaintext"})";

  server::LocalServerConfig config;
  auto handle = start(WiringOptions{}, config);
  EXPECT_FALSE(fs::exists(dir_ / "data" / "sessions" / "active.json"));
  EXPECT_EQ(count("Removed legacy sessions/active.json (pre-1.6.3 plaintext-creds file)"), 1);
  EXPECT_EQ(count("LUMVEXDB_SESSION_IDLE_SECS is below the recommended floor"), 1);
  EXPECT_EQ(wiring_->sdk->session_idle_secs, 30u);
  handle.shutdown.send();
  handle.server_task.wait();

  // A later start finds nothing to remove and says nothing of it.
  sink_->clear();
  auto again = start(WiringOptions{}, config);
  EXPECT_EQ(count("Removed legacy sessions/active.json (pre-1.6.3 plaintext-creds file)"), 0);
  again.shutdown.send();
  again.server_task.wait();
}

// URL login decodes with the mode the Sdk was built with.
TEST_F(ProgramWiring, url_login_uses_the_sdk_credential_mode) {
  ScopedEnv storage("LUMVEXDB_STORAGE", "memory");
  std::string payload;
  for (char ch : base64_encode(R"({"type":"sqlite","host":"/nowhere/x.db"})"))
    payload += ch == '+' ? std::string("%2B") : ch == '/' ? std::string("%2F") : ch == '=' ? std::string("%3D") : std::string(1, ch);
  struct Case {
    std::optional<auth::AuthConfig> auth;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {auth::AuthConfig{auth::AuthMode::handoff(SecretString(std::string("s")))},
       "Authentication failed: Handoff mode uses token exchange, not URL credentials"},
      {std::nullopt, ""},
  };
  for (const auto& c : cases) {
    server::LocalServerConfig config;
    config.standalone = false;
    WiringOptions options{.server_mode = true};
    options.auth = c.auth;
    auto handle = start(options, config);
    auto r = st::get(handle.local_port, "/api/auth/url-login?credentials=" + payload);
    if (c.expected.empty())
      EXPECT_EQ(r.body.find("Handoff mode"), std::string::npos) << r.body;
    else
      EXPECT_NE(r.body.find(c.expected), std::string::npos) << r.body;
    handle.shutdown.send();
    handle.server_task.wait();
  }
}

// The environment's provider is made by a task of its own after wiring; a registry a reload
// installed before that task ends is the newer one and stays.
TEST_F(ProgramWiring, a_reload_finished_first_is_not_replaced_by_the_environment_provider) {
  ScopedEnv storage("LUMVEXDB_STORAGE", "memory");
  ScopedEnv provider("LUMVEXDB_AI_PROVIDER", "openai-generic");
  ScopedEnv key("LUMVEXDB_AI_API_KEY", "env-key");
  ScopedEnv base("LUMVEXDB_AI_BASE_URL", "http://127.0.0.1:9/v1");
  // Not run yet: the environment's task waits in its queue, as it does behind a busy start.
  boost::asio::io_context held;
  server::LocalServerConfig config;
  auto wired = wire_application(held.get_executor(), WiringOptions{}, config);
  ASSERT_TRUE(wired.has_value());
  EXPECT_TRUE(wired->ai_from_environment);
  auto reloaded = std::make_shared<ops::ProviderRegistry>();
  sdk::set_ai_registry(*wired->sdk, reloaded);
  for (int i = 0; i < 200 && count("AI provider from the environment not installed") == 0 && !wired->ai_provider->get();
       ++i)
    held.run_for(std::chrono::milliseconds(10));
  EXPECT_EQ(sdk::ai_registry(*wired->sdk), reloaded);
  EXPECT_EQ(count("AI provider from the environment not installed"), 1);
  EXPECT_FALSE(wired->ai_provider->get());

  // Without a reload in between, the environment's provider is installed.
  boost::asio::io_context second;
  auto plain = wire_application(second.get_executor(), WiringOptions{}, config);
  ASSERT_TRUE(plain.has_value());
  for (int i = 0; i < 200 && !plain->ai_provider->get(); ++i) second.run_for(std::chrono::milliseconds(10));
  auto installed = sdk::ai_registry(*plain->sdk);
  ASSERT_TRUE(installed);
  ASSERT_EQ(installed->list().size(), 1u);
  EXPECT_EQ(installed->list()[0].display_name, "OpenAI-compatible");
}

}  // namespace
}  // namespace lumvex::app
