#include "connection.hpp"

#include "values.hpp"

#include "lumvex/core/json/writer.hpp"
#include "lumvex/core/driver_support/statement_count.hpp"
#include "lumvex/core/sql_text.hpp"

#include <errmsg.h>
#include <mysql.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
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

ClientError error_of(unsigned int number, std::string message, std::string state) {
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

ClientError error_of(MYSQL* m) { return error_of(mysql_errno(m), mysql_error(m), mysql_sqlstate(m)); }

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

ClientError MysqlConnection::stmt_error(MYSQL_STMT* stmt) {
  if (io_->abort) {
    auto e = std::move(*io_->abort);
    io_->abort.reset();
    return e;
  }
  auto e = error_of(mysql_stmt_errno(stmt), mysql_stmt_error(stmt), mysql_stmt_sqlstate(stmt));
  if (is_mysql_connection_lost(e) || e.kind == ClientError::Kind::Io) broken_ = true;
  if (!broken_ && e.kind == ClientError::Kind::Database) io_->busy = false;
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
  // The waits go to the reactor of the thread the command runs on: left on the one it was
  // connected from, every readiness would be handed from that thread to this one.
  const auto here = co_await asio::this_coro::executor;
  if (&asio::query(here, asio::execution::context) != &asio::query(io.ex, asio::execution::context)) {
    io.ex = here;
    io.timer = asio::steady_timer(here);
    if (io.sock) io.sock->release();
    io.sock.reset();
  }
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
      // A user's text may hold several statements; the driver's own are single ones.
      int st = mysql_real_connect_start(&ret, m, address.c_str(), p.user.c_str(), p.password.c_str(),
                                        p.database.c_str(), p.port, nullptr,
                                        CLIENT_MULTI_STATEMENTS | CLIENT_MULTI_RESULTS | CLIENT_FOUND_ROWS);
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

namespace {

bool is_binary_string_type(int type) {
  switch (type) {
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_STRING: return true;
    default: return false;
  }
}

// The JSON size of a fetched row, judged from its raw text before conversion: binary
// strings become arrays of byte numbers (at most four bytes each), the rest about their text.
std::size_t raw_row_json_size(const std::vector<FieldInfo>& fields, MYSQL_ROW row, const unsigned long* lengths,
                              unsigned int n) {
  std::size_t size = 2 + n;
  for (unsigned int i = 0; i < n; ++i) {
    if (!row[i]) {
      size += 4;
    } else if (i < fields.size() && fields[i].charset == 63 && is_binary_string_type(fields[i].type)) {
      size += 4 * lengths[i] + 2;
    } else {
      size += json_string_size(std::string_view(row[i], lengths[i]));
    }
  }
  return size;
}

}  // namespace

Task<std::expected<FetchedResult, ClientError>> MysqlConnection::read_result_set(std::optional<std::uint64_t> max_rows,
                                                                                 LimitMode mode,
                                                                                 std::size_t max_bytes,
                                                                                 bool convert) {
  ResultByteBudget budget(max_bytes);
  FetchedResult out;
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
                                   fields[i].flags, fields[i].length, fields[i].charsetnr, fields[i].decimals});
  }
  const std::vector<std::uint8_t> kinds = convert ? mysql_value_kinds(out.fields) : std::vector<std::uint8_t>{};
  for (;;) {
    MYSQL_ROW row = nullptr;
    int st = mysql_fetch_row_start(&row, res);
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
    const unsigned long* lengths = mysql_fetch_lengths(res);
    const std::size_t kept = convert ? out.cells.size() : out.rows.size();
    bool keep = (!max_rows || kept < *max_rows) && !budget.full();
    if (keep && convert) {
      // Converted straight into the answer's rows, measured exactly.
      if (!budget.admit(mysql_append_row(out.cells, kinds, row, lengths, n))) {
        out.cells.truncate(out.cells.size() - 1);
        keep = false;
        out.notice = budget.notice();
      }
    } else if (keep && !budget.admit(raw_row_json_size(out.fields, row, lengths, n))) {
      keep = false;
      out.notice = budget.notice();
    }
    if (!keep) {
      out.truncated = true;
      // Only a read-only text is left unread, to be stopped on the server.
      if (mode != LimitMode::ReadToEnd) {
        guard.r = nullptr;
        pending_ = res;
        co_return out;
      }
      continue;  // counted and dropped: the statement runs to its end
    }
    if (convert) continue;
    RawRow values;
    values.reserve(n);
    for (unsigned int i = 0; i < n; ++i) {
      if (row[i]) values.emplace_back(std::string(row[i], lengths[i]));
      else values.emplace_back(std::nullopt);
    }
    out.rows.push_back(std::move(values));
  }
  guard.r = nullptr;
  auto f = co_await free_result(res);
  if (!f) co_return std::unexpected(std::move(f.error()));
  co_return out;
}

Task<std::expected<FetchedResult, ClientError>> MysqlConnection::run(std::string_view sql,
                                                                     std::optional<std::uint64_t> max_rows,
                                                                     LimitMode mode, std::size_t max_bytes,
                                                                     bool convert) {
  if (pending_) {
    auto f = co_await finish_pending();
    if (!f) co_return std::unexpected(std::move(f.error()));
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

  // Every result of the text is read in order; the answer is the last result set, so
  // rows of different statements never mix. A failing statement fails the whole call.
  // Only the last statement may be left unread: stopping an earlier one would keep the
  // later ones from running (an unknown count stops none).
  std::optional<std::size_t> statements;
  if (mode != LimitMode::ReadToEnd)
    statements = co_await driver_support::count_statements_for_run(sql, DatabaseType::Mysql);
  std::size_t index = 0;
  FetchedResult out;
  for (;; ++index) {
    if (mysql_field_count(m_) == 0) {
      out.affected_rows += mysql_affected_rows(m_);
    } else {
      const bool last = statements && index + 1 >= *statements;
      auto set = co_await read_result_set(max_rows, last ? mode : LimitMode::ReadToEnd, max_bytes, convert);
      if (!set) co_return std::unexpected(std::move(set.error()));
      out.has_rows = true;
      out.fields = std::move(set->fields);
      out.rows = std::move(set->rows);
      out.cells = std::move(set->cells);
      out.truncated = set->truncated;
      out.notice = std::move(set->notice);
      if (pending_) co_return out;
    }
    if (!mysql_more_results(m_)) break;
    int next = 0;
    st = mysql_next_result_start(&next, m_);
    while (st) {
      int ready = co_await wait(st);
      st = mysql_next_result_cont(&next, m_, ready);
    }
    if (next > 0 || broken_) co_return std::unexpected(command_error());
    if (next < 0) break;
  }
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
  if (!more && broken_) co_return std::unexpected(std::move(more.error()));
  io_->busy = false;
  co_return std::expected<void, ClientError>{};
}

std::uint64_t MysqlConnection::thread_id() const noexcept { return m_ ? mysql_thread_id(m_) : 0; }

bool MysqlConnection::in_transaction() const noexcept {
  unsigned int status = 0;
  if (!m_ || mariadb_get_infov(m_, MARIADB_CONNECTION_SERVER_STATUS, &status) != 0) return false;
  return (status & SERVER_STATUS_IN_TRANS) != 0;
}

namespace {

bool is_time_type(int type) {
  return type == MYSQL_TYPE_DATE || type == MYSQL_TYPE_NEWDATE || type == MYSQL_TYPE_TIME ||
         type == MYSQL_TYPE_DATETIME || type == MYSQL_TYPE_TIMESTAMP;
}

bool is_integer_type(int type) {
  return type == MYSQL_TYPE_TINY || type == MYSQL_TYPE_SHORT || type == MYSQL_TYPE_INT24 || type == MYSQL_TYPE_LONG ||
         type == MYSQL_TYPE_LONGLONG || type == MYSQL_TYPE_YEAR;
}

// The value's shortest exact text in buf (64 bytes), without allocating.
template <class T>
std::string_view shortest_text(char* buf, T v) {
  auto [p, ec] = std::to_chars(buf, buf + 64, v);
  return ec == std::errc() ? std::string_view(buf, static_cast<std::size_t>(p - buf)) : std::string_view();
}

// The fraction as the server prints it: `decimals` digits of the microseconds.
std::string fraction_text(unsigned long micros, unsigned int decimals) {
  if (decimals == 0) return {};
  std::string digits = fmt::format("{:06}", micros % 1000000);
  return "." + digits.substr(0, std::min<unsigned int>(decimals, 6));
}

// A binary date or time value in the server's text form.
std::string time_text(const MYSQL_TIME& t, const FieldInfo& f) {
  const unsigned int decimals = f.decimals > 6 ? 0 : f.decimals;
  switch (f.type) {
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE: return fmt::format("{:04}-{:02}-{:02}", t.year, t.month, t.day);
    case MYSQL_TYPE_TIME:
      // The library may have folded the days into the hours already.
      return fmt::format("{}{:02}:{:02}:{:02}{}", t.neg ? "-" : "", t.hour >= 24 ? t.hour : t.day * 24ull + t.hour,
                         t.minute, t.second, fraction_text(t.second_part, decimals));
    default:
      return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}{}", t.year, t.month, t.day, t.hour, t.minute, t.second,
                         fraction_text(t.second_part, decimals));
  }
}

// Where one result column of a prepared statement is fetched to.
struct Slot {
  std::int64_t i = 0;
  float f = 0;
  double d = 0;
  MYSQL_TIME t{};
  std::vector<char> text = std::vector<char>(256);
  unsigned long length = 0;
  my_bool is_null = 0;
  my_bool error = 0;
};

}  // namespace

Task<std::expected<FetchedResult, ClientError>> MysqlConnection::run_prepared(std::string_view sql,
                                                                              const std::vector<Param>& params,
                                                                              bool convert) {
  if (pending_) {
    auto f = co_await finish_pending();
    if (!f) co_return std::unexpected(std::move(f.error()));
  }
  if (broken_) co_return std::unexpected(io_error(IoFailureKind::NotConnected, "connection is closed"));
  MYSQL_STMT* stmt = mysql_stmt_init(m_);
  if (!stmt) co_return std::unexpected(io_error(IoFailureKind::OutOfMemory, "out of memory"));
  io_->busy = true;
  // Closes the statement on every way out; the close message needs no answer.
  struct StmtGuard {
    MysqlConnection* c;
    MYSQL_STMT* s;
    ~StmtGuard() {
      if (c->broken_) c->shut_socket();
      my_bool r = 0;
      int st = mysql_stmt_close_start(&r, s);
      while (st) {
        c->shut_socket();
        st = mysql_stmt_close_cont(&r, s, st);
      }
    }
  } guard{this, stmt};

  int rc = 0;
  int st = mysql_stmt_prepare_start(&rc, stmt, sql.data(), static_cast<unsigned long>(sql.size()));
  while (st) {
    int ready = co_await wait(st);
    st = mysql_stmt_prepare_cont(&rc, stmt, ready);
  }
  if (rc != 0 || broken_) co_return std::unexpected(stmt_error(stmt));
  if (mysql_stmt_param_count(stmt) != params.size()) {
    io_->busy = false;
    ClientError e;
    e.kind = ClientError::Kind::Other;
    e.full_text = "parameter count does not match the statement";
    co_return std::unexpected(std::move(e));
  }

  std::vector<MYSQL_BIND> in(params.size());
  std::memset(in.data(), 0, in.size() * sizeof(MYSQL_BIND));
  for (std::size_t i = 0; i < params.size(); ++i) {
    auto& b = in[i];
    const auto& p = params[i];
    if (const auto* v = std::get_if<std::int64_t>(&p)) {
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = const_cast<std::int64_t*>(v);
    } else if (const auto* d = std::get_if<double>(&p)) {
      b.buffer_type = MYSQL_TYPE_DOUBLE;
      b.buffer = const_cast<double*>(d);
    } else if (const auto* t = std::get_if<std::string>(&p)) {
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = const_cast<char*>(t->data());
      b.buffer_length = static_cast<unsigned long>(t->size());
    } else {
      b.buffer_type = MYSQL_TYPE_NULL;
    }
  }
  if (!in.empty() && mysql_stmt_bind_param(stmt, in.data())) co_return std::unexpected(stmt_error(stmt));

  st = mysql_stmt_execute_start(&rc, stmt);
  while (st) {
    int ready = co_await wait(st);
    st = mysql_stmt_execute_cont(&rc, stmt, ready);
  }
  if (rc != 0 || broken_) co_return std::unexpected(stmt_error(stmt));

  FetchedResult out;
  const unsigned int n = mysql_stmt_field_count(stmt);
  if (n == 0) {
    out.affected_rows = mysql_stmt_affected_rows(stmt);
    io_->busy = false;
    co_return out;
  }
  out.has_rows = true;
  MYSQL_RES* meta = mysql_stmt_result_metadata(stmt);
  if (!meta) co_return std::unexpected(stmt_error(stmt));
  MYSQL_FIELD* fields = mysql_fetch_fields(meta);
  out.fields.reserve(n);
  for (unsigned int i = 0; i < n; ++i) {
    out.fields.push_back(FieldInfo{std::string(fields[i].name, fields[i].name_length), static_cast<int>(fields[i].type),
                                   fields[i].flags, fields[i].length, fields[i].charsetnr, fields[i].decimals});
  }
  mysql_free_result(meta);

  // The rows of a driver-built statement are bounded (a page, a count): read them whole.
  st = mysql_stmt_store_result_start(&rc, stmt);
  while (st) {
    int ready = co_await wait(st);
    st = mysql_stmt_store_result_cont(&rc, stmt, ready);
  }
  if (rc != 0 || broken_) co_return std::unexpected(stmt_error(stmt));

  std::vector<Slot> slots(n);
  std::vector<MYSQL_BIND> res(n);
  std::memset(res.data(), 0, res.size() * sizeof(MYSQL_BIND));
  for (unsigned int i = 0; i < n; ++i) {
    auto& b = res[i];
    auto& s = slots[i];
    const auto& f = out.fields[i];
    b.length = &s.length;
    b.is_null = &s.is_null;
    b.error = &s.error;
    if (f.type == MYSQL_TYPE_FLOAT) {
      b.buffer_type = MYSQL_TYPE_FLOAT;
      b.buffer = &s.f;
    } else if (f.type == MYSQL_TYPE_DOUBLE) {
      b.buffer_type = MYSQL_TYPE_DOUBLE;
      b.buffer = &s.d;
    } else if (is_integer_type(f.type)) {
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &s.i;
      b.is_unsigned = (f.flags & UNSIGNED_FLAG) != 0;
    } else if (is_time_type(f.type)) {
      b.buffer_type = MYSQL_TYPE_DATETIME;
      b.buffer = &s.t;
    } else {
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = s.text.data();
      b.buffer_length = static_cast<unsigned long>(s.text.size());
    }
  }
  if (mysql_stmt_bind_result(stmt, res.data())) co_return std::unexpected(stmt_error(stmt));

  const std::vector<std::uint8_t> kinds = convert ? mysql_value_kinds(out.fields) : std::vector<std::uint8_t>{};
  char number[64];
  std::string scratch;  // a time value's text, or a value longer than its slot
  for (;;) {
    int fetched = 0;
    st = mysql_stmt_fetch_start(&fetched, stmt);
    while (st) {
      int ready = co_await wait(st);
      st = mysql_stmt_fetch_cont(&fetched, stmt, ready);
    }
    if (fetched == MYSQL_NO_DATA) break;
    if (fetched == 1 || broken_) co_return std::unexpected(stmt_error(stmt));
    RawRow row;
    if (convert) out.cells.begin_row();
    else row.reserve(n);
    for (unsigned int i = 0; i < n; ++i) {
      auto& s = slots[i];
      const auto& f = out.fields[i];
      // Each value in the text path's form, then converted or kept as that text.
      std::string_view raw;
      if (s.is_null) {
        if (convert) out.cells.null();
        else row.emplace_back(std::nullopt);
        continue;
      } else if (f.type == MYSQL_TYPE_FLOAT) {
        raw = shortest_text(number, s.f);
      } else if (f.type == MYSQL_TYPE_DOUBLE) {
        raw = shortest_text(number, s.d);
      } else if (is_integer_type(f.type)) {
        raw = (f.flags & UNSIGNED_FLAG) ? shortest_text(number, static_cast<std::uint64_t>(s.i))
                                        : shortest_text(number, s.i);
      } else if (is_time_type(f.type)) {
        scratch = time_text(s.t, f);
        raw = scratch;
      } else if (s.length <= s.text.size()) {
        raw = std::string_view(s.text.data(), s.length);
      } else {
        // Longer than the slot: fetch this column again into a buffer of its size.
        scratch.assign(s.length, '\0');
        unsigned long got = 0;
        MYSQL_BIND b;
        std::memset(&b, 0, sizeof b);
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = scratch.data();
        b.buffer_length = static_cast<unsigned long>(scratch.size());
        b.length = &got;
        if (mysql_stmt_fetch_column(stmt, &b, i, 0)) {
          if (convert) out.cells.cancel_row();
          co_return std::unexpected(stmt_error(stmt));
        }
        scratch.resize(std::min<unsigned long>(got, scratch.size()));
        raw = scratch;
      }
      if (convert) mysql_convert_cell(kinds[i], raw, out.cells);
      else row.emplace_back(std::string(raw));
    }
    if (convert) out.cells.end_row();
    else out.rows.push_back(std::move(row));
  }
  io_->busy = false;
  co_return out;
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
