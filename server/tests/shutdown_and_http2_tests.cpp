/*
 * Runs the server end to end on a real port to check how it shuts down, how it serves HTTP/2, and
 * how upgraded socket sessions behave over either transport. Gate lets a test park a handler
 * coroutine on the server's io_context and release it later without any timing, and entered()
 * tells the test thread that the handler has arrived. The shutdown tests send the shutdown signal,
 * probe the listener until it refuses, then check that the server task finished and the SDK
 * flushed exactly once. The HTTP/2 tests drive curl, nghttp or python3 and skip when a tool is
 * missing or a script exits with 77. The socket tests put echo_session in place of the
 * query-socket session; it reports through EchoProbe promises that the test thread waits on.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lumvex/server/error_response.hpp"
#include "lumvex/server/routes/builtin.hpp"
#include "lumvex/server/upgrade.hpp"
#include "test_server.hpp"

namespace lumvex::server {
namespace {

namespace asio = boost::asio;
using testing::Client;
using testing::get;
using testing::run_program;
using testing::TestServer;

// Holds a handler until the test lets it go; no time passes in between.
class Gate {
 public:
  // The timer lives on the strand and expires at the largest time point, so it can only finish by
  // being cancelled.
  explicit Gate(asio::io_context& io) : strand_(asio::make_strand(io)), timer_(strand_) {
    timer_.expires_at(std::chrono::steady_clock::time_point::max());
  }
  // entered_ is a one-shot promise, so each Gate serves a single wait(). The test thread learns of
  // the arrival before the handler starts waiting, which is enough because open() is checked on
  // the strand either way.
  Task<void> wait() {
    entered_.set_value();
    // Checked and awaited on the strand, so open() cannot fall in between.
    auto held = asio::co_spawn(strand_, wait_on_strand(), asio::use_awaitable);
    // Resumes the handler only after wait_on_strand returns, either at once if already open or
    // when open() cancels the timer.
    co_await std::move(held);
  }
  void open() {
    // Posted because open() is called from test threads or from other handlers. Setting open_
    // before cancelling means a wait that starts later skips the timer, and a wait already pending
    // ends with operation_aborted.
    asio::post(strand_, [this] {
      open_ = true;
      timer_.cancel();
    });
  }
  // get_future may be taken once per promise, so call this once and before wait() is likely to
  // run.
  std::future<void> entered() { return entered_.get_future(); }

 private:
  Task<void> wait_on_strand() {
    // as_tuple turns the cancellation error into a value, so open() ends the wait instead of
    // throwing out of the handler.
    if (!open_) co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  asio::strand<asio::io_context::executor_type> strand_;
  asio::steady_timer timer_;
  // Read and written only on the strand, which orders it against the timer wait.
  bool open_ = false;
  std::promise<void> entered_;
};

// One request leaves a kept-alive connection idle; shutdown must close it at once even with a
// five-minute grace.
TEST(ServerShutdown, idle_keep_alive_connections_close_at_once) {
  auto cfg = TestServer::plain_config();
  cfg.serve.shutdown_grace = std::chrono::minutes(5);
  TestServer server(std::move(cfg));
  // Storage is set to memory before serving, so flushes counts the shutdown flush for this test.
  server.sdk().storage = "memory";
  Client idle(server.port());
  EXPECT_EQ(idle.send({"GET", "/api/health", {}, {}}).status, 200u);
  server.handle().shutdown.send();
  // Far inside the five-minute bound: the idle connection did not hold the shutdown.
  EXPECT_TRUE(server.handle().server_task.wait_for(std::chrono::seconds(20)));
  // Nothing further arrives on the idle connection before the server closes it.
  EXPECT_EQ(idle.read_until_closed(), "");
  EXPECT_EQ(server.sdk().flushes.load(), 1);
  // The listener is gone, so a new connection is refused and the Client constructor throws.
  EXPECT_THROW(Client late(server.port()), std::exception);
}

TEST(ServerShutdown, a_request_in_progress_completes_before_the_end) {
  auto cfg = TestServer::plain_config();
  cfg.serve.shutdown_grace = std::chrono::minutes(5);
  std::shared_ptr<Gate> gate;
  // gate is captured by reference because it can only be built after the server exists, since it
  // needs server.io().
  cfg.handlers["session_handler"] = [&gate](HttpRequest&, AppState) -> Task<HttpResponse> {
    // A local copy keeps the Gate alive for the whole wait, even if the test resets its pointer.
    auto g = gate;
    co_await g->wait();
    co_return text_response(200, "finished");
  };
  TestServer server(std::move(cfg));
  server.sdk().storage = "memory";
  gate = std::make_shared<Gate>(server.io());
  auto entered = gate->entered();
  // get() blocks until the reply, so it runs on its own thread while the test drives shutdown.
  auto reply = std::async(std::launch::async, [&] { return get(server.port(), "/api/session"); });
  // Shutdown is sent only once the request is inside the handler, so it is truly in progress.
  entered.wait();
  server.handle().shutdown.send();
  // Once the listener refuses, every open connection has been told to finish.
  while (true) {
    try {
      Client probe(server.port());
    } catch (const std::exception&) {
      break;
    }
  }
  // The parked request keeps the server task from finishing.
  EXPECT_FALSE(server.handle().server_task.finished());
  gate->open();
  auto r = reply.get();
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "finished");
  // The server marks the last response so the client does not reuse the connection.
  EXPECT_EQ(r.header("Connection"), "close");
  EXPECT_TRUE(server.handle().server_task.wait_for(std::chrono::seconds(20)));
  EXPECT_EQ(server.sdk().flushes.load(), 1);
  gate.reset();  // its timer belongs to the server's io_context
}

// A 200 ms grace with a handler that is never released: the server must finish on the bound alone.
TEST(ServerShutdown, a_hung_request_cannot_hold_it_past_the_bound) {
  auto cfg = TestServer::plain_config();
  cfg.serve.shutdown_grace = std::chrono::milliseconds(200);
  std::shared_ptr<Gate> gate;
  cfg.handlers["session_handler"] = [&gate](HttpRequest&, AppState) -> Task<HttpResponse> {
    auto g = gate;
    co_await g->wait();  // never opened
    co_return text_response(200, "never");
  };
  TestServer server(std::move(cfg));
  server.sdk().storage = "memory";
  gate = std::make_shared<Gate>(server.io());
  auto entered = gate->entered();
  Client hung(server.port());
  // A raw write is used instead of get(), which would block forever on a reply that never comes.
  hung.write_raw("GET /api/session HTTP/1.1\r\nHost: " + server.host() + "\r\n\r\n");
  entered.wait();
  server.handle().shutdown.send();
  EXPECT_TRUE(server.handle().server_task.wait_for(std::chrono::seconds(20)));
  EXPECT_EQ(server.sdk().flushes.load(), 1);
  // The hung connection is closed without any response bytes.
  EXPECT_EQ(hung.read_until_closed(), "");
  gate.reset();
}

TEST(ServerShutdown, an_upgraded_connection_does_not_delay_the_end) {
  auto cfg = TestServer::plain_config();
  cfg.serve.shutdown_grace = std::chrono::minutes(5);
  // Both are held through shared_ptr because the handler and take_over lambdas copy what they
  // capture.
  auto held = std::make_shared<std::vector<std::shared_ptr<UpgradedConnection>>>();
  auto mu = std::make_shared<std::mutex>();
  cfg.handlers["ws_query_handler"] = [held, mu](HttpRequest&, AppState) -> Task<HttpResponse> {
    HttpResponse r;
    r.take_over = [held, mu](UpgradedConnection c) {
      auto conn = std::make_shared<UpgradedConnection>(std::move(c));
      // AnswerToWrite means the handler writes the 101 itself, done here with a blocking write
      // before the connection is stored.
      EXPECT_EQ(conn->handshake, Handshake::AnswerToWrite);
      asio::write(*conn->channel.socket(), asio::buffer(std::string("HTTP/1.1 101 Switching Protocols\r\n\r\n")));
      std::lock_guard lock(*mu);
      held->push_back(conn);
    };
    co_return r;
  };
  TestServer server(std::move(cfg));
  server.sdk().add_session("tok-live-0123456789");
  Client ws(server.port());
  ws.write_raw("GET /api/ws/query HTTP/1.1\r\nHost: " + server.host() +
               "\r\nCookie: lumvexdb_session=tok-live-0123456789\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
               "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  std::array<char, 64> buf{};
  auto n = ws.socket().read_some(asio::buffer(buf));
  EXPECT_TRUE(std::string_view(buf.data(), n).starts_with("HTTP/1.1 101 "));
  server.handle().shutdown.send();
  EXPECT_TRUE(server.handle().server_task.wait_for(std::chrono::seconds(20)));
  std::lock_guard lock(*mu);
  ASSERT_EQ(held->size(), 1u);
  // After serving ended, the taken-over socket is still open: the server neither waited for it nor
  // closed it.
  EXPECT_TRUE(held->front()->channel.socket()->is_open());
  EXPECT_EQ(held->front()->request.target, "/api/ws/query");
  held->clear();  // the socket goes while its io_context still exists
}

TEST(ServerShutdown, dropping_the_sender_shuts_down) {
  TestServer server;
  { ShutdownSender dropped = std::move(server.handle().shutdown); }
  EXPECT_TRUE(server.handle().server_task.wait_for(std::chrono::seconds(20)));
}

// An empty path means curl is absent, and callers treat that as a skip.
std::string curl_path() { return std::filesystem::exists("/usr/bin/curl") ? "/usr/bin/curl" : ""; }

TEST(ServerHttp2, prior_knowledge_clients_share_the_port) {
  if (curl_path().empty()) GTEST_SKIP() << "curl is not installed";
  TestServer server;
  const std::string base = "http://" + server.host();
  // -w prints the negotiated version and status, for example "2 200" for HTTP/2 with no upgrade
  // step.
  auto r = run_program({curl_path(), "-s", "--http2-prior-knowledge", "-o", "/dev/null", "-w",
                        "%{http_version} %{http_code}", base + "/api/health"});
  EXPECT_EQ(r.out, "2 200");
  auto post = run_program({curl_path(), "-s", "--http2-prior-knowledge", "-o", "/dev/null", "-w", "%{http_code}",
                           "-X", "POST", base + "/api/health"});
  // The health route answers POST with 405 over HTTP/2 as well.
  EXPECT_EQ(post.out, "405");
  auto body = run_program({curl_path(), "-s", "--http2-prior-knowledge", base + "/api/health"});
  EXPECT_TRUE(body.out.starts_with(R"({"status":"ok")")) << body.out;
  // An HTTP/1.1 client on the same port is still served as HTTP/1.1.
  auto h1 = run_program({curl_path(), "-s", "--http1.1", "-o", "/dev/null", "-w", "%{http_version}", base + "/"});
  EXPECT_EQ(h1.out, "1.1");
}

TEST(ServerHttp2, announces_the_settings) {
  if (!std::filesystem::exists("/usr/bin/nghttp")) GTEST_SKIP() << "nghttp is not installed";
  TestServer server;
  // -nv makes nghttp print every frame it sends and receives, so the server's SETTINGS values can
  // be matched as text.
  auto r = run_program({"/usr/bin/nghttp", "-nv", "http://" + server.host() + "/api/health"});
  for (const char* s : {"[SETTINGS_MAX_CONCURRENT_STREAMS(0x03):200]", "[SETTINGS_INITIAL_WINDOW_SIZE(0x04):1048576]",
                        "[SETTINGS_MAX_FRAME_SIZE(0x05):16384]", "[SETTINGS_MAX_HEADER_LIST_SIZE(0x06):16384]",
                        "[SETTINGS_ENABLE_CONNECT_PROTOCOL(0x08):1]"})
    EXPECT_NE(r.out.find(s), std::string::npos) << s << "\n" << r.out;
  // A connection-level WINDOW_UPDATE (stream 0) follows the SETTINGS; its payload is the 4-byte
  // increment.
  EXPECT_NE(r.out.find("WINDOW_UPDATE frame <length=4, flags=0x00, stream_id=0>"), std::string::npos);
}

TEST(ServerHttp2, many_streams_on_one_connection) {
  if (!std::filesystem::exists("/usr/bin/nghttp")) GTEST_SKIP() << "nghttp is not installed";
  TestServer server;
  std::vector<std::string> args = {"/usr/bin/nghttp", "-nv"};
  // Twenty URLs passed to one nghttp run travel as twenty streams on a single connection.
  for (int i = 0; i < 20; ++i) args.push_back("http://" + server.host() + "/api/health?i=" + std::to_string(i));
  auto r = run_program(args);
  std::size_t statuses = 0;
  // Searching again from at + 1 counts each occurrence once, so 20 responses give 20.
  for (auto at = r.out.find(":status: 200"); at != std::string::npos; at = r.out.find(":status: 200", at + 1))
    ++statuses;
  EXPECT_EQ(statuses, 20u) << r.out;
  EXPECT_EQ(r.status, 0);
}

TEST(ServerHttp2, large_bodies_pass_flow_control_and_limits_hold) {
  if (curl_path().empty()) GTEST_SKIP() << "curl is not installed";
  auto cfg = TestServer::plain_config();
  // The reply is the request body size, a colon, then 5 MiB, so both directions move large bodies
  // through flow control.
  cfg.handlers["stash_download_handler"] = [](HttpRequest& req, AppState) -> Task<HttpResponse> {
    co_return text_response(200, std::to_string(req.body.size()) + ":" + std::string(5 * 1024 * 1024, 'x'));
  };
  TestServer server(std::move(cfg));
  server.sdk().add_session("tok-live-0123456789");
  // The process id in the directory name keeps concurrent runs from sharing the file.
  const auto dir = std::filesystem::temp_directory_path() / ("lumvex-h2-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto big = dir / "big.json";
  { std::ofstream(big) << std::string(20 * 1024 * 1024, 'a'); }
  const std::vector<std::string> common = {curl_path(), "-s", "--http2-prior-knowledge", "-H",
                                           "Cookie: lumvexdb_session=tok-live-0123456789", "-H",
                                           "Content-Type: application/json", "--data-binary", "@" + big.string()};
  auto args = common;
  args.push_back("http://" + server.host() + "/api/download");
  auto r = run_program(args);
  // The handler saw the whole upload: the size before the colon is 20971520.
  EXPECT_EQ(r.out.substr(0, r.out.find(':')), std::to_string(20 * 1024 * 1024));
  // The reply is complete: 8 digits, the colon, and 5242880 bytes, giving 5242889 in total.
  EXPECT_EQ(r.out.size(), std::to_string(20 * 1024 * 1024).size() + 1 + 5 * 1024 * 1024);
  args = common;
  // The same 20 MiB body sent to the log-level route is refused with 413, so that route's body
  // limit still holds over HTTP/2.
  args.insert(args.end(), {"-o", "/dev/null", "-w", "%{http_code}", "http://" + server.host() + "/api/debug/log-level"});
  EXPECT_EQ(run_program(args).out, "413");
  std::filesystem::remove_all(dir);
}

TEST(ServerHttp2, graceful_shutdown_announces_goaway_and_finishes_open_streams) {
  if (!std::filesystem::exists("/usr/bin/nghttp")) GTEST_SKIP() << "nghttp is not installed";
  auto cfg = TestServer::plain_config();
  cfg.serve.shutdown_grace = std::chrono::minutes(5);
  std::shared_ptr<Gate> gate;
  cfg.handlers["session_handler"] = [&gate](HttpRequest&, AppState) -> Task<HttpResponse> {
    auto g = gate;
    co_await g->wait();
    co_return text_response(200, "finished");
  };
  TestServer server(std::move(cfg));
  gate = std::make_shared<Gate>(server.io());
  auto entered = gate->entered();
  auto client = std::async(std::launch::async, [&] {
    return run_program({"/usr/bin/nghttp", "-v", "http://" + server.host() + "/api/session"});
  });
  entered.wait();
  // Shutdown is sent while the stream is parked in the handler; the probe loop below waits for the
  // listener to close.
  server.handle().shutdown.send();
  while (true) {
    try {
      Client probe(server.port());
    } catch (const std::exception&) {
      break;
    }
  }
  gate->open();
  auto r = client.get();
  // The client sees GOAWAY, yet the open stream still gets its status and body.
  EXPECT_NE(r.out.find("recv GOAWAY frame"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(":status: 200"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("finished"), std::string::npos) << r.out;
  EXPECT_TRUE(server.handle().server_task.wait_for(std::chrono::seconds(20)));
  gate.reset();
}

TEST(ServerHttp2, a_broken_frame_gets_goaway_and_a_close) {
  TestServer server;
  Client c(server.port());
  // The preface, then a SETTINGS frame on stream 1 (a protocol error).
  c.write_raw(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\x00\x00\x00\x04\x00\x00\x00\x00\x01", 9));
  const std::string got = c.read_until_closed();
  // The server's SETTINGS, then a GOAWAY frame (type 7).
  bool goaway = false;
  // Walks HTTP/2 frames: each has a 9-byte header with a 24-bit big-endian length in its first
  // three bytes and the type in the fourth. A SETTINGS frame of length 30 moves at from 0 to 39,
  // and the loop stops when less than a full header is left.
  for (std::size_t at = 0; at + 9 <= got.size();) {
    const std::size_t len = (static_cast<unsigned char>(got[at]) << 16) | (static_cast<unsigned char>(got[at + 1]) << 8) |
                            static_cast<unsigned char>(got[at + 2]);
    if (got[at + 3] == 7) goaway = true;
    at += 9 + len;
  }
  EXPECT_TRUE(goaway);
}

TEST(ServerHttp2, extended_connect_websocket_with_a_foreign_origin_is_refused) {
  const std::string script = (std::filesystem::path(__FILE__).parent_path() / "h2_connect.py").string();
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "python3 is not installed";
  TestServer server;
  server.sdk().add_session("tok-live-0123456789");
  // The helper script makes an extended CONNECT with the given origin and session token, then
  // prints the status and body it receives.
  auto foreign = run_program({"/usr/bin/python3", script, std::to_string(server.port()), "https://evil.example",
                              "tok-live-0123456789"});
  // Exit status 77 is how the script reports that its HTTP/2 library is missing.
  if (foreign.status == 77) GTEST_SKIP() << "python3 h2 is not available";
  EXPECT_EQ(foreign.out, "403 Forbidden \u2014 Origin not allowed for WebSocket upgrade");
  auto same = run_program({"/usr/bin/python3", script, std::to_string(server.port()), "http://" + server.host(),
                           "tok-live-0123456789"});
  // A same-host origin passes the origin check, and the answer then begins with 501.
  EXPECT_TRUE(same.out.starts_with("501 ")) << same.out;
}

// ---- socket sessions over either transport ----

// What the echo session saw, for the test thread to wait on.
class EchoProbe {
 public:
  // Each promise can be set once, so once() turns every echo after the first, and any repeated
  // end, into a no-op.
  void echoed() { once(echoed_set_, [&] { echoed_.set_value(); }); }
  void read_ended(boost::system::error_code ec) { once(ended_set_, [&] { ended_.set_value(ec); }); }
  std::future<void> first_echo() { return echoed_.get_future(); }
  std::future<boost::system::error_code> read_end() { return ended_.get_future(); }
  // Counts sessions whose 101 or CONNECT answer the server had already sent, which HTTP/2 streams
  // get and HTTP/1.1 upgrades do not.
  std::atomic<int> answered_by_server{0};
  std::shared_ptr<Gate> before_reading;  // when set, the session waits on it before its first read

 private:
  // The session runs on server threads while the test thread takes futures, so the flag is checked
  // and set under mu_.
  template <class F>
  void once(bool& flag, F f) {
    std::lock_guard lock(mu_);
    if (flag) return;
    flag = true;
    f();
  }
  std::mutex mu_;
  bool echoed_set_ = false;
  bool ended_set_ = false;
  std::promise<void> echoed_;
  std::promise<boost::system::error_code> ended_;
};

// Echoes every byte back over whichever transport it was given, then closes.
Task<void> echo_session(std::shared_ptr<UpgradedConnection> c, std::shared_ptr<EchoProbe> probe) {
  // On an HTTP/1.1 upgrade the session must write the 101 itself before echoing; if that fails, it
  // stops without reporting.
  if (c->handshake == Handshake::AnswerToWrite) {
    auto answer = c->channel.write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
    auto sent = co_await std::move(answer);
    if (sent.error) co_return;
  } else {
    ++probe->answered_by_server;
  }
  // Bytes that arrived right behind the request are echoed first, so none are lost before the
  // first read.
  if (!c->preread.empty()) {
    auto early = c->channel.write(c->preread);
    co_await std::move(early);
  }
  // A gate, when set, delays every read, so the test can watch the stream's window fill while
  // nothing is consumed.
  if (auto gate = probe->before_reading) {
    auto held = gate->wait();
    co_await std::move(held);
  }
  std::vector<char> buf(64 * 1024);
  while (true) {
    auto read = c->channel.read_some(buf);
    auto got = co_await std::move(read);
    // Any read error, including eof and reset, ends the loop and is reported once for the test to
    // inspect.
    if (got.error) {
      probe->read_ended(got.error);
      break;
    }
    auto echo = c->channel.write(std::string_view(buf.data(), got.bytes));
    auto sent = co_await std::move(echo);
    // A failed write ends the session without counting an echo.
    if (sent.error) break;
    probe->echoed();
  }
  c->channel.close();
}

// The query socket route with its guard, then the echo session in place of the real one.
LocalServerConfig echo_config(const std::shared_ptr<EchoProbe>& probe) {
  auto cfg = TestServer::plain_config();
  cfg.handlers["ws_query_handler"] = [probe](HttpRequest& req, AppState state) -> Task<HttpResponse> {
    // The guard runs first; a refusal is sent back as an ordinary response and no session starts.
    auto guard = ws_upgrade_guard(req, state, "ws_query");
    if (auto refusal = co_await std::move(guard)) co_return std::move(*refusal);
    HttpResponse r;
    r.take_over = [probe](UpgradedConnection c) {
      auto conn = std::make_shared<UpgradedConnection>(std::move(c));
      // The session is spawned detached on the channel's executor so take_over returns at once;
      // the shared_ptr keeps the connection alive for the whole session.
      auto ex = conn->channel.get_executor();
      asio::co_spawn(ex, echo_session(conn, probe), asio::detached);
    };
    co_return r;
  };
  return cfg;
}

class SocketStream : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every scenario runs the python3 script, so without python3 the whole fixture skips.
    if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "python3 is not installed";
  }
  // Runs one scenario of h2_ws.py against the server.
  static testing::RunResult run_scenario(TestServer& server, const std::string& scenario) {
    const std::string script = (std::filesystem::path(__FILE__).parent_path() / "h2_ws.py").string();
    return run_program({"/usr/bin/python3", script, std::to_string(server.port()), "tok-live-0123456789", scenario});
  }
  // Each test gets a fresh probe, so its promises and counter start unset.
  std::shared_ptr<EchoProbe> probe_ = std::make_shared<EchoProbe>();
};

TEST_F(SocketStream, echoes_over_an_http2_stream_while_other_streams_are_served) {
  TestServer server(echo_config(probe_));
  server.sdk().add_session("tok-live-0123456789");
  auto r = run_scenario(server, "echo");
  if (r.status == 77) GTEST_SKIP() << "python3 h2 is not available";
  // 3 MiB each way is three times either side's window: both directions wait on updates.
  EXPECT_EQ(r.out, "connect 200\necho hello\nget 200\nbig same\nended\n");
  EXPECT_EQ(r.status, 0);
  auto end = probe_->read_end();
  ASSERT_EQ(end.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // The client ended its stream cleanly, and the session read that as eof.
  EXPECT_EQ(end.get(), asio::error::eof);
  // The stream was answered by the server, so the session did not write a 101.
  EXPECT_EQ(probe_->answered_by_server.load(), 1);
}

TEST_F(SocketStream, an_unread_stream_holds_its_window_until_the_session_reads) {
  auto cfg = echo_config(probe_);
  std::shared_ptr<Gate> gate;
  // The client's ordinary request is what lets the session start reading.
  cfg.handlers["health_handler"] = [&gate](HttpRequest&, AppState) -> Task<HttpResponse> {
    // Opening from another handler releases the session's first read from the server side.
    gate->open();
    co_return text_response(200, "released");
  };
  TestServer server(std::move(cfg));
  server.sdk().add_session("tok-live-0123456789");
  gate = std::make_shared<Gate>(server.io());
  probe_->before_reading = gate;
  auto r = run_scenario(server, "hold");
  if (r.status == 77) GTEST_SKIP() << "python3 h2 is not available";
  // Exactly the 1 MiB stream window went out and none came back before the read.
  EXPECT_EQ(r.out, "connect 200\nheld 1048576 0 open\nget 200\necho same\nended\n");
  // Both are released here because the Gate's timer belongs to the server's io_context, and the
  // fixture's probe would otherwise outlive the server.
  probe_->before_reading.reset();
  gate.reset();
}

TEST_F(SocketStream, a_client_reset_ends_the_sessions_read) {
  TestServer server(echo_config(probe_));
  server.sdk().add_session("tok-live-0123456789");
  auto r = run_scenario(server, "reset");
  if (r.status == 77) GTEST_SKIP() << "python3 h2 is not available";
  // The scenario resets the stream after one echo.
  EXPECT_EQ(r.out, "connect 200\necho hello\nreset\n");
  auto end = probe_->read_end();
  ASSERT_EQ(end.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // A reset, not the end of the connection that followed it.
  EXPECT_EQ(end.get(), asio::error::connection_reset);
}

TEST_F(SocketStream, a_guard_refusal_over_extended_connect_opens_no_session) {
  TestServer server(echo_config(probe_));  // no live session for the token
  auto r = run_scenario(server, "echo");
  if (r.status == 77) GTEST_SKIP() << "python3 h2 is not available";
  // Refused before the handler's guard (the session cookie is checked first): an ordinary answer.
  EXPECT_TRUE(r.out.starts_with("connect 401\nrefused {\"error\":{\"code\":\"SESSION_NOT_FOUND\"")) << r.out;
  // No session started, so nothing was counted.
  EXPECT_EQ(probe_->answered_by_server.load(), 0);
}

TEST_F(SocketStream, shutdown_does_not_wait_for_an_open_http2_socket_stream) {
  auto cfg = echo_config(probe_);
  cfg.serve.shutdown_grace = std::chrono::minutes(5);
  TestServer server(std::move(cfg));
  server.sdk().storage = "memory";
  server.sdk().add_session("tok-live-0123456789");
  auto first = probe_->first_echo();
  // The scenario blocks until the client finishes, so it runs on its own thread while the test
  // sends shutdown.
  auto client = std::async(std::launch::async, [&] { return run_scenario(server, "shutdown"); });
  // Shutdown waits until the stream has echoed once, so a live socket stream is open when serving
  // ends.
  ASSERT_EQ(first.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  server.handle().shutdown.send();
  // Far inside the five-minute bound, as for a socket upgraded from HTTP/1.1.
  EXPECT_TRUE(server.handle().server_task.wait_for(std::chrono::seconds(20)));
  EXPECT_EQ(server.sdk().flushes.load(), 1);
  // The stream outlives the end of serving: GOAWAY, still echoed, then ended by the client.
  auto r = client.get();
  if (r.status == 77) GTEST_SKIP() << "python3 h2 is not available";
  // GOAWAY arrives, yet the open stream keeps echoing until the client ends it.
  EXPECT_EQ(r.out, "connect 200\necho hello\ngoaway 0\necho after goaway\nended\n");
}

TEST(SocketSession, the_same_session_echoes_over_an_upgraded_http1_connection) {
  auto probe = std::make_shared<EchoProbe>();
  TestServer server(echo_config(probe));
  server.sdk().add_session("tok-live-0123456789");
  Client ws(server.port());
  // Bytes sent right behind the request reach the session before its first read.
  ws.write_raw("GET /api/ws/query HTTP/1.1\r\nHost: " + server.host() + "\r\nOrigin: http://" + server.host() +
               "\r\nCookie: lumvexdb_session=tok-live-0123456789\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
               "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\nearly");
  // Blocks until exactly n bytes arrive, so separate reads cannot split or merge the expected
  // replies.
  auto read_exactly = [&ws](std::size_t n) {
    std::string got(n, '\0');
    asio::read(ws.socket(), asio::buffer(got));
    return got;
  };
  const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
  // The 101 written by the session, followed at once by the early bytes echoed back from preread.
  EXPECT_EQ(read_exactly(answer.size() + 5), answer + "early");
  ws.write_raw("hello");
  EXPECT_EQ(read_exactly(5), "hello");
  // Half-closing the sending side gives the session eof, and after that it closes the socket.
  ws.socket().shutdown(asio::ip::tcp::socket::shutdown_send);
  EXPECT_EQ(ws.read_until_closed(), "");
  auto end = probe->read_end();
  ASSERT_EQ(end.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(end.get(), asio::error::eof);
  // Zero, because over HTTP/1.1 the session wrote its own answer.
  EXPECT_EQ(probe->answered_by_server.load(), 0);
}

}  // namespace
}  // namespace lumvex::server
