#pragma once
// For tests only: a pooled connection made from one I/O thread and used from another waits on
// the thread it is used from, so a busy first thread holds it up not at all.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "lumvex/core/async/io_threads.hpp"
#include "lumvex/core/driver.hpp"

namespace lumvex::driver_support::testing {

inline void expect_statements_wait_on_their_own_thread(const DriverFactory& factory,
                                                       const ConnectRequest& request) {
  namespace asio = boost::asio;
  using namespace std::chrono_literals;
  async::IoThreads io(2);
  const auto executors = io.executors();
  auto made = asio::co_spawn(executors[0], [&]() -> Task<Result<DriverPtr>> {
    co_return co_await factory.create_driver(request);
  }, asio::use_future).get();
  ASSERT_TRUE(made) << made.error().debug_string();
  DriverPtr driver = *made;
  auto select_on = [&](const asio::any_io_executor& ex) {
    return asio::co_spawn(ex, [&]() -> Task<Result<StatementResult>> {
      co_return co_await driver->execute("SELECT 1");
    }, asio::use_future);
  };
  // The pool's one connection is made from the first thread.
  ASSERT_TRUE(select_on(executors[0]).get());
  std::promise<void> busy;
  asio::post(executors[0], [&] {
    busy.set_value();
    std::this_thread::sleep_for(1500ms);
  });
  busy.get_future().wait();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(select_on(executors[1]).get());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1000ms);
  asio::co_spawn(executors[1], [&]() -> Task<void> { co_await driver->close(); }, asio::use_future).get();
  EXPECT_TRUE(io.stop(5s));
}

}  // namespace lumvex::driver_support::testing
