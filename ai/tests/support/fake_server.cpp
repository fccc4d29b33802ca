/*
 * Implements the loopback HTTP/1.1 fake. An acceptor on its own io thread hands each connection to
 * a detached blocking thread, which reads one request, records it, picks a script and writes it
 * out segment by segment. Queued scripts are taken first, then the handler, else a 404. The
 * counters, the queue, the handler, the recorded requests and the signal count share one mutex and
 * condition variable. The wait helpers and signal() use them to pass progress between the test and
 * the connection threads.
 */
#include "support/fake_server.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include "lumvex/core/json/writer.hpp"

namespace lumvex::ai::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {
// ASCII case-insensitive compare; the unsigned char cast keeps tolower defined for bytes above
// 127.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}
}  // namespace

// Returns the first matching header; an absent header and an empty value both give an empty
// string, which has_header tells apart.
std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return v;
  return {};
}
bool RecordedRequest::has_header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return true;
  return false;
}

// Shared by FakeServer, the io thread and every connection thread, so it stays alive while
// detached connections finish after the FakeServer is gone.
struct FakeServer::Impl : std::enable_shared_from_this<Impl> {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  mutable std::mutex m;
  mutable std::condition_variable cv;
  std::deque<Script> scripts;
  Handler handler;
  std::vector<RecordedRequest> recorded;
  std::size_t accepted = 0;
  // accepted only grows; open drops again when a connection is done or fails.
  std::size_t open = 0;
  std::size_t written = 0;
  // Count of signal() calls, which waiting segments compare against.
  std::uint64_t signals = 0;
  std::unique_ptr<asio::ssl::context> tls;

  // Re-arms itself after each connection; an error such as the acceptor closing ends the chain.
  void accept() {
    acceptor.async_accept([self = shared_from_this()](boost::system::error_code ec, tcp::socket s) {
      if (ec) return;
      {
        std::lock_guard g(self->m);
        ++self->accepted;
        ++self->open;
      }
      std::thread([self, sock = std::make_shared<tcp::socket>(std::move(s))] { self->serve(*sock); }).detach();
      self->accept();
    });
  }

  // One blocking thread per connection: simple, and the test client runs elsewhere.
  void serve(tcp::socket& sock) {
    // Without TLS the socket serves as both stream and raw socket; a failed handshake counts the
    // connection as closed at once.
    if (!tls) return serve_on(sock, sock);
    asio::ssl::stream<tcp::socket&> stream(sock, *tls);
    boost::system::error_code ec;
    stream.handshake(asio::ssl::stream_base::server, ec);
    if (ec) {
      std::lock_guard g(m);
      --open;
      cv.notify_all();
      return;
    }
    serve_on(stream, sock);
  }

  template <class Stream>
  void serve_on(Stream& s, tcp::socket& raw) {
    boost::system::error_code ec;
    std::string buf;
    char tmp[8192];
    auto closed = [&] {
      std::lock_guard g(m);
      --open;
      cv.notify_all();
    };
    std::size_t head_end;
    // Reads until the blank line that ends the head; bytes read past it stay in buf as the start
    // of the body.
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      std::size_t n = s.read_some(asio::buffer(tmp), ec);
      if (ec) return closed();
      buf.append(tmp, n);
    }
    RecordedRequest req;
    std::string head = buf.substr(0, head_end);
    buf.erase(0, head_end + 4);
    auto line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    auto sp1 = first.find(' ');
    // For POST /token HTTP/1.1 the method is POST and the target is /token.
    auto sp2 = first.find(' ', sp1 + 1);
    req.method = first.substr(0, sp1);
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      auto e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string l = head.substr(pos, e - pos);
      auto c = l.find(':');
      // A line without a colon becomes a header named by the whole line with an empty value; only
      // leading spaces of a value are dropped.
      std::string v = c == std::string::npos ? "" : l.substr(c + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      req.headers.emplace_back(l.substr(0, c), v);
      pos = e + 2;
    }
    std::size_t length = 0;
    // Without Content-Length the body is taken as empty.
    if (auto cl = req.header("Content-Length"); !cl.empty()) length = std::stoull(cl);
    // Answers 100 Continue before reading, so a client waiting for it goes on to send the body.
    if (iequals(req.header("Expect"), "100-continue")) asio::write(s, asio::buffer(std::string("HTTP/1.1 100 Continue\r\n\r\n")), ec);
    while (buf.size() < length) {
      std::size_t n = s.read_some(asio::buffer(tmp), ec);
      if (ec) return closed();
      buf.append(tmp, n);
    }
    // Bytes past the declared length are dropped.
    req.body = buf.substr(0, length);
    Script script;
    {
      // The handler runs with m held, so it must not call FakeServer members that lock m.
      std::lock_guard g(m);
      recorded.push_back(req);
      cv.notify_all();
      if (!scripts.empty()) {
        script = std::move(scripts.front());
        scripts.pop_front();
      } else if (handler) {
        script = handler(req);
      } else {
        script = json_answer(404, "{}");
      }
    }
    // Signals sent before this snapshot do not release this request; with the snapshot at 2, the
    // first waiting segment needs a signal count of 3 or more and the next one 4.
    std::uint64_t seen_signals = 0;
    {
      std::lock_guard g(m);
      seen_signals = signals;
    }
    for (auto& seg : script.segments) {
      if (seg.delay.count()) std::this_thread::sleep_for(seg.delay);
      if (seg.wait_signal) {
        std::unique_lock lk(m);
        cv.wait(lk, [&] { return signals > seen_signals; });
        ++seen_signals;
      }
      asio::write(s, asio::buffer(seg.bytes), ec);
      if (ec) return closed();
      std::lock_guard g(m);
      written += seg.bytes.size();
    }
    // Reset closes with zero linger so the peer sees a reset; Close shuts down both directions
    // first; Hang keeps reading until the peer closes or a read fails.
    if (script.ending == Ending::Hang) {
      // Holds the connection until the peer goes.
      while (!ec) s.read_some(asio::buffer(tmp), ec);
    } else if (script.ending == Ending::Reset) {
      raw.set_option(asio::socket_base::linger(true, 0), ec);
      raw.close(ec);
    } else {
      raw.shutdown(tcp::socket::shutdown_both, ec);
      raw.close(ec);
    }
    closed();
  }
};

// Delegates to the plain constructor, so the server is already listening before the TLS context is
// set; the asio calls throw if the PEM cannot be loaded.
FakeServer::FakeServer(std::string cert_pem, std::string key_pem) : FakeServer() {
  impl_->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  impl_->tls->use_certificate_chain(asio::buffer(cert_pem));
  impl_->tls->use_private_key(asio::buffer(key_pem), asio::ssl::context::pem);
}

FakeServer::FakeServer() : impl_(std::make_shared<Impl>()) {
  // Port 0 lets the system choose a free port, which port() reads back.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->accept();
  impl_->thread = std::thread([impl = impl_] { impl->ioc.run(); });
}

// The large signal bump releases any segment still waiting for signals before the io thread is
// stopped and joined.
FakeServer::~FakeServer() {
  {
    std::lock_guard g(impl_->m);
    impl_->signals += 1000;
    impl_->cv.notify_all();
  }
  impl_->ioc.stop();
  impl_->thread.join();
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
}

std::uint16_t FakeServer::port() const { return impl_->acceptor.local_endpoint().port(); }
std::string FakeServer::base_url() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}
void FakeServer::push(Script s) {
  std::lock_guard g(impl_->m);
  impl_->scripts.push_back(std::move(s));
}
void FakeServer::set_handler(Handler h) {
  std::lock_guard g(impl_->m);
  impl_->handler = std::move(h);
}
void FakeServer::signal() {
  std::lock_guard g(impl_->m);
  ++impl_->signals;
  impl_->cv.notify_all();
}
std::vector<RecordedRequest> FakeServer::requests() const {
  std::lock_guard g(impl_->m);
  return impl_->recorded;
}
std::size_t FakeServer::connections_accepted() const {
  std::lock_guard g(impl_->m);
  return impl_->accepted;
}
std::size_t FakeServer::connections_open() const {
  std::lock_guard g(impl_->m);
  return impl_->open;
}
std::size_t FakeServer::bytes_written() const {
  std::lock_guard g(impl_->m);
  return impl_->written;
}
// Returns false when the limit passes with a connection still open.
bool FakeServer::wait_all_closed(std::chrono::milliseconds limit) const {
  std::unique_lock lk(impl_->m);
  return impl_->cv.wait_for(lk, limit, [&] { return impl_->open == 0; });
}
bool FakeServer::wait_requests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(impl_->m);
  return impl_->cv.wait_for(lk, limit, [&] { return impl_->recorded.size() >= n; });
}

// The status text is always X; Content-Length and Connection: close frame the body.
Script json_answer(int status, std::string body) {
  Script s;
  s.segments.push_back(Segment{"HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body,
                               {}, false});
  return s;
}

// There is no Content-Length, so the client reads the body until the close; each piece waits gap
// before it is written.
Script sse_answer(std::vector<std::string> pieces, std::chrono::milliseconds gap) {
  Script s;
  s.segments.push_back(Segment{"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n", {}, false});
  for (auto& p : pieces) s.segments.push_back(Segment{std::move(p), gap, false});
  return s;
}

// The content is JSON-escaped, and the blank line ends the event.
std::string chat_delta_event(std::string_view content) {
  std::string quoted;
  append_json_string(quoted, content);
  return "data: {\"choices\":[{\"delta\":{\"content\":" + quoted + "}}]}\n\n";
}

}  // namespace lumvex::ai::testing
