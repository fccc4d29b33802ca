#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "lumvex/core/app_error.hpp"

namespace lumvex {

template <class T>
using Task = boost::asio::awaitable<T>;
template <class T>
using AsyncResult = Task<Result<T>>;
using AsyncVoid = Task<VoidResult>;

// The pool for work that blocks (SQLite, files, credential store). Created on first use
// with a few threads; the server may size it once at start-up, before first use.
void configure_blocking_pool(std::size_t threads);
boost::asio::any_io_executor blocking_executor();
void shutdown_blocking_pool();
// Runs job on the blocking pool, counted like run_blocking's jobs, for code that waits for
// its answer through a channel of its own. The job's captures are destroyed on the pool
// before the count drops.
void post_blocking(std::move_only_function<void()> job);
// Counts work on a thread of its own that answers to an I/O context, as the pool's jobs are
// counted: held for as long as the work may touch the context or what lives on it.
class CountedJob {
 public:
  CountedJob();
  CountedJob(CountedJob&& other) noexcept;
  CountedJob(const CountedJob&) = delete;
  CountedJob& operator=(const CountedJob&) = delete;
  CountedJob& operator=(CountedJob&&) = delete;
  ~CountedJob();
  // Ends the count before the holder is destroyed.
  void release() noexcept;

 private:
  bool held_ = true;
};
// Waits, at most `limit`, until every counted job has ended and let go of what it held. An
// owner of an I/O context calls it after it stopped the context and joined its threads (so
// no new job can start) and before it destroys the context, which a job still running would
// touch after it is gone. False when jobs were still running at the limit: the owner must
// then leave the context alive.
bool wait_for_blocking_jobs(std::chrono::milliseconds limit);

// Runs fn on the blocking pool and resumes the caller on its own executor. An exception
// thrown by fn is rethrown in the caller.
Task<void> run_blocking_void(std::function<void()> fn);

namespace detail {
template <class R>
struct BlockingJob {
  std::move_only_function<R()> fn;
  std::optional<R> out;
};
// A named coroutine over a heap job: g++ 12 mishandles closures taken by value as
// coroutine parameters, so the closure never becomes one.
// g++ 12 also destroys a closure twice when it is converted to std::function inside a
// co_await operand, so the function object is named first.
template <class R>
Task<R> await_blocking_job(std::shared_ptr<BlockingJob<R>> job) {
  std::function<void()> work = [job] { job->out.emplace(job->fn()); };
  co_await run_blocking_void(std::move(work));
  co_return std::move(*job->out);
}
Task<void> await_blocking_void_job(std::shared_ptr<std::move_only_function<void()>> job);
}  // namespace detail

// Runs fn on the blocking pool and resumes the caller on its own executor.
template <class F>
auto run_blocking(F fn) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    return detail::await_blocking_void_job(std::make_shared<std::move_only_function<void()>>(std::move(fn)));
  } else {
    auto job = std::make_shared<detail::BlockingJob<R>>();
    job->fn = std::move(fn);
    return detail::await_blocking_job<R>(std::move(job));
  }
}

}  // namespace lumvex
