// Internal to the server: the connection tracker and the two protocol sessions.
#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <boost/asio/ip/tcp.hpp>

#include "lumvex/server/http_message.hpp"
#include "lumvex/server/router.hpp"
#include "lumvex/server/server.hpp"

namespace lumvex::server {

// One served connection; the tracker tells it to finish or to close.
class Connection {
 public:
  virtual ~Connection() = default;
  // Both are safe from any thread.
  virtual void graceful_stop() = 0;
  virtual void force_close() = 0;
  // Whether it only waits for a request head, so closing it loses no work (any thread).
  virtual bool waiting_for_head() const { return false; }
  // Closes it when it still only waits for a request head; false otherwise (any thread).
  virtual bool close_if_waiting_for_head() { return false; }
};

class ConnectionTracker {
 public:
  void join(const std::shared_ptr<Connection>& c);
  void leave(const Connection* c);
  std::size_t count() const;
  // Connections not yet told to close by evict_oldest_waiting.
  std::size_t open_count() const;
  bool any_waiting_for_head() const;
  // Closes the longest-open connection that only waits for a request head; false with none.
  bool evict_oldest_waiting();
  // From now on every joining connection is told to stop at once.
  void stop_all();
  void force_all();
  void on_empty(std::function<void()> f);

 private:
  mutable std::mutex mu_;
  struct Entry {
    std::weak_ptr<Connection> connection;
    std::uint64_t joined = 0;
    bool evicted = false;
  };
  std::unordered_map<const Connection*, Entry> live_;
  std::uint64_t next_join_ = 0;
  std::size_t evicted_ = 0;
  bool stopping_ = false;
  std::function<void()> on_empty_;
};

struct ConnectionContext {
  std::shared_ptr<const HttpService> service;
  std::shared_ptr<ConnectionTracker> tracker;
  ServeOptions options;
};

inline constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Serves one accepted connection: sniffs the HTTP/2 preface, then HTTP/1.1 or HTTP/2.
void start_connection(boost::asio::ip::tcp::socket socket, PeerAddress peer, ConnectionContext ctx);
// Takes over a connection whose first bytes (the preface included) are already read.
void start_http2_connection(boost::asio::ip::tcp::socket socket, std::string preread, PeerAddress peer,
                            ConnectionContext ctx);

Task<void> serve_local_server(boost::asio::ip::tcp::acceptor acceptor, std::shared_ptr<const HttpService> service,
                              std::shared_ptr<ShutdownSender::State> shutdown, ServeOptions options);

struct ShutdownSender::State {
  void fire();
  void subscribe(std::function<void()> f);
  bool fired() const;

 private:
  mutable std::mutex mu_;
  bool fired_ = false;
  std::function<void()> on_fire_;
};

}  // namespace lumvex::server
