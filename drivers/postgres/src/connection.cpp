/*
 * Drives one libpq connection from coroutines. libpq never blocks: every wait for the socket goes
 * through a Boost.Asio reactor, and connecting is bounded by a deadline. connect resolves the host
 * itself and tries each address through connect_address until one finishes the handshake. The
 * start_ functions, query, query_pipeline and copy_in send work and flush it, while next_result,
 * ready_row, flush and wait_readable read results back. The flags unread_ and broken_, with
 * abandon_result and drain, track leftover results and lost connections; reusable reads them to
 * decide whether the connection may be reused.
 */
#include "connection.hpp"

#include <libpq-fe.h>

#include <array>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using SteadyClock = std::chrono::steady_clock;

namespace lumvex::postgres {

// Frees a result with PQclear, so each ResultPtr owns the result it holds.
void ResultDeleter::operator()(pg_result* r) const noexcept { PQclear(r); }

namespace {

// libpq falls back to environment variables and files for every option it is not given;
// these paths do not exist, so no ambient password file or client key is picked up.
constexpr const char* kNoFile = "/nonexistent/lumvexdb-no-file";
// Server settings sent with every session unless the request gives its own options. They fix the
// date, time zone, interval and float text forms and standard string quoting, so text results
// arrive in one form whatever the server's defaults are.
constexpr const char* kSessionOptions =
    "-c DateStyle=ISO,MDY -c TimeZone=UTC -c IntervalStyle=postgres -c extra_float_digits=3 "
    "-c standard_conforming_strings=on";

bool contains(std::string_view h, std::string_view n) { return h.find(n) != std::string_view::npos; }

// Drops only trailing newlines and spaces; leading text and inner newlines stay.
std::string trim_message(std::string_view m) {
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.remove_suffix(1);
  return std::string(m);
}

// Builds an I/O error, keeping the bare text in io_text and a prefixed form in full_text.
ClientError io_error(IoFailureKind kind, std::string text) {
  ClientError e;
  e.kind = ClientError::Kind::Io;
  e.io_kind = kind;
  e.io_text = text;
  e.full_text = "error communicating with database: " + text;
  return e;
}

// Builds a server error. sqlstate is empty when the code is inferred from text and no known phrase
// matched.
ClientError database_error(std::optional<std::string> sqlstate, std::string message) {
  ClientError e;
  e.kind = ClientError::Kind::Database;
  e.server = ClientError::Server::Postgres;
  e.sqlstate = std::move(sqlstate);
  e.server_message = message;
  e.full_text = "error returned from database: " + message;
  return e;
}

// Any mode other than Disable and Require, Prefer included, maps to libpq's prefer.
const char* ssl_mode_keyword(SslMode m) {
  switch (m) {
    case SslMode::Disable: return "disable";
    case SslMode::Require: return "require";
    case SslMode::Prefer: break;
  }
  return "prefer";
}

// Keeps an fd of libpq's on the reactor for one wait, without ever closing it.
struct BorrowedFd {
  asio::posix::stream_descriptor d;
  BorrowedFd(const asio::any_io_executor& ex, int fd) : d(ex, fd) {}
  // release detaches the fd, so the descriptor's destructor does not close it and libpq stays its
  // owner.
  ~BorrowedFd() { d.release(); }
};

}  // namespace

// Classifies a libpq error message by its text. For "connection to server at "h" (ip), port p
// failed: Connection refused" followed by a hint line, the prefix and the hint are dropped,
// leaving "Connection refused", which becomes an I/O error of kind ConnectionRefused. The checks
// run in order and the first match wins; a message that matches none becomes Kind::Other.
ClientError client_error_from_text(std::string_view libpq_message) {
  std::string msg = trim_message(libpq_message);
  // "connection to server at "h" (ip), port p failed: <reason>"
  std::string reason = msg;
  if (auto at = msg.rfind(" failed: "); at != std::string::npos && contains(msg.substr(0, at), "connection to server"))
    reason = msg.substr(at + 9);
  // Only the first line is kept, unless that line reports a closed connection; then the following
  // lines are kept with it.
  if (auto nl = reason.find('\n'); nl != std::string::npos) {
    std::string first = reason.substr(0, nl);
    if (!contains(first, "server closed the connection")) reason = first;
  }
  std::string lower = reason;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // A FATAL: line comes from the server, so it becomes a database error. Its SQLSTATE is inferred
  // from known phrases and left empty when none matches.
  if (auto f = reason.find("FATAL:"); f != std::string::npos) {
    std::string text = reason.substr(f + 6);
    while (!text.empty() && text.front() == ' ') text.erase(0, 1);
    std::optional<std::string> state;
    if (contains(text, "password authentication failed")) state = "28P01";
    else if (contains(text, "no pg_hba.conf entry") || (contains(text, "role \"") && contains(text, "does not exist")))
      state = "28000";
    else if (contains(text, "database \"") && contains(text, "does not exist")) state = "3D000";
    else if (contains(text, "terminating connection due to administrator command")) state = "57P01";
    return database_error(state, text);
  }
  if (contains(lower, "connection refused")) return io_error(IoFailureKind::ConnectionRefused, reason);
  if (contains(lower, "no route to host")) return io_error(IoFailureKind::HostUnreachable, reason);
  if (contains(lower, "network is unreachable")) return io_error(IoFailureKind::NetworkUnreachable, reason);
  if (contains(lower, "connection reset")) return io_error(IoFailureKind::ConnectionReset, reason);
  if (contains(lower, "broken pipe")) return io_error(IoFailureKind::BrokenPipe, reason);
  if (contains(lower, "server closed the connection") || contains(lower, "eof detected") ||
      contains(lower, "no connection to the server"))
    return io_error(IoFailureKind::UnexpectedEof, reason);
  if (contains(lower, "timeout expired") || contains(lower, "timed out")) return io_error(IoFailureKind::TimedOut, reason);
  // The SSL test is case-sensitive on the original text, while certificate is tested in lower
  // case.
  if (contains(reason, "SSL") || contains(lower, "certificate")) {
    ClientError e;
    e.kind = ClientError::Kind::Tls;
    e.tls_text = reason;
    e.full_text = "error occurred while attempting to establish a TLS connection: " + reason;
    return e;
  }
  // A message that contains both invalid and option, such as one about a bad connection option, is
  // treated as a configuration error.
  if (contains(lower, "invalid") && contains(lower, "option")) {
    ClientError e;
    e.kind = ClientError::Kind::Configuration;
    e.full_text = reason;
    return e;
  }
  ClientError e;
  e.kind = ClientError::Kind::Other;
  e.full_text = reason;
  return e;
}

// A result that carries both a SQLSTATE and a primary message becomes a server error as it stands.
// Otherwise its message text is classified like a connection message.
ClientError client_error_from_result(const pg_result* r) {
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  if (state && primary) return database_error(std::string(state), primary);
  // libpq reports a lost connection as an error result without a server code.
  return client_error_from_text(PQresultErrorMessage(r));
}

// A connect failure from the pool whose detail holds a ClientError passes that error through
// unchanged. Other pool errors map to pool time-out, pool closed or Other, with the pool's message
// as the text.
ClientError pool_client_error(const async::PoolError& e) {
  if (e.kind == async::PoolError::Kind::Connect) {
    if (const auto* c = std::any_cast<ClientError>(&e.detail)) return *c;
  }
  ClientError out;
  out.kind = e.kind == async::PoolError::Kind::TimedOut ? ClientError::Kind::PoolTimedOut
             : e.kind == async::PoolError::Kind::Closed ? ClientError::Kind::PoolClosed
                                                         : ClientError::Kind::Other;
  out.full_text = e.message;
  return out;
}

// State for the socket waits: the executor the connection was made on, the socket wrapped as a
// descriptor, and the server process id read once at construction.
struct PgConnection::Io {
  asio::any_io_executor ex;
  std::optional<asio::posix::stream_descriptor> sock;
  std::int32_t pid = 0;
};

PgConnection::PgConnection(pg_conn* c, std::unique_ptr<Io> io) : conn_(c), io_(std::move(io)) {
  // Server notices (NOTICE, WARNING) are not errors; libpq would print them to stderr.
  PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);
  // The pid is read once here; backend_pid returns it without calling libpq.
  io_->pid = PQbackendPID(conn_);
  // The socket is first wrapped on the connect executor; follow moves it when a wait runs on
  // another reactor.
  io_->sock.emplace(io_->ex, PQsocket(conn_));
}

// The descriptor is released before PQfinish, so only libpq closes the socket.
PgConnection::~PgConnection() {
  if (io_ && io_->sock) io_->sock->release();
  if (conn_) PQfinish(conn_);
}

std::int32_t PgConnection::backend_pid() const noexcept { return io_->pid; }

// Converts libpq's last error message. broken_ is set only when libpq reports the connection as
// bad, so a failed send on a live connection leaves the flag unchanged.
ClientError PgConnection::connection_error() {
  ClientError e = client_error_from_text(PQerrorMessage(conn_));
  if (PQstatus(conn_) == CONNECTION_BAD) broken_ = true;
  return e;
}

namespace {

// One attempt at one address: the libpq connection handshake driven by the reactor.
Task<std::expected<pg_conn*, ClientError>> connect_address(asio::any_io_executor ex, const ConnectParams& p,
                                                           const std::string& hostaddr, SteadyClock::time_point deadline) {
  // A zero connect time limit is sent as 1 second, so 0 gives "1" and 10 gives "10"; the deadline
  // still bounds the whole attempt.
  std::string port = std::to_string(p.port);
  std::string timeout = std::to_string(p.connect_timeout_secs ? p.connect_timeout_secs : 1);
  std::vector<const char*> keys;
  std::vector<const char*> vals;
  // keys and vals are parallel arrays of C strings ended by a null pair. The strings they point to
  // must stay alive while libpq reads them.
  auto add = [&](const char* k, const char* v) {
    keys.push_back(k);
    vals.push_back(v);
  };
  add("host", p.host.c_str());
  // An empty hostaddr, as in the Unix socket case, is left out so that libpq uses host alone.
  // Otherwise hostaddr pins the address already resolved, and host stays for verify-full's name
  // check.
  if (!hostaddr.empty()) add("hostaddr", hostaddr.c_str());
  add("port", port.c_str());
  add("user", p.user.c_str());
  // An empty password is left out rather than sent as an empty value.
  if (!p.password.empty()) add("password", p.password.c_str());
  add("dbname", p.database.c_str());
  // verify-full is chosen only when name checking is asked for, TLS is not disabled and a root
  // certificate is given. Otherwise the request's mode is used as it is.
  const bool verify = p.verify_server_name && p.ssl_mode != SslMode::Disable && !p.ssl_root_cert.empty();
  add("sslmode", verify ? "verify-full" : ssl_mode_keyword(p.ssl_mode));
  // Files that are not given point at kNoFile, so libpq does not look for its default password,
  // key, certificate or revocation files.
  add("passfile", kNoFile);
  add("sslcert", p.ssl_cert.empty() ? kNoFile : p.ssl_cert.c_str());
  add("sslkey", p.ssl_key.empty() ? kNoFile : p.ssl_key.c_str());
  add("sslrootcert", p.ssl_root_cert.empty() ? kNoFile : p.ssl_root_cert.c_str());
  add("sslcrl", kNoFile);
  add("sslcrldir", kNoFile);
  // GSS encryption is switched off and any server session is accepted; session attributes are not
  // checked at this level.
  add("gssencmode", "disable");
  add("target_session_attrs", "any");
  if (!p.application_name.empty()) add("application_name", p.application_name.c_str());
  add("client_encoding", "UTF8");
  // The request's session options replace the defaults whole rather than being added to them.
  add("options", p.session_options.empty() ? kSessionOptions : p.session_options.c_str());
  add("connect_timeout", timeout.c_str());
  keys.push_back(nullptr);
  vals.push_back(nullptr);

  // The last argument 0 stops libpq from reading dbname as a connection string.
  pg_conn* c = PQconnectStartParams(keys.data(), vals.data(), 0);
  if (!c) co_return std::unexpected(client_error_from_text("out of memory"));
  // Guard finishes the half-made connection on every early return; it is disarmed only after the
  // handshake succeeds.
  struct Guard {
    pg_conn* c;
    ~Guard() {
      if (c) PQfinish(c);
    }
  } guard{c};
  if (PQstatus(c) == CONNECTION_BAD) co_return std::unexpected(client_error_from_text(PQerrorMessage(c)));
  PQsetnonblocking(c, 1);
  // Starting as WRITING makes the first step wait for the socket to be writable, as libpq expects
  // before its first poll.
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  asio::steady_timer timer(ex);
  for (;;) {
    if (st == PGRES_POLLING_OK) break;
    if (st == PGRES_POLLING_FAILED) co_return std::unexpected(client_error_from_text(PQerrorMessage(c)));
    int fd = PQsocket(c);
    if (fd < 0) co_return std::unexpected(client_error_from_text(PQerrorMessage(c)));
    // The socket can change between steps (another address, TLS fallback): wait on the
    // current one each time.
    BorrowedFd bfd(ex, fd);
    // Every step races the socket against the same deadline, so all steps together share one
    // limit; a deadline already past ends the next wait at once.
    timer.expires_at(deadline);
    auto dir = st == PGRES_POLLING_READING ? asio::posix::descriptor_base::wait_read
                                           : asio::posix::descriptor_base::wait_write;
    auto r = co_await (bfd.d.async_wait(dir, asio::as_tuple(asio::use_awaitable)) ||
                       timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    // Index 1 means the timer finished first; the || operator cancels the socket wait.
    if (r.index() == 1) {
      co_return std::unexpected(io_error(IoFailureKind::TimedOut, "connection timed out"));
    }
    st = PQconnectPoll(c);
  }
  // Disarms the guard, since the caller now owns the connection.
  guard.c = nullptr;
  co_return c;
}

}  // namespace

// Builds the address list, then tries each address under the shared deadline. A host starting with
// / is a Unix socket directory and gives one empty address. An IP literal is used as it is. A name
// is resolved here, with the deadline racing the lookup.
Task<std::expected<std::unique_ptr<PgConnection>, ClientError>> PgConnection::connect(asio::any_io_executor ex,
                                                                                       const ConnectParams& p,
                                                                                       SteadyClock::time_point deadline) {
  std::vector<std::string> addresses;
  if (!p.host.empty() && p.host.front() == '/') {
    addresses.emplace_back();  // a Unix socket directory: nothing to resolve
  } else {
    boost::system::error_code ec;
    auto literal = asio::ip::make_address(p.host, ec);
    if (!ec) {
      addresses.push_back(literal.to_string());
    } else {
      // Names are resolved here, so that libpq never blocks in getaddrinfo.
      asio::ip::tcp::resolver resolver(ex);
      asio::steady_timer timer(ex, deadline);
      auto r = co_await (resolver.async_resolve(p.host, std::to_string(p.port), asio::as_tuple(asio::use_awaitable)) ||
                         timer.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (r.index() == 1) co_return std::unexpected(io_error(IoFailureKind::TimedOut, "connection timed out"));
      auto [rec, results] = std::get<0>(std::move(r));
      if (rec || results.empty()) {
        co_return std::unexpected(io_error(IoFailureKind::NotFound,
                                           "failed to lookup address information: " +
                                               (rec ? rec.message() : std::string("no address"))));
      }
      // Duplicates are dropped, so an address the resolver returns for several endpoints is tried
      // only once.
      for (const auto& e : results) {
        auto a = e.endpoint().address().to_string();
        if (std::find(addresses.begin(), addresses.end(), a) == addresses.end()) addresses.push_back(a);
      }
    }
  }
  std::optional<ClientError> last;
  // The list is never empty here, so when every attempt fails, last holds the error of the final
  // one.
  for (const auto& a : addresses) {
    auto r = co_await connect_address(ex, p, a, deadline);
    if (r) {
      auto io = std::make_unique<Io>();
      io->ex = ex;
      co_return std::unique_ptr<PgConnection>(new PgConnection(*r, std::move(io)));
    }
    last = std::move(r.error());
    // A time-out ends the loop: the deadline is shared, so the remaining addresses would fail at
    // once.
    if (last->kind == ClientError::Kind::Io && last->io_kind == IoFailureKind::TimedOut) break;
  }
  co_return std::unexpected(std::move(*last));
}

// A wait goes to the reactor of the thread the statement runs on: left on the one it was
// connected from, every readiness would be handed from that thread to this one.
void PgConnection::follow(const asio::any_io_executor& ex) {
  auto& here = asio::query(ex, asio::execution::context);
  // The descriptor already runs on this reactor, so nothing moves.
  if (io_->sock && &asio::query(io_->sock->get_executor(), asio::execution::context) == &here) return;
  // The fd is released from the old descriptor, not closed, and wrapped again on the new executor.
  // When no descriptor is held, PQsocket supplies the fd.
  const int fd = io_->sock ? io_->sock->release() : PQsocket(conn_);
  io_->sock.emplace(ex, fd);
}

// Sends what libpq has buffered. PQflush returns 1 while data remains; the loop then waits for the
// socket to be writable, consumes any input that arrived and tries again.
Task<std::expected<void, ClientError>> PgConnection::flush() {
  for (;;) {
    int r = PQflush(conn_);
    if (r == 0) co_return std::expected<void, ClientError>{};
    if (r < 0) co_return std::unexpected(connection_error());
    const auto ex = co_await asio::this_coro::executor;
    follow(ex);
    auto [ec] = co_await io_->sock->async_wait(asio::posix::descriptor_base::wait_write,
                                               asio::as_tuple(asio::use_awaitable));
    // A failed or cancelled wait leaves the statement half sent, so the connection is marked
    // broken.
    if (ec) {
      broken_ = true;
      co_return std::unexpected(io_error(IoFailureKind::Other, ec.message()));
    }
    if (!PQconsumeInput(conn_)) co_return std::unexpected(connection_error());
  }
}

// Waits once for the socket to become readable and reads whatever arrived into libpq's buffer;
// callers loop on PQisBusy.
Task<std::expected<void, ClientError>> PgConnection::wait_readable() {
  const auto ex = co_await asio::this_coro::executor;
  follow(ex);
  auto [ec] =
      co_await io_->sock->async_wait(asio::posix::descriptor_base::wait_read, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    // Abandoned while waiting: the statement's state on this connection is unknown.
    broken_ = true;
    co_return std::unexpected(io_error(IoFailureKind::Other, ec.message()));
  }
  if (!PQconsumeInput(conn_)) co_return std::unexpected(connection_error());
  co_return std::expected<void, ClientError>{};
}

// Returns a row only if one is ready without waiting. Any other result, such as the end-of-rows
// status or the null end marker, is stashed with has_stash_ set, so next_result returns it next
// instead of calling PQgetResult again. While something is stashed, no further rows are taken.
ResultPtr PgConnection::ready_row() {
  if (has_stash_ || PQisBusy(conn_)) return nullptr;
  ResultPtr r(PQgetResult(conn_));
  if (r && PQresultStatus(r.get()) == PGRES_SINGLE_TUPLE) return r;
  stashed_ = std::move(r);
  has_stash_ = true;
  return nullptr;
}

// Returns the next result, or null when the statement's results are done; the null also clears
// unread_. COPY results are consumed here, so callers never see them.
Task<std::expected<ResultPtr, ClientError>> PgConnection::next_result() {
  ResultPtr r;
  if (has_stash_) {
    has_stash_ = false;
    r = std::move(stashed_);
  } else {
    while (PQisBusy(conn_)) {
      auto w = co_await wait_readable();
      if (!w) co_return std::unexpected(std::move(w.error()));
    }
    r.reset(PQgetResult(conn_));
  }
  if (r) {
    auto st = PQresultStatus(r.get());
    // COPY FROM STDIN is ended at once with an error message, and the server's error result is
    // then read as the next result.
    if (st == PGRES_COPY_IN) {
      // No data to give; the server ends the COPY with an error.
      PQputCopyEnd(conn_, "COPY FROM STDIN is not supported here");
      auto f = co_await flush();
      if (!f) co_return std::unexpected(std::move(f.error()));
      co_return co_await next_result();
    }
    if (st == PGRES_COPY_OUT) {
      // COPY TO STDOUT data is read and discarded. 0 means wait for more data, and a negative
      // count means the copy is over.
      for (;;) {
        char* buf = nullptr;
        int n = PQgetCopyData(conn_, &buf, 1);
        if (buf) PQfreemem(buf);
        if (n == 0) {
          auto w = co_await wait_readable();
          if (!w) co_return std::unexpected(std::move(w.error()));
          continue;
        }
        if (n < 0) break;
      }
      co_return co_await next_result();
    }
  }
  if (!r) unread_ = false;
  co_return r;
}

// Discards whatever an earlier statement left unread. It first waits until a pending cancel has
// been sent, so the cancel can no longer land on the next statement, then reads results up to the
// null end marker.
Task<std::expected<void, ClientError>> PgConnection::drain() {
  if (auto sent = std::move(cancel_sent_)) co_await sent->receive();
  while (unread_) {
    auto r = co_await next_result();
    if (!r) co_return std::unexpected(std::move(r.error()));
    if (!*r) break;
  }
  unread_ = false;
  co_return std::expected<void, ClientError>{};
}

// Marks the current statement's results as unread and asks the server to cancel it. The cancel
// runs detached; cancel_sent_ holds a channel that receives true once the request has gone, and
// drain waits on it before reading.
void PgConnection::abandon_result() {
  unread_ = true;
  // The cancel request opens its own short connection to the server; it blocks, so it
  // runs on the blocking pool.
  PGcancel* cancel = PQgetCancel(conn_);
  // Without a cancel handle the results are still drained later; the server just is not asked to
  // stop early.
  if (!cancel) return;
  auto sent = std::make_shared<async::Channel<bool>>(1);
  cancel_sent_ = sent;
  asio::co_spawn(
      io_->ex,
      [cancel, sent]() -> Task<void> {
        auto send_cancel = [cancel] {
          std::array<char, 256> err{};
          PQcancel(cancel, err.data(), static_cast<int>(err.size()));
          PQfreeCancel(cancel);
        };
        co_await run_blocking(std::move(send_cancel));
        sent->try_send(true);
      },
      asio::detached);
}

// Sends sql with the simple protocol after draining any earlier unread results; single_row asks
// libpq for one result per row. unread_ is set before the flush, so after a failed flush the
// results are still drained, or reusable refuses the connection.
Task<std::expected<void, ClientError>> PgConnection::start_simple(std::string_view sql, bool single_row) {
  if (unread_) {
    auto d = co_await drain();
    if (!d) co_return std::unexpected(std::move(d.error()));
  }
  std::string text(sql);
  if (!PQsendQuery(conn_, text.c_str())) co_return std::unexpected(connection_error());
  unread_ = true;
  if (single_row) PQsetSingleRowMode(conn_);
  co_return co_await flush();
}

// Like start_simple, but with parameters sent as text, where an absent value is sent as NULL;
// format picks text or binary results.
Task<std::expected<void, ClientError>> PgConnection::start_query(std::string_view sql, const Params& params,
                                                                 WireFormat format, bool single_row,
                                                                 std::vector<Oid> types) {
  if (unread_) {
    auto d = co_await drain();
    if (!d) co_return std::unexpected(std::move(d.error()));
  }
  std::string text(sql);
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
  // An empty types list sends no types, so the server infers them all. Otherwise the list is cut
  // or padded with 0 to one entry per parameter: two types for three parameters become those two
  // plus 0, which leaves the third to the server.
  types.resize(types.empty() ? 0 : values.size());
  if (!PQsendQueryParams(conn_, text.c_str(), static_cast<int>(values.size()), types.empty() ? nullptr : reinterpret_cast<const ::Oid*>(types.data()), values.data(), nullptr, nullptr,
                         format == WireFormat::Binary ? 1 : 0))
    co_return std::unexpected(connection_error());
  unread_ = true;
  if (single_row) PQsetSingleRowMode(conn_);
  co_return co_await flush();
}

// Runs one statement and reads all of its results. It keeps the first non-error result and the
// first error, but reads on to the end marker either way so the connection is left idle. An error
// then wins over any result, and a connection found bad is marked broken.
Task<std::expected<ResultPtr, ClientError>> PgConnection::query(std::string_view sql, const Params& params,
                                                                WireFormat format, std::vector<Oid> types) {
  auto sent = co_await start_query(sql, params, format, false, std::move(types));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  ResultPtr out;
  std::optional<ClientError> failure;
  for (;;) {
    auto r = co_await next_result();
    if (!r) co_return std::unexpected(std::move(r.error()));
    if (!*r) break;
    auto st = PQresultStatus(r->get());
    if (st == PGRES_FATAL_ERROR || st == PGRES_BAD_RESPONSE || st == PGRES_NONFATAL_ERROR) {
      if (!failure) failure = client_error_from_result(r->get());
    } else if (!out) {
      out = std::move(*r);
    }
  }
  if (failure) {
    if (PQstatus(conn_) == CONNECTION_BAD) broken_ = true;
    co_return std::unexpected(std::move(*failure));
  }
  if (PQstatus(conn_) == CONNECTION_BAD) {
    broken_ = true;
    co_return std::unexpected(connection_error());
  }
  co_return out;
}

// Sends every statement in pipeline mode, followed by one sync, then reads back one result slot
// per statement. Only the first error is kept, and the slots of statements after it stay null.
Task<std::expected<std::vector<ResultPtr>, ClientError>> PgConnection::query_pipeline(
    std::vector<PipelineStatement> statements, WireFormat format) {
  if (unread_) {
    auto d = co_await drain();
    if (!d) co_return std::unexpected(std::move(d.error()));
  }
  if (!PQenterPipelineMode(conn_)) co_return std::unexpected(connection_error());
  // Until the sync is read the connection is mid-result: a failure on the way leaves it
  // unread, and the pool closes it rather than reuse it.
  unread_ = true;
  for (const auto& st : statements) {
    std::string text(st.sql);
    std::vector<const char*> values;
    if (st.params) {
      values.reserve(st.params->size());
      for (const auto& p : *st.params) values.push_back(p ? p->c_str() : nullptr);
    }
    if (!PQsendQueryParams(conn_, text.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                           nullptr, format == WireFormat::Binary ? 1 : 0))
      co_return std::unexpected(connection_error());
  }
  if (!PQpipelineSync(conn_)) co_return std::unexpected(connection_error());
  auto f = co_await flush();
  if (!f) co_return std::unexpected(std::move(f.error()));
  std::vector<ResultPtr> out(statements.size());
  std::optional<ClientError> failure;
  // Each statement's results end with a null; the sync's own result ends them all.
  for (std::size_t i = 0;;) {
    auto r = co_await next_result();
    if (!r) co_return std::unexpected(std::move(r.error()));
    // Set again after each read, because next_result clears it on the null that ends a single
    // statement's results.
    unread_ = true;
    if (!*r) {
      // i counts the statements whose results have ended. With two statements, a third null before
      // any sync means the sync never came.
      if (++i > statements.size()) {
        broken_ = true;
        co_return std::unexpected(client_error_from_text("pipeline ended without its sync"));
      }
      continue;
    }
    auto st = PQresultStatus(r->get());
    if (st == PGRES_PIPELINE_SYNC) break;
    if (st == PGRES_FATAL_ERROR || st == PGRES_BAD_RESPONSE || st == PGRES_NONFATAL_ERROR) {
      if (!failure) failure = client_error_from_result(r->get());
    } else if (st != PGRES_PIPELINE_ABORTED && i < out.size() && !out[i]) {
      out[i] = std::move(*r);
    }
  }
  // Pipeline mode is left only after the sync, once every result has been read.
  if (!PQexitPipelineMode(conn_)) co_return std::unexpected(connection_error());
  unread_ = false;
  if (failure) co_return std::unexpected(std::move(*failure));
  if (PQstatus(conn_) == CONNECTION_BAD) {
    broken_ = true;
    co_return std::unexpected(connection_error());
  }
  co_return out;
}

Task<std::expected<void, ClientError>> PgConnection::execute(std::string_view sql, const Params& params) {
  auto r = co_await query(sql, params);
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return std::expected<void, ClientError>{};
}

// Runs a COPY FROM STDIN statement and streams data to it; 150000 bytes go as pieces of 65536,
// 65536 and 18928. If the statement does not start a copy, its result becomes the error and no
// data is sent.
Task<std::expected<ResultPtr, ClientError>> PgConnection::copy_in(std::string_view sql, std::string_view data) {
  // The copy data goes to the server in pieces of this size.
  constexpr std::size_t kPiece = std::size_t{64} << 10;
  if (auto sent = co_await start_simple(sql, false); !sent) co_return std::unexpected(std::move(sent.error()));
  while (PQisBusy(conn_)) {
    auto w = co_await wait_readable();
    if (!w) co_return std::unexpected(std::move(w.error()));
  }
  std::optional<ClientError> failure;
  ResultPtr first(PQgetResult(conn_));
  if (!first || PQresultStatus(first.get()) != PGRES_COPY_IN) {
    failure = first ? client_error_from_result(first.get()) : client_error_from_text("COPY did not start");
  } else {
    for (std::size_t at = 0; at < data.size();) {
      const std::size_t n = std::min(kPiece, data.size() - at);
      const int put = PQputCopyData(conn_, data.data() + at, static_cast<int>(n));
      if (put < 0) co_return std::unexpected(connection_error());
      // 0: libpq's buffer is full; what it holds goes out first.
      if (put > 0) at += n;
      if (auto f = co_await flush(); !f) co_return std::unexpected(std::move(f.error()));
    }
    // PQputCopyEnd returns 0 when it could not queue the end yet; the loop flushes and tries again
    // until the end is queued.
    for (;;) {
      const int end = PQputCopyEnd(conn_, nullptr);
      if (end < 0) co_return std::unexpected(connection_error());
      if (auto f = co_await flush(); !f) co_return std::unexpected(std::move(f.error()));
      if (end > 0) break;
    }
  }
  ResultPtr out;
  // The final results are read to the end marker, as in query.
  for (;;) {
    auto r = co_await next_result();
    if (!r) co_return std::unexpected(std::move(r.error()));
    if (!*r) break;
    const auto st = PQresultStatus(r->get());
    if (st == PGRES_FATAL_ERROR || st == PGRES_BAD_RESPONSE || st == PGRES_NONFATAL_ERROR) {
      if (!failure) failure = client_error_from_result(r->get());
    } else if (!out) {
      out = std::move(*r);
    }
  }
  if (PQstatus(conn_) == CONNECTION_BAD) broken_ = true;
  if (failure) co_return std::unexpected(std::move(*failure));
  if (broken_) co_return std::unexpected(connection_error());
  co_return out;
}

// A connection already broken or not OK fails without a round trip; otherwise any error from
// SELECT 1 makes the result false.
Task<bool> PgConnection::ping() {
  if (broken_ || PQstatus(conn_) != CONNECTION_OK) co_return false;
  Params args;
  auto r = co_await query("SELECT 1", args);
  co_return r.has_value();
}

// True inside a transaction, including a failed one that waits for ROLLBACK.
bool PgConnection::in_transaction() const noexcept {
  if (!conn_) return false;
  auto st = PQtransactionStatus(conn_);
  return st == PQTRANS_INTRANS || st == PQTRANS_INERROR;
}

// Fit for reuse only when nothing failed, no results are pending, libpq reports the connection OK
// and no transaction is open.
bool PgConnection::reusable() const {
  return !broken_ && !unread_ && PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) == PQTRANS_IDLE;
}

Task<void> PgConnection::close() {
  // PQfinish sends the terminate message without blocking (the socket is non-blocking).
  if (io_->sock) io_->sock->release();
  io_->sock.reset();
  PQfinish(conn_);
  // conn_ is nulled, so the destructor does not finish the connection again and in_transaction
  // returns false.
  conn_ = nullptr;
  co_return;
}

// Built-in names come first, then types learned by learn_types; an oid known to neither reads as
// "?".
std::string PgConnection::type_name(Oid oid) const {
  auto b = builtin_type_name(oid);
  if (!b.empty()) return std::string(b);
  if (auto it = learned_types_.find(oid); it != learned_types_.end()) return it->second;
  return "?";
}

// Looks up the names of oids that are neither built in nor already learned, in one query that
// passes them as an array literal: 16390 and 16402 go as {16390,16402}. A failed lookup is
// ignored, so those types keep reading as "?".
Task<void> PgConnection::learn_types(const std::vector<Oid>& oids) {
  std::string list;
  for (Oid o : oids) {
    if (!builtin_type_name(o).empty() || learned_types_.count(o)) continue;
    if (!list.empty()) list.push_back(',');
    list += std::to_string(o);
  }
  if (list.empty()) co_return;
  Params args{"{" + list + "}"};
  auto r = co_await query("SELECT oid, oid::regtype::text FROM pg_type WHERE oid = ANY($1::oid[])", args);
  if (!r || !*r) co_return;
  for (int i = 0; i < PQntuples(r->get()); ++i) {
    // Rows whose oid does not parse are skipped.
    auto oid = parse_decimal<Oid>(PQgetvalue(r->get(), i, 0));
    if (oid) learned_types_[*oid] = PQgetvalue(r->get(), i, 1);
  }
}

}  // namespace lumvex::postgres
