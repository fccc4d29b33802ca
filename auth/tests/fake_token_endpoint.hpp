/*
 * Runs a blocking HTTP server on one thread, on a loopback port the system chooses, for tests that
 * need a token endpoint to talk to. The constructor binds the acceptor and starts serve() on its
 * own thread. Tests set the reply with reply_with and read back what was sent with requests();
 * both share mutex_ with the server thread. The destructor sets stopping_, connects once and joins
 * the thread.
 */
#pragma once
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace lumvex::auth::testing {

// A stand-in for the identity platform's token endpoint on 127.0.0.1: answers every
// request with the scripted reply and records what it was sent.
class FakeTokenEndpoint {
 public:
  // One recorded request; content_type is empty when the request had no such header.
  struct Request {
    std::string method;
    std::string target;
    std::string content_type;
    std::string body;
  };

  // Port 0 lets the system pick a free port. The thread starts in the body, after io_ and
  // acceptor_ exist, because serve() uses both.
  FakeTokenEndpoint() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeTokenEndpoint() {
    // stopping_ is set before connecting, so once accept returns the loop sees it and exits
    // instead of serving the connection.
    stopping_ = true;
    boost::system::error_code ec;
    boost::asio::ip::tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);  // wakes the blocking accept
    thread_.join();
  }
  FakeTokenEndpoint(const FakeTokenEndpoint&) = delete;
  FakeTokenEndpoint& operator=(const FakeTokenEndpoint&) = delete;

  // The base URL to use as the authority.
  std::string authority() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

  // Applies to every later request until changed; before any call the reply is status 200 with
  // body {}.
  void reply_with(unsigned status, std::string body) {
    std::lock_guard lock(mutex_);
    status_ = status;
    body_ = std::move(body);
  }
  // Returns a copy taken under the lock, so a test can inspect it while the server thread keeps
  // appending.
  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // Serves one request per connection. It reads the request, then records it and takes the
  // scripted reply under one lock, then writes with keep-alive off and shuts the socket down. An
  // accept or read error drops that connection and waits for the next one.
  void serve() {
    namespace http = boost::beast::http;
    while (!stopping_) {
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec || stopping_) continue;
      boost::beast::flat_buffer buffer;
      http::request<http::string_body> req;
      http::read(socket, buffer, req, ec);
      if (ec) continue;
      http::response<http::string_body> res;
      {
        std::lock_guard lock(mutex_);
        requests_.push_back({std::string(req.method_string()), std::string(req.target()),
                             std::string(req[http::field::content_type]), req.body()});
        res.result(status_);
        res.body() = body_;
      }
      res.set(http::field::content_type, "application/json");
      res.keep_alive(false);
      res.prepare_payload();
      http::write(socket, res, ec);
      socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    }
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  unsigned status_ = 200;
  std::string body_ = "{}";
  std::vector<Request> requests_;
};

}  // namespace lumvex::auth::testing
