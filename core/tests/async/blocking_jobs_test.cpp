#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "lumvex/core/async.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// A job's captures are what it holds of its caller (a channel, a session, a timer on the
// caller's context). This one lets go only once the test says so.
struct SlowToLetGo {
  explicit SlowToLetGo(std::shared_future<void> go) : go(std::move(go)) {}
  SlowToLetGo(SlowToLetGo&& other) noexcept : go(other.go), armed(other.armed) { other.armed = false; }
  ~SlowToLetGo() {
    if (armed) go.wait();
  }
  std::shared_future<void> go;
  bool armed = true;
};

// The wait must not end while a job, on the pool or on a thread of its own, still holds
// something of its caller.
TEST(BlockingJobs, the_wait_ends_only_once_each_job_has_let_go_of_what_it_held) {
  struct Case {
    const char* name;
    std::function<void(std::shared_future<void>)> start;
  };
  const Case cases[] = {
      {"a pool job whose captures are slow to go",
       [](std::shared_future<void> go) { lumvex::post_blocking([slow = SlowToLetGo(std::move(go))] {}); }},
      {"a thread of its own holding a count",
       [](std::shared_future<void> go) {
         std::thread([slow = SlowToLetGo(go), counted = lumvex::CountedJob()]() mutable {
           { auto gone = std::move(slow); }
           counted.release();
         }).detach();
       }},
  };
  for (const auto& c : cases) {
    std::promise<void> gate;
    c.start(gate.get_future().share());
    EXPECT_FALSE(lumvex::wait_for_blocking_jobs(30ms)) << c.name << ": the wait ended while the job held its captures";
    gate.set_value();
    EXPECT_TRUE(lumvex::wait_for_blocking_jobs(5s)) << c.name;
  }
}

std::function<void()> pause_for(std::chrono::microseconds d) {
  return [d] { std::this_thread::sleep_for(d); };
}

// The second job starts once the first has answered, while the owner is already stopping.
lumvex::Task<void> two_jobs(std::promise<void>& first_done, std::chrono::microseconds second_takes) {
  co_await lumvex::run_blocking_void(pause_for(std::chrono::microseconds(0)));
  first_done.set_value();
  auto second = pause_for(second_takes);
  co_await lumvex::run_blocking_void(std::move(second));
}

// Owners stop their context, join its threads, wait, then destroy it. A job whose completion
// starts another job, on a strand whose last reference the job holds, must not touch the
// context after that. A fault here shows as a crash or a hang within the loop.
TEST(BlockingJobs, contexts_destroyed_after_the_owners_wait_are_never_touched_by_their_jobs) {
  for (int round = 0; round < 200; ++round) {
    auto io = std::make_unique<asio::io_context>();
    auto work = asio::make_work_guard(*io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io->run(); });
    std::promise<void> first_done;
    auto first = first_done.get_future();
    asio::co_spawn(asio::make_strand(*io), two_jobs(first_done, std::chrono::microseconds(round % 7 * 50)), asio::detached);
    first.wait();
    work.reset();
    io->stop();
    for (auto& t : threads) t.join();
    ASSERT_TRUE(lumvex::wait_for_blocking_jobs(5s)) << "round " << round;
    io.reset();
  }
}

}  // namespace
