// Internal to the server: the connection tracker and the two protocol sessions.
#pragma once
#include <chrono>
#include <functional>
#include <map>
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
  // A handler is running for it or its answer is being written (any thread).
  virtual bool busy() const { return false; }
  // No request is in progress, so closing it loses no work (any thread).
  virtual bool idle() const { return false; }
  // Closes it when it is still idle; false otherwise (any thread).
  virtual bool close_if_idle() { return false; }
};

// Memory the serving layer keeps for peers, across all connections: request bodies and
// header lists while they arrive, answers not yet sent.
struct MemoryBudget {
  std::size_t total = 0;
  // Of the total, what connections that never proved a session may hold.
  std::size_t unauthenticated = 0;
  // What each connection may always hold (a head, a short answer) without ever being closed
  // to make room for another. With the connection cap this bounds what all of them hold so.
  std::size_t always_fits = 64 * 1024;
};

// Every live connection with how much it is trusted, when it last finished a request and
// what it holds of the memory budget. Safe from any thread.
class ConnectionTracker {
 public:
  using SteadyClock = std::chrono::steady_clock;
  ConnectionTracker();
  explicit ConnectionTracker(MemoryBudget budget);

  void join(const std::shared_ptr<Connection>& c);
  // Whatever it still held goes back to the budget.
  void leave(const Connection* c);
  std::size_t count() const;
  // Connections not yet told to close by an eviction.
  std::size_t open_count() const;

  // A request on it carried a live session or the launch secret.
  void authenticated(const Connection* c);
  // It finished answering a request.
  void progressed(const Connection* c);

  // At the cap: whether one connection may be closed to make room.
  bool any_evictable() const;
  // Closes the connection that has done the least: not authenticated before authenticated,
  // then the longest without progress. An authenticated one goes only while idle. False
  // when none may go.
  bool evict_least_useful();

  // Counts n more bytes held for c. Past the budget the oldest unauthenticated holders are
  // closed to make room; their bytes count until they are really freed, so the room may
  // only be on its way (Wait: the caller refuses this one piece of work). No room at all,
  // c being the oldest holder left: No, and the caller refuses the work, or closes when
  // not authenticated. With `already_held` the bytes are counted whatever the answer: they
  // are in memory and can only be sent.
  enum class Charge { Fits, Wait, No };
  Charge charge(const Connection* c, std::size_t n, bool already_held = false);
  void release(const Connection* c, std::size_t n);

  // From now on every joining connection is told to stop at once.
  void stop_all();
  void force_all();
  void on_empty(std::function<void()> f);

 private:
  struct Entry {
    std::weak_ptr<Connection> connection;
    SteadyClock::time_point last_progress;
    std::size_t bytes = 0;
    bool authenticated = false;
    bool closing = false;  // evicted: it closes shortly and no longer counts at the cap
  };
  Entry* find(const Connection* c);
  // Marks it closing; its bytes count as being freed until it releases them.
  void mark_closing(Entry& e);
  void uncount(Entry& e, std::size_t n);

  mutable std::mutex mu_;
  MemoryBudget budget_;
  std::map<std::uint64_t, Entry> by_join_;  // oldest first
  std::unordered_map<const Connection*, std::uint64_t> seq_of_;
  std::uint64_t next_join_ = 0;
  std::size_t closing_ = 0;
  std::size_t total_ = 0;
  std::size_t unauthenticated_ = 0;
  std::size_t freeing_ = 0;  // of total_, held by closing connections
  std::size_t freeing_unauthenticated_ = 0;
  bool stopping_ = false;
  std::function<void()> on_empty_;
};

struct ConnectionContext {
  std::shared_ptr<const HttpService> service;
  std::shared_ptr<ConnectionTracker> tracker;
  ServeOptions options;
};

// The refusal of a request whose body or head finds no room in the memory budget.
HttpResponse over_budget_response();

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
