#include "lumvex/core/async.hpp"

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace lumvex {
namespace {
namespace asio = boost::asio;

std::mutex g_mu;
std::size_t g_threads = 8;
std::unique_ptr<asio::thread_pool> g_pool;
std::atomic<std::size_t> g_in_flight{0};

asio::thread_pool& pool() {
  std::lock_guard lk(g_mu);
  if (!g_pool) g_pool = std::make_unique<asio::thread_pool>(g_threads);
  return *g_pool;
}
}  // namespace

void configure_blocking_pool(std::size_t threads) {
  std::lock_guard lk(g_mu);
  if (!g_pool && threads > 0) g_threads = threads;
}

asio::any_io_executor blocking_executor() { return pool().get_executor(); }

void shutdown_blocking_pool() {
  std::unique_ptr<asio::thread_pool> p;
  {
    std::lock_guard lk(g_mu);
    p = std::move(g_pool);
  }
  if (p) p->join();
}

CountedJob::CountedJob() { ++g_in_flight; }
CountedJob::CountedJob(CountedJob&& other) noexcept : held_(other.held_) { other.held_ = false; }
CountedJob::~CountedJob() { release(); }
void CountedJob::release() noexcept {
  if (held_) --g_in_flight;
  held_ = false;
}

void post_blocking(std::move_only_function<void()> job) {
  asio::post(blocking_executor(), [job = std::move(job), counted = CountedJob()]() mutable {
    try {
      job();
    } catch (...) {
      // A job answers through its own channel; one that throws has nothing to tell.
    }
    job = nullptr;
    counted.release();
  });
}

bool wait_for_blocking_jobs(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (g_in_flight.load() != 0) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

Task<void> run_blocking_void(std::function<void()> fn) {
  std::exception_ptr failure;
  // The function runs on the pool; the coroutine resumes through its own executor. The
  // caller's work guard is released on the pool thread only once the post has returned: the
  // post still touches the caller's context after its completion is queued, and a guard
  // released by the completion could let that context run out of work and be destroyed
  // under it.
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&fn, &failure](auto handler) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(blocking_executor(), [&fn, &failure, handler = std::move(handler), work = std::move(work),
                                         counted = CountedJob()]() mutable {
          try {
            fn();
          } catch (...) {
            failure = std::current_exception();
          }
          {
            // Moved out so that the executor they hold (a strand's last reference, say) is
            // let go before the count says this job no longer touches the context.
            auto done = std::move(handler);
            auto held = std::move(work);
            asio::post(held.get_executor(), std::move(done));
            held.reset();
          }
          counted.release();
        });
      },
      asio::use_awaitable);
  if (failure) std::rethrow_exception(failure);
}

namespace detail {
Task<void> await_blocking_void_job(std::shared_ptr<std::move_only_function<void()>> job) {
  std::function<void()> work = [job] { (*job)(); };
  co_await run_blocking_void(std::move(work));
}
}  // namespace detail

}  // namespace lumvex
