// An in-process server on 127.0.0.1 and a small blocking HTTP/1.1 client for the tests.
#pragma once
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "lumvex/server/router.hpp"
#include "lumvex/server/server.hpp"

namespace lumvex::server::testing {

class FakeSdk final : public ServerSdk {
 public:
  Task<bool> session_lookup(const std::string& token) override {
    ++lookups;
    co_return is_live(token);
  }
  Task<bool> store_touch(const std::string& token) override { co_return is_live(token); }
  bool is_vault_locked() override { return locked; }
  void lock_vault() override { locked = true; }
  bool has_secret_store() override { return secret_store; }
  std::optional<std::string> storage_backend_name() override { return storage; }
  std::string storage_location() override { return location; }
  Task<std::uint64_t> reap_expired_sessions() override {
    ++reaps;
    co_return 0;
  }
  AsyncVoid flush_dirty_documents() override {
    ++flushes;
    co_return VoidResult{};
  }
  bool has_storage_repository() override { return storage.has_value(); }

  void add_session(const std::string& t) {
    std::lock_guard lock(mu_);
    live_.insert(t);
  }
  bool is_live(const std::string& t) {
    std::lock_guard lock(mu_);
    return live_.count(t) > 0;
  }

  std::atomic<bool> locked{false};
  std::atomic<int> lookups{0};
  std::atomic<int> reaps{0};
  std::atomic<int> flushes{0};
  bool secret_store = false;
  std::optional<std::string> storage;
  std::string location;

 private:
  std::mutex mu_;
  std::set<std::string> live_;
};

// A test's I/O context must outlive the blocking pool's jobs, whose completions go to it.
// Called once the context is stopped and its threads joined, so no new job can start; a job
// that never ends stops the test program here rather than touching a destroyed context.
void wait_for_blocking_jobs_or_abort();

class TestServer {
 public:
  // Server mode unless the config says otherwise; the fake Sdk and a manual clock are put in.
  explicit TestServer(LocalServerConfig config = plain_config());
  ~TestServer();
  static LocalServerConfig plain_config();
  // plain_config with a small memory budget (8 MiB, 1 MiB without a session) and
  // /api/health answering as the built-in page's files are answered: `page` from where it
  // lives (it must outlive the server), then `own` as the answer's own bytes.
  static LocalServerConfig page_answer_config(std::string_view page, std::string own = {});

  std::uint16_t port() const { return handle_.local_port; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port()); }
  FakeSdk& sdk() { return *sdk_; }
  ManualClock& clock() { return *clock_; }
  ServerHandle& handle() { return handle_; }
  boost::asio::io_context& io() { return ioc_; }
  // Sends the shutdown signal and waits for the server task.
  void shutdown();

 private:
  boost::asio::io_context ioc_;
  std::vector<std::thread> threads_;
  std::shared_ptr<FakeSdk> sdk_ = std::make_shared<FakeSdk>();
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  ServerHandle handle_;
  std::shared_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  bool stopped_ = false;
};

struct Reply {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::string> header(std::string_view name) const;
};

struct Request {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// One request on a connection of its own; Host is the server's unless given.
Reply send(std::uint16_t port, Request req);
Reply get(std::uint16_t port, std::string target, std::vector<std::pair<std::string, std::string>> headers = {});

// A kept-alive connection.
class Client {
 public:
  explicit Client(std::uint16_t port);
  ~Client();
  Reply send(Request req);
  // Writes raw bytes; reads until the peer closes (returns what arrived).
  void write_raw(std::string_view bytes);
  std::string read_until_closed();
  boost::asio::ip::tcp::socket& socket();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A handler whose answer starts with "head;" and goes on with `pieces` pieces of
// kBodyPieceBytes ('a', 'b', ... in turn), each made once the connection takes the one before.
// Without `finish` the stream is dropped after them, cut short. `produced` counts the bytes
// handed over so far.
Handler streamed_handler(std::size_t pieces, bool finish, std::shared_ptr<std::atomic<std::size_t>> produced);
// The whole body streamed_handler makes.
std::string streamed_body(std::size_t pieces);

// Runs a program with arguments (no shell) and returns its standard output and exit status.
struct RunResult {
  int status = -1;
  std::string out;
};
RunResult run_program(const std::vector<std::string>& argv);

}  // namespace lumvex::server::testing
