#include "lumvex/core/heap_trim.hpp"

#include <malloc.h>

#include <atomic>

#include <boost/asio/post.hpp>

#include "lumvex/core/async.hpp"

namespace lumvex {

namespace {
std::atomic<bool> g_trim_pending{false};
}  // namespace

void return_freed_memory_after(std::size_t freed_bytes) {
  if (freed_bytes < kHeapTrimAfterBytes) return;
  if (g_trim_pending.exchange(true)) return;
  // Walking every arena takes a few milliseconds for a large heap: not on an I/O thread.
  boost::asio::post(blocking_executor(), [] {
    ::malloc_trim(0);
    g_trim_pending.store(false);
  });
}

}  // namespace lumvex
