/*
 * Startup and background tests for the server. They cover reading the idle-session timeout from
 * the environment, removing the legacy session file, a bind failure, the non-loopback warning, the
 * startup reaper pass, handler state, wake-from-sleep locking, and the built program run end to
 * end. Most cases install a LogCapture to read back exactly what was logged. They drive the server
 * either through TestServer or by calling the startup helpers directly. The environment variables
 * a test sets are unset again at its end.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "lumvex/core/log.hpp"
#include "lumvex/server/background.hpp"
#include "test_server.hpp"

namespace lumvex::server {
namespace {

using testing::get;
using testing::TestServer;

// Captures every log record while alive. The constructor saves the current filter, opens it to
// trace and adds a fresh capture sink; the destructor undoes both. Each capture therefore sees
// only records made during its own lifetime.
class LogCapture {
 public:
  LogCapture() : previous_(log::current_filter()) {
    log::set_filter("trace");
    log::add_sink(sink_);
  }
  ~LogCapture() {
    log::remove_sink(sink_);
    log::set_filter(previous_);
  }
  std::vector<log::Record> records() const { return sink_->records(); }
  // Copies the sink's records into records_ and returns a pointer into that copy, so the pointer
  // stays valid until the next find on the same capture. Returns null when no message matches
  // exactly.
  const log::Record* find(std::string_view message) const {
    records_ = sink_->records();
    for (const auto& r : records_)
      if (r.message == message) return &r;
    return nullptr;
  }

 private:
  std::shared_ptr<log::CaptureSink> sink_ = std::make_shared<log::CaptureSink>();
  std::string previous_;
  mutable std::vector<log::Record> records_;
};

TEST(ServerStartup, session_idle_time_out_from_the_environment) {
  // Each case is the variable's value (nullopt means unset), the expected seconds and whether the
  // below-floor warning is expected. Unset, non-numeric, negative, space-led and empty values all
  // fall back to 120, and a leading plus is accepted. 90 is accepted silently, while 60 and 0 are
  // accepted but warn.
  const std::vector<std::tuple<std::optional<std::string>, std::uint64_t, bool>> cases = {
      {std::nullopt, 120, false}, {"abc", 120, false}, {"-5", 120, false}, {" 120", 120, false},
      {"", 120, false},           {"+150", 150, false}, {"90", 90, false},  {"60", 60, true},
      {"0", 0, true},
  };
  for (const auto& [value, secs, warns] : cases) {
    SCOPED_TRACE(value.value_or("<unset>"));
    if (value)
      ::setenv("LUMVEXDB_SESSION_IDLE_SECS", value->c_str(), 1);
    else
      ::unsetenv("LUMVEXDB_SESSION_IDLE_SECS");
    // Made after setenv and before the call, and destroyed at the end of each iteration, so no
    // case sees another case's warning.
    LogCapture logs;
    EXPECT_EQ(session_idle_secs_from_env(true), secs);
    const auto* w = logs.find(
        "LUMVEXDB_SESSION_IDLE_SECS is below the recommended floor \u2014 hidden tabs throttle setInterval to ~60s and "
        "may be reaped prematurely. Consider 120 or higher.");
    EXPECT_EQ(w != nullptr, warns);
    // The warning carries the value in force and then 90; since 90 itself does not warn, the check
    // is strictly below 90.
    if (w != nullptr) {
      ASSERT_EQ(w->fields.size(), 2u);
      EXPECT_EQ(w->fields[0].value, std::to_string(secs));
      EXPECT_EQ(w->fields[1].value, "90");
    }
  }
  ::setenv("LUMVEXDB_SESSION_IDLE_SECS", "60", 1);
  LogCapture logs;
  // With false the variable is ignored: the value 60, which warned above, now yields this fixed
  // value and a different log line instead of the warning.
  EXPECT_EQ(session_idle_secs_from_env(false), 3153600000ULL);
  EXPECT_TRUE(logs.find("Server mode: per-session idle TTL disabled; the Lumvex Gateway controls session lifecycle."));
  ::unsetenv("LUMVEXDB_SESSION_IDLE_SECS");
}

TEST(ServerStartup, removes_the_legacy_session_file) {
  // The process id in the name keeps test processes running at the same time out of each other's
  // directory.
  const auto dir = std::filesystem::temp_directory_path() / ("lumvex-legacy-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "sessions.json";
  { std::ofstream(file) << "{}"; }
  ::setenv("LUMVEXDB_SESSION_FILE", file.c_str(), 1);
  {
    LogCapture logs;
    // The variable points at the file just written; the temporary ofstream was closed at the end
    // of its statement, before this removal.
    remove_legacy_session_file();
    EXPECT_FALSE(std::filesystem::exists(file));
    const auto* line = logs.find("Removed legacy /tmp session file (pre-1.6.3 plaintext-creds file)");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->fields.at(0).value, file.string());
  }
  {
    LogCapture logs;
    remove_legacy_session_file();  // gone: nothing to say
    EXPECT_TRUE(logs.records().empty());
  }
  {
    ::setenv("LUMVEXDB_SESSION_FILE", dir.c_str(), 1);
    // With the variable naming a directory, the directory is left in place and the first record
    // logged is a warning.
    LogCapture logs;
    remove_legacy_session_file();
    EXPECT_TRUE(std::filesystem::exists(dir));
    ASSERT_FALSE(logs.records().empty());
    EXPECT_EQ(logs.records()[0].level, log::Level::Warn);
  }
  ::unsetenv("LUMVEXDB_SESSION_FILE");
  std::filesystem::remove_all(dir);
}

TEST(ServerStartup, a_port_in_use_returns_the_bind_error) {
  TestServer first;
  auto cfg = TestServer::plain_config();
  // Reuses the port the first server already holds, so the bind must fail.
  cfg.port = first.port();
  cfg.sdk = std::make_shared<testing::FakeSdk>();
  // start_local_server is called directly, bypassing the TestServer constructor that would fill in
  // an sdk, hence the one set above. It runs on the first server's context, and the future blocks
  // until it reports.
  auto result = boost::asio::co_spawn(first.io(), start_local_server(std::move(cfg)), boost::asio::use_future).get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Address already in use");
}

TEST(ServerStartup, server_mode_warns_when_it_listens_beyond_loopback) {
  const std::string warning =
      "Server mode is listening on a non-loopback address; it trusts the user named in each request and must only be "
      "reached through the Lumvex Gateway";
  struct Case {
    std::string host;
    bool standalone;
    bool warns;
  };
  for (const auto& c : std::vector<Case>{{"127.0.0.1", false, false}, {"127.0.0.2", false, false},
                                          {"0.0.0.0", false, true}, {"0.0.0.0", true, false}}) {
    SCOPED_TRACE(c.host + (c.standalone ? " standalone" : " server mode"));
    LogCapture logs;
    auto cfg = TestServer::plain_config();
    cfg.host = c.host;
    cfg.standalone = c.standalone;
    TestServer server(std::move(cfg));
    const auto* w = logs.find(warning);
    ASSERT_EQ(w != nullptr, c.warns);
    if (w) {
      EXPECT_EQ(w->level, log::Level::Warn);
      ASSERT_EQ(w->fields.size(), 1u);
      EXPECT_EQ(w->fields[0].value, "0.0.0.0");
    }
  }
}

TEST(ServerStartup, the_reaper_pass_runs_before_serving) {
  TestServer server;
  // plain_config turns background tasks off, so the one reap counted here comes from the pass made
  // during startup, before the server takes requests.
  EXPECT_EQ(server.sdk().reaps.load(), 1);
}

TEST(ServerStartup, handlers_share_the_state_built_at_start) {
  std::vector<AppState> seen;
  // seen is filled from the context's two threads, hence the mutex.
  std::mutex mu;
  auto cfg = TestServer::plain_config();
  // Replaces the handler registered under this name. AppState arrives by value, so equal pointers
  // across two requests show both copies refer to the same objects built at start.
  cfg.handlers["session_handler"] = [&](HttpRequest&, AppState state) -> Task<HttpResponse> {
    std::lock_guard lock(mu);
    seen.push_back(state);
    co_return text_response(200, "");
  };
  TestServer server(std::move(cfg));
  get(server.port(), "/api/session");
  get(server.port(), "/api/session");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].audit_log && seen[0].entra && seen[0].connect_limiter && seen[0].session_limiter);
  EXPECT_EQ(seen[0].audit_log, seen[1].audit_log);
  EXPECT_EQ(seen[0].entra, seen[1].entra);
  // Server mode, which plain_config sets, carries the same value session_idle_secs_from_env(false)
  // returned above.
  EXPECT_EQ(seen[0].session_idle_secs, 3153600000ULL);
  EXPECT_FALSE(seen[0].standalone);
}


TEST(ServerBackground, reaper_pass_logs_only_when_sessions_were_closed) {
  // Stub whose reap returns n, so one pass can report zero closed sessions and a later one two.
  struct ReapingSdk : ServerSdk {
    std::uint64_t n = 0;
    Task<bool> session_lookup(const std::string&) override { co_return false; }
    Task<bool> store_touch(const std::string&) override { co_return false; }
    bool is_vault_locked() override { return false; }
    void lock_vault() override {}
    bool has_secret_store() override { return false; }
    std::optional<std::string> storage_backend_name() override { return std::nullopt; }
    std::string storage_location() override { return {}; }
    Task<std::uint64_t> reap_expired_sessions() override { co_return n; }
    AsyncVoid flush_dirty_documents() override { co_return VoidResult{}; }
    bool has_storage_repository() override { return false; }
  };
  boost::asio::io_context io;
  ReapingSdk sdk;
  LogCapture logs;
  auto none = boost::asio::co_spawn(io, reaper_pass(sdk), boost::asio::use_future);
  io.run();
  EXPECT_EQ(none.get(), 0u);
  EXPECT_FALSE(logs.find("Closed driver pools for expired sessions"));
  sdk.n = 2;
  // run returned once the first pass finished and the context ran out of work; restart is needed
  // before run will process the second pass.
  io.restart();
  auto two = boost::asio::co_spawn(io, reaper_pass(sdk), boost::asio::use_future);
  io.run();
  EXPECT_EQ(two.get(), 2u);
  // Logged only for the pass that closed something, with the count in a field named closed.
  const auto* line = logs.find("Closed driver pools for expired sessions");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->fields.at(0).name, "closed");
  EXPECT_EQ(line->fields.at(0).value, "2");
}

TEST(ServerBackground, wake_from_sleep_locks_the_vault) {
  ManualClock clock;
  testing::FakeSdk sdk;
  WakeDetector detector(clock.wall_now(), clock.monotonic_now());
  LogCapture logs;
  // A one-second advance of the manual clock does not lock. The five-second jump_wall below does,
  // and the log line's first field reports those 5 seconds.
  clock.advance(std::chrono::seconds(1));
  wake_check(detector, clock, sdk);
  EXPECT_FALSE(sdk.locked);
  clock.jump_wall(std::chrono::seconds(5));
  wake_check(detector, clock, sdk);
  EXPECT_TRUE(sdk.locked);
  const auto* line = logs.find("Detected wake from sleep; forcing lock");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->fields.at(0).value, "5");
}

// The headless program: prints its address, serves, and stops on SIGTERM with the flush.
TEST(ServerProgram, prints_the_launch_url_and_stops_on_sigterm) {
  // Expects the program beside the test binary, found through /proc/self/exe; the test is skipped
  // rather than failed when it is absent.
  const auto program = (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "lumvexdb_server").string();
  if (!std::filesystem::exists(program)) GTEST_SKIP() << "lumvexdb_server is not built";
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  // In the child, standard output is redirected into the pipe before exec; exit status 127 marks
  // an exec that failed.
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    // Port 0 lets the system pick any free port, which the program then reports on its first line.
    execl(program.c_str(), program.c_str(), "--port", "0", "--standalone", static_cast<char*>(nullptr));
    _exit(127);
  }
  // The parent closes its copy of the write end so that read sees end-of-file if the child dies
  // before printing.
  close(out[1]);
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  // Only the first line is read, one byte at a time up to the newline. It must start with the
  // listening address and contain the http URL and the launch secret.
  ASSERT_TRUE(line.starts_with("listening on 127.0.0.1:")) << line;
  const auto url_at = line.find(" http://127.0.0.1:");
  ASSERT_NE(url_at, std::string::npos) << line;
  const std::string port = line.substr(23, line.find(' ', 23) - 23);
  // The launch secret is everything after "launch=" (7 characters) to the end of the line.
  const std::string secret = line.substr(line.find("launch=") + 7);
  auto health = testing::get(static_cast<std::uint16_t>(std::stoi(port)), "/api/health");
  EXPECT_EQ(health.status, 200u);
  auto guarded = testing::get(static_cast<std::uint16_t>(std::stoi(port)), "/api/settings-public",
                              {{"Cookie", "lumvexdb_launch=" + secret}});
  EXPECT_EQ(guarded.status, 200u);  // the launch cookie admits the guarded route
  kill(pid, SIGTERM);
  int status = 0;
  // waitpid also reaps the child; the checks below require a normal exit with status 0 after
  // SIGTERM.
  waitpid(pid, &status, 0);
  close(out[0]);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace lumvex::server
