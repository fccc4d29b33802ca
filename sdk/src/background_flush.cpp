#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lumvex/core/log.hpp"
#include "error_detail.hpp"
#include "lumvex/sdk/storage_repo.hpp"

namespace lumvex::sdk {
namespace {
namespace asio = boost::asio;

struct TickerState {
  std::optional<asio::steady_timer> timer;
  std::chrono::steady_clock::time_point next;
  std::chrono::steady_clock::duration period;
};

Task<bool> next_tick(std::shared_ptr<TickerState> st) {
  if (!st->timer) {
    st->timer.emplace(co_await asio::this_coro::executor);
    st->next = std::chrono::steady_clock::now();
  }
  st->timer->expires_at(st->next);
  auto [ec] = co_await st->timer->async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return false;
  // Ticks keep their schedule: a flush that overran leaves the next deadline in the past.
  st->next += st->period;
  co_return true;
}


}  // namespace

FlushTicker interval_ticker(std::chrono::steady_clock::duration period) {
  auto st = std::make_shared<TickerState>();
  st->period = period;
  return [st] { return next_tick(st); };
}

Task<void> background_flush_task(StorageRepositoryPtr repo, FlushTicker ticker) {
  while (co_await ticker()) {
    auto r = co_await repo->flush_dirty();
    if (!r) {
      log::emit(log::Level::Warn, "lumvexdb_sdk::storage_repo", fmt::format("Background flush failed: {}", r.error().message()),
                {{"error", error_detail(r.error())}});
    }
  }
}

Task<void> background_flush_task(StorageRepositoryPtr repo) {
  auto ticker = interval_ticker(repo->flush_interval());
  co_await background_flush_task(std::move(repo), std::move(ticker));
}

Task<void> wipe_incognito_namespace(const StorageRepositoryPtr& repo, std::string_view ns_view) {
  std::string ns(ns_view);
  if (ns.size() < kIncognitoPrefix.size() || !ns.starts_with(kIncognitoPrefix)) {
    log::emit(log::Level::Warn, "lumvexdb_sdk", "wipe_incognito_namespace called with non-incognito prefix; refusing",
              {{"namespace", ns}});
    co_return;
  }
  if (!repo) co_return;
  auto r = co_await repo->wipe_namespace(ns);
  if (r) {
    log::emit(log::Level::Info, "lumvexdb_sdk", "Wiped incognito namespace on session end", {{"namespace", ns}});
  } else {
    log::emit(log::Level::Warn, "lumvexdb_sdk", "incognito wipe failed: " + error_detail(r.error()), {{"namespace", ns}});
  }
}

}  // namespace lumvex::sdk
