#pragma once
// Running the engine against a real driver from a test: the driver's pool keeps background
// work on the context, so each call runs the context only until its own task ends.
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "lumvex/ops/query/engine.hpp"

namespace lumvex::ops::testing {

template <class T>
T until_done(boost::asio::io_context& io, Task<T> task) {
  std::optional<T> out;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(v));
  });
  io.restart();
  while (!out) io.run_one();
  return std::move(*out);
}

// What the query route does: run, and send a statement that needs it back with its token.
inline Result<StatementResult> user_runs(boost::asio::io_context& io, const QueryEngine& engine, const PinnedPtr& pinned,
                                         const std::string& sql) {
  auto r = until_done(io, execute_query(engine, pinned, sql));
  if (r || !r.error().is<errors::ConfirmationRequired>()) return r;
  const std::string token = r.error().get_if<errors::ConfirmationRequired>()->confirmation_token;
  return until_done(io, execute_confirmed_query(engine, pinned, sql, std::optional<std::string_view>(token)));
}

}  // namespace lumvex::ops::testing
