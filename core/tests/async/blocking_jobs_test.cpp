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

// A job's captures are what it holds of its caller (a channel, a session, an executor): the
// wait must not end while they are still alive on the pool.
TEST(BlockingJobs, the_wait_ends_only_once_each_job_has_let_go_of_what_it_held) {
  std::promise<void> gate;
  auto opened = gate.get_future().share();
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> seen = held;
  lumvex::post_blocking([held = std::move(held), opened] { opened.wait(); });

  EXPECT_FALSE(lumvex::wait_for_blocking_jobs(20ms)) << "a job still running must hold the wait";
  gate.set_value();
  ASSERT_TRUE(lumvex::wait_for_blocking_jobs(5s));
  EXPECT_TRUE(seen.expired()) << "the job's captures outlived the wait";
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
