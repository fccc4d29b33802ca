// HTTP/2 peers that misbehave: the connection's time limits, the head guard before any body,
// the header list limit and the answer buffer, driven frame by frame over loopback.
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <cerrno>
#include <map>
#include <set>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lumvex/server/error_response.hpp"
#include "test_server.hpp"

namespace lumvex::server {
namespace {

using testing::TestServer;
using namespace std::chrono_literals;

constexpr std::uint8_t kData = 0, kHeaders = 1, kRst = 3, kSettings = 4, kGoaway = 7, kWindowUpdate = 8,
                        kContinuation = 9;
constexpr std::size_t kMaxFrameBytes = 16384;
constexpr const char* kLiveToken = "tok-live-0123456789";
constexpr std::uint8_t kEndStream = 0x1, kEndHeaders = 0x4;

struct Frame {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::int32_t stream = 0;
  std::string payload;
  std::uint32_t code() const {  // RST_STREAM's code, or GOAWAY's
    const std::size_t at = type == kGoaway ? 4 : 0;
    if (payload.size() < at + 4) return ~0u;
    return (std::uint32_t(std::uint8_t(payload[at])) << 24) | (std::uint32_t(std::uint8_t(payload[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(payload[at + 2])) << 8) | std::uint32_t(std::uint8_t(payload[at + 3]));
  }
};

std::string frame(std::uint8_t type, std::uint8_t flags, std::int32_t stream, std::string_view payload = {}) {
  std::string f;
  const auto n = payload.size();
  f += char(n >> 16);
  f += char(n >> 8);
  f += char(n);
  f += char(type);
  f += char(flags);
  f += char(stream >> 24);
  f += char(stream >> 16);
  f += char(stream >> 8);
  f += char(stream);
  f.append(payload);
  return f;
}

std::string settings(std::vector<std::pair<std::uint16_t, std::uint32_t>> entries) {
  std::string p;
  for (auto [id, v] : entries) {
    p += char(id >> 8);
    p += char(id);
    for (int s = 24; s >= 0; s -= 8) p += char(v >> s);
  }
  return frame(kSettings, 0, 0, p);
}

// HPACK literal without indexing, no Huffman: enough for a request.
void put_int(std::string& out, std::size_t v, std::uint8_t prefix_bits, std::uint8_t first) {
  const std::size_t max = (1u << prefix_bits) - 1;
  if (v < max) {
    out += char(first | v);
    return;
  }
  out += char(first | max);
  v -= max;
  while (v >= 128) {
    out += char((v & 0x7F) | 0x80);
    v >>= 7;
  }
  out += char(v);
}
std::string header_block(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string b;
  for (const auto& [n, v] : fields) {
    b += '\0';
    put_int(b, n.size(), 7, 0);
    b += n;
    put_int(b, v.size(), 7, 0);
    b += v;
  }
  return b;
}

// A blocking client that writes frames and reads what comes back, each read bounded in time.
class RawH2 {
 public:
  explicit RawH2(std::uint16_t port, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect failed");
    nghttp2_hd_inflate_new(&inflater_);
  }
  ~RawH2() {
    ::close(fd_);
    nghttp2_hd_inflate_del(inflater_);
  }
  void write(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // The preface and our SETTINGS; the initial stream window is ours to choose.
  void open(std::optional<std::uint32_t> window = std::nullopt) {
    std::vector<std::pair<std::uint16_t, std::uint32_t>> s;
    if (window) s.emplace_back(NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, *window);
    write(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + settings(s));
  }
  void request(std::int32_t id, const std::string& method, const std::string& path, bool end,
               std::vector<std::pair<std::string, std::string>> extra = {}) {
    std::vector<std::pair<std::string, std::string>> f = {
        {":method", method}, {":path", path}, {":scheme", "http"}, {":authority", host}};
    f.insert(f.end(), extra.begin(), extra.end());
    write(frame(kHeaders, kEndHeaders | (end ? kEndStream : 0), id, header_block(f)));
  }
  // Reads frames until one satisfies want, the peer closes, or the time is up.
  template <class Want>
  std::optional<Frame> until(Want want, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      while (auto f = next_buffered()) {
        frames.push_back(*f);
        if (f->type == kHeaders) decode(*f);
        if (want(*f)) return f;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms || closed) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buf[65536];
      const auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed = true;
        reset = n < 0 && errno == ECONNRESET;
        return std::nullopt;
      }
      in_.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Frames written in small pieces leave at once, each as a segment of its own.
  void no_delay() {
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  // The socket's TCP state as the kernel sees it (TCP_CLOSE_WAIT, TCP_CLOSE, ...).
  int tcp_state() const {
    tcp_info info{};
    socklen_t len = sizeof info;
    return ::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 ? info.tcpi_state : -1;
  }
  // True once the server has closed its end.
  bool wait_closed(std::chrono::milliseconds limit) {
    until([](const Frame&) { return false; }, limit);
    return closed;
  }

  std::string host;
  std::vector<Frame> frames;
  std::map<std::int32_t, std::string> status;  // :status by stream
  bool closed = false;
  bool reset = false;  // closed by a reset rather than in order

 private:
  std::optional<Frame> next_buffered() {
    if (in_.size() < 9) return std::nullopt;
    const std::size_t n = (std::size_t(std::uint8_t(in_[0])) << 16) | (std::size_t(std::uint8_t(in_[1])) << 8) |
                          std::uint8_t(in_[2]);
    if (in_.size() < 9 + n) return std::nullopt;
    Frame f;
    f.type = std::uint8_t(in_[3]);
    f.flags = std::uint8_t(in_[4]);
    f.stream = ((std::int32_t(std::uint8_t(in_[5])) & 0x7F) << 24) | (std::int32_t(std::uint8_t(in_[6])) << 16) |
               (std::int32_t(std::uint8_t(in_[7])) << 8) | std::int32_t(std::uint8_t(in_[8]));
    f.payload = in_.substr(9, n);
    in_.erase(0, 9 + n);
    return f;
  }
  void decode(const Frame& f) {
    auto* in = reinterpret_cast<const std::uint8_t*>(f.payload.data());
    std::size_t left = f.payload.size();
    while (true) {
      nghttp2_nv nv;
      int flags = 0;
      const auto used = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, in, left, 1);
      if (used < 0) return;
      in += used;
      left -= static_cast<std::size_t>(used);
      if ((flags & NGHTTP2_HD_INFLATE_EMIT) != 0 &&
          std::string_view(reinterpret_cast<const char*>(nv.name), nv.namelen) == ":status")
        status[f.stream] = std::string(reinterpret_cast<const char*>(nv.value), nv.valuelen);
      if ((flags & NGHTTP2_HD_INFLATE_FINAL) != 0) {
        nghttp2_hd_inflate_end_headers(inflater_);
        return;
      }
      if (used == 0 && (flags & NGHTTP2_HD_INFLATE_EMIT) == 0) return;
    }
  }

  int fd_ = -1;
  nghttp2_hd_inflater* inflater_ = nullptr;
  std::string in_;
};

auto is(std::uint8_t type, std::int32_t stream = -1) {
  return [=](const Frame& f) { return f.type == type && (stream < 0 || f.stream == stream); };
}

LocalServerConfig short_limits() {
  auto cfg = TestServer::plain_config();
  cfg.serve.http2_settings_timeout = 150ms;
  cfg.serve.http2_idle_timeout = 150ms;
  cfg.serve.request_body_timeout = 150ms;
  cfg.serve.write_stall_timeout = 150ms;
  return cfg;
}

// ---- time limits ----

TEST(Http2Limits, each_time_limit_ends_what_it_bounds) {
  struct Case {
    const char* name;
    std::function<void(RawH2&)> act;
    std::uint8_t frame_type;
    std::int32_t stream;
    std::uint32_t code;
    bool closes;
  };
  const std::vector<Case> cases = {
      // The preface without the SETTINGS that must follow it.
      {"settings", [](RawH2& c) { c.write("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"); }, kGoaway, 0,
       NGHTTP2_SETTINGS_TIMEOUT, true},
      // A connection that never opens a stream.
      {"idle", [](RawH2& c) { c.open(); }, kGoaway, 0, NGHTTP2_NO_ERROR, true},
      // A body announced and never sent: 408, then the stream is reset.
      {"body", [](RawH2& c) {
         c.open();
         c.request(1, "POST", "/api/connect", false, {{"content-type", "application/json"}, {"content-length", "10"}});
       }, kRst, 1, NGHTTP2_NO_ERROR, false},
      // An answer the peer gives no window for.
      {"write stall", [](RawH2& c) {
         c.open(0);
         c.request(1, "GET", "/index.html", true);
       }, kRst, 1, NGHTTP2_CANCEL, false},
  };
  TestServer server(short_limits());
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    RawH2 c(server.port());
    c.host = server.host();
    const auto started = std::chrono::steady_clock::now();
    k.act(c);
    auto got = c.until(is(k.frame_type, k.stream));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->code(), k.code);
    // Well after the limit, well before the product's default.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 140ms);
    if (k.closes) {
      EXPECT_TRUE(c.wait_closed(3s));
    }
    if (std::string(k.name) == "body") {
      EXPECT_EQ(c.status[1], "408");
    }
    if (std::string(k.name) == "write stall") {
      EXPECT_EQ(c.status[1], "200");
      for (const auto& f : c.frames) EXPECT_NE(f.type, kData);
    }
  }
}

TEST(Http2Limits, a_stream_in_use_keeps_the_connection_from_the_idle_limit) {
  auto cfg = short_limits();
  cfg.serve.request_body_timeout = 5s;
  TestServer server(std::move(cfg));
  RawH2 c(server.port());
  c.host = server.host();
  c.open();
  c.request(1, "POST", "/api/connect", false, {{"content-type", "application/json"}, {"content-length", "10"}});
  // Three idle limits pass with the stream open: no GOAWAY.
  EXPECT_FALSE(c.until(is(kGoaway), 500ms).has_value());
  c.write(frame(kData, kEndStream, 1, "0123456789"));
  ASSERT_TRUE(c.until(is(kHeaders, 1)).has_value());
  // Once the stream is done the idle limit runs again.
  EXPECT_TRUE(c.until(is(kGoaway)).has_value());
}

// ---- the head before the body ----

TEST(Http2Limits, a_refused_head_is_answered_and_its_body_never_reaches_a_handler) {
  auto cfg = TestServer::plain_config();
  auto calls = std::make_shared<std::atomic<int>>(0);
  cfg.handlers["save_settings_handler"] = [calls](HttpRequest&, AppState) -> Task<HttpResponse> {
    ++*calls;
    co_return text_response(200, "saved");
  };
  TestServer server(std::move(cfg));
  server.sdk().add_session("tok-live-0123456789");
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"no session", {{"content-type", "application/json"}}, "401"},
      {"dead session", {{"content-type", "application/json"}, {"cookie", "lumvexdb_session=tok-dead"}}, "401"},
      {"foreign origin",
       {{"content-type", "application/json"}, {"origin", "http://evil.example"},
        {"cookie", "lumvexdb_session=tok-live-0123456789"}},
       "403"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    RawH2 c(server.port());
    c.host = server.host();
    c.open();
    auto headers = k.headers;
    headers.emplace_back("content-length", "100000");
    c.request(1, "POST", "/api/settings", false, headers);
    c.write(frame(kData, 0, 1, std::string(16000, '{')));
    auto reset = c.until(is(kRst, 1));
    ASSERT_TRUE(reset.has_value());
    EXPECT_EQ(reset->code(), NGHTTP2_NO_ERROR);
    EXPECT_EQ(c.status[1], k.status);
    // What the peer still sends is dropped; the connection serves on.
    c.write(frame(kData, 0, 1, std::string(16000, '{')));
    c.request(3, "GET", "/api/health", true);
    ASSERT_TRUE(c.until(is(kHeaders, 3)).has_value());
    EXPECT_EQ(c.status[3], "200");
  }
  EXPECT_EQ(calls->load(), 0);
  // The same body behind a head that passes reaches the handler.
  RawH2 ok(server.port());
  ok.host = server.host();
  ok.open();
  ok.request(1, "POST", "/api/settings", false,
             {{"content-type", "application/json"}, {"cookie", "lumvexdb_session=tok-live-0123456789"}});
  ok.write(frame(kData, kEndStream, 1, "{}"));
  ASSERT_TRUE(ok.until(is(kHeaders, 1)).has_value());
  EXPECT_EQ(ok.status[1], "200");
  EXPECT_EQ(calls->load(), 1);
}

TEST(Http2Limits, the_header_list_limit_counts_name_value_and_32_per_field) {
  TestServer server;
  // The pseudo-header fields of request() with this host, as the limit counts them.
  const std::string host = server.host();
  const std::size_t fixed = (7 + 3 + 32) + (5 + 11 + 32) + (7 + 4 + 32) + (10 + host.size() + 32);
  struct Case {
    const char* name;
    std::size_t total;
    std::string status;
  };
  const std::vector<Case> cases = {{"at the limit", 16384, "200"}, {"one byte over", 16385, "431"}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    RawH2 c(server.port());
    c.host = host;
    c.open();
    const std::size_t pad = k.total - fixed - (5 + 32);
    c.request(1, "GET", "/api/health", true, {{"x-pad", std::string(pad, 'p')}});
    ASSERT_TRUE(c.until(is(kHeaders, 1)).has_value());
    EXPECT_EQ(c.status[1], k.status);
  }
}

// ---- the answer buffer ----

TEST(Http2Limits, answers_wait_for_room_while_the_peer_window_stays_shut) {
  auto cfg = TestServer::plain_config();
  cfg.serve.http2_response_buffer_limit = 64 * 1024;
  auto calls = std::make_shared<std::atomic<int>>(0);
  cfg.handlers["health_handler"] = [calls](HttpRequest&, AppState) -> Task<HttpResponse> {
    ++*calls;
    co_return text_response(200, std::string(40 * 1024, 'b'));
  };
  TestServer server(std::move(cfg));
  RawH2 c(server.port());
  c.host = server.host();
  c.open(0);
  constexpr int kStreams = 32;  // all a connection without a session may have open
  for (int i = 0; i < kStreams; ++i) c.request(1 + 2 * i, "GET", "/api/health", true);
  // Each running handler takes a sixteenth of the buffer, and the first answers fill it:
  // no further handler runs while nothing can be sent.
  int headers = 0;
  c.until([&](const Frame& f) { return f.type == kHeaders && ++headers == kStreams; }, 500ms);
  EXPECT_LE(calls->load(), 16);
  EXPECT_GE(calls->load(), 1);
  // Opening the window lets every answer out in turn.
  c.write(settings({{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1u << 20}}) +
          frame(kWindowUpdate, 0, 0, std::string("\x40\x00\x00\x00", 4)));
  int ended = 0;
  c.until([&](const Frame& f) { return f.type == kData && (f.flags & kEndStream) != 0 && ++ended == kStreams; }, 10s);
  EXPECT_EQ(ended, kStreams);
  EXPECT_EQ(calls->load(), kStreams);
}

// A body handed over in pieces (as big query results are) arrives whole and in order.
TEST(Http2Limits, a_body_in_pieces_arrives_whole_and_in_order) {
  auto cfg = TestServer::plain_config();
  cfg.handlers["health_handler"] = [](HttpRequest&, AppState) -> Task<HttpResponse> {
    HttpResponse r = text_response(200, "head;");
    r.body_tail = {std::string(70000, 'a'), std::string(), ",", std::string(5, 'z')};
    co_return r;
  };
  TestServer server(std::move(cfg));
  const std::string expected = "head;" + std::string(70000, 'a') + "," + std::string(5, 'z');
  RawH2 c(server.port());
  c.host = server.host();
  c.open(1u << 20);
  c.write(frame(kWindowUpdate, 0, 0, std::string("\x00\x10\x00\x00", 4)));
  c.request(1, "GET", "/api/health", true);
  std::string got;
  c.until(
      [&](const Frame& f) {
        if (f.type == kData && f.stream == 1) got += f.payload;
        return f.type == kData && f.stream == 1 && (f.flags & kEndStream) != 0;
      },
      5s);
  EXPECT_EQ(got, expected);
}


// A body still being made waits for the peer's window: only the few queued pieces are made
// while it stays shut. Opened, the whole body arrives; cut short, the stream is reset.
TEST(Http2Limits, a_body_still_being_made_waits_for_the_window_and_one_cut_short_is_reset) {
  constexpr std::size_t kPieces = 64;
  for (const bool finish : {true, false}) {
    SCOPED_TRACE(finish ? "finished" : "cut short");
    auto produced = std::make_shared<std::atomic<std::size_t>>(0);
    auto cfg = TestServer::plain_config();
    cfg.handlers["health_handler"] = testing::streamed_handler(kPieces, finish, produced);
    TestServer server(std::move(cfg));
    RawH2 c(server.port());
    c.host = server.host();
    c.open(0);
    c.request(1, "GET", "/api/health", true);
    ASSERT_TRUE(c.until(is(kHeaders, 1)).has_value());
    EXPECT_EQ(c.status[1], "200");
    std::this_thread::sleep_for(300ms);
    EXPECT_LE(produced->load(), (kBodyStreamQueue + 2) * kBodyPieceBytes);
    c.write(settings({{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1u << 30}}) +
            frame(kWindowUpdate, 0, 0, std::string("\x40\x00\x00\x00", 4)));
    std::string got;
    auto end = c.until(
        [&](const Frame& f) {
          if (f.type == kData && f.stream == 1) got += f.payload;
          return f.stream == 1 && (f.type == kRst || (f.type == kData && (f.flags & kEndStream) != 0));
        },
        10s);
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(got, testing::streamed_body(kPieces));
    if (finish) {
      EXPECT_EQ(end->type, kData);
    } else {
      EXPECT_EQ(end->type, kRst);
      EXPECT_EQ(end->code(), NGHTTP2_INTERNAL_ERROR);
    }
  }
}

// ---- header lists far over the limit ----

// A 4,000-byte field added to the compression table, then one-byte references to it until
// the block is `bytes` long: each reference decodes to 4 KiB.
std::string header_bomb(const std::string& host, std::size_t bytes, bool add_entry) {
  std::string b = header_block({{":method", "GET"}, {":path", "/api/health"}, {":scheme", "http"}, {":authority", host}});
  if (add_entry) {
    b += '\x40';
    put_int(b, 6, 7, 0);
    b += "x-bomb";
    put_int(b, 4000, 7, 0);
    b += std::string(4000, 'A');
  }
  while (b.size() < bytes) b += '\xbe';  // index 62: the entry just added
  return b;
}

std::string headers_and_continuations(std::int32_t id, const std::string& block) {
  std::string out;
  for (std::size_t at = 0; at < block.size(); at += kMaxFrameBytes) {
    const bool first = at == 0, last = at + kMaxFrameBytes >= block.size();
    out += frame(first ? kHeaders : kContinuation, (last ? kEndHeaders : 0) | (first ? kEndStream : 0), id,
                 std::string_view(block).substr(at, kMaxFrameBytes));
  }
  return out;
}

// A list is answered 431 as soon as it passes the limit, and the fields after that point are
// not looked at: the next one resets the stream once the answer is out. A second list over
// the limit ends the connection.
TEST(Http2Limits, lists_over_the_limit_are_answered_at_the_limit_and_a_second_one_ends_the_connection) {
  TestServer server;
  const std::string host = server.host();
  const std::vector<std::pair<std::string, std::string>> request_fields = {
      {":method", "GET"}, {":path", "/api/health"}, {":scheme", "http"}, {":authority", host}};
  auto with = [&](std::vector<std::pair<std::string, std::string>> extra) {
    auto f = request_fields;
    f.insert(f.end(), extra.begin(), extra.end());
    return header_block(f);
  };
  // Its last field passes the limit by a few bytes.
  const std::string just_over = with({{"x-pad", std::string(16384, 'p')}});
  // Just over after its first padding field, then more fields up to twice the limit.
  std::vector<std::pair<std::string, std::string>> more = {{"x-pad", std::string(16384, 'p')}};
  for (int i = 0; i < 15; ++i) more.emplace_back("x-more-" + std::to_string(i), std::string(1000, 'm'));
  const std::string over_then_more = with(more);
  const std::string bomb = header_bomb(host, 8 * kMaxFrameBytes, true);
  const std::string again = header_bomb(host, 8 * kMaxFrameBytes, false);
  const std::string fine = header_block(request_fields);
  struct Case {
    const char* name;
    std::string first, second;
    bool reset;  // fields followed the limit: the stream is reset once answered, unread
    bool closes;
  };
  const std::vector<Case> cases = {
      {"its last field just over, then a fine list", just_over, fine, false, false},
      {"just over, then fields up to twice the limit", over_then_more, fine, true, false},
      {"a little over twice", just_over, just_over, false, true},
      {"a bomb, then a fine list", bomb, fine, true, false},
      {"a bomb, then a second bomb", bomb, again, true, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    RawH2 c(server.port());
    c.host = host;
    c.open();
    c.write(headers_and_continuations(1, k.first) + headers_and_continuations(3, k.second));
    ASSERT_TRUE(c.until(is(kHeaders, 1)).has_value());
    EXPECT_EQ(c.status[1], "431");
    if (k.closes) {
      auto goaway = c.until(is(kGoaway));
      ASSERT_TRUE(goaway.has_value());
      EXPECT_EQ(goaway->code(), NGHTTP2_ENHANCE_YOUR_CALM);
      EXPECT_TRUE(c.wait_closed(3s));
    } else {
      ASSERT_TRUE(c.until(is(kHeaders, 3)).has_value());
      EXPECT_EQ(c.status[3], "200");
    }
    auto reset = std::find_if(c.frames.begin(), c.frames.end(), is(kRst, 1));
    ASSERT_EQ(reset != c.frames.end(), k.reset);
    if (k.reset) {
      EXPECT_EQ(reset->code(), NGHTTP2_NO_ERROR);
    }
  }
}

// ---- connections that never proved a session ----

TEST(Http2Limits, only_a_session_keeps_a_connection_past_the_short_idle_limit) {
  auto cfg = TestServer::plain_config();
  cfg.serve.http2_unauthenticated_idle_timeout = 300ms;
  cfg.serve.http2_idle_timeout = 400ms;
  TestServer server(std::move(cfg));
  server.sdk().add_session(kLiveToken);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    bool goaway;
  };
  const std::vector<Case> cases = {
      {"no session", {}, true},
      {"a live session", {{"cookie", std::string("lumvexdb_session=") + kLiveToken}}, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    RawH2 c(server.port());
    c.host = server.host();
    c.open();
    // A request every 100 ms, each closed before the next: never idle for either limit.
    bool goaway = false;
    for (int i = 0; i < 12 && !goaway; ++i) {
      c.request(1 + 2 * i, "GET", "/api/metadata", true, k.headers);
      goaway = c.until([&](const Frame& f) { return f.type == kGoaway || (f.type == kHeaders && f.stream == 1 + 2 * i); })
                   .value_or(Frame{}).type == kGoaway;
      if (!goaway) goaway = c.until(is(kGoaway), 100ms).has_value();
    }
    EXPECT_EQ(goaway, k.goaway);
  }
}

// A connection that never proved a session keeps only so many streams open; the rest are
// refused so the peer may ask again. A session lifts that to the advertised maximum.
TEST(Http2Limits, without_a_session_a_connection_keeps_32_streams_open) {
  TestServer server;
  server.sdk().add_session(kLiveToken);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    int open;  // of the 81 streams asked for
  };
  const std::vector<Case> cases = {
      {"no session", {}, 32},
      {"a live session", {{"cookie", std::string("lumvexdb_session=") + kLiveToken}}, 81},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    RawH2 c(server.port());
    c.host = server.host();
    // No window: each answered stream stays open with its body unsent.
    c.open(0);
    c.request(1, "GET", "/api/metadata", true, k.headers);
    ASSERT_TRUE(c.until(is(kHeaders, 1)).has_value());
    int answered = 0, refused = 0;
    for (int i = 1; i <= 80; ++i) c.request(1 + 2 * i, "GET", "/api/health", true, k.headers);
    c.until([&](const Frame& f) {
      if (f.stream <= 1) return false;
      if (f.type == kHeaders) ++answered;
      if (f.type == kRst && f.code() == NGHTTP2_REFUSED_STREAM) ++refused;
      return answered + refused == 80;
    }, 5s);
    // The first request's stream is one of the open ones.
    EXPECT_EQ(1 + answered, k.open);
    EXPECT_EQ(refused, 81 - k.open);
  }
}

// Without a session the server takes a connection's bytes a little at a time, so that a peer
// sending hundreds of streams in one write takes turns with the others; every request must
// still arrive whole, a long header block and the frames packed behind it alike.
TEST(Http2Limits, without_a_session_streams_sent_in_one_write_are_each_answered_or_refused) {
  TestServer server;
  RawH2 c(server.port());
  c.host = server.host();
  c.open();
  auto fields = [&](std::int32_t id) {
    std::vector<std::pair<std::string, std::string>> f = {
        {":method", "GET"}, {":path", "/api/health"}, {":scheme", "http"}, {":authority", c.host}};
    if (id == 1) f.emplace_back("x-long", std::string(6000, 'a'));
    return f;
  };
  constexpr int kStreams = 120;
  std::string burst;
  for (int i = 0; i < kStreams; ++i) burst += frame(kHeaders, kEndHeaders | kEndStream, 1 + 2 * i, header_block(fields(1 + 2 * i)));
  c.write(burst);
  std::set<std::int32_t> answered, refused;
  bool goaway = false;
  c.until([&](const Frame& f) {
    if (f.type == kGoaway) goaway = true;
    if (f.type == kData && (f.flags & kEndStream) != 0) answered.insert(f.stream);
    if (f.type == kRst && f.code() == NGHTTP2_REFUSED_STREAM) refused.insert(f.stream);
    return goaway || answered.size() + refused.size() == kStreams;
  }, 10s);
  EXPECT_FALSE(goaway);
  EXPECT_FALSE(c.closed);
  EXPECT_EQ(answered.size() + refused.size(), std::size_t{kStreams});
  EXPECT_EQ(c.status[1], "200");
  EXPECT_TRUE(answered.contains(1));
  EXPECT_TRUE(answered.contains(1 + 2 * (kStreams - 1)) || refused.contains(1 + 2 * (kStreams - 1)));
  for (const auto id : answered) EXPECT_EQ(c.status[id], "200") << id;
}

// A header block split over CONTINUATION frames arrives whole wherever the frame heads fall
// among the pieces the server takes the bytes in.
TEST(Http2Limits, without_a_session_a_header_block_in_continuation_frames_arrives_whole) {
  TestServer server;
  for (const std::size_t shift : {0, 1, 2, 3, 4, 5, 6, 7, 8, 100}) {
    SCOPED_TRACE(shift);
    RawH2 c(server.port());
    c.host = server.host();
    c.open();
    ASSERT_TRUE(c.until(is(kSettings)).has_value());
    const std::string block = header_block({{":method", "GET"}, {":path", "/api/health"}, {":scheme", "http"},
                                            {":authority", c.host}, {"x-long", std::string(3700, 'a')}});
    // Every CONTINUATION head 512 bytes after the last, all at one offset that the shift moves.
    const std::size_t first = 499 + shift, each = 503;
    std::string out = frame(kHeaders, kEndStream, 1, std::string_view(block).substr(0, first));
    for (std::size_t at = first; at < block.size(); at += each) {
      const bool last = at + each >= block.size();
      out += frame(kContinuation, last ? kEndHeaders : 0, 1, std::string_view(block).substr(at, each));
    }
    c.write(out);
    ASSERT_TRUE(c.until([](const Frame& f) { return f.type == kData && (f.flags & kEndStream) != 0; }).has_value());
    EXPECT_EQ(c.status[1], "200");
  }
}

// A read may end inside a frame head whatever the sender does; the head still counts once.
TEST(Http2Limits, frame_heads_split_between_reads_still_make_one_request) {
  TestServer server;
  server.sdk().add_session(kLiveToken);
  for (const bool session : {false, true}) {
    SCOPED_TRACE(session ? "a live session" : "no session");
    RawH2 c(server.port());
    c.host = server.host();
    c.no_delay();
    c.open();
    ASSERT_TRUE(c.until(is(kSettings)).has_value());
    std::vector<std::pair<std::string, std::string>> fields = {
        {":method", "GET"}, {":path", "/api/health"}, {":scheme", "http"}, {":authority", c.host},
        {"x-long", std::string(1200, 'a')}};
    if (session) fields.emplace_back("cookie", std::string("lumvexdb_session=") + kLiveToken);
    const std::string block = header_block(fields);
    // A HEADERS frame and 8 CONTINUATION frames (as many as may follow one), each written as
    // the first 4 bytes of its head, then the rest.
    const std::size_t each = block.size() / 9 + 1;
    for (std::size_t k = 0, at = 0; at < block.size(); ++k, at += each) {
      const bool last = at + each >= block.size();
      const std::string f = frame(k == 0 ? kHeaders : kContinuation,
                                  static_cast<std::uint8_t>((k == 0 ? kEndStream : 0) | (last ? kEndHeaders : 0)), 1,
                                  std::string_view(block).substr(at, each));
      c.write(f.substr(0, 4));
      std::this_thread::sleep_for(2ms);
      c.write(f.substr(4));
      std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(c.until([](const Frame& f) { return f.type == kData && (f.flags & kEndStream) != 0; }).has_value());
    EXPECT_EQ(c.status[1], "200");
  }
}

// Whatever sends the GOAWAY, the connection then reads and drops what the peer still sends
// before it closes, rather than resetting a peer whose bytes were in flight.
TEST(Http2Limits, after_its_goaway_the_server_reads_on_before_closing) {
  struct Case {
    const char* name;
    bool stop;  // the server stops; else the idle limit of a connection without a session
  };
  for (const auto& k : {Case{"the server stops", true}, Case{"idle without a session", false}}) {
    SCOPED_TRACE(k.name);
    auto cfg = TestServer::plain_config();
    cfg.serve.http2_unauthenticated_idle_timeout = 200ms;
    cfg.serve.shutdown_grace = 5s;
    TestServer server(std::move(cfg));
    RawH2 c(server.port());
    c.host = server.host();
    c.open();
    ASSERT_TRUE(c.until(is(kSettings)).has_value());
    if (k.stop) server.handle().shutdown.send();
    ASSERT_TRUE(c.until(is(kGoaway), 3s).has_value());
    // A PING the peer sent before it read the GOAWAY.
    c.write(frame(6, 0, 0, std::string(8, 'p')));
    std::this_thread::sleep_for(150ms);
    // The server has sent its FIN and still reads: a reset would have closed this end too.
    EXPECT_EQ(c.tcp_state(), TCP_CLOSE_WAIT);
    EXPECT_TRUE(c.wait_closed(3s));
    EXPECT_FALSE(c.reset);
  }
}

// Stopping the server while a connection's requests are still unread: the peer gets a GOAWAY
// naming the last stream taken, an answer for every stream up to it, and an orderly close; a
// reset would lose the answers it had not read yet.
TEST(Http2Limits, a_stop_with_requests_unread_ends_in_goaway_answers_and_an_orderly_close) {
  TestServer server;
  server.sdk().add_session(kLiveToken);
  RawH2 c(server.port());
  c.host = server.host();
  c.open();
  ASSERT_TRUE(c.until(is(kSettings)).has_value());
  // More than the socket buffers hold, and less than the server reads after its GOAWAY (a
  // peer that goes on sending past that is reset): the server still has requests to read
  // when it stops.
  // With a session, so that they are taken as fast as they are answered rather than refused
  // by the dozen (a flood of refusals closes a connection that does not read them).
  std::string burst = frame(kWindowUpdate, 0, 0, std::string("\x40\x00\x00\x00", 4));
  for (int i = 0; i < 6000; ++i)
    burst += frame(kHeaders, kEndHeaders | kEndStream, 1 + 2 * i,
                   header_block({{":method", "GET"}, {":path", "/api/health"}, {":scheme", "http"},
                                 {":authority", c.host}, {"cookie", std::string("lumvexdb_session=") + kLiveToken}}));
  std::thread writer([&] { c.write(burst); });
  std::this_thread::sleep_for(20ms);
  server.handle().shutdown.send();
  std::optional<std::int32_t> last;
  std::set<std::int32_t> done;
  c.until([&](const Frame& f) {
    if (f.type == kGoaway && f.payload.size() >= 4)
      last = ((std::int32_t(std::uint8_t(f.payload[0])) & 0x7F) << 24) | (std::int32_t(std::uint8_t(f.payload[1])) << 16) |
             (std::int32_t(std::uint8_t(f.payload[2])) << 8) | std::int32_t(std::uint8_t(f.payload[3]));
    if ((f.type == kData && (f.flags & kEndStream) != 0) || f.type == kRst) done.insert(f.stream);
    return false;
  }, 15s);
  writer.join();
  EXPECT_TRUE(c.closed);
  EXPECT_FALSE(c.reset);
  ASSERT_TRUE(last.has_value());
  for (std::int32_t id = 1; id <= *last; id += 2) EXPECT_TRUE(done.contains(id)) << id;
}

// ---- the process-wide memory budget ----

TEST(Http2Limits, past_the_budget_the_oldest_unauthenticated_holder_is_closed_and_sessions_are_served) {
  constexpr std::size_t kAnswer = 600 * 1024;
  auto cfg = TestServer::plain_config();
  cfg.serve.memory_budget = 8u << 20;
  cfg.serve.unauthenticated_memory_budget = 2u << 20;
  // Each connection on its own could hold all of its answers: only the budget stops them.
  cfg.serve.http2_unauthenticated_connection_share = 8u << 20;
  for (const char* name : {"health_handler", "metadata_handler"})
    cfg.handlers[name] = [](HttpRequest&, AppState) -> Task<HttpResponse> {
      co_return text_response(200, std::string(kAnswer, 'b'));
    };
  const std::vector<std::pair<std::string, std::string>> session = {
      {"cookie", std::string("lumvexdb_session=") + kLiveToken}};
  // A connection that asks for `n` answers and never lets them out.
  struct Holder {
    std::unique_ptr<RawH2> c;
    int answered = 0, refused = 0;
  };
  auto hold = [](TestServer& server, int first_id, int n, const std::string& path,
                 std::vector<std::pair<std::string, std::string>> extra, RawH2* on = nullptr) {
    Holder h;
    if (on == nullptr) {
      h.c = std::make_unique<RawH2>(server.port());
      h.c->host = server.host();
      h.c->open(0);
      on = h.c.get();
    }
    for (int i = 0; i < n; ++i) on->request(first_id + 2 * i, "GET", path, true, extra);
    on->until([&](const Frame& f) {
      if (f.stream < first_id) return false;
      if (f.type == kHeaders) ++h.answered;
      if (f.type == kRst && f.code() == NGHTTP2_REFUSED_STREAM) ++h.refused;
      return h.answered + h.refused == n;
    }, 3s);
    return h;
  };
  {
    TestServer server(cfg);
    server.sdk().add_session(kLiveToken);
    auto oldest = hold(server, 1, 2, "/api/health", {});
    EXPECT_EQ(oldest.answered, 2);
    // Its answers would pass the share: the oldest holder is closed, and the answer that did
    // not fit is refused while that memory is freed.
    auto next = hold(server, 1, 2, "/api/health", {});
    EXPECT_EQ(next.answered + next.refused, 2);
    EXPECT_TRUE(oldest.c->wait_closed(3s));
    // Asked again, it fits.
    auto again = hold(server, 5, 1, "/api/health", {}, next.c.get());
    EXPECT_EQ(again.answered, 1);
    // A session's answers have the rest of the budget while the unauthenticated share is full.
    auto with_session = hold(server, 1, 8, "/api/metadata", session);
    EXPECT_EQ(with_session.answered, 8);
    EXPECT_FALSE(next.c->wait_closed(200ms));
  }
  {
    // Alone past the share, with no older holder to close: the connection itself goes.
    TestServer server(cfg);
    auto greedy = hold(server, 1, 4, "/api/health", {});
    EXPECT_TRUE(greedy.c->wait_closed(3s));
    EXPECT_EQ(greedy.refused, 0);
  }
}

// Answers that live as long as the process (the page's own files) hold no memory while a
// peer leaves them unread, so they never close a holder or refuse a stream, and they still
// go out whole once the window opens.
TEST(Http2Limits, answers_from_the_built_in_page_hold_none_of_the_budget) {
  static const std::string kPage = [] {
    std::string p(600 * 1024, 'p');
    for (std::size_t i = 0; i < p.size(); i += 97) p[i] = static_cast<char>('a' + i % 26);
    return p;
  }();
  auto cfg = TestServer::page_answer_config(kPage, "!");
  cfg.serve.http2_unauthenticated_connection_share = 8u << 20;
  TestServer server(std::move(cfg));
  constexpr int kHolders = 4, kStreams = 3;
  std::vector<std::unique_ptr<RawH2>> holders;
  for (int h = 0; h < kHolders; ++h) {
    auto c = std::make_unique<RawH2>(server.port());
    c->host = server.host();
    c->open(0);
    for (int i = 0; i < kStreams; ++i) c->request(1 + 2 * i, "GET", "/api/health", true);
    int answered = 0;
    c->until([&](const Frame& f) {
      EXPECT_FALSE(f.type == kRst) << "stream " << f.stream << " reset with " << f.code();
      return f.type == kHeaders && ++answered == kStreams;
    }, 3s);
    EXPECT_EQ(answered, kStreams);
    holders.push_back(std::move(c));
  }
  // Twelve unsent answers of 600 KiB each against a 1 MiB share: nobody was closed.
  for (auto& c : holders) EXPECT_FALSE(c->wait_closed(100ms));
  auto& first = *holders.front();
  first.write(settings({{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1u << 20}}) +
              frame(kWindowUpdate, 0, 0, std::string("\x00\x80\x00\x00", 4)));
  std::map<std::int32_t, std::string> bodies;
  int ended = 0;
  first.until([&](const Frame& f) {
    if (f.type != kData) return false;
    bodies[f.stream] += f.payload;
    return (f.flags & kEndStream) != 0 && ++ended == kStreams;
  }, 10s);
  ASSERT_EQ(ended, kStreams);
  for (const auto& [id, body] : bodies) {
    EXPECT_EQ(body.size(), kPage.size() + 1) << id;
    EXPECT_TRUE(body == kPage + "!") << id;
  }
}

// What is on its way to a peer that opened its window and then stopped reading is in memory
// too, whatever the answer was made of: past the share the oldest such reader is closed.
TEST(Http2Limits, a_reader_that_opens_its_window_and_stops_reading_is_counted) {
  static const std::string kPage(4u << 20, 'w');
  TestServer server(TestServer::page_answer_config(kPage));
  std::vector<std::unique_ptr<RawH2>> readers;
  for (int i = 0; i < 6; ++i) {
    auto c = std::make_unique<RawH2>(server.port(), 16 * 1024);
    c->host = server.host();
    c->open(1u << 30);
    c->write(frame(kWindowUpdate, 0, 0, std::string("\x40\x00\x00\x00", 4)));
    for (int k = 0; k < 2; ++k) c->request(1 + 2 * k, "GET", "/api/health", true);
    readers.push_back(std::move(c));
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(readers.front()->wait_closed(3s));
}

// A page load on a slow link, without a session yet: once each file is answered only the
// stream's record is held for it, so newer peers that fill the share with bodies close one
// another and not the page.
TEST(Http2Limits, a_slow_page_load_is_kept_while_newer_bodies_fill_the_share) {
  auto cfg = TestServer::plain_config();
  cfg.serve.memory_budget = 4u << 20;
  cfg.serve.unauthenticated_memory_budget = 1u << 20;
  cfg.serve.max_connections = 8;  // 64 KiB each always fits
  TestServer server(std::move(cfg));
  RawH2 page(server.port());
  page.host = server.host();
  page.open(0);
  const std::vector<std::pair<std::string, std::string>> browser = {
      {"user-agent", "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/156.0.0.0 Safari/537.36"},
      {"accept", "text/css,*/*;q=0.1"},
      {"accept-encoding", "gzip, deflate, br, zstd"},
      {"accept-language", "en-GB,en;q=0.9,de;q=0.8"},
      {"referer", "http://" + server.host() + "/"},
      {"sec-fetch-dest", "script"},
      {"sec-fetch-mode", "cors"},
      {"sec-fetch-site", "same-origin"},
  };
  constexpr int kFiles = 32;  // as many as it may have open
  for (int i = 0; i < kFiles; ++i)
    page.request(1 + 2 * i, "GET", "/assets/file-" + std::to_string(i) + ".js", true, browser);
  int answered = 0;
  page.until([&](const Frame& f) { return f.type == kHeaders && ++answered == kFiles; }, 3s);
  ASSERT_EQ(answered, kFiles);
  std::vector<std::unique_ptr<RawH2>> fillers;
  for (int i = 0; i < 3; ++i) {
    auto f = std::make_unique<RawH2>(server.port());
    f->write("POST /api/connect HTTP/1.1\r\nHost: " + server.host() +
             "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string((1u << 20) - 256) +
             "\r\n\r\n" + std::string(1000, ' '));
    fillers.push_back(std::move(f));
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_FALSE(page.wait_closed(300ms));
  EXPECT_TRUE(fillers.front()->wait_closed(2s));
}

// ---- bodies no route takes ----

TEST(Http2Limits, a_body_where_no_route_takes_one_is_answered_from_the_head) {
  TestServer server;
  const std::vector<std::pair<const char*, const char*>> cases = {{"POST", "/x"}, {"POST", "/api/health"},
                                                                   {"PUT", "/"}};
  for (const auto& [method, path] : cases) {
    SCOPED_TRACE(std::string(method) + " " + path);
    RawH2 c(server.port());
    c.host = server.host();
    c.open();
    c.request(1, method, path, false, {{"content-type", "application/json"}, {"content-length", "1048576"}});
    // No byte of the body is sent: the answer and the reset come from the head alone.
    auto reset = c.until(is(kRst, 1));
    ASSERT_TRUE(reset.has_value());
    EXPECT_EQ(reset->code(), NGHTTP2_NO_ERROR);
    EXPECT_EQ(c.status[1], "405");
  }
}

}  // namespace
}  // namespace lumvex::server
