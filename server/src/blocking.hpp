// Runs blocking work on the shared blocking pool and resumes on the caller's executor.
#pragma once
#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lumvex/core/async.hpp"

namespace lumvex::server {

// The work runs in a coroutine spawned on the pool, so its result travels back through
// Asio's own completion, not through a frame-local slot.
template <class R>
Task<R> on_blocking_pool(std::function<R()> fn) {
  auto work = [fn = std::move(fn)]() -> Task<R> { co_return fn(); };
  auto task = boost::asio::co_spawn(blocking_executor(), std::move(work), boost::asio::use_awaitable);
  co_return co_await std::move(task);
}

}  // namespace lumvex::server
