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
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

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

// Work still waiting at the end is destroyed with its context, and what it holds may post to
// another thread's context as it goes (a connection pool waking its waiters does): no context
// may be gone while another still has such work to destroy.
TEST(IoThreads, work_left_at_the_end_never_posts_to_a_context_already_gone) {
  auto main_gone = std::make_shared<std::atomic<bool>>(false);
  auto posted_after_gone = std::make_shared<std::atomic<int>>(0);
  {
    lumvex::async::IoThreads io(2);
    asio::use_service<ContextGone>(io.main()).gone = main_gone;
    const auto main_strand = asio::make_strand(io.main().get_executor());
    // Held by a task on the second thread that never finishes; its destructor posts to main.
    struct Waker {
      asio::strand<asio::io_context::executor_type> to;
      std::shared_ptr<std::atomic<bool>> gone;
      std::shared_ptr<std::atomic<int>> late;
      ~Waker() {
        if (*gone) {
          ++*late;  // posting now would touch freed memory
          return;
        }
        asio::post(to, [] {});
      }
    };
    auto waker = std::make_shared<Waker>(Waker{main_strand, main_gone, posted_after_gone});
    std::promise<void> waiting;
    asio::co_spawn(io.executors().back(), [waker = std::move(waker), &waiting]() -> lumvex::Task<void> {
      asio::steady_timer never(co_await asio::this_coro::executor, 1h);
      waiting.set_value();
      co_await never.async_wait(asio::use_awaitable);
    }, asio::detached);
    waiting.get_future().wait();
    EXPECT_TRUE(io.stop(5s));
  }
  EXPECT_TRUE(main_gone->load());
  EXPECT_EQ(posted_after_gone->load(), 0);
}

}  // namespace
