#include "lumvex/core/async/io_threads.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lumvex/core/async.hpp"
#include "lumvex/core/async/mutex.hpp"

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

// Starts a blocking job of `length` that answers to the last thread's context; returns once
// the job runs. `ended` is set when it is done.
void start_job_on_last_thread(lumvex::async::IoThreads& io, std::chrono::milliseconds length,
                              std::atomic<bool>& ended) {
  // Shared, as the job may still be in set_value when this returns.
  auto started = std::make_shared<std::promise<void>>();
  auto running = started->get_future();
  asio::co_spawn(io.executors().back(), [started, &ended, length]() -> lumvex::Task<void> {
    auto job = lumvex::run_blocking([started, &ended, length] {
      started->set_value();
      std::this_thread::sleep_for(length);
      ended = true;
      return 7;
    });
    co_await std::move(job);
  }, asio::detached);
  running.wait();
}

// A blocking job answers to one of the threads' contexts: stopping does not end (and let the
// contexts go) while one still runs.
TEST(IoThreads, stop_waits_for_a_running_blocking_job) {
  lumvex::async::IoThreads io(2);
  std::atomic<bool> ended{false};
  start_job_on_last_thread(io, 200ms, ended);
  EXPECT_TRUE(io.stop(5s));
  EXPECT_TRUE(ended.load());
}

// A job that outlasts the limit: stop gives up within the limit it was given, not once per
// wait, and asked again it still says the job was left running.
TEST(IoThreads, stop_that_runs_out_of_time_says_so_within_its_limit_and_every_time) {
  lumvex::async::IoThreads io(2);
  std::atomic<bool> ended{false};
  start_job_on_last_thread(io, 1500ms, ended);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(io.stop(400ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 700ms);
  EXPECT_FALSE(io.stop(400ms));
  EXPECT_FALSE(ended.load());
  ASSERT_TRUE(lumvex::wait_for_blocking_jobs(10s));
}

// Says when its context is destroyed.
struct ContextGone : asio::execution_context::service {
  static inline asio::execution_context::id id;
  explicit ContextGone(asio::execution_context& c) : service(c) {}
  void shutdown() override {}
  ~ContextGone() override {
    if (gone) *gone = true;
  }
  std::shared_ptr<std::atomic<bool>> gone;
};

// Left-over tasks hand locks to each other across the threads as they are destroyed: each
// hand-over posts the next waiter's wake-up to its thread's context, to be destroyed there in
// turn. However long the chain, no context may be gone while a task still to be destroyed
// would wake one of its waiters.
TEST(IoThreads, a_chain_of_wake_ups_left_at_the_end_never_reaches_a_context_already_gone) {
  using lumvex::async::AsyncMutex;
  auto main_gone = std::make_shared<std::atomic<bool>>(false);
  auto late = std::make_shared<std::atomic<int>>(0);
  AsyncMutex m1, m2, m3;
  {
    lumvex::async::IoThreads io(2);
    asio::use_service<ContextGone>(io.main()).gone = main_gone;
    const auto main = io.executors().front();
    const auto other = io.executors().back();
    // Holds a lock whose next waiter runs on main: giving it up once main is gone would post
    // there, so it is kept (leaked) and counted instead.
    struct HeldForMain {
      std::optional<AsyncMutex::Guard> guard;
      std::shared_ptr<std::atomic<bool>> gone;
      std::shared_ptr<std::atomic<int>> late;
      ~HeldForMain() {
        if (!gone || !*gone) return;
        ++*late;
        new AsyncMutex::Guard(std::move(*guard));
      }
    };
    auto forever = []() -> lumvex::Task<void> {
      asio::steady_timer t(co_await asio::this_coro::executor, 1h);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    };
    // other holds m1 and never finishes; main holds m2 and waits for m1; other holds m3 and
    // waits for m2; main waits for m3.
    auto start = [](const asio::any_io_executor& ex, auto task) {
      asio::co_spawn(ex, std::move(task), asio::detached);
      thread_of(ex);  // it has run up to its first wait
    };
    start(other, [&]() -> lumvex::Task<void> {
      auto g = co_await m1.lock();
      co_await forever();
    });
    start(main, [&]() -> lumvex::Task<void> {
      auto g = co_await m2.lock();
      auto g1 = co_await m1.lock();
      co_await forever();
    });
    start(other, [&]() -> lumvex::Task<void> {
      // Filled in steps: g++ 12 destroys temporaries built around a co_await twice.
      HeldForMain held;
      held.gone = main_gone;
      held.late = late;
      held.guard = co_await m3.lock();
      auto g2 = co_await m2.lock();
      co_await forever();
    });
    start(main, [&]() -> lumvex::Task<void> {
      auto g3 = co_await m3.lock();
      co_await forever();
    });
    ASSERT_TRUE(m1.is_locked() && m2.is_locked() && m3.is_locked());
    EXPECT_TRUE(io.stop(5s));
  }
  EXPECT_EQ(late->load(), 0);
}

}  // namespace
