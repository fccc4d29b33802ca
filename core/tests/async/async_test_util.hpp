#pragma once
#include <chrono>
#include <exception>
#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lumvex/core/async.hpp"

namespace lumvex::testing {

// Runs a test coroutine on a one-thread io_context until everything it started is done.
inline void run_task(boost::asio::io_context& io, std::function<Task<void>()> body) {
  std::exception_ptr failure;
  boost::asio::co_spawn(io, body(), [&](std::exception_ptr e) { failure = e; });
  io.run();
  io.restart();
  if (failure) std::rethrow_exception(failure);
}

// Lets the other ready tasks run once.
inline Task<void> yield_once() {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
  t.expires_after(std::chrono::milliseconds(0));
  co_await t.async_wait(boost::asio::use_awaitable);
}

}  // namespace lumvex::testing
