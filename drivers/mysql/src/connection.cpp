#include "connection.hpp"

#include <errmsg.h>
#include <mysql.h>
#include <sys/socket.h>

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using SteadyClock = std::chrono::steady_clock;

namespace lumvex::mysql {

namespace {

// The session set-up every connection gets: UTC, and the SQL mode the driver's SQL
// relies on (|| as concatenation; backslash escapes on, since the literals double every
// backslash and would otherwise store two).
constexpr const char* kInitCommand =
    "SET time_zone = '+00:00', sql_mode = REPLACE(CONCAT(@@sql_mode, ',PIPES_AS_CONCAT,NO_ENGINE_SUBSTITUTION'), "
    "'NO_BACKSLASH_ESCAPES', '')";

ClientError database_error(unsigned int number, std::string sqlstate, std::string message) {
  ClientError e;
  e.kind = ClientError::Kind::Database;
  e.server = ClientError::Server::Mysql;
  e.mysql_error_number = number;
  e.sqlstate = std::move(sqlstate);
  e.server_message = std::move(message);
  e.full_text = e.server_own_text();
  return e;
}

ClientError error_of(MYSQL* m) {
  unsigned int number = mysql_errno(m);
  std::string message = mysql_error(m);
  std::string state = mysql_sqlstate(m);
  switch (number) {
    case CR_SERVER_LOST:
    case CR_SERVER_LOST_EXTENDED: return io_error(IoFailureKind::UnexpectedEof, message);
    case CR_SSL_CONNECTION_ERROR: {
      ClientError e;
      e.kind = ClientError::Kind::Tls;
      e.tls_text = message;
      e.full_text = message;
      return e;
    }
    case CR_OUT_OF_MEMORY:
    case CR_COMMANDS_OUT_OF_SYNC:
    case CR_UNKNOWN_ERROR: {
      ClientError e;
      e.kind = ClientError::Kind::Other;
      e.full_text = message;
      return e;
    }
    default: break;
  }
  // Server errors, and the client's numbered connect errors (2002, 2003, 2005, 2006),
  // which the classifiers read by their number.
  return database_error(number, state.empty() ? "HY000" : state, message);
}

bool is_timeout(const ClientError& e) { return e.kind == ClientError::Kind::Io && e.io_kind == IoFailureKind::TimedOut; }

}  // namespace

ClientError io_error(IoFailureKind kind, std::string text) {
  ClientError e;
  e.kind = ClientError::Kind::Io;
  e.io_kind = kind;
  e.io_text = text;
  e.full_text = std::move(text);
  return e;
}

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

struct MysqlConnection::Io {
  explicit Io(const asio::any_io_executor& e) : ex(e), timer(e) {}
  asio::any_io_executor ex;
  asio::steady_timer timer;
  std::optional<asio::posix::stream_descriptor> sock;
  int fd = -1;
  std::optional<SteadyClock::time_point> deadline;  // while connecting
  std::optional<ClientError> abort;                 // why the last wait gave up
  bool busy = false;                                // a command is under way
};

MysqlConnection::MysqlConnection(st_mysql* m, std::unique_ptr<Io> io) : m_(m), io_(std::move(io)) {}

MysqlConnection::~MysqlConnection() {
  if (!m_) return;
  // A connection left part way through a command cannot say goodbye in order.
  if (broken_ || io_->busy) shut_socket();
  if (pending_) mysql_free_result(pending_);
  if (io_->sock) io_->sock->release();
  mysql_close(m_);
}

void MysqlConnection::shut_socket() noexcept {
  broken_ = true;
  if (!m_) return;
  int fd = static_cast<int>(mysql_get_socket(m_));
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

ClientError MysqlConnection::last_error() {
  if (io_->abort) {
    auto e = std::move(*io_->abort);
    io_->abort.reset();
    return e;
  }
  auto e = error_of(m_);
  if (is_mysql_connection_lost(e) || e.kind == ClientError::Kind::Io) broken_ = true;
  return e;
}

ClientError MysqlConnection::command_error() {
  auto e = last_error();
  // The server refused the command and the connection is still in step.
  if (!broken_ && e.kind == ClientError::Kind::Database) io_->busy = false;
  return e;
}

Task<int> MysqlConnection::wait(int status) {
  auto& io = *io_;
  // Once given up, the library is only walked to the end of its step: with the socket
  // shut, every read and write it tries fails at once.
  if (broken_) co_return status;
  int fd = static_cast<int>(mysql_get_socket(m_));
  if (fd >= 0 && (!io.sock || io.fd != fd)) {
    if (io.sock) io.sock->release();
    io.sock.emplace(io.ex, fd);
    io.fd = fd;
  }
  SteadyClock::time_point until = io.deadline.value_or(SteadyClock::time_point::max());
  bool library_timeout = false;
  if (status & MYSQL_WAIT_TIMEOUT) {
    auto t = SteadyClock::now() + std::chrono::milliseconds(mysql_get_timeout_value_ms(m_));
    if (t < until) {
      until = t;
      library_timeout = true;
    }
  }
  io.timer.expires_at(until);
  const bool rd = io.sock && (status & (MYSQL_WAIT_READ | MYSQL_WAIT_EXCEPT));
  const bool wr = io.sock && (status & MYSQL_WAIT_WRITE);
  using D = asio::posix::descriptor_base;
  auto tok = asio::as_tuple(asio::use_awaitable);
  boost::system::error_code ec;
  int ready = 0;
  bool timer_fired = false;
  if (rd && wr) {
    auto r = co_await (io.sock->async_wait(D::wait_read, tok) || io.sock->async_wait(D::wait_write, tok) ||
                       io.timer.async_wait(tok));
    if (r.index() == 0) { ec = std::get<0>(std::get<0>(r)); ready = MYSQL_WAIT_READ; }
    else if (r.index() == 1) { ec = std::get<0>(std::get<1>(r)); ready = MYSQL_WAIT_WRITE; }
    else { ec = std::get<0>(std::get<2>(r)); timer_fired = true; }
  } else if (rd || wr) {
    auto r = co_await (io.sock->async_wait(rd ? D::wait_read : D::wait_write, tok) || io.timer.async_wait(tok));
    if (r.index() == 0) { ec = std::get<0>(std::get<0>(r)); ready = rd ? MYSQL_WAIT_READ : MYSQL_WAIT_WRITE; }
    else { ec = std::get<0>(std::get<1>(r)); timer_fired = true; }
  } else {
    auto [tec] = co_await io.timer.async_wait(tok);
    ec = tec;
    timer_fired = true;
  }
  if (ec) {
    // Abandoned while waiting (the caller gave up): the command's state is unknown.
    io.abort = io_error(IoFailureKind::Other, "operation cancelled: " + ec.message());
    shut_socket();
    co_return status;
  }
  if (timer_fired) {
    if (library_timeout) co_return MYSQL_WAIT_TIMEOUT;
    io.abort = io_error(IoFailureKind::TimedOut, "connection timed out");
    shut_socket();
    co_return status;
  }
  co_return ready;
}

namespace {

void apply_options(MYSQL* m, bool tls) {
  mysql_options(m, MYSQL_OPT_NONBLOCK, nullptr);
  unsigned int protocol = MYSQL_PROTOCOL_TCP;
  mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  mysql_options(m, MYSQL_INIT_COMMAND, kInitCommand);
  // A server must not be able to ask for the client's files.
  unsigned int no_local_infile = 0;
  mysql_options(m, MYSQL_OPT_LOCAL_INFILE, &no_local_infile);
  my_bool no = 0;
  mysql_options(m, MYSQL_ENABLE_CLEARTEXT_PLUGIN, &no);
  if (tls) {
    my_bool yes = 1;
    mysql_options(m, MYSQL_OPT_SSL_ENFORCE, &yes);
    // No CA is configured, so the certificate cannot be checked.
    mysql_options(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &no);
  }
}

}  // namespace

Task<std::expected<std::unique_ptr<MysqlConnection>, ClientError>> MysqlConnection::connect(
    asio::any_io_executor ex, const ConnectParams& p, SteadyClock::time_point deadline) {
  std::vector<std::string> addresses;
  boost::system::error_code lec;
  auto literal = asio::ip::make_address(p.host, lec);
  if (!lec) {
    addresses.push_back(literal.to_string());
  } else {
    asio::ip::tcp::resolver resolver(ex);
    asio::steady_timer timer(ex, deadline);
    auto r = co_await (resolver.async_resolve(p.host, std::to_string(p.port), asio::as_tuple(asio::use_awaitable)) ||
                       timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() == 1) co_return std::unexpected(io_error(IoFailureKind::TimedOut, "connection timed out"));
    auto [rec, results] = std::get<0>(std::move(r));
    if (rec || results.empty()) {
      co_return std::unexpected(io_error(
          IoFailureKind::NotFound,
          "failed to lookup address information: " + (rec ? rec.message() : std::string("no address"))));
    }
    for (const auto& e : results) {
      auto a = e.endpoint().address().to_string();
      if (std::find(addresses.begin(), addresses.end(), a) == addresses.end()) addresses.push_back(a);
    }
  }

  std::optional<ClientError> last;
  for (const auto& address : addresses) {
    // "prefer" tries TLS first and falls back to plain when the server has none.
    bool tls = p.ssl_mode != SslMode::Disable;
    for (int attempt = 0; attempt < 2; ++attempt) {
      MYSQL* m = mysql_init(nullptr);
      if (!m) co_return std::unexpected(io_error(IoFailureKind::OutOfMemory, "out of memory"));
      apply_options(m, tls);
      std::unique_ptr<MysqlConnection> c(new MysqlConnection(m, std::make_unique<Io>(ex)));
      c->io_->deadline = deadline;
      c->io_->busy = true;
      MYSQL* ret = nullptr;
      // Matched rather than changed rows: an update to the same values still found its row.
      int st = mysql_real_connect_start(&ret, m, address.c_str(), p.user.c_str(), p.password.c_str(),
                                        p.database.c_str(), p.port, nullptr, CLIENT_MULTI_RESULTS | CLIENT_FOUND_ROWS);
      while (st) {
        int ready = co_await c->wait(st);
        st = mysql_real_connect_cont(&ret, m, ready);
      }
      if (ret) {
        c->io_->deadline.reset();
        c->io_->busy = false;
        co_return std::move(c);
      }
      last = c->last_error();
      if (tls && p.ssl_mode == SslMode::Prefer && last->kind == ClientError::Kind::Tls &&
          last->tls_text.find("does not support") != std::string::npos) {
        tls = false;
        continue;
      }
      break;
    }
    if (is_timeout(*last)) break;
  }
  co_return std::unexpected(std::move(*last));
}

Task<std::expected<void, ClientError>> MysqlConnection::free_result(st_mysql_res* res) {
  int st = mysql_free_result_start(res);
  while (st) {
    int ready = co_await wait(st);
    st = mysql_free_result_cont(res, ready);
  }
  if (broken_ || mysql_errno(m_)) co_return std::unexpected(last_error());
  co_return std::expected<void, ClientError>{};
}

Task<std::expected<void, ClientError>> MysqlConnection::drain_more_results() {
  // Further results (a procedure's) are read and dropped, so the connection stays in step.
  while (mysql_more_results(m_)) {
    int rc = 0;
    int st = mysql_next_result_start(&rc, m_);
    while (st) {
      int ready = co_await wait(st);
      st = mysql_next_result_cont(&rc, m_, ready);
    }
    if (rc > 0) co_return std::unexpected(command_error());
    if (rc < 0) break;
    if (mysql_field_count(m_) > 0) {
      MYSQL_RES* res = mysql_use_result(m_);
      if (!res) co_return std::unexpected(last_error());
      auto f = co_await free_result(res);
      if (!f) co_return std::unexpected(std::move(f.error()));
    }
  }
  co_return std::expected<void, ClientError>{};
}

Task<std::expected<FetchedResult, ClientError>> MysqlConnection::run(std::string_view sql,
                                                                     std::optional<std::uint64_t> max_rows,
                                                                     AfterLimit after) {
  if (pending_) {
    auto f = co_await finish_pending();
    if (!f && broken_) co_return std::unexpected(std::move(f.error()));
  }
  if (broken_) co_return std::unexpected(io_error(IoFailureKind::NotConnected, "connection is closed"));
  io_->busy = true;
  int rc = 0;
  int st = mysql_real_query_start(&rc, m_, sql.data(), static_cast<unsigned long>(sql.size()));
  while (st) {
    int ready = co_await wait(st);
    st = mysql_real_query_cont(&rc, m_, ready);
  }
  if (rc != 0 || broken_) co_return std::unexpected(command_error());

  FetchedResult out;
  if (mysql_field_count(m_) == 0) {
    out.affected_rows = mysql_affected_rows(m_);
  } else {
    out.has_rows = true;
    MYSQL_RES* res = mysql_use_result(m_);
    if (!res) co_return std::unexpected(last_error());
    // Frees the result on every way out; a result left mid-stream shuts the socket
    // first, so that the library does not block reading the rest.
    struct ResultGuard {
      MysqlConnection* c;
      MYSQL_RES* r;
      ~ResultGuard() {
        if (!r) return;
        c->shut_socket();
        mysql_free_result(r);
      }
    } guard{this, res};
    unsigned int n = mysql_num_fields(res);
    MYSQL_FIELD* fields = mysql_fetch_fields(res);
    out.fields.reserve(n);
    for (unsigned int i = 0; i < n; ++i) {
      out.fields.push_back(FieldInfo{std::string(fields[i].name, fields[i].name_length), static_cast<int>(fields[i].type),
                                     fields[i].flags, fields[i].length, fields[i].charsetnr});
    }
    for (;;) {
      MYSQL_ROW row = nullptr;
      st = mysql_fetch_row_start(&row, res);
      while (st) {
        int ready = co_await wait(st);
        st = mysql_fetch_row_cont(&row, res, ready);
      }
      if (!row) {
        if (broken_ || mysql_errno(m_)) {
          // A server error ends the result in step; only a broken link needs the guard.
          if (!broken_) {
            guard.r = nullptr;
            mysql_free_result(res);
          }
          co_return std::unexpected(command_error());
        }
        break;
      }
      if (max_rows && out.rows.size() >= *max_rows) {
        out.truncated = true;
        break;
      }
      const unsigned long* lengths = mysql_fetch_lengths(res);
      RawRow values;
      values.reserve(n);
      for (unsigned int i = 0; i < n; ++i) {
        if (row[i]) values.emplace_back(std::string(row[i], lengths[i]));
        else values.emplace_back(std::nullopt);
      }
      out.rows.push_back(std::move(values));
    }
    if (out.truncated && after == AfterLimit::Discard) {
      // The rest is never read: this connection goes, the guard shuts it.
      io_->busy = false;
      co_return out;
    }
    if (out.truncated && after == AfterLimit::Keep) {
      guard.r = nullptr;
      pending_ = res;
      co_return out;
    }
    guard.r = nullptr;
    auto f = co_await free_result(res);
    if (!f) co_return std::unexpected(std::move(f.error()));
  }
  auto more = co_await drain_more_results();
  if (!more) co_return std::unexpected(std::move(more.error()));
  io_->busy = false;
  co_return out;
}

Task<std::expected<void, ClientError>> MysqlConnection::finish_pending() {
  if (!pending_) co_return std::expected<void, ClientError>{};
  MYSQL_RES* res = pending_;
  pending_ = nullptr;
  auto f = co_await free_result(res);
  // A statement stopped on the server ends its rows with an error; the link stays in step.
  if (!f && broken_) co_return std::unexpected(std::move(f.error()));
  auto more = co_await drain_more_results();
  if (!more) co_return std::unexpected(std::move(more.error()));
  io_->busy = false;
  co_return std::expected<void, ClientError>{};
}

std::string MysqlConnection::quote_string(std::string_view value) const {
  std::string buf(value.size() * 2 + 1, '\0');
  unsigned long n = mysql_real_escape_string(m_, buf.data(), value.data(), static_cast<unsigned long>(value.size()));
  buf.resize(n);
  return "'" + buf + "'";
}

Task<bool> MysqlConnection::ping() {
  if (broken_) co_return false;
  io_->busy = true;
  int rc = 0;
  int st = mysql_ping_start(&rc, m_);
  while (st) {
    int ready = co_await wait(st);
    st = mysql_ping_cont(&rc, m_, ready);
  }
  if (rc != 0 || broken_) {
    broken_ = true;
    co_return false;
  }
  io_->busy = false;
  co_return true;
}

bool MysqlConnection::reusable() const {
  if (broken_ || io_->busy) return false;
  unsigned int status = 0;
  if (mariadb_get_infov(m_, MARIADB_CONNECTION_SERVER_STATUS, &status) == 0 && (status & SERVER_STATUS_IN_TRANS))
    return false;
  return true;
}

Task<void> MysqlConnection::close() {
  if (!m_) co_return;
  if (broken_ || io_->busy) shut_socket();
  if (io_->sock) io_->sock->release();
  io_->sock.reset();
  // Sends the quit message and closes; with the socket non-blocking this does not wait.
  MYSQL* m = m_;
  m_ = nullptr;
  int st = mysql_close_start(m);
  while (st) {
    // The quit message is tiny; a socket that cannot take it is not worth waiting for.
    ::shutdown(static_cast<int>(mysql_get_socket(m)), SHUT_RDWR);
    st = mysql_close_cont(m, st);
  }
  co_return;
}

}  // namespace lumvex::mysql
