// The program's own wiring (real Sdk, memory or file storage, a real secrets file) behind the
// real server on a loopback socket, for the settings, state and storage routes.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "lumvex/core/json/reader.hpp"
#include "lumvex/core/json/writer.hpp"
#include "lumvex/core/log.hpp"
#include "lumvex/core/secrets_vault.hpp"
#include "lumvex/sdk/sdk.hpp"
#include "test_server.hpp"
#include "wiring.hpp"

namespace lumvex::server::routes::settings_testing {

namespace st = lumvex::server::testing;

// Sets or clears one environment variable for the object's lifetime, and on destruction puts back
// what was there before, including its absence. Only the name pointer is kept, so the string must
// outlive the object; the callers here pass literals. Copying is deleted so the restore runs
// exactly once.
class SettingsEnvVar {
 public:
  SettingsEnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is read before the change, so the destructor restores the value seen at
    // construction, not the one this object set.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~SettingsEnvVar() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  SettingsEnvVar(const SettingsEnvVar&) = delete;
  SettingsEnvVar& operator=(const SettingsEnvVar&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// json stays default-constructed when the body is not JSON, and data() then yields null. code()
// and message() return an empty string whenever the error object or its member is missing or is
// not a string.
struct SettingsReply {
  unsigned status = 0;
  std::string body;
  std::optional<std::string> set_cookie;
  JsonValue json;
  const JsonValue* data() const { return json.find("data"); }
  std::string code() const {
    const JsonValue* e = json.find("error");
    const JsonValue* c = e ? e->find("code") : nullptr;
    return c && c->is_string() ? c->as_string() : std::string();
  }
  std::string message() const {
    const JsonValue* e = json.find("error");
    const JsonValue* c = e ? e->find("message") : nullptr;
    return c && c->is_string() ? c->as_string() : std::string();
  }
};

// The defaults give a desktop-mode server on memory storage with the vault as its secret store.
// Tests override single members with designated initializers, as in start({.storage =
// "filesystem"}).
struct SettingsStart {
  bool desktop = true;
  std::string storage = "memory";
  bool secrets = true;
  // Stands between the program and its secret store, to watch what is asked of it.
  std::function<std::shared_ptr<SecretStore>(std::shared_ptr<SecretStore>)> wrap_secrets;
  // The WebSockets' ping interval and silence limit, when a test shortens them.
  std::optional<std::chrono::milliseconds> ws_ping_interval, ws_silence_limit;
};

class SettingsHttp : public ::testing::Test {
 protected:
  // call() sends this as the lumvexdb_launch cookie in desktop mode, and start() sets it as the
  // server's launch secret, so the two always match.
  static constexpr const char* kLaunch = "settings-launch-secret";

  void SetUp() override {
    char tmpl[] = "/tmp/lumvex-settings-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    log::add_sink(sink_);
  }
  void TearDown() override {
    // The server is stopped while the io_context threads still run, because stop() waits on a task
    // those threads drive. Only then is the work guard dropped, io_ stopped and the threads
    // joined. The temporary folder is removed last, after blocking jobs finish, so nothing writes
    // into it while it is deleted.
    stop();
    log::remove_sink(sink_);
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    st::wait_for_blocking_jobs_or_abort();
    std::filesystem::remove_all(dir_);
  }

  // Starts the program's wiring and server; a running one is stopped first.
  void start(SettingsStart o = SettingsStart{}) {
    stop();
    // optional::emplace destroys the previous SettingsEnvVar first, which restores the variable
    // before the new one records it. So across several start() calls, the value restored at the
    // end is the one from before the test.
    storage_env_.emplace("LUMVEXDB_STORAGE", o.storage);
    data_env_.emplace("LUMVEXDB_DATA_DIR", (dir_ / "data").string());
    desktop_ = o.desktop;
    app::WiringOptions options;
    options.server_mode = !o.desktop;
    if (o.secrets) {
      // The vault is made and unlocked once per test and reused by later start() calls, so secrets
      // saved before a restart are still there after it.
      if (!vault_) {
        vault_ = lockable_vault_new();
        ASSERT_TRUE(unlock_secrets_vault(vault_, dir_ / "secrets.enc", test_key()));
      }
      options.vault = vault_;
      options.secret_store = lockable_vault_handle(vault_);
      // Only the store handed to the wiring is wrapped; options.vault stays the raw vault that
      // lock() and unlock() act on.
      if (o.wrap_secrets) options.secret_store = o.wrap_secrets(options.secret_store);
    }
    LocalServerConfig config;
    config.standalone = o.desktop;
    config.background_tasks = false;
    config.serve.shutdown_grace = std::chrono::milliseconds(300);
    if (o.desktop) config.launch_secret = SecretString(std::string(kLaunch));
    if (o.ws_ping_interval) config.ws_ping_interval = *o.ws_ping_interval;
    if (o.ws_silence_limit) config.ws_silence_limit = *o.ws_silence_limit;
    auto wired = app::wire_application(io_.get_executor(), options, config);
    ASSERT_TRUE(wired.has_value());
    wiring_ = *wired;
    // The blocking get() returns because io_ is run by the two threads in threads_, not by the
    // test thread.
    auto started = boost::asio::co_spawn(io_, start_local_server(config), boost::asio::use_future).get();
    ASSERT_TRUE(started.has_value());
    handle_ = std::move(*started);
  }
  void stop() {
    if (!handle_) return;
    handle_->shutdown.send();
    handle_->server_task.wait();
    handle_.reset();
  }
  // Writes the repository's changed documents, as the shutdown flush does.
  void flush() {
    auto flushed = boost::asio::co_spawn(io_, wiring_->sdk->storage->flush_dirty(), boost::asio::use_future).get();
    ASSERT_TRUE(flushed.has_value());
  }

  static MasterKey test_key() {
    std::array<std::uint8_t, 32> k{};
    // The key is a fixed 32 bytes, identical on every call, so unlock() and each start() reopen
    // the same secrets.enc.
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(7 + i);
    return MasterKey(k);
  }
  void lock() { lockable_vault_lock(vault_); }
  void unlock() { ASSERT_TRUE(unlock_secrets_vault(vault_, dir_ / "secrets.enc", test_key())); }

  // The Cookie header joins the launch cookie (desktop mode only) and the session token with "; "
  // when both are present. Content-Type is added only for a non-empty body, so a test that sends
  // an empty JSON body must pass that header itself. start() must have run, since handle_ supplies
  // the port.
  SettingsReply call(std::string method, std::string target, std::string body = {},
                     std::optional<std::string> token = std::nullopt,
                     std::vector<std::pair<std::string, std::string>> headers = {}) {
    std::string cookie;
    if (desktop_) cookie = std::string("lumvexdb_launch=") + kLaunch;
    if (token) cookie += (cookie.empty() ? "" : "; ") + std::string("lumvexdb_session=") + *token;
    if (!cookie.empty()) headers.emplace_back("Cookie", cookie);
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    auto r = st::send(handle_->local_port, {std::move(method), std::move(target), std::move(headers), std::move(body)});
    SettingsReply out;
    out.status = r.status;
    out.body = r.body;
    out.set_cookie = r.header("set-cookie");
    if (auto parsed = parse_json(r.body)) out.json = std::move(*parsed);
    return out;
  }

  // A session on a new SQLite file in the data folder; its token.
  std::string connect(const std::string& file = "s.db") {
    // A failed connect records a test failure but does not abort; it returns an empty token.
    std::filesystem::create_directories(dir_ / "dbs");
    const auto path = (dir_ / "dbs" / file).string();
    auto r = call("POST", "/api/connect", R"({"type":"sqlite","host":")" + path + R"(","create_if_missing":true})");
    EXPECT_EQ(r.status, 200u) << r.body;
    const JsonValue* t = r.data() ? r.data()->find("token") : nullptr;
    return t && t->is_string() ? t->as_string() : std::string();
  }

  // Every logged message and field value, to look for secrets in.
  std::string log_text() const {
    std::string all;
    for (const auto& r : sink_->records()) {
      all += r.message + "\n";
      for (const auto& f : r.fields) all += f.name + "=" + f.value + "\n";
    }
    return all;
  }

  std::filesystem::path dir_;
  std::shared_ptr<log::CaptureSink> sink_ = std::make_shared<log::CaptureSink>();
  // Declaration order matters here. io_ must exist before the work guard and threads_ that use it,
  // and the guard must be in place before the threads call run(), or run() could return at once
  // for lack of work.
  boost::asio::io_context io_{2};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{io_.get_executor()};
  std::vector<std::thread> threads_ = [this] {
    std::vector<std::thread> t;
    for (int i = 0; i < 2; ++i) t.emplace_back([this] { io_.run(); });
    return t;
  }();
  std::optional<SettingsEnvVar> storage_env_, data_env_;
  LockableVaultPtr vault_;
  std::optional<app::Wiring> wiring_;
  std::optional<ServerHandle> handle_;
  bool desktop_ = true;
};

}  // namespace lumvex::server::routes::settings_testing
