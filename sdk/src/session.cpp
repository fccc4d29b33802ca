#include <openssl/rand.h>

#include <array>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "lumvex/auth/entra.hpp"
#include "lumvex/core/encoding.hpp"
#include "lumvex/core/log.hpp"
#include "lumvex/sdk/sdk.hpp"

namespace lumvex::sdk {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kSdkTarget = "lumvexdb_sdk";
constexpr std::string_view kSessionTarget = "lumvexdb_auth::session";

// Length of a UTF-8 white-space character at the start (or end) of s, else 0.
std::size_t leading_space(std::string_view s) {
  if (s.empty()) return 0;
  const auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  if (s.size() >= 2 && c == 0xc2 && (static_cast<unsigned char>(s[1]) == 0x85 || static_cast<unsigned char>(s[1]) == 0xa0))
    return 2;
  if (s.size() >= 3) {
    const auto b1 = static_cast<unsigned char>(s[1]);
    const auto b2 = static_cast<unsigned char>(s[2]);
    if (c == 0xe1 && b1 == 0x9a && b2 == 0x80) return 3;                    // U+1680
    if (c == 0xe2 && b1 == 0x80 && (b2 <= 0x8a || b2 == 0xa8 || b2 == 0xa9 || b2 == 0xaf)) return 3;
    if (c == 0xe2 && b1 == 0x81 && b2 == 0x9f) return 3;                    // U+205F
    if (c == 0xe3 && b1 == 0x80 && b2 == 0x80) return 3;                    // U+3000
  }
  return 0;
}

std::size_t trailing_space(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    const auto tail = s.substr(s.size() - n);
    if (leading_space(tail) == n) return n;
  }
  return 0;
}

std::string_view trim_unicode(std::string_view s) {
  while (auto n = leading_space(s)) s.remove_prefix(n);
  while (auto n = trailing_space(s)) s.remove_suffix(n);
  return s;
}

Result<std::string> random_uuid_v4() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) return fail(AppError::internal("random source failed"));
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  const std::string hex = hex_encode(b.data(), b.size());
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                     hex.substr(20));
}

std::string persistence_debug(const std::optional<SessionPersistence>& p) {
  if (!p) return "None";
  switch (*p) {
    case SessionPersistence::None: return "Some(Incognito)";
    case SessionPersistence::User: return "Some(User)";
    case SessionPersistence::Resource: return "Some(Resource)";
  }
  return "None";
}

JsonValue optional_string(const std::optional<std::string>& s) {
  return s ? JsonValue::string(*s) : JsonValue::null();
}

Task<void> close_detached(DriverPtr driver) {
  auto closing = driver->close();
  auto closed = co_await std::move(closing);  // nobody waits for the outcome; a failure is only logged
  if (!closed)
    log::emit(log::Level::Warn, "lumvexdb_sdk", "background driver disconnect failed",
              {{"error", closed.error().message()}});
}

Task<void> record_audit(const Sdk& sdk, std::string token, ops::AuditAction action, std::string details) {
  ops::AuditEntry entry;
  entry.timestamp = std::chrono::system_clock::now();
  entry.session_id = std::move(token);
  entry.action = action;
  entry.details = std::move(details);
  entry.success = true;
  auto recording = sdk.audit->record(std::move(entry));
  (void)co_await std::move(recording);  // an audit failure never fails the session operation
}

ActiveSession new_active_session(JsonValue metadata, DriverPtr driver) {
  ActiveSession s;
  s.metadata = std::move(metadata);
  s.driver = std::move(driver);
  s.query_history = ops::shared_query_history_new(ops::kSessionHistoryEntries);
  s.schema_context_cache = std::make_shared<SchemaContextCache>();
  return s;
}

// A bounded wait: the operation keeps running detached after the deadline (a connect
// cannot be abandoned halfway), and its late result is dropped.
template <class T>
using ResultChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;

template <class T>
Task<void> deliver(std::shared_ptr<ResultChannel<T>> channel, Task<T> op) {
  auto value = co_await std::move(op);
  channel->try_send(boost::system::error_code{}, std::move(value));
}

template <class T>
Task<std::optional<T>> within(Task<T> op, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  auto channel = std::make_shared<ResultChannel<T>>(ex, 1);
  asio::co_spawn(ex, deliver<T>(channel, std::move(op)), asio::detached);
  asio::steady_timer timer(ex, limit);
  auto receiving = channel->async_receive(asio::as_tuple(asio::use_awaitable));
  auto waiting = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto either = std::move(receiving) || std::move(waiting);
  auto first = co_await std::move(either);
  if (first.index() != 0) co_return std::nullopt;
  auto& [ec, value] = std::get<0>(first);
  if (ec) co_return std::nullopt;
  co_return std::move(value);
}

// These own what the detached operation reads, so a time-out cannot leave it dangling.
AsyncResult<DriverPtr> connect_owned(const DriverRegistry& registry, ConnectRequest request) {
  auto connecting = connect_driver(registry, request);
  co_return co_await std::move(connecting);
}

AsyncVoid test_owned(DriverPtr driver) {
  auto testing = driver->test_connection();
  co_return co_await std::move(testing);
}

}  // namespace

std::string connection_hash(std::string_view host, std::optional<std::uint16_t> port, DatabaseType type,
                            std::string_view database) {
  const std::uint16_t p = port.value_or(default_port(type).value_or(0));
  return sha256_hex(fmt::format("{}:{}/{}", host, p, database)).substr(0, 12);
}

AsyncResult<std::string> connect_with_context(Sdk& sdk, ConnectRequest request, ConnectContext context) {
  if (trim_unicode(request.database).empty() && request.type != DatabaseType::Mysql &&
      request.type != DatabaseType::Sqlite && request.type != DatabaseType::Mssql) {
    co_return fail(errors::MissingDatabase{request.type});
  }
  auto uuid = random_uuid_v4();
  if (!uuid) co_return fail(uuid.error());
  const std::string incognito_id = uuid->substr(0, 12);

  std::optional<std::string_view> user, resource;
  if (context.user_id) user = *context.user_id;
  if (context.resource_id) resource = *context.resource_id;
  auto ns = resolve_storage_namespace(context.session_persistence, user, resource, std::string_view(incognito_id));
  if (!ns) co_return fail(ns.error());
  log::emit(log::Level::Debug, kSdkTarget, "connect_with_context: resolved storage namespace",
            {{"mode", persistence_debug(context.session_persistence)},
             {"user_id", context.user_id.value_or("<none>")},
             {"resource_id", context.resource_id.value_or("<none>")},
             {"namespace", *ns}});

  auto connecting = connect_driver(sdk.drivers, request);
  auto created = co_await std::move(connecting);
  if (!created) co_return fail(created.error());
  DriverPtr driver = std::move(*created);
  auto testing = driver->test_connection();
  auto tested = co_await std::move(testing);
  if (!tested) co_return fail(tested.error());  // dropped without close

  std::optional<std::string> aad_upn;
  if (request.type == DatabaseType::Mssql && effective_mssql_auth_mode(request) == MssqlAuthMode::AadToken)
    aad_upn = auth::entra_user_from_claims(request.password.view());

  const bool incognito = context.session_persistence == SessionPersistence::None;
  JsonValue meta = JsonValue::object();
  meta.set("database_type", JsonValue::string(std::string(debug_name(request.type))));
  meta.set("host", JsonValue::string(request.host));
  meta.set("database", JsonValue::string(request.database));
  meta.set("storage_namespace", JsonValue::string(*ns));
  meta.set("conn_hash", JsonValue::string(connection_hash(request.host, request.port, request.type, request.database)));
  meta.set("user_id", optional_string(context.user_id));
  meta.set("session_persistence",
           context.session_persistence
               ? JsonValue::string(std::string(session_persistence_text(*context.session_persistence)))
               : JsonValue::null());
  meta.set("is_incognito", JsonValue::boolean(incognito));
  meta.set("aad_upn", optional_string(aad_upn));

  auto token = auth::generate_session_token();
  if (!token) co_return fail(token.error());
  auto putting = sdk.session_store()->store_put_stamped(*token, meta, sdk.session_idle_secs);
  auto put = co_await std::move(putting);
  if (!put) co_return fail(put.error());
  log::emit(log::Level::Info, kSessionTarget, "Session created",
            {{"token", mask_session_token(*token)}, {"ttl_secs", std::to_string(sdk.session_idle_secs)}});

  sdk.sessions.insert(*token, new_active_session(std::move(meta), std::move(driver)));
  SessionConnectContext kept;
  kept.host = request.host;
  kept.username = request.username;
  kept.password = request.password;
  kept.hosts = request.hosts;
  kept.advanced_options = request.advanced_options;
  kept.port = request.port;
  kept.ssl_mode = request.ssl_mode;
  kept.type = request.type;
  sdk.session_contexts.insert(*token, std::move(kept));

  auto auditing = record_audit(sdk, *token, ops::AuditAction::Connect,
                               fmt::format("Connected to {} at {}", display_name(request.type), request.host));
  co_await std::move(auditing);
  co_return std::move(*token);
}

Task<void> disconnect_session(Sdk& sdk, std::string token) {
  auto auditing = record_audit(sdk, token, ops::AuditAction::Disconnect, "Session disconnected");
  co_await std::move(auditing);

  std::optional<std::string> wipe_ns;
  if (auto removed = sdk.sessions.take(token)) {
    const JsonValue* flag = removed->metadata.find("is_incognito");
    const JsonValue* ns = removed->metadata.find("storage_namespace");
    if (flag && flag->is_bool() && flag->as_bool() && ns && ns->is_string()) wipe_ns = ns->as_string();
    DriverPtr driver = std::move(removed->driver);
    removed.reset();
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, close_detached(std::move(driver)), asio::detached);
  }
  (void)sdk.session_contexts.take(token);
  if (wipe_ns) {
    auto wiping = wipe_incognito_namespace(sdk, std::move(*wipe_ns));
    co_await std::move(wiping);
  }
  log::emit(log::Level::Info, kSessionTarget, "Session destroyed", {{"token", mask_session_token(token)}});
  auto removing = sdk.session_store()->store_remove(std::move(token));
  (void)co_await std::move(removing);
}

Task<void> wipe_incognito_namespace(Sdk& sdk, std::string ns) {
  auto wiping = wipe_incognito_namespace(sdk.storage, std::string_view(ns));
  co_await std::move(wiping);
}

AsyncVoid switch_database(Sdk& sdk, std::string token, std::string database, std::chrono::milliseconds limit,
                          SessionSwapHook on_swap) {
  const std::string name(trim_unicode(database));
  if (name.empty()) co_return fail(AppError::internal("switch_database: database name is empty"));
  auto kept = sdk.session_contexts.get(token);
  if (!kept) co_return fail(AppError::internal("switch_database: session has no in-memory credentials"));
  ConnectRequest request;
  request.type = kept->type;
  request.host = kept->host;
  request.port = kept->port;
  request.hosts = kept->hosts;
  request.username = kept->username;
  request.password = kept->password;
  request.database = name;
  request.ssl_mode = kept->ssl_mode;
  request.advanced_options = kept->advanced_options;
  kept.reset();

  const auto timed_out = [&] {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    return AppError(errors::ConnectTimeout{request.host, request.port.value_or(default_port(request.type).value_or(0)),
                                           static_cast<std::uint64_t>(secs)});
  };
  auto connecting = within(connect_owned(sdk.drivers, request), limit);
  auto created = co_await std::move(connecting);
  if (!created) co_return fail(timed_out());
  if (!*created) co_return fail(created->error());
  DriverPtr driver = std::move(**created);
  auto testing = within(test_owned(driver), limit);
  auto tested = co_await std::move(testing);
  if (!tested) co_return fail(timed_out());
  if (!*tested) co_return fail(tested->error());

  DriverPtr old;
  const std::string hash = connection_hash(request.host, request.port, request.type, name);
  const bool found = sdk.sessions.modify(token, [&](ActiveSession& s) {
    old = std::exchange(s.driver, driver);
    s.schema_context_cache->clear_schema_context();
    if (s.metadata.is_object()) {
      s.metadata.set("database", JsonValue::string(name));
      s.metadata.set("conn_hash", JsonValue::string(hash));
    }
    // The caller's pinned slot and schema go with the driver, before any slow step.
    if (on_swap) on_swap();
  });
  if (!found) co_return fail(errors::SessionNotFound{});

  auto looking = sdk_get_session(sdk, token);
  auto entry = co_await std::move(looking);
  if (!entry) co_return fail(entry.error());
  if (entry->is_object()) entry->set("database", JsonValue::string(name));
  // Keep the session's idle lifetime rather than the store's default.
  auto putting = sdk.session_store()->store_put_stamped(token, std::move(*entry), sdk.session_idle_secs);
  auto put = co_await std::move(putting);
  if (!put) co_return fail(put.error());

  auto closing = old->close();
  (void)co_await std::move(closing);
  auto auditing = record_audit(sdk, token, ops::AuditAction::Connect, fmt::format("Switched to database '{}'", name));
  co_await std::move(auditing);
  co_return VoidResult{};
}

}  // namespace lumvex::sdk
