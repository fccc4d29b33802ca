/*
 * Supplies a fake pool connection and connector for the pool tests. fake_connector gives each new
 * connection the next number from a shared ConnectionLog. FakeConnection adds its id to the log
 * when it is closed, and id_of reads the id back from a pooled connection.
 */
#pragma once
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "lumvex/core/async/pool.hpp"

namespace lumvex::driver_support::testing {

// Counts what a pool does with its connections; each one opened gets the next id.
struct ConnectionLog {
  int opened = 0;
  // Ids in the order close was called; a connection closed twice would appear twice.
  std::vector<int> closed;
};

class FakeConnection final : public async::PoolConnection {
 public:
  FakeConnection(std::shared_ptr<ConnectionLog> log, int id) : log_(std::move(log)), id(id) {}
  Task<bool> ping() override { co_return true; }
  bool reusable() const override { return !broken; }
  Task<void> close() override {
    log_->closed.push_back(id);
    co_return;
  }
  std::shared_ptr<ConnectionLog> log_;
  int id;
  bool broken = false;
};

inline async::Connector fake_connector(std::shared_ptr<ConnectionLog> log) {
  return [log](std::chrono::steady_clock::time_point) -> Task<async::ConnectResult> {
    // Pre-increment makes ids start at 1, so each id equals the open count at the time it was
    // made.
    co_return std::make_unique<FakeConnection>(log, ++log->opened);
  };
}

// Only valid for connections made by fake_connector, since static_cast does not check the type.
inline int id_of(const async::PoolConnection& c) { return static_cast<const FakeConnection&>(c).id; }

}  // namespace lumvex::driver_support::testing
