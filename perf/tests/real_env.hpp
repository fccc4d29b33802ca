#pragma once
// Drivers over the servers scripts/services starts, and sessions held open for lock tests.
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "lumvex/core/connection.hpp"
#include "lumvex/core/driver.hpp"
#include "lumvex/core/records/responses.hpp"
#include "scripted_driver.hpp"

namespace lumvex::perf::testing {

inline std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

inline ConnectRequest request_for(DatabaseType type, const std::string& prefix, const std::string& database,
                                  bool low = false) {
  ConnectRequest r;
  r.type = type;
  r.host = env((prefix + "HOST").c_str()).value_or("127.0.0.1");
  r.port = static_cast<std::uint16_t>(std::stoi(env((prefix + "PORT").c_str()).value_or("0")));
  r.username = env((prefix + (low ? "LOW_USER" : "USER")).c_str()).value_or("");
  r.password = SecretString(env((prefix + (low ? "LOW_PASSWORD" : "PASSWORD")).c_str()).value_or(""));
  r.database = database;
  r.ssl_mode = SslMode::Disable;
  return r;
}

// The first cell of each row as text.
inline std::vector<std::string> first_cells(const Result<StatementResult>& r) {
  std::vector<std::string> out;
  if (!r || !r->rows()) return out;
  for (auto& row : perf_row_to_strings(r->rows()->rows)) out.push_back(row.empty() ? "" : row.front());
  return out;
}

// One pinned connection of a worker driver: statements run to their end, or are left
// running (a statement that waits on a lock) while the test goes on.
class HeldSession {
 public:
  HeldSession(boost::asio::io_context& io, std::unique_ptr<PinnedConnection> c) : io_(io), conn_(std::move(c)) {}

  Result<StatementResult> exec(const std::string& sql) {
    return run(io_, conn_->execute_with_limit(sql, 1000, LimitMode::ReadToEnd));
  }
  std::string one(const std::string& sql) {
    auto cells = first_cells(exec(sql));
    return cells.empty() ? "" : cells.front();
  }
  // Starts the statement; `finished` and `outcome` tell when and how it ended.
  void start(std::string sql) {
    auto state = state_;
    auto* conn = conn_.get();
    boost::asio::co_spawn(
        io_,
        [](PinnedConnection* c, std::string s, std::shared_ptr<State> st) -> Task<void> {
          auto r = co_await c->execute_with_limit(s, 1000, LimitMode::ReadToEnd);
          st->outcome.emplace(std::move(r));
        }(conn, std::move(sql), state),
        boost::asio::detached);
  }
  bool finished() const { return state_->outcome.has_value(); }
  const Result<StatementResult>& outcome() const { return *state_->outcome; }
  // Lets the started statement end (after a kill or a rollback elsewhere).
  void wait_finished(int max_steps = 100000) {
    while (!finished() && max_steps-- > 0 && io_.run_one()) {
    }
    io_.restart();
  }

 private:
  struct State {
    std::optional<Result<StatementResult>> outcome;
  };
  boost::asio::io_context& io_;
  std::unique_ptr<PinnedConnection> conn_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace lumvex::perf::testing
