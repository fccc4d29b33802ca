// The query and chat sockets over the program's own wiring and a real socket, driven by an
// independent WebSocket client: bound to their session and to the program's lock, counted
// with the session's requests, answering pings while they work, and bounded in what they
// hold for a client that floods them.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "settings_http_fixture.hpp"

namespace lumvex::server::routes::settings_testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Two levels above this source file's directory; ws_driver.py and acceptance/fake_openai.py are
// looked up from here, so the scripts must sit at those paths relative to the test source.
const fs::path kTestsDir = fs::path(__FILE__).parent_path().parent_path();

// A program with its standard input and output on pipes: a command goes in as a line, its
// answer comes back as a line.
class Child {
 public:
  // The child's stdin is the read end of `in` and its stdout the write end of `out`; dup2 gives
  // the new descriptors 0 and 1 without close-on-exec, so they survive execv while the originals
  // close.
  explicit Child(const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      std::vector<char*> args;
      // execv wants non-const char pointers; the strings stay alive in the caller's vector until
      // execv replaces the process.
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // The parent closed the ends it does not use, so the child's exit shows up as end of file on
    // out_.
    in_ = in[1];
    out_ = out[0];
  }
  // Closing stdin first gives the child end of input before SIGTERM, and waitpid reaps it so no
  // zombie is left; out_ closes only after the child is gone.
  ~Child() {
    if (in_ >= 0) ::close(in_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  // A copy would close the same descriptors and kill the same pid a second time.
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The next line it writes; "<none>" when none comes within the limit.
  std::string line(std::chrono::milliseconds limit = 30s) {
    // One deadline for the whole call, so several partial reads cannot stretch the wait past
    // limit.
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // A line already buffered is returned without polling; anything after it stays for the next
      // call, e.g. "open\nsent\n" gives "open" and keeps "sent\n".
      if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
        std::string l = buffered_.substr(0, nl);
        buffered_.erase(0, nl + 1);
        return l;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "<none>";
      char buf[65536];
      const auto n = ::read(out_, buf, sizeof buf);
      // Zero means the child closed its output.
      if (n <= 0) return "<none>";
      buffered_.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Each command is expected to yield exactly one answer line; a command that yielded none would
  // leave its late answer to be read by the next ask.
  std::string ask(const std::string& command) {
    const std::string l = command + "\n";
    // A short write counts as a failure too.
    if (::write(in_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) return "<write failed>";
    return line();
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffered_;
};

// An unset variable gives an empty string, which the PostgreSQL tests take as the reason to skip.
std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

class WsSessions : public SettingsHttp {
 protected:
  void SetUp() override {
    SettingsHttp::SetUp();
    // The driver needs Python's websockets module; without it every test of the fixture is
    // skipped.
    if (st::run_program({"/usr/bin/python3", "-c", "import websockets"}).status != 0)
      GTEST_SKIP() << "python3-websockets is not installed";
  }

  std::unique_ptr<Child> client(const std::string& token) {
    // Both the launch cookie and the session cookie go on the upgrade, so the server can judge the
    // socket by its session.
    const std::string cookie = std::string("lumvexdb_launch=") + kLaunch + "; lumvexdb_session=" + token;
    return std::make_unique<Child>(std::vector<std::string>{
        "/usr/bin/python3", (kTestsDir / "ws_driver.py").string(), std::to_string(handle_->local_port), cookie});
  }
  // A query socket with one statement answered on it.
  std::unique_ptr<Child> query_socket(const std::string& token) {
    // Expectations rather than assertions, so a failing socket is still returned; the statement
    // uses one request of the session's budget.
    auto c = client(token);
    EXPECT_EQ(c->ask("open /api/ws/query"), "open");
    EXPECT_EQ(c->ask(R"(send {"sql": "SELECT 1 AS n"})"), "sent");
    // Only the start of "columns" and "complete" is compared; the rest of those messages is not
    // fixed here.
    EXPECT_EQ(c->ask("recv 10").substr(0, 18), R"({"type":"columns",)");
    EXPECT_EQ(c->ask("recv 10"), R"({"type":"batch","rows":[[1]],"batch":1})");
    EXPECT_EQ(c->ask("recv 10").substr(0, 19), R"({"type":"complete",)");
    return c;
  }

  std::string connect_postgres() {
    JsonValue body = JsonValue::object();
    body.set("type", JsonValue::string("postgres"));
    body.set("host", JsonValue::string(env_text("LUMVEX_TEST_PG_HOST")));
    // number_text sends the port as a JSON number, not a string.
    body.set("port", JsonValue::number_text(env_text("LUMVEX_TEST_PG_PORT")));
    body.set("username", JsonValue::string(env_text("LUMVEX_TEST_PG_USER")));
    body.set("password", JsonValue::string(env_text("LUMVEX_TEST_PG_PASSWORD")));
    body.set("database", JsonValue::string(env_text("LUMVEX_TEST_PG_DATABASE")));
    body.set("ssl_mode", JsonValue::string("disable"));
    auto r = call("POST", "/api/connect", write_json(body));
    EXPECT_EQ(r.status, 200u) << r.body;
    const JsonValue* t = r.data() ? r.data()->find("token") : nullptr;
    // Without a string token in the answer the result is empty, and later calls with it fail on
    // their own.
    return t && t->is_string() ? t->as_string() : std::string();
  }

  // A server that pings every 100 ms and drops a peer silent for the limit, and a PostgreSQL
  // session on it.
  std::string start_with_quick_keep_alive(std::chrono::milliseconds silence_limit = 400ms) {
    SettingsStart o;
    o.ws_ping_interval = 100ms;
    o.ws_silence_limit = silence_limit;
    start(o);
    return connect_postgres();
  }

  void reap() {
    // co_spawn with use_future makes the test thread block until the reap finished on io_; its
    // result is discarded.
    auto reaping = [this]() -> Task<void> { (void)co_await wiring_->adapter->reap_expired_sessions(); };
    boost::asio::co_spawn(io_, reaping(), boost::asio::use_future).get();
  }
  // The session store forgets the token, as when its idle time ran out.
  void expire(const std::string& token) {
    // Removing only the store entry and then calling reap() reproduces an idle expiry without
    // waiting for the idle time.
    auto removing = [this, token]() -> Task<void> { (void)co_await wiring_->sdk->session_store()->store_remove(token); };
    boost::asio::co_spawn(io_, removing(), boost::asio::use_future).get();
  }
};

// The lock is requested with a's token yet closes b's socket as well, and both routes refuse
// upgrades with 423 until unlock.
TEST_F(WsSessions, lock_closes_every_socket_and_upgrades_wait_for_unlock) {
  start();
  const auto a = connect("a.db");
  const auto b = connect("b.db");
  auto first = query_socket(a);
  auto second = query_socket(b);
  ASSERT_EQ(call("POST", "/api/lock", "", a).status, 200u);
  EXPECT_EQ(first->ask("closed 5"), "closed 1008 Locked");
  EXPECT_EQ(second->ask("closed 5"), "closed 1008 Locked");
  auto late = client(a);
  EXPECT_EQ(late->ask("open /api/ws/query"), "refused 423");
  EXPECT_EQ(late->ask("open /api/ws/ai-chat"), "refused 423");
  unlock();
  auto after = query_socket(a);
  // "closed 0.3" answering "open" means no close came within 0.3 seconds.
  EXPECT_EQ(after->ask("closed 0.3"), "open");
}

// Each case opens fresh files, so the ending and the staying session never share a database with
// an earlier case.
TEST_F(WsSessions, a_socket_ends_with_its_session) {
  enum class End { Disconnect, Reaper, NewConnect };
  const std::pair<End, const char*> cases[] = {
      {End::Disconnect, "disconnect"}, {End::Reaper, "idle reaper"}, {End::NewConnect, "replaced by a new connect"}};
  start();
  for (const auto& [how, name] : cases) {
    const auto ending = connect(std::string(name) + ".db");
    const auto staying = connect(std::string(name) + "-other.db");
    auto gone = query_socket(ending);
    auto kept = query_socket(staying);
    switch (how) {
      case End::Disconnect: EXPECT_EQ(call("POST", "/api/disconnect", "", ending).status, 200u); break;
      case End::Reaper:
        expire(ending);
        reap();
        break;
      case End::NewConnect: {
        const auto path = (dir_ / "dbs" / "again.db").string();
        // A connect carrying the ending token replaces its session, which must close the socket
        // bound to the old one.
        EXPECT_EQ(call("POST", "/api/connect", R"({"type":"sqlite","host":")" + path + R"(","create_if_missing":true})", ending).status, 200u);
        break;
      }
    }
    EXPECT_EQ(gone->ask("closed 5"), "closed 1008 Session ended") << name;
    EXPECT_EQ(kept->ask("closed 0.3"), "open") << name;
    // The kept socket must still serve statements, not merely stay open.
    EXPECT_EQ(kept->ask(R"(send {"sql": "SELECT 2 AS n"})"), "sent");
    EXPECT_EQ(kept->ask("recv 10").substr(0, 18), R"({"type":"columns",)") << name;
  }
}

TEST_F(WsSessions, statements_count_with_the_session_requests) {
  // Worked count: a budget of 30 minus the upgrade and the first statement leaves 28, so of 60
  // repeated statements 28 complete and 32 are refused.
  SettingsEnvVar budget("LUMVEXDB_RATE_LIMIT_MAX", "30");
  start();
  const auto token = connect();
  auto c = query_socket(token);
  ASSERT_EQ(c->ask(R"(repeat 60 {"sql": "SELECT 1 AS n"})"), "sent");
  int ran = 0, refused = 0;
  // Each statement ends in exactly one "complete" or one rate-limit error; columns and batch
  // messages are skipped, and anything else fails the test.
  while (ran + refused < 60) {
    const auto m = c->ask("recv 10");
    if (m.starts_with(R"({"type":"complete")")) ++ran;
    else if (m == R"({"type":"error","message":"Too many requests; try again shortly."})") ++refused;
    else if (!m.starts_with(R"({"type":"columns")") && !m.starts_with(R"({"type":"batch")")) FAIL() << m;
  }
  // The upgrade and the first statement took two of the 30.
  EXPECT_EQ(ran, 28);
  EXPECT_EQ(refused, 32);
  // The HTTP request is refused as well, because sockets and requests draw on the same budget.
  EXPECT_EQ(call("GET", "/api/metadata", "", token).status, 429u) << "one budget for the session";
  // A refused statement does not close the socket.
  EXPECT_EQ(c->ask("closed 0.2"), "open");
}

TEST_F(WsSessions, a_long_statement_keeps_its_socket_and_answers_pings) {
  if (env_text("LUMVEX_TEST_PG_PORT").empty()) GTEST_SKIP() << "LUMVEX_TEST_PG_* not set";
  auto c = client(start_with_quick_keep_alive());
  ASSERT_EQ(c->ask("open /api/ws/query"), "open");
  ASSERT_EQ(c->ask(R"(send {"sql": "SELECT pg_sleep(2) IS NULL AS slept"})"), "sent");
  // 500 ms is past the 400 ms silence limit while pg_sleep(2) is still running.
  std::this_thread::sleep_for(500ms);  // well past the silence limit
  EXPECT_EQ(c->ask("ping 1"), "pong") << "pings are answered while the statement runs";
  EXPECT_EQ(c->ask("recv 10").substr(0, 18), R"({"type":"columns",)");
  EXPECT_EQ(c->ask("recv 10"), R"({"type":"batch","rows":[[false]],"batch":1})");
  EXPECT_EQ(c->ask("recv 10").substr(0, 19), R"({"type":"complete",)");
  EXPECT_EQ(c->ask("closed 0.3"), "open");
}

// A peer that reads nothing while its statement runs answers none of the pings: the silence
// is the server's own while it owes the answer, so the answer is still delivered.
TEST_F(WsSessions, a_peer_that_answers_no_ping_still_gets_its_long_statement) {
  if (env_text("LUMVEX_TEST_PG_PORT").empty()) GTEST_SKIP() << "LUMVEX_TEST_PG_* not set";
  // The limit leaves a loaded machine room to start the statement before it would apply.
  auto c = client(start_with_quick_keep_alive(1s));
  // The statement runs three seconds against a one-second silence limit; the answer must still
  // arrive whole as columns, batch and complete.
  const auto got = c->ask(R"(mute /api/ws/query 4 {"sql": "SELECT pg_sleep(3) IS NULL AS slept"})");
  EXPECT_TRUE(got.starts_with("got columns,batch,complete")) << got;
}

// The chat socket during a streamed answer of the stand-in provider.
class ChatSockets : public WsSessions {
 protected:
  void SetUp() override {
    WsSessions::SetUp();
    // GTEST_SKIP in the base SetUp only returns from that function, so the skip is checked again
    // here.
    if (IsSkipped()) return;
    fs::create_directories(dir_ / "fake");
    fake_ = std::make_unique<Child>(std::vector<std::string>{
        "/usr/bin/python3", (kTestsDir / "acceptance" / "fake_openai.py").string(), (dir_ / "fake").string()});
    const std::string port = fake_->line(10s);
    ASSERT_NE(port, "<none>");
    env_.emplace_back(std::make_unique<SettingsEnvVar>("LUMVEXDB_AI_PROVIDER", "openai"));
    env_.emplace_back(std::make_unique<SettingsEnvVar>("LUMVEXDB_AI_API_KEY", "test-key"));
    env_.emplace_back(std::make_unique<SettingsEnvVar>("LUMVEXDB_AI_MODEL", "fake-model"));
    // The provider settings are set before start() so that start-up picks them up.
    env_.emplace_back(std::make_unique<SettingsEnvVar>("LUMVEXDB_AI_BASE_URL", "http://127.0.0.1:" + port + "/v1"));
    start();
    // The provider is made in the background at start-up.
    for (int i = 0; i < 100 && !wiring_->ai_provider->get(); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(wiring_->ai_provider->get());
  }
  void TearDown() override {
    // The server stops before the fake provider is killed, so no turn is still calling it.
    stop();
    fake_.reset();
    env_.clear();
    SettingsHttp::TearDown();
  }
  // A chat socket whose answer streams for the next 20 seconds.
  std::unique_ptr<Child> streaming(const std::string& token) {
    auto c = client(token);
    EXPECT_EQ(c->ask("open /api/ws/ai-chat"), "open");
    EXPECT_EQ(c->ask("recv 10"), R"({"type":"status","state":"ready"})");
    EXPECT_EQ(c->ask(R"(send {"messages": [{"role": "user", "content": "slow stream"}], "schema": "main"})"), "sent");
    EXPECT_EQ(c->ask("recv 10"), R"({"type":"status","state":"thinking"})");
    std::string m;
    // Up to 20 messages are read while waiting for the first chunk, so status or other messages
    // before it are tolerated.
    for (int i = 0; i < 20 && !m.starts_with(R"({"type":"chunk")"); ++i) m = c->ask("recv 10");
    EXPECT_TRUE(m.starts_with(R"({"type":"chunk")")) << m;
    return c;
  }

  std::unique_ptr<Child> fake_;
  std::vector<std::unique_ptr<SettingsEnvVar>> env_;
};

TEST_F(ChatSockets, pings_are_answered_while_messages_wait_for_the_turn) {
  auto c = streaming(connect());
  // A hundred messages queued behind the running turn must not delay the pong.
  ASSERT_EQ(c->ask(R"(repeat 100 {"type": "set_review_all", "value": true})"), "sent");
  EXPECT_EQ(c->ask("ping 2"), "pong");
  EXPECT_TRUE(c->ask("recv 5").starts_with(R"({"type":"chunk")")) << "the answer goes on";
}

TEST_F(ChatSockets, a_client_flooding_a_turn_is_closed_with_the_policy_code) {
  auto c = streaming(connect());
  const auto sent = c->ask("flood 12 1000000");
  // The driver may already see the close while it floods, so either answer passes.
  EXPECT_TRUE(sent == "sent" || sent.starts_with("closed 1008")) << sent;
  EXPECT_EQ(c->ask("closed 5"), "closed 1008 Too many messages while busy");
  // The fake provider writes "slow-ended" when its slow stream stops; this waits up to 50 × 100 ms
  // = 5 s.
  for (int i = 0; i < 50 && !fs::exists(dir_ / "fake" / "slow-ended"); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(fs::exists(dir_ / "fake" / "slow-ended")) << "the provider call ended with the socket";
}

TEST_F(ChatSockets, a_waiting_chat_socket_ends_with_its_session) {
  // true ends the session with a disconnect, false with expiry and the reaper, while the socket
  // waits at "ready".
  const std::pair<bool, const char*> cases[] = {{true, "disconnect"}, {false, "idle reaper"}};
  for (const auto& [disconnect, name] : cases) {
    const auto token = connect(std::string(name) + ".db");
    auto c = client(token);
    ASSERT_EQ(c->ask("open /api/ws/ai-chat"), "open") << name;
    ASSERT_EQ(c->ask("recv 10"), R"({"type":"status","state":"ready"})") << name;
    if (disconnect) {
      EXPECT_EQ(call("POST", "/api/disconnect", "", token).status, 200u) << name;
    } else {
      expire(token);
      reap();
    }
    EXPECT_EQ(c->ask("closed 5"), "closed 1008 Session ended") << name;
  }
}

TEST_F(ChatSockets, lock_ends_a_streaming_turn_and_its_provider_call) {
  const auto token = connect();
  auto c = streaming(token);
  ASSERT_EQ(call("POST", "/api/lock", "", token).status, 200u);
  // The lock closes a socket in the middle of a streaming turn, not only idle ones.
  EXPECT_EQ(c->ask("closed 5"), "closed 1008 Locked");
  for (int i = 0; i < 50 && !fs::exists(dir_ / "fake" / "slow-ended"); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(fs::exists(dir_ / "fake" / "slow-ended")) << "the provider call ended with the socket";
}

}  // namespace
}  // namespace lumvex::server::routes::settings_testing
