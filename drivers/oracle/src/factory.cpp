#include "lumvex/oracle/factory.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>

#include "lumvex/core/async.hpp"
#include "lumvex/core/log.hpp"
#include "lumvex/core/unicode.hpp"
#include "lumvex/oracle/connect_string.hpp"
#include "lumvex/oracle/oic_detect.hpp"
#include "lumvex/oracle/proxy_tls.hpp"
#include "lumvex/oracle/thin_driver.hpp"

namespace lumvex::oracle {
namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

const OracleAdvancedOptions* oracle_options(const ConnectRequest& r) {
  if (!r.advanced_options) return nullptr;
  return std::get_if<OracleAdvancedOptions>(&r.advanced_options->v);
}

std::string_view mode_name(std::optional<OracleDriverMode> m) {
  if (!m) return "none";
  switch (*m) {
    case OracleDriverMode::Auto: return "Auto";
    case OracleDriverMode::Thin: return "Thin";
    case OracleDriverMode::Thick: return "Thick";
  }
  return "none";
}

std::chrono::steady_clock::time_point deadline_after(std::uint32_t secs) {
  return std::chrono::steady_clock::now() + std::chrono::seconds(secs);
}

// The blocking connect and what it left behind. The waiting side may give up at its deadline;
// the job then runs on and its late connection is dropped (closed) there, never handed out.
// The channel belongs to the waiting side, which destroys it on its own thread; the job
// signals through it only under the mutex and only while it exists.
using DoneChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
struct ThickJob {
  std::mutex m;
  std::optional<ThickConnectResult> result;
  bool abandoned = false;
  std::unique_ptr<DoneChannel> done;
};

// Takes the job's answer, or marks it abandoned, and destroys the channel under the job's
// mutex. Also runs when the waiting frame is destroyed without resuming (its I/O context
// went away at exit), so the job never signals a channel that outlived its context.
class DoneRelease {
 public:
  explicit DoneRelease(std::shared_ptr<ThickJob> job) : job_(std::move(job)) {}
  DoneRelease(const DoneRelease&) = delete;
  DoneRelease& operator=(const DoneRelease&) = delete;
  ~DoneRelease() { (void)take(); }
  std::optional<ThickConnectResult> take() {
    std::optional<ThickConnectResult> got;
    if (!job_) return got;
    std::lock_guard lock(job_->m);
    if (job_->result)
      got = std::move(job_->result);
    else
      job_->abandoned = true;
    job_->done.reset();
    job_.reset();
    return got;
  }

 private:
  std::shared_ptr<ThickJob> job_;
};

// Closures are made in plain functions: g++ 12 mishandles some made inside coroutines.
std::function<bool()> probe_job(std::shared_ptr<const OracleFactoryOptions> opts) {
  return [opts = std::move(opts)] { return opts->client_present ? opts->client_present() : instant_client_present(); };
}

std::function<SchemaAnswer()> schema_job(std::function<SchemaAnswer(const ThickConnection&)> ask, ThickConnection conn) {
  return [ask = std::move(ask), conn = std::move(conn)] { return ask(conn); };
}

// Runs the connect (and its fallback) on the blocking pool; the result goes into the job.
void start_thick_job(std::shared_ptr<ThickJob> job, ThickConnectCall connect, std::string host, std::string user,
                     SecretString password, ThickConnectStrings strings) {
  auto attempts = std::make_shared<int>(0);
  // The second attempt is the plain fallback: say so, naming the host.
  ThickConnectCall logged = [connect = std::move(connect), attempts, host = std::move(host)](
                                std::string_view u, const SecretString& p, std::string_view cs) {
    if ((*attempts)++ == 1)
      log::emit(log::Level::Warn, kFactoryTarget, "Oracle TLS connect failed; retrying over plain TCP",
                {{"host", host}});
    return connect(u, p, cs);
  };
  post_blocking([job = std::move(job), logged = std::move(logged), user = std::move(user),
                 password = std::move(password), strings = std::move(strings)]() mutable {
    ThickConnectResult r = connect_thick_with_fallback(logged, std::move(user), std::move(password),
                                                       std::move(strings.primary), std::move(strings.fallback));
    {
      std::lock_guard lock(job->m);
      if (!job->abandoned) job->result.emplace(std::move(r));
      if (job->done) job->done->try_send(boost::system::error_code{});
    }
    // An abandoned connection closes as `r` goes out of scope here.
  });
}

AsyncResult<DriverPtr> thin_path(std::shared_ptr<const OracleFactoryOptions> opts, ConnectRequest request,
                                 std::uint32_t timeout_secs) {
  // The same parameters every reconnect of the thin driver builds.
  auto params = co_await prepare_thin_params(request, opts->server_mode);
  if (!params) co_return std::unexpected(params.error());
  ThinPlan plan;
  plan.timeout_secs = timeout_secs;
  plan.params = std::move(*params);
  const std::string host = plan.params.host;
  const std::uint16_t port = plan.params.port;
  plan.deadline = deadline_after(timeout_secs);
  plan.request = std::move(request);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(plan.deadline);
  // The session check is under the deadline too: a stalled listener must not hang the connect.
  auto raced = co_await ((*opts->thin)(std::move(plan)) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (raced.index() == 1) co_return std::unexpected(connect_timeout_error(host, port, timeout_secs));
  co_return std::move(std::get<0>(raced));
}

AsyncResult<DriverPtr> thick_path(std::shared_ptr<const OracleFactoryOptions> opts, ConnectRequest request,
                                  std::uint32_t timeout_secs) {
  const std::string host = request.host;
  const std::uint16_t port = request.port.value_or(1521);
  auto strings = build_thick_connect_strings(request, timeout_secs);
  if (!strings) co_return std::unexpected(strings.error());

  auto ex = co_await asio::this_coro::executor;
  auto job = std::make_shared<ThickJob>();
  job->done = std::make_unique<DoneChannel>(ex, 1);
  DoneChannel& done = *job->done;
  DoneRelease release(job);
  asio::steady_timer timer(ex);
  timer.expires_at(deadline_after(timeout_secs));
  const ThickBackend& backend = *opts->thick;
  start_thick_job(job, backend.connect, host, request.username, request.password, std::move(*strings));
  co_await (done.async_receive(asio::as_tuple(asio::use_awaitable)) ||
            timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  std::optional<ThickConnectResult> got = release.take();
  if (!got) co_return std::unexpected(connect_timeout_error(host, port, timeout_secs));
  if (!*got) co_return std::unexpected(map_thick_connect_error(got->error(), host, port, timeout_secs, request.database));
  ThickConnection conn = std::move(**got);

  auto ask_schema = schema_job(backend.current_schema, conn);
  SchemaAnswer answer = co_await run_blocking(std::move(ask_schema));
  if (answer.status == SchemaAnswer::Status::QueryFailed)
    co_return std::unexpected(AppError::connection(fmt::format("Failed to detect schema: {}", answer.error)));
  if (answer.status == SchemaAnswer::Status::RowFailed)
    co_return std::unexpected(AppError::connection(fmt::format("Failed to read schema row: {}", answer.error)));
  std::string schema = unicode::to_upper(answer.schema ? *answer.schema : request.username);
  co_return backend.make_driver(std::move(schema), std::move(conn));
}

AsyncResult<DriverPtr> create_oracle_driver(std::shared_ptr<const OracleFactoryOptions> opts, ConnectRequest request) {
  const auto requested = requested_oracle_mode(request);
  // The first probe loads a library: not on the I/O threads.
  auto probe = probe_job(opts);
  const bool present = co_await run_blocking(std::move(probe));
  auto mode = resolve_driver_mode(requested, present);
  if (!mode) co_return std::unexpected(mode.error());
  log::emit(log::Level::Info, kFactoryTarget, "Oracle driver mode resolved",
            {{"requested", std::string(mode_name(requested))},
             {"oic_present", present ? "true" : "false"},
             {"effective", std::string(mode_name(*mode))}});
  const std::uint32_t timeout = oracle_connect_timeout_secs(request);
  if (*mode == OracleDriverMode::Thin) {
    if (!opts->thin) co_return std::unexpected(AppError::connection("Oracle thin mode is not available in this build"));
    co_return co_await thin_path(opts, std::move(request), timeout);
  }
  if (!opts->thick) co_return std::unexpected(AppError::connection("Oracle thick mode is not available in this build"));
  co_return co_await thick_path(opts, std::move(request), timeout);
}

}  // namespace

std::optional<OracleDriverMode> requested_oracle_mode(const ConnectRequest& r) {
  const OracleAdvancedOptions* o = oracle_options(r);
  if (!o) return std::nullopt;
  if (o->use_proxy_auth.value_or(false)) return OracleDriverMode::Thin;
  return o->driver_mode;
}

std::expected<OracleDriverMode, AppError> resolve_driver_mode(std::optional<OracleDriverMode> requested,
                                                              bool oic_present) {
  if (!requested || *requested == OracleDriverMode::Auto)
    return oic_present ? OracleDriverMode::Thick : OracleDriverMode::Thin;
  if (*requested == OracleDriverMode::Thin) return OracleDriverMode::Thin;
  if (!oic_present) return std::unexpected(AppError::connection(std::string(kThickWithoutClientMessage)));
  return OracleDriverMode::Thick;
}

std::uint32_t oracle_connect_timeout_secs(const ConnectRequest& r) {
  const OracleAdvancedOptions* o = oracle_options(r);
  return o && o->connect_timeout_secs ? *o->connect_timeout_secs : 30;
}

std::uint32_t transport_connect_timeout_secs(std::uint32_t timeout_secs) { return std::max<std::uint32_t>(1, timeout_secs / 2); }

AppError map_thick_connect_error(const OracleClientError& e, std::string_view host, std::uint16_t port,
                                 std::uint32_t timeout_secs, const std::string& database) {
  const std::string text = e.full_text.empty() ? e.message : e.full_text;
  if (text.find("DPI-1047") != std::string::npos || e.message.find("DPI-1047") != std::string::npos)
    return errors::OracleClientMissing{};
  return classify_oracle_connect_error(e, host, port, timeout_secs, database);
}

std::expected<ThickConnectStrings, AppError> build_thick_connect_strings(const ConnectRequest& r,
                                                                         std::uint32_t timeout_secs) {
  auto primary = build_oracle_connect_string(r);
  if (!primary) return std::unexpected(primary.error());
  ThickConnectStrings out{std::move(*primary), std::nullopt};
  const OracleAdvancedOptions* o = oracle_options(r);
  if (r.ssl_mode != SslMode::Prefer || (o && o->connection_string_override)) return out;
  out.primary += fmt::format("&transport_connect_timeout={}", transport_connect_timeout_secs(timeout_secs));
  ConnectRequest plain = r;
  plain.ssl_mode = SslMode::Disable;
  auto fb = build_oracle_connect_string(plain);
  if (!fb) return std::unexpected(fb.error());
  out.fallback = std::move(*fb);
  return out;
}

OracleDriverFactory::OracleDriverFactory(OracleFactoryOptions options)
    : options_(std::make_shared<const OracleFactoryOptions>(std::move(options))) {}

AsyncResult<DriverPtr> OracleDriverFactory::create_driver(const ConnectRequest& request) const {
  return create_oracle_driver(options_, request);
}

}  // namespace lumvex::oracle
