#pragma once
#include <cstddef>
#include <functional>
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

// Runs fn on the blocking pool and resumes the caller on its own executor. An exception
// thrown by fn is rethrown in the caller.
Task<void> run_blocking_void(std::function<void()> fn);

template <class F>
auto run_blocking(F fn) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    co_await run_blocking_void(std::move(fn));
  } else {
    std::optional<R> out;
    co_await run_blocking_void([&] { out.emplace(fn()); });
    co_return std::move(*out);
  }
}

}  // namespace lumvex
