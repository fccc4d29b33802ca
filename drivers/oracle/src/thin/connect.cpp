#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lumvex/core/error_classify.hpp"
#include "lumvex/core/log.hpp"
#include "lumvex/oracle/proxy_tls.hpp"
#include "lumvex/oracle/thin_driver.hpp"

namespace lumvex::oracle {
namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using oracle_thin::ThinError;
using oracle_thin::ThinErrorKind;

namespace {

const OracleAdvancedOptions* thin_oracle_options(const ConnectRequest& r) {
  if (!r.advanced_options) return nullptr;
  return std::get_if<OracleAdvancedOptions>(&r.advanced_options->v);
}

bool is_loopback_host(const std::string& host) {
  if (host == "localhost") return true;
  boost::system::error_code ec;
  const auto a = asio::ip::make_address(host, ec);
  return !ec && a.is_loopback();
}

std::function<std::expected<oracle_thin::ThinTlsSettings, AppError>()> thin_tls_job(
    bool proxy, std::optional<OracleAdvancedOptions> copy, bool server_mode) {
  return [proxy, copy = std::move(copy), server_mode] {
    return configure_proxy_tls(proxy, copy ? &*copy : nullptr, server_mode);
  };
}

}  // namespace

AsyncResult<oracle_thin::ConnectParams> prepare_thin_params(const ConnectRequest& request, bool server_mode) {
  const OracleAdvancedOptions* o = thin_oracle_options(request);
  const bool proxy = o && o->use_proxy_auth.value_or(false);
  // The proxy logon carries no password of its own: over plain TCP anyone on the path could
  // replay it, so that is only allowed to a local listener.
  if (proxy && request.ssl_mode == SslMode::Disable && !is_loopback_host(request.host))
    co_return std::unexpected(AppError::connection(
        "Oracle proxy authentication needs TLS unless the listener is on this machine (ssl_mode \"disable\" "
        "was asked for a remote host)"));
  oracle_thin::ConnectParams p;
  p.host = request.host;
  p.port = request.port.value_or(1521);
  p.address_kind = oracle_thin::AddressKind::ServiceName;
  p.service = request.database;
  p.user = request.username;
  p.password = request.password;
  p.statement_cache_size = 20;
  p.sdu = 8192;
  p.proxy_auth = proxy;
  if (request.ssl_mode != SslMode::Disable) {
    std::optional<OracleAdvancedOptions> copy;
    if (o) copy = *o;
    // Reads the environment and may write the certificate files.
    auto make_tls = thin_tls_job(proxy, std::move(copy), server_mode);
    auto tls = co_await run_blocking(std::move(make_tls));
    if (!tls) co_return std::unexpected(tls.error());
    p.tls = true;
    p.tls_settings = std::move(*tls);
  }
  co_return p;
}

AsyncResult<ThinConnectionPtr> thin_connect(const ConnectRequest& request, const ThinDriverConfig& config) {
  auto params = co_await prepare_thin_params(request, config.server_mode);
  if (!params) co_return std::unexpected(params.error());
  const std::uint32_t timeout = oracle_connect_timeout_secs(request);
  const std::string host = params->host;
  const std::uint16_t port = params->port;
  oracle_thin::HostFacts facts = config.host_facts ? *config.host_facts : oracle_thin::gather_host_facts();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::seconds(timeout));
  auto opening = oracle_thin::thin_connection_connect(std::move(*params), std::move(facts));
  auto raced = co_await (std::move(opening) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (raced.index() == 1) co_return std::unexpected(connect_timeout_error(host, port, timeout));
  auto& got = std::get<0>(raced);
  if (!got) co_return std::unexpected(thin_classify_connect_error(got.error()));
  co_return std::move(*got);
}

AppError thin_classify_connect_error(const ThinError& e) {
  AppError classified = thin_classify_error(e);
  if (const auto* q = classified.get_if<errors::Query>()) return AppError::connection(q->message);
  return classified;
}

AppError thin_classify_error(const ThinError& e) {
  switch (e.kind) {
    case ThinErrorKind::AuthenticationFailed: return AppError::connection("Oracle authentication failed: " + e.message);
    case ThinErrorKind::InvalidCredentials: return AppError::connection("Oracle authentication failed: invalid credentials");
    case ThinErrorKind::Oracle: {
      // The server's text usually carries its own "ORA-nnnnn: " already.
      std::string text = e.message.rfind(fmt::format("ORA-{:05}", e.a), 0) == 0 ? e.message : e.text();
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      const auto code = e.a;
      if (code == 28 || code == 2396 || code == 3113 || code == 3114) return AppError::connection(text);
      return AppError::query(text);
    }
    default: break;
  }
  const std::string raw = e.text();
  log::emit(log::Level::Debug, kThinTarget, "oracle thin client unclassified error", {{"err", raw}});
  if (raw_errors_enabled()) return AppError::connection("Oracle thin client: " + raw);
  return AppError::connection("Oracle thin client: connection error (set LUMVEXDB_RAW_ERRORS=1 for details)");
}

}  // namespace lumvex::oracle
