/*
 * Gives tests two helpers. run_task spawns one coroutine on its own context, runs that context
 * until no work is left, and returns the value, or rethrows the coroutine's exception through the
 * future. LogCapture lowers the log filter to trace and attaches an in-memory sink for as long as
 * it lives, and undoes both when destroyed.
 */
#pragma once
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "lumvex/core/async/test_context.hpp"
#include "lumvex/core/async.hpp"
#include "lumvex/core/log.hpp"

namespace lumvex::ai::testing {

// Runs one task to its end on a fresh one-thread io_context.
template <class T>
T run_task(Task<T> task) {
  lumvex::TestContext ioc;
  auto fut = boost::asio::co_spawn(ioc, std::move(task), boost::asio::use_future);
  ioc.run();
  return fut.get();
}

// Captures log records at every level while alive.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<log::CaptureSink>()) {
    // The previous filter is saved before trace is set, so the destructor can put back whatever
    // level was active.
    old_ = log::current_filter();
    log::set_filter("trace");
    log::add_sink(sink_);
  }
  ~LogCapture() {
    log::remove_sink(sink_);
    log::set_filter(old_);
  }
  std::vector<log::Record> records() const { return sink_->records(); }
  // Filters by prefix, so a target such as "x::y" also matches records from "x::y::z".
  std::vector<log::Record> with_target(std::string_view prefix) const {
    std::vector<log::Record> out;
    for (auto& r : sink_->records())
      if (r.target.starts_with(prefix)) out.push_back(r);
    return out;
  }
  // Returns the first field with that name. A missing field yields "<absent>" rather than an empty
  // string, so a missing field and an empty value stay distinguishable.
  static std::string field(const log::Record& r, std::string_view name) {
    for (const auto& f : r.fields)
      if (f.name == name) return f.value;
    return "<absent>";
  }
  void clear() { sink_->clear(); }

 private:
  std::shared_ptr<log::CaptureSink> sink_;
  std::string old_;
};

}  // namespace lumvex::ai::testing
