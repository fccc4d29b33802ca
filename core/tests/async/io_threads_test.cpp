#include "lumvex/core/async/io_threads.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "lumvex/core/async.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

std::thread::id thread_of(const asio::any_io_executor& ex) {
  std::promise<std::thread::id> id;
  asio::post(ex, [&] { id.set_value(std::this_thread::get_id()); });
  return id.get_future().get();
}

// Each executor is one thread's alone: work posted to it always runs there, and no two
// executors share a thread.
TEST(IoThreads, each_executor_runs_on_a_thread_of_its_own) {
  lumvex::async::IoThreads io(3);
  const auto executors = io.executors();
  ASSERT_EQ(executors.size(), 3u);
  std::set<std::thread::id> threads;
  for (const auto& ex : executors) {
    const auto first = thread_of(ex);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(thread_of(ex), first);
    EXPECT_NE(first, std::this_thread::get_id());
    threads.insert(first);
  }
  EXPECT_EQ(threads.size(), 3u);
  EXPECT_EQ(thread_of(io.main().get_executor()), thread_of(executors.front()));
  EXPECT_TRUE(io.stop(5s));
}

// A thread looks for work a moment before it sleeps, never longer: an idle one uses next to
// no processor time.
TEST(IoThreads, an_idle_thread_sleeps) {
  lumvex::async::IoThreads io(1);
  std::promise<clockid_t> clock;
  asio::post(io.main(), [&] {
    clockid_t id{};
    pthread_getcpuclockid(pthread_self(), &id);
    clock.set_value(id);
  });
  const clockid_t id = clock.get_future().get();
  auto cpu = [id] {
    timespec t{};
    clock_gettime(id, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  std::this_thread::sleep_for(50ms);
  const auto before = cpu();
  std::this_thread::sleep_for(500ms);
  EXPECT_LT(cpu() - before, 50ms);
  EXPECT_TRUE(io.stop(5s));
}

// A blocking job answers to one of the threads' contexts: stopping does not end (and let the
// contexts go) while one still runs.
TEST(IoThreads, stop_waits_for_a_running_blocking_job) {
  lumvex::async::IoThreads io(2);
  std::promise<void> started;
  std::atomic<bool> ended{false};
  asio::co_spawn(io.executors().back(), [&]() -> lumvex::Task<void> {
    auto job = lumvex::run_blocking([&] {
      started.set_value();
      std::this_thread::sleep_for(200ms);
      ended = true;
      return 7;
    });
    co_await std::move(job);
  }, asio::detached);
  started.get_future().wait();
  EXPECT_TRUE(io.stop(5s));
  EXPECT_TRUE(ended.load());
}

}  // namespace
