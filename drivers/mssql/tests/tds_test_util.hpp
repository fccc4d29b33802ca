#pragma once
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "lumvex/core/async.hpp"

namespace lumvex::mssql::testing {

// Runs one task to its end on a private I/O context.
template <class T>
T run_task(Task<T> t) {
  boost::asio::io_context io;
  std::optional<T> out;
  auto body = [&]() -> Task<void> { out.emplace(co_await std::move(t)); };
  boost::asio::co_spawn(io, body(), boost::asio::detached);
  io.run();
  return std::move(*out);
}

}  // namespace lumvex::mssql::testing
