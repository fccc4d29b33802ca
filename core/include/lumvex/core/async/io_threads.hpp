#pragma once
#include <chrono>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

namespace boost::asio {
class io_context;
}

namespace lumvex::async {

// The I/O threads, each running an io_context of its own. A connection kept on one of them
// is served from its read to its answer on that thread: on one context shared by several
// threads every step of a request could wake another thread to run the next. Its contexts
// are shut down at the end but never freed (see retire()): one is made per program.
class IoThreads {
 public:
  explicit IoThreads(std::size_t threads);
  ~IoThreads();
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;

  // The first thread's context, for start-up and the program's own tasks.
  boost::asio::io_context& main() noexcept;
  // One per thread, the first being main's.
  std::vector<boost::asio::any_io_executor> executors() const;
  std::size_t size() const noexcept { return contexts_.size(); }

  // Lets every context stop and joins the threads. The blocking pool's jobs post their
  // completions to these contexts: running ones are waited for first, so they can deliver,
  // and again once no thread runs, when none can start. False when some still ran at the
  // limit; the contexts are then left alive for them. Called again, it says the same.
  bool stop(std::chrono::milliseconds limit);

 private:
  struct Context;
  void retire() noexcept;
  std::vector<std::unique_ptr<Context>> contexts_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;
  bool stopped_clean_ = false;
};

}  // namespace lumvex::async
