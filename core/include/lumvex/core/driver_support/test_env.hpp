#pragma once
// For tests only: the servers started by scripts/services, and a runner for test coroutines.
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "lumvex/core/async.hpp"

namespace lumvex::driver_support::testing {

// A variable's value; none when it is unset or empty.
inline std::optional<std::string> env_text(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// A service's <PREFIX>_HOST, _PORT, _USER, _PASSWORD (may be unset) and _DATABASE.
struct ServiceEnv {
  std::string host;
  std::uint16_t port = 0;
  std::string user;
  std::string password;
  std::string database;

  static std::optional<ServiceEnv> read(const std::string& prefix) {
    auto host = env_text(prefix + "_HOST");
    auto port = env_text(prefix + "_PORT");
    auto user = env_text(prefix + "_USER");
    auto db = env_text(prefix + "_DATABASE");
    if (!host || !port || !user || !db) return std::nullopt;
    ServiceEnv e;
    e.host = *host;
    e.port = static_cast<std::uint16_t>(std::stoi(*port));
    e.user = *user;
    e.password = env_text(prefix + "_PASSWORD").value_or("");
    e.database = *db;
    return e;
  }
};

// Runs a test coroutine until it finishes; a pool's background upkeep stays pending.
inline void run_until_done(boost::asio::io_context& io, std::function<Task<void>()> body) {
  std::exception_ptr failure;
  bool done = false;
  boost::asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  while (!done && io.run_one()) {
  }
  io.restart();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace lumvex::driver_support::testing
