// Limits of the HTTP/1.1 serving: guards on the head, body and write time limits, the
// connection cap, and what the connect limiter and the request log see.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <memory>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "lumvex/server/middleware.hpp"
#include "test_server.hpp"

namespace lumvex::server {
namespace {

using testing::TestServer;
using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kToken = "tok-live-0123456789";

// A plain loopback socket whose every wait has a deadline, so no test can hang on the server.
class Raw {
 public:
  // A receive buffer set small keeps what the kernel takes in for a reader that does not read.
  explicit Raw(std::uint16_t port, const char* source = nullptr, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    if (source != nullptr) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      ::inet_pton(AF_INET, source, &from.sin_addr);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  ~Raw() { ::close(fd_); }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;

  bool connected() const { return connected_; }
  bool write(std::string_view bytes) {
    while (!bytes.empty()) {
      auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Reads until the peer closes or the budget runs out; closed() tells which.
  std::string read_until_closed(milliseconds budget, std::size_t max_bytes = SIZE_MAX) {
    std::string out;
    closed_ = false;
    const auto deadline = SteadyClock::now() + budget;
    char buf[64 * 1024];
    while (out.size() < max_bytes) {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - SteadyClock::now()).count();
      if (left <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
      auto n = ::recv(fd_, buf, std::min(sizeof buf, max_bytes - out.size()), 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  bool closed() const { return closed_; }
  // Nothing to read and still open after the wait.
  bool quiet_for(milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) == 0;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
};

std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// Handlers that count their calls and answer with their name.
HandlerRegistry counting_handlers(std::shared_ptr<std::atomic<int>> calls) {
  HandlerRegistry reg;
  for (const auto& row : route_table())
    for (const auto& name : row.handlers)
      reg[name] = [name, calls](HttpRequest& req, AppState) -> Task<HttpResponse> {
        ++*calls;
        co_return text_response(200, name + " " + std::to_string(req.body.size()));
      };
  return reg;
}

TEST(ServerHeadGuard, refused_heads_are_answered_without_reading_the_body_and_closed) {
  struct Case {
    const char* name;
    bool desktop;
    std::string head;  // after the request line; Host is added unless the row gives one
    const char* status;
  };
  const std::string json = "Content-Type: application/json\r\n";
  const std::string live = std::string("Cookie: lumvexdb_session=") + kToken + "\r\n";
  const std::string big = "Content-Length: 32505855\r\n";
  const std::vector<Case> cases = {
      {"foreign host", false, "Host: evil.example:80\r\n" + json + live + big, "HTTP/1.1 403 "},
      {"cross-site origin", false, "Origin: http://evil.example\r\n" + json + live + big, "HTTP/1.1 403 "},
      {"cross-site fetch", false, "Sec-Fetch-Site: cross-site\r\n" + json + live + big, "HTTP/1.1 403 "},
      {"not json", false, "Content-Type: text/plain\r\n" + live + big, "HTTP/1.1 415 "},
      {"no session", false, json + big, "HTTP/1.1 401 "},
      {"dead session", false, json + "Cookie: lumvexdb_session=gone\r\n" + big, "HTTP/1.1 401 "},
      {"chunked, no session", false, json + "Transfer-Encoding: chunked\r\n", "HTTP/1.1 401 "},
      {"no launch secret", true, json + live + big, "HTTP/1.1 401 "},
      {"expect 100, no session", false, json + "Expect: 100-continue\r\n" + big, "HTTP/1.1 401 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto cfg = TestServer::plain_config();
    cfg.handlers = counting_handlers(calls);
    if (c.desktop) {
      cfg.standalone = true;
      cfg.launch_secret = SecretString("s3cret");
    }
    TestServer server(std::move(cfg));
    server.sdk().add_session(kToken);
    Raw raw(server.port());
    ASSERT_TRUE(raw.connected());
    std::string head = "POST /api/download HTTP/1.1\r\n";
    if (c.head.find("Host:") == std::string::npos) head += "Host: " + server.host() + "\r\n";
    ASSERT_TRUE(raw.write(head + c.head + "\r\n"));
    // No body byte is sent: the answer and the close come from the head alone.
    const auto answer = raw.read_until_closed(milliseconds(3000));
    EXPECT_TRUE(answer.starts_with(c.status)) << status_line(answer);
    EXPECT_EQ(answer.find("100 Continue"), std::string::npos);
    EXPECT_NE(answer.find("Connection: close"), std::string::npos);
    EXPECT_TRUE(raw.closed());
    EXPECT_EQ(calls->load(), 0);
  }
}

TEST(ServerHeadGuard, a_head_that_passes_has_its_body_read) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto cfg = TestServer::plain_config();
  cfg.handlers = counting_handlers(calls);
  TestServer server(std::move(cfg));
  server.sdk().add_session(kToken);
  Raw raw(server.port());
  ASSERT_TRUE(raw.write("POST /api/download HTTP/1.1\r\nHost: " + server.host() +
                        "\r\nCookie: lumvexdb_session=" + std::string(kToken) +
                        "\r\nContent-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
  const auto cont = raw.read_until_closed(milliseconds(2000), 25);
  EXPECT_TRUE(cont.starts_with("HTTP/1.1 100 Continue")) << cont;
  ASSERT_TRUE(raw.write("{}  "));
  const auto answer = raw.read_until_closed(milliseconds(300));
  EXPECT_NE(answer.find("HTTP/1.1 200 "), std::string::npos) << answer;
  EXPECT_NE(answer.find("stash_download_handler 4"), std::string::npos);
  EXPECT_EQ(calls->load(), 1);
}

LocalServerConfig fast_limits() {
  auto cfg = TestServer::plain_config();
  cfg.serve.request_body_timeout = milliseconds(150);
  cfg.serve.write_stall_timeout = milliseconds(150);
  return cfg;
}

TEST(ServerBodyTimeouts, the_body_limit_counts_silence_not_the_whole_upload) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto cfg = fast_limits();
  cfg.handlers = counting_handlers(calls);
  TestServer server(std::move(cfg));
  server.sdk().add_session(kToken);
  const std::string head = "POST /api/download HTTP/1.1\r\nHost: " + server.host() + "\r\nCookie: lumvexdb_session=" +
                           kToken + "\r\nContent-Type: application/json\r\nContent-Length: 8\r\n\r\n";
  {
    // Eight bytes over about 400 ms, never 150 ms apart: served.
    Raw raw(server.port());
    ASSERT_TRUE(raw.write(head));
    for (int i = 0; i < 8; ++i) {
      std::this_thread::sleep_for(milliseconds(50));
      ASSERT_TRUE(raw.write(" "));
    }
    EXPECT_TRUE(raw.read_until_closed(milliseconds(1000), 64).starts_with("HTTP/1.1 200 "));
  }
  {
    // Half a body, then nothing: 408 and the connection closed.
    Raw raw(server.port());
    const auto started = SteadyClock::now();
    ASSERT_TRUE(raw.write(head + "    "));
    const auto answer = raw.read_until_closed(milliseconds(3000));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 408 ")) << status_line(answer);
    EXPECT_TRUE(raw.closed());
    EXPECT_LT(SteadyClock::now() - started, milliseconds(2000));
  }
  EXPECT_EQ(calls->load(), 1);
}

// A body handed over in pieces (as big query results are) arrives whole, with its length.
TEST(ServerHttp1, a_body_in_pieces_arrives_whole_with_its_length) {
  auto cfg = TestServer::plain_config();
  cfg.handlers["session_handler"] = [](HttpRequest&, AppState) -> Task<HttpResponse> {
    HttpResponse r = text_response(200, "head;");
    r.body_tail = {std::string(300000, 'a'), std::string(), ",", std::string(5, 'z')};
    co_return r;
  };
  TestServer server(std::move(cfg));
  Raw raw(server.port());
  ASSERT_TRUE(raw.write("GET /api/session HTTP/1.1\r\nHost: " + server.host() + "\r\nConnection: close\r\n\r\n"));
  const std::string got = raw.read_until_closed(milliseconds(5000));
  const std::string expected = "head;" + std::string(300000, 'a') + "," + std::string(5, 'z');
  const auto body = got.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  EXPECT_NE(got.substr(0, body).find("Content-Length: " + std::to_string(expected.size())), std::string::npos);
  EXPECT_EQ(got.substr(body + 4), expected);
}

// The body of a chunked answer as far as it arrived, and whether its last chunk did.
struct Dechunked {
  std::string body;
  bool ended = false;
};
Dechunked dechunk(std::string_view s) {
  Dechunked d;
  while (true) {
    const auto eol = s.find("\r\n");
    if (eol == std::string_view::npos) return d;
    const std::string_view size = s.substr(0, eol);
    std::size_t n = 0;
    if (std::from_chars(size.begin(), size.end(), n, 16).ec != std::errc()) return d;
    s.remove_prefix(eol + 2);
    if (n == 0) {
      d.ended = s.starts_with("\r\n");
      return d;
    }
    d.body.append(s.substr(0, std::min(n, s.size())));
    if (s.size() < n + 2) return d;
    s.remove_prefix(n + 2);
  }
}

// A body still being made goes out chunked as its pieces come; one cut short never gets its
// last chunk and its connection closes, so the client cannot take the part for the whole.
TEST(ServerHttp1, a_body_still_being_made_goes_out_chunked_and_a_cut_one_never_ends) {
  constexpr std::size_t kPieces = 40;
  struct Case {
    const char* name;
    bool finish;
  };
  for (const Case& k : {Case{"finished", true}, Case{"cut short", false}}) {
    SCOPED_TRACE(k.name);
    auto produced = std::make_shared<std::atomic<std::size_t>>(0);
    auto cfg = TestServer::plain_config();
    cfg.handlers["session_handler"] = testing::streamed_handler(kPieces, k.finish, produced);
    TestServer server(std::move(cfg));
    Raw raw(server.port());
    ASSERT_TRUE(raw.write("GET /api/session HTTP/1.1\r\nHost: " + server.host() + "\r\n\r\n"));
    std::string got;
    Dechunked d;
    const auto deadline = SteadyClock::now() + milliseconds(5000);
    while (!d.ended && !raw.closed() && SteadyClock::now() < deadline) {
      got += raw.read_until_closed(milliseconds(200));
      const auto at = got.find("\r\n\r\n");
      if (at != std::string::npos) d = dechunk(std::string_view(got).substr(at + 4));
    }
    const auto head = got.substr(0, got.find("\r\n\r\n"));
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 ")) << head;
    EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
    EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
    EXPECT_EQ(d.body, testing::streamed_body(kPieces));
    EXPECT_EQ(d.ended, k.finish);
    if (k.finish) {
      // The connection goes on to the next request.
      ASSERT_TRUE(raw.write("GET /api/health HTTP/1.1\r\nHost: " + server.host() + "\r\nConnection: close\r\n\r\n"));
      EXPECT_TRUE(raw.read_until_closed(milliseconds(2000)).starts_with("HTTP/1.1 200 "));
    } else {
      raw.read_until_closed(milliseconds(2000));
      EXPECT_TRUE(raw.closed());
    }
  }
}

// The producer of a body still being made waits for a reader that stops; nothing piles up
// beyond the few pieces queued and what the kernel's buffers take.
TEST(ServerHttp1, a_reader_that_stops_holds_the_producer_of_its_answer_back) {
  constexpr std::size_t kPieces = 1024;  // 64 MiB
  auto produced = std::make_shared<std::atomic<std::size_t>>(0);
  auto cfg = TestServer::plain_config();
  cfg.handlers["session_handler"] = testing::streamed_handler(kPieces, true, produced);
  TestServer server(std::move(cfg));
  Raw raw(server.port(), nullptr, 64 * 1024);
  ASSERT_TRUE(raw.write("GET /api/session HTTP/1.1\r\nHost: " + server.host() + "\r\nConnection: close\r\n\r\n"));
  std::this_thread::sleep_for(milliseconds(400));
  EXPECT_LT(produced->load(), std::size_t{12} << 20);
  std::string got;
  for (int i = 0; i < 100 && !raw.closed(); ++i) got += raw.read_until_closed(milliseconds(1000));
  const auto at = got.find("\r\n\r\n");
  ASSERT_NE(at, std::string::npos);
  const Dechunked d = dechunk(std::string_view(got).substr(at + 4));
  EXPECT_TRUE(d.ended);
  EXPECT_EQ(d.body.size(), testing::streamed_body(kPieces).size());
  EXPECT_EQ(produced->load(), kPieces * kBodyPieceBytes);
}

TEST(ServerWriteStall, a_slow_reader_gets_everything_and_a_stopped_one_is_closed) {
  constexpr std::size_t kBody = 16 * 1024 * 1024;
  auto cfg = TestServer::plain_config();
  // Generous against a loaded machine: a reader descheduled for a moment is not a stalled one.
  cfg.serve.write_stall_timeout = milliseconds(1000);
  cfg.handlers["session_handler"] = [](HttpRequest&, AppState) -> Task<HttpResponse> {
    co_return text_response(200, std::string(kBody, 'x'));
  };
  TestServer server(std::move(cfg));
  const std::string request =
      "GET /api/session HTTP/1.1\r\nHost: " + server.host() + "\r\nConnection: close\r\n\r\n";
  {
    // Longer than the stall limit in all, but never that long without progress.
    Raw raw(server.port());
    ASSERT_TRUE(raw.write(request));
    const auto started = SteadyClock::now();
    std::string got;
    for (int i = 0; i < 200 && !raw.closed(); ++i) {
      got += raw.read_until_closed(milliseconds(1000), 512 * 1024);
      std::this_thread::sleep_for(milliseconds(60));
    }
    EXPECT_GT(SteadyClock::now() - started, milliseconds(1000));
    const auto body = got.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    EXPECT_EQ(got.size() - body - 4, kBody);
  }
  {
    Raw raw(server.port());
    ASSERT_TRUE(raw.write(request));
    std::this_thread::sleep_for(milliseconds(2500));
    const auto got = raw.read_until_closed(milliseconds(3000));
    EXPECT_TRUE(raw.closed());
    EXPECT_LT(got.size(), kBody);
  }
}

TEST(ServerConnectionCap, the_oldest_connection_waiting_for_a_head_makes_room) {
  auto cfg = TestServer::plain_config();
  cfg.serve.max_connections = 3;
  TestServer server(std::move(cfg));
  Raw first(server.port()), second(server.port()), third(server.port());
  ASSERT_TRUE(first.write("GET /api/health HTTP/1.1\r\n"));  // an unfinished head is only waiting too
  ASSERT_TRUE(second.connected() && third.connected());
  // Let the three be accepted before the fourth arrives.
  std::this_thread::sleep_for(milliseconds(100));
  Raw health(server.port());
  ASSERT_TRUE(health.write("GET /api/health HTTP/1.1\r\nHost: " + server.host() + "\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(health.read_until_closed(milliseconds(1000)).starts_with("HTTP/1.1 200 "));
  first.read_until_closed(milliseconds(1000));
  EXPECT_TRUE(first.closed());
  EXPECT_TRUE(second.quiet_for(milliseconds(0)));
  EXPECT_TRUE(third.quiet_for(milliseconds(0)));
}

TEST(ServerConnectionCap, accepting_waits_while_every_connection_is_busy) {
  auto cfg = TestServer::plain_config();
  cfg.serve.max_connections = 2;
  TestServer server(std::move(cfg));
  server.sdk().add_session(kToken);
  const std::string head = "POST /api/download HTTP/1.1\r\nHost: " + server.host() + "\r\nCookie: lumvexdb_session=" +
                           kToken + "\r\nContent-Type: application/json\r\nContent-Length: 4\r\n\r\n{";
  Raw a(server.port()), b(server.port());
  ASSERT_TRUE(a.write(head) && b.write(head));  // both inside a body
  std::this_thread::sleep_for(milliseconds(100));
  Raw health(server.port());
  ASSERT_TRUE(health.write("GET /api/health HTTP/1.1\r\nHost: " + server.host() + "\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(health.quiet_for(milliseconds(300))) << health.read_until_closed(milliseconds(100)) << health.closed();
  // Once one finishes it only waits for its next head, and the waiting connection is taken.
  ASSERT_TRUE(a.write("}  "));
  EXPECT_TRUE(health.read_until_closed(milliseconds(1000)).starts_with("HTTP/1.1 200 "));
  EXPECT_TRUE(b.quiet_for(milliseconds(0)));
}

// Connections that queue up together are taken several in one turn while there is room, and
// never past the cap: silent newcomers beyond it close one another, the busy ones stay.
TEST(ServerConnectionCap, connections_queued_together_are_taken_while_there_is_room) {
  struct Case {
    const char* name;
    std::size_t cap;
    bool ask;  // each newcomer asks for health, or stays silent
  };
  for (const auto& k : {Case{"room for all", 16, true}, Case{"past the cap", 4, false}}) {
    SCOPED_TRACE(k.name);
    auto cfg = TestServer::plain_config();
    cfg.serve.max_connections = k.cap;
    TestServer server(std::move(cfg));
    server.sdk().add_session(kToken);
    const std::string head = "POST /api/download HTTP/1.1\r\nHost: " + server.host() +
                             "\r\nCookie: lumvexdb_session=" + kToken +
                             "\r\nContent-Type: application/json\r\nContent-Length: 4\r\n\r\n{";
    Raw a(server.port()), b(server.port());
    ASSERT_TRUE(a.write(head) && b.write(head));  // both inside a body
    std::this_thread::sleep_for(milliseconds(100));
    const std::string health = "GET /api/health HTTP/1.1\r\nHost: " + server.host() + "\r\nConnection: close\r\n\r\n";
    std::vector<std::unique_ptr<Raw>> queued;
    for (int i = 0; i < 12; ++i) {
      queued.push_back(std::make_unique<Raw>(server.port()));
      if (k.ask) ASSERT_TRUE(queued.back()->write(health));
    }
    if (k.ask) {
      for (auto& q : queued) EXPECT_TRUE(q->read_until_closed(milliseconds(2000)).starts_with("HTTP/1.1 200 "));
    } else {
      std::this_thread::sleep_for(milliseconds(300));
      std::size_t open = 0;
      for (auto& q : queued) {
        q->read_until_closed(milliseconds(10));
        if (!q->closed()) ++open;
      }
      EXPECT_EQ(open, k.cap - 2);
    }
    EXPECT_TRUE(a.quiet_for(milliseconds(0)) && b.quiet_for(milliseconds(0)));
  }
}

TEST(ServerConnectionCap, the_connection_that_has_done_least_goes_first_whatever_its_protocol) {
  auto cfg = TestServer::plain_config();
  cfg.serve.max_connections = 3;
  TestServer server(std::move(cfg));
  server.sdk().add_session(kToken);
  const std::string host = "Host: " + server.host() + "\r\n";
  // Reads the whole answer of a kept-alive connection.
  auto answered = [](Raw& raw) { return raw.read_until_closed(milliseconds(300)).starts_with("HTTP/1.1 "); };
  // Oldest: a connection that proved a session and now waits for its next request.
  Raw trusted(server.port());
  ASSERT_TRUE(trusted.write("GET /api/metadata HTTP/1.1\r\n" + host + "Cookie: lumvexdb_session=" + kToken + "\r\n\r\n"));
  ASSERT_TRUE(answered(trusted));
  // Then one that only sent the HTTP/2 preface, and one that trickles a body.
  Raw preface(server.port());
  ASSERT_TRUE(preface.write(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\x04\0\0\0\0\0", 9)));
  std::this_thread::sleep_for(milliseconds(50));
  Raw trickle(server.port());
  ASSERT_TRUE(trickle.write("POST /api/connect HTTP/1.1\r\n" + host +
                            "Content-Type: application/json\r\nContent-Length: 100\r\n\r\n{"));
  std::this_thread::sleep_for(milliseconds(50));
  // Each newcomer at the cap closes the one that has done the least; a finished request
  // counts for the newcomers, so they go after the two that never finished one.
  const std::string health = "GET /api/health HTTP/1.1\r\n" + host + "\r\n";
  Raw first(server.port());
  ASSERT_TRUE(first.write(health));
  EXPECT_TRUE(answered(first));
  preface.read_until_closed(milliseconds(1000));
  EXPECT_TRUE(preface.closed());
  Raw second(server.port());
  ASSERT_TRUE(second.write(health));
  EXPECT_TRUE(answered(second));
  trickle.read_until_closed(milliseconds(1000));
  EXPECT_TRUE(trickle.closed());
  Raw third(server.port());
  ASSERT_TRUE(third.write(health));
  EXPECT_TRUE(answered(third));
  first.read_until_closed(milliseconds(1000));
  EXPECT_TRUE(first.closed());
  EXPECT_TRUE(trusted.quiet_for(milliseconds(0)));
  EXPECT_TRUE(second.quiet_for(milliseconds(0)));
}

TEST(ServerMemoryBudget, older_holders_make_room_and_a_body_larger_than_the_share_is_refused) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto cfg = TestServer::plain_config();
  cfg.handlers = counting_handlers(calls);
  cfg.serve.memory_budget = 4u << 20;
  cfg.serve.unauthenticated_memory_budget = 1u << 20;
  TestServer server(std::move(cfg));
  server.sdk().add_session(kToken);
  auto head = [&](std::size_t length, bool session) {
    return "POST " + std::string(session ? "/api/download" : "/api/connect") + " HTTP/1.1\r\nHost: " +
           server.host() + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(length) +
           (session ? std::string("\r\nCookie: lumvexdb_session=") + kToken : std::string()) + "\r\n\r\n";
  };
  constexpr std::size_t kPart = 700 * 1024;
  Raw older(server.port());
  ASSERT_TRUE(older.write(head(kPart, false) + std::string(1000, ' ')));
  std::this_thread::sleep_for(milliseconds(100));
  // A second holder passes the unauthenticated share: the older one goes, and this one is read.
  Raw newer(server.port());
  ASSERT_TRUE(newer.write(head(kPart, false) + std::string(1000, ' ')));
  older.read_until_closed(milliseconds(2000));
  EXPECT_TRUE(older.closed());
  ASSERT_TRUE(newer.write(std::string(kPart - 1000, ' ')));
  EXPECT_TRUE(newer.read_until_closed(milliseconds(2000), 12).starts_with("HTTP/1.1 200"));
  // One larger than the whole share finds no room even alone: 503, and nobody is closed for it.
  Raw holder(server.port());
  ASSERT_TRUE(holder.write(head(kPart, false) + std::string(1000, ' ')));
  std::this_thread::sleep_for(milliseconds(100));
  Raw alone(server.port());
  ASSERT_TRUE(alone.write(head(1200 * 1024, false)));
  EXPECT_TRUE(alone.read_until_closed(milliseconds(2000)).starts_with("HTTP/1.1 503 "));
  EXPECT_TRUE(holder.quiet_for(milliseconds(100)));
  // A session's body has the rest of the budget.
  Raw trusted(server.port());
  ASSERT_TRUE(trusted.write(head(2u << 20, true) + std::string(2u << 20, ' ')));
  EXPECT_TRUE(trusted.read_until_closed(milliseconds(3000), 12).starts_with("HTTP/1.1 200"));
  EXPECT_EQ(calls->load(), 2);
}

// A head and a short answer always fit: an older connection that asks for little is
// answered even while a newer one's body fills the share, and nobody is closed for it.
TEST(ServerMemoryBudget, a_short_request_is_answered_while_newer_bodies_fill_the_share) {
  auto cfg = TestServer::plain_config();
  cfg.serve.memory_budget = 4u << 20;
  cfg.serve.unauthenticated_memory_budget = 1u << 20;
  // 64 KiB each always fits: half the share among the cap's connections.
  cfg.serve.max_connections = 8;
  TestServer server(std::move(cfg));
  Raw early(server.port());
  std::this_thread::sleep_for(milliseconds(50));
  Raw filler(server.port());
  ASSERT_TRUE(filler.write("POST /api/connect HTTP/1.1\r\nHost: " + server.host() +
                           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string((1u << 20) - 256) +
                           "\r\n\r\n" + std::string(1000, ' ')));
  std::this_thread::sleep_for(milliseconds(100));
  ASSERT_TRUE(early.write("GET /api/health HTTP/1.1\r\nHost: " + server.host() + "\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(early.read_until_closed(milliseconds(2000), 12).starts_with("HTTP/1.1 200"));
  EXPECT_TRUE(filler.quiet_for(milliseconds(100)));
}

// Answers not yet sent count too: an unauthenticated reader that never reads is closed once
// a newer one's answer needs the room, and an answer larger than the whole share closes its
// own connection unanswered. A session's answer is counted whatever the budget.
TEST(ServerMemoryBudget, unsent_answers_count_and_the_oldest_unauthenticated_reader_makes_room) {
  constexpr std::size_t kAnswer = 16u << 20;
  auto cfg = TestServer::plain_config();
  cfg.serve.memory_budget = 64u << 20;
  cfg.serve.unauthenticated_memory_budget = 24u << 20;
  cfg.handlers["health_handler"] = [](HttpRequest&, AppState) -> Task<HttpResponse> {
    co_return text_response(200, std::string(kAnswer, 'h'));
  };
  cfg.handlers["session_handler"] = [](HttpRequest&, AppState) -> Task<HttpResponse> {
    co_return text_response(200, std::string(2 * kAnswer, 's'));
  };
  cfg.handlers["metadata_handler"] = [](HttpRequest&, AppState) -> Task<HttpResponse> {
    co_return text_response(200, std::string(2 * kAnswer, 'm'));
  };
  TestServer server(std::move(cfg));
  server.sdk().add_session(kToken);
  auto get = [&](const std::string& path, bool session) {
    return "GET " + path + " HTTP/1.1\r\nHost: " + server.host() + "\r\nConnection: close\r\n" +
           (session ? std::string("Cookie: lumvexdb_session=") + kToken + "\r\n" : std::string()) + "\r\n";
  };
  // Reads the whole answer; the length of its body, or none when it did not come whole.
  auto body_length = [](Raw& raw) -> std::optional<std::size_t> {
    std::string got;
    for (int i = 0; i < 100 && !raw.closed(); ++i) got += raw.read_until_closed(milliseconds(1000));
    const auto at = got.find("\r\n\r\n");
    if (!got.starts_with("HTTP/1.1 200 ") || at == std::string::npos) return std::nullopt;
    return got.size() - at - 4;
  };
  Raw older(server.port(), nullptr, 64 * 1024);
  ASSERT_TRUE(older.write(get("/api/health", false)));
  std::this_thread::sleep_for(milliseconds(200));
  Raw newer(server.port(), nullptr, 64 * 1024);
  ASSERT_TRUE(newer.write(get("/api/health", false)));
  older.read_until_closed(milliseconds(3000));
  EXPECT_TRUE(older.closed());
  EXPECT_EQ(body_length(newer), kAnswer);
  // Past the whole share alone, with no older holder to give way.
  Raw greedy(server.port(), nullptr, 64 * 1024);
  ASSERT_TRUE(greedy.write(get("/api/session", false)));
  EXPECT_EQ(greedy.read_until_closed(milliseconds(3000)), "");
  EXPECT_TRUE(greedy.closed());
  Raw trusted(server.port(), nullptr, 64 * 1024);
  ASSERT_TRUE(trusted.write(get("/api/metadata", true)));
  EXPECT_EQ(body_length(trusted), 2 * kAnswer);
}

// An answer from the built-in page holds no memory of its own, so readers that take it
// slowly never pass the budget, however many there are.
TEST(ServerMemoryBudget, answers_from_the_built_in_page_are_not_counted) {
  static const std::string kPage(4u << 20, 'p');
  TestServer server(TestServer::page_answer_config(kPage));
  const std::string get = "GET /api/health HTTP/1.1\r\nHost: " + server.host() + "\r\nConnection: close\r\n\r\n";
  std::vector<std::unique_ptr<Raw>> readers;
  for (int i = 0; i < 3; ++i) {
    readers.push_back(std::make_unique<Raw>(server.port(), nullptr, 64 * 1024));
    ASSERT_TRUE(readers.back()->write(get));
  }
  std::this_thread::sleep_for(milliseconds(300));
  for (auto& raw : readers) {
    std::string got;
    for (int i = 0; i < 100 && !raw->closed(); ++i) got += raw->read_until_closed(milliseconds(1000));
    const auto at = got.find("\r\n\r\n");
    ASSERT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got.substr(0, 200);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(got.size() - at - 4, kPage.size());
  }
}

TEST(ServerRequestLog, secret_query_values_are_redacted) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/?launch=s3cret", "/?launch=[REDACTED]"},
      {"/x?pwd=1&passwd=2", "/x?pwd=[REDACTED]&passwd=[REDACTED]"},
      {"/x?access_token=a&api_key=b&apikey=c", "/x?access_token=[REDACTED]&api_key=[REDACTED]&apikey=[REDACTED]"},
      {"/x?LAUNCH=1&Api_Key=2", "/x?LAUNCH=[REDACTED]&Api_Key=[REDACTED]"},
      {"/x?%6Caunch=1", "/x?%6Caunch=[REDACTED]"},
      {"/x?launcher=1&pwds=2&=3", "/x?launcher=1&pwds=2&=3"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(redact_request_uri(in), out) << in;
}

TEST(ServerConnectLimiterKey, desktop_mode_counts_all_of_loopback_as_one) {
  struct Case {
    const char* peer;
    const char* forwarded;  // null: no header
    bool server_mode;
    const char* key;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", nullptr, false, "loopback"},
      {"127.45.6.7", nullptr, false, "loopback"},
      {"::1", nullptr, false, "loopback"},
      {"::ffff:127.0.0.9", nullptr, false, "loopback"},
      {"127.0.0.2", "10.0.0.1", false, "loopback"},
      {"10.1.2.3", nullptr, false, "10.1.2.3"},
      {"128.0.0.1", nullptr, false, "128.0.0.1"},
      {"127.0.0.2", nullptr, true, "127.0.0.2"},
      {"127.0.0.2", " 10.0.0.1 , 10.0.0.2", true, "10.0.0.1"},
  };
  for (const auto& c : cases) {
    HttpRequest r;
    r.peer.ip = c.peer;
    if (c.forwarded) r.headers.add("X-Forwarded-For", c.forwarded);
    EXPECT_EQ(connect_limiter_key(r, c.server_mode), c.key) << c.peer;
  }
}

TEST(ServerConnectLimiterKey, another_loopback_source_address_does_not_reset_the_count) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto cfg = TestServer::plain_config();
  cfg.handlers = counting_handlers(calls);
  cfg.standalone = true;
  cfg.launch_secret = SecretString("s3cret");
  TestServer server(std::move(cfg));
  auto attempt = [&](const char* source) {
    Raw raw(server.port(), source);
    raw.write("POST /api/connect HTTP/1.1\r\nHost: " + server.host() +
              "\r\nCookie: lumvexdb_launch=s3cret\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
              "Connection: close\r\n\r\n{}");
    return status_line(raw.read_until_closed(milliseconds(2000)));
  };
  for (int i = 0; i < 10; ++i) EXPECT_EQ(attempt("127.0.0.1"), "HTTP/1.1 200 OK");
  EXPECT_EQ(attempt("127.0.0.2"), "HTTP/1.1 429 Too Many Requests");
  EXPECT_EQ(calls->load(), 10);
}

}  // namespace
}  // namespace lumvex::server
