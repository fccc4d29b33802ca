/*
 * Ends expired sessions and erases the stored data of incognito ones. reap_expired_sessions runs
 * one pass: it removes each session whose store touch fails, starts closing its driver pool in the
 * background, wipes the namespaces taken from the removed sessions' metadata, then sweeps any
 * incognito namespace in the backend that no live session still claims. Every wipe goes through
 * wipe_incognito_namespace, which refuses names without the incognito prefix and deletes both the
 * keys under "ns/" and a bare "ns" key.
 */
#include "lumvex/server/reaper.hpp"

#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "lumvex/core/log.hpp"
#include "lumvex/core/profile.hpp"

namespace lumvex::server {

namespace asio = boost::asio;
constexpr std::string_view kSdkTarget = "lumvexdb_sdk";

namespace {

// Yields the namespace only when is_incognito is a JSON bool set to true and storage_namespace is
// a string; any other shape counts as not incognito.
std::optional<std::string> incognito_namespace(const JsonValue& metadata) {
  const JsonValue* flag = metadata.find("is_incognito");
  const JsonValue* ns = metadata.find("storage_namespace");
  if (flag == nullptr || !flag->is_bool() || !flag->as_bool()) return std::nullopt;
  if (ns == nullptr || !ns->is_string()) return std::nullopt;
  return ns->as_string();
}

// An empty close function is skipped, so a session without a pool can still go through the spawn
// in reap_expired_sessions.
Task<void> pool_close_task(std::function<AsyncVoid()> close) {
  if (close) {
    auto closing = close();
    (void)co_await std::move(closing);  // a failed close changes nothing for the reaper
  }
}

}  // namespace

Task<void> wipe_incognito_namespace(SessionReapHost& host, std::string ns) {
  if (!ns.starts_with(kIncognitoPrefix)) {
    log::emit(log::Level::Warn, kSdkTarget, "wipe_incognito_namespace called with non-incognito prefix; refusing",
              {{"namespace", ns}});
    co_return;
  }
  // Without a repository backend there is nothing to delete, so the wipe returns without logging.
  auto backend = host.repository_backend();
  if (!backend) co_return;
  host.evict_namespace_cache(ns);
  // Only this namespace: "_i_ab" must not take "_i_abc/..." with it.
  const std::string prefix = ns + "/";
  auto deleted = co_await backend->delete_prefix(prefix);
  if (deleted) {
    // A key named exactly like the namespace is deleted only if it exists; a failed existence
    // check becomes the wipe's error, so the warning below reports it.
    auto bare = co_await backend->exists(ns);
    if (bare && *bare) deleted = co_await backend->delete_key(ns);
    else if (!bare) deleted = std::unexpected(bare.error());
  }
  if (deleted)
    log::emit(log::Level::Info, kSdkTarget, "Wiped incognito namespace on session end", {{"namespace", ns}});
  else
    log::emit(log::Level::Warn, kSdkTarget, "incognito wipe failed: " + deleted.error().message(),
              {{"namespace", ns}});
}

Task<void> sweep_orphan_incognito_namespaces(SessionReapHost& host) {
  auto backend = host.repository_backend();
  if (!backend) co_return;
  const std::string everything;
  auto keys = co_await backend->list(everything);
  if (!keys) {
    log::emit(log::Level::Debug, kSdkTarget, "orphan sweep: list failed: " + keys.error().message());
    co_return;
  }
  std::set<std::string> live;
  // Namespaces that live sessions still claim are kept out of the sweep.
  for (const auto& m : host.live_session_metadata())
    if (auto ns = incognito_namespace(m)) live.insert(*ns);
  std::set<std::string> orphans;
  for (const auto& key : *keys) {
    // The namespace is a key's text before its first slash, or the whole key when it has none;
    // collecting into a set wipes each namespace once however many keys it holds.
    std::string ns = key.substr(0, key.find('/'));
    if (ns.size() >= kIncognitoPrefix.size() && ns.starts_with(kIncognitoPrefix) && !live.contains(ns))
      orphans.insert(std::move(ns));
  }
  for (const auto& ns : orphans) {
    auto wipe = wipe_incognito_namespace(host, ns);  // named: see reap_expired_sessions
    co_await std::move(wipe);
  }
}

Task<std::uint64_t> reap_expired_sessions(SessionReapHost& host) {
  co_await host.cleanup_expired_sessions();
  const auto tokens = host.session_tokens();
  std::vector<std::string> wipes;
  std::uint64_t reaped = 0;
  auto ex = co_await asio::this_coro::executor;
  for (const auto& token : tokens) {
    // A token whose store touch succeeds still has a live session and is left alone.
    if (co_await host.store_touch(token)) continue;
    auto session = host.remove_session(token);
    if (!session) continue;  // ended meanwhile
    if (auto ns = incognito_namespace(session->metadata)) wipes.push_back(*ns);
    host.remove_session_context(token);
    // Closing a pool can take long; the pass does not wait for it.
    asio::co_spawn(ex, pool_close_task(std::move(session->close)), asio::detached);
    ++reaped;
    log::emit(log::Level::Info, kSdkTarget, "Reaped driver pool for expired session",
              {{"token", mask_session_token(token)}});
  }
  // Wipes start only after every expired session is removed, and run one at a time, each awaited
  // before the next.
  for (const auto& ns : wipes) {
    // Named tasks: g++ 12 destroys by-value arguments twice inside a co_await expression.
    auto wipe = wipe_incognito_namespace(host, ns);
    co_await std::move(wipe);
  }
  co_await sweep_orphan_incognito_namespaces(host);
  // The count covers only sessions removed in this pass, not namespaces cleared by the orphan
  // sweep.
  co_return reaped;
}

}  // namespace lumvex::server
