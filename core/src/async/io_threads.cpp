#include "lumvex/core/async/io_threads.hpp"

#include <algorithm>
#include <mutex>
#include <optional>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "lumvex/core/async.hpp"

namespace lumvex::async {

namespace asio = boost::asio;

namespace {

// After its last handler a thread looks for more for this long before it sleeps. A
// database's answer and a client's next request mostly come within it, and a thread put to
// sleep and woken for each costs more than the wait itself: on a virtual machine, several
// times the round trip. An idle thread sleeps.
constexpr std::chrono::microseconds kPollBeforeSleep{100};

void run_polling(asio::io_context& io, std::chrono::microseconds window) {
  using Clock = std::chrono::steady_clock;
  auto last_work = Clock::now();
  while (!io.stopped()) {
    if (io.poll() > 0) {
      last_work = Clock::now();
    } else if (Clock::now() - last_work >= window) {
      io.run_one();
      last_work = Clock::now();
    }
  }
}

}  // namespace

struct IoThreads::Context {
  // Shut down apart from being destroyed: see retire().
  struct Io : asio::io_context {
    using asio::io_context::io_context;
    using asio::execution_context::shutdown;
  };
  // One thread runs it, so it never wakes another to take the next handler.
  Io io{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{asio::make_work_guard(io)};
};

IoThreads::IoThreads(std::size_t threads) {
  const std::size_t n = std::max<std::size_t>(threads, 1);
  for (std::size_t i = 0; i < n; ++i) contexts_.push_back(std::make_unique<Context>());
  for (auto& c : contexts_) threads_.emplace_back([io = &c->io] { run_polling(*io, kPollBeforeSleep); });
}

IoThreads::~IoThreads() {
  if (!stopped_) stop(std::chrono::seconds(10));
  for (auto& c : contexts_) c->io.shutdown();
  retire();
}

// Work left on a context at the end is destroyed by its shutdown, and destroying it may post
// to another context (a lock or a pooled connection handed to the next waiter), whose work,
// destroyed in turn, may post on, in a chain of any length. A context freed while anything
// may still post to it would be written after it is gone, so none is ever freed: they stay,
// reachable from here, until the process ends, which follows soon after for their owners.
void IoThreads::retire() noexcept {
  static std::mutex lock;
  static auto* kept = new std::vector<std::unique_ptr<Context>>();
  const std::scoped_lock hold(lock);
  for (auto& c : contexts_) kept->push_back(std::move(c));
  contexts_.clear();
}

asio::io_context& IoThreads::main() noexcept { return contexts_.front()->io; }

std::vector<asio::any_io_executor> IoThreads::executors() const {
  std::vector<asio::any_io_executor> out;
  out.reserve(contexts_.size());
  for (const auto& c : contexts_) out.emplace_back(c->io.get_executor());
  return out;
}

bool IoThreads::stop(std::chrono::milliseconds limit) {
  if (stopped_) return stopped_clean_;
  stopped_ = true;
  // One limit for both waits, so the end never takes twice what the caller allowed.
  const auto until = std::chrono::steady_clock::now() + limit;
  auto left = [until] {
    return std::chrono::ceil<std::chrono::milliseconds>(
        std::max(until - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero()));
  };
  for (auto& c : contexts_) c->work.reset();
  wait_for_blocking_jobs(left());
  for (auto& c : contexts_) c->io.stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
  stopped_clean_ = wait_for_blocking_jobs(left());
  // A job still running will touch its context: it must outlive the job.
  if (!stopped_clean_) retire();
  return stopped_clean_;
}

}  // namespace lumvex::async
