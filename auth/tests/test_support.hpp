/*
 * Shared helpers for the auth tests. run_sync drives one coroutine on its own io_context and
 * returns its value or rethrows its exception. LogCapture installs a sink with the most verbose
 * filter for its lifetime and then restores the previous filter. field and manual_clock are small
 * accessors.
 */
#pragma once
#include <memory>
#include <ostream>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "lumvex/core/async.hpp"
#include "lumvex/core/encoding.hpp"
#include "lumvex/core/log.hpp"

namespace lumvex {
// Shows errors by variant and fields in test failures.
inline void PrintTo(const AppError& e, std::ostream* os) { *os << e.debug_string(); }
}  // namespace lumvex

namespace lumvex::auth::testing {

// Runs one awaitable to completion on a private io_context.
template <class T>
T run_sync(Task<T> task) {
  // A private context holds only this task's work, so run() returns once the task, and anything it
  // spawned on this context, has finished.
  boost::asio::io_context io;
  std::optional<T> out;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    failure = e;
    if (!e) out.emplace(std::move(v));
  });
  io.run();
  // Exceptions from the coroutine are rethrown here, so they surface in the calling test; without
  // a failure, out was filled by the handler.
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

inline void run_sync(Task<void> task) {
  boost::asio::io_context io;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

// Captures log records for the life of the fixture, with every level enabled.
class LogCapture {
 public:
  // The previous filter is saved before "trace" replaces it, so the destructor can restore it.
  LogCapture() : sink_(std::make_shared<log::CaptureSink>()), old_filter_(log::current_filter()) {
    log::set_filter("trace");
    log::add_sink(sink_);
  }
  ~LogCapture() {
    log::remove_sink(sink_);
    log::set_filter(old_filter_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Returns copies of the matching records, in the order they were recorded.
  std::vector<log::Record> from(std::string_view target) const {
    std::vector<log::Record> out;
    for (auto& r : sink_->records()) {
      if (r.target == target) out.push_back(r);
    }
    return out;
  }
  std::vector<log::Record> all() const { return sink_->records(); }

 private:
  std::shared_ptr<log::CaptureSink> sink_;
  std::string old_filter_;
};

// The "<absent>" text lets a test compare a missing field directly instead of checking an
// optional.
inline std::string field(const log::Record& r, std::string_view name) {
  for (const auto& f : r.fields) {
    if (f.name == name) return f.value;
  }
  return "<absent>";
}

inline std::shared_ptr<ManualClock> manual_clock() { return std::make_shared<ManualClock>(); }

}  // namespace lumvex::auth::testing
