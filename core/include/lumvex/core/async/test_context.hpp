#pragma once
// For tests and benches only.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <boost/asio/io_context.hpp>

#include "lumvex/core/async.hpp"

namespace lumvex {

// An io_context for a test that runs it only until its own task has its answer. The
// blocking pool may still be letting go of its hold on the context at that moment (the
// answer is queued first), so the context is destroyed only once every pool job has ended.
class TestContext : public boost::asio::io_context {
 public:
  TestContext() = default;
  ~TestContext() {
    if (wait_for_blocking_jobs(std::chrono::seconds(30))) return;
    std::fprintf(stderr, "blocking jobs still running 30 s after the test's task ended\n");
    std::abort();
  }
};

}  // namespace lumvex
