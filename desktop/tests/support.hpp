#pragma once
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "lumvex/core/async/test_context.hpp"
#include "lumvex/core/async.hpp"

// Runs one coroutine to completion on a private io_context with `threads` threads.
template <class T>
T run_task(lumvex::Task<T> task, int threads = 1) {
  lumvex::TestContext io;
  auto fut = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  std::vector<std::thread> extra;
  for (int i = 1; i < threads; ++i) extra.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : extra) t.join();
  return fut.get();
}
