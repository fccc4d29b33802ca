#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "lumvex/core/async/pool.hpp"
#include "lumvex/core/connection.hpp"
#include "lumvex/core/driver.hpp"
#include "lumvex/core/error_classify.hpp"
#include "lumvex/core/query_result.hpp"
#include "lumvex/core/result_rows.hpp"
#include "lumvex/core/secret_string.hpp"
#include "sql.hpp"

struct st_mysql;
struct st_mysql_res;
struct st_mysql_stmt;

namespace lumvex::mysql {

using ClientError = SqlClientError;

// What one connection needs. Every option is given explicitly, so nothing is taken from
// option files or the environment.
struct ConnectParams {
  std::string host;
  std::uint16_t port = 3306;
  std::string user;
  SecretString password;
  std::string database;
  SslMode ssl_mode = SslMode::Prefer;
};

// One result column as the server described it.
struct FieldInfo {
  std::string name;
  int type = 0;  // the protocol's column type code
  unsigned int flags = 0;
  unsigned long length = 0;
  unsigned int charset = 63;  // 63: binary
  unsigned int decimals = 0;  // fraction digits of a time column
};

// One fetched row: each value's bytes, or none for SQL NULL.
using RawRow = std::vector<std::optional<std::string>>;

// What one text gave back: the last result set of its statements, or, when none gave
// one, the rows they affected together.
struct FetchedResult {
  bool has_rows = false;  // a statement produced a result set
  std::vector<FieldInfo> fields;
  std::vector<RawRow> rows;
  // With `convert`, the rows are converted as they arrive and `rows` stays empty.
  ResultRows cells;
  bool truncated = false;  // rows beyond the limit arrived and were not kept
  std::optional<std::string> notice;  // set when the byte limit, not the row limit, cut
  std::uint64_t affected_rows = 0;
};



ClientError io_error(IoFailureKind kind, std::string text);
ClientError pool_client_error(const async::PoolError& e);

// One Connector/C connection in non-blocking mode, driven on its Asio socket. Used by
// one task at a time (a pool lease or a pinned connection).
class MysqlConnection final : public async::PoolConnection {
 public:
  // Resolves the host with Asio (the library would block in getaddrinfo) and opens the
  // connection, giving up at the deadline.
  static Task<std::expected<std::unique_ptr<MysqlConnection>, ClientError>> connect(
      boost::asio::any_io_executor ex, const ConnectParams& params, std::chrono::steady_clock::time_point deadline);
  ~MysqlConnection() override;

  Task<bool> ping() override;
  bool reusable() const override;
  Task<void> close() override;

  // Runs one SQL text as a plain-text command. Reads at most max_rows rows of a result
  // set (all when absent) and at most about max_bytes of their JSON; a further row sets
  // `truncated` and ends the reading.
  Task<std::expected<FetchedResult, ClientError>> run(std::string_view sql,
                                                      std::optional<std::uint64_t> max_rows = std::nullopt,
                                                      LimitMode mode = LimitMode::ReadToEnd,
                                                      std::size_t max_bytes = kResultByteLimit, bool convert = false);

  // Runs one statement as a prepared statement with `params` bound to its "?" marks. Rows
  // arrive in the binary format, so FLOAT and DOUBLE keep every digit; each value is
  // handed on in the form the text path gives (floats as their shortest exact text). With
  // `convert`, the rows go straight into `cells` through the text path's conversion.
  Task<std::expected<FetchedResult, ClientError>> run_prepared(std::string_view sql, const std::vector<Param>& params,
                                                               bool convert = false);

  // Reads and drops what a Keep left unread; the next command does it by itself. Fails
  // only when the connection is out of step (a server error, such as a stopped
  // statement, leaves it usable).
  Task<std::expected<void, ClientError>> finish_pending();
  bool has_pending() const noexcept { return pending_ != nullptr; }

  // The server's id of this connection (what KILL QUERY names).
  std::uint64_t thread_id() const noexcept;
  // The server reported an open transaction after the last statement.
  bool in_transaction() const noexcept;

  // A string literal for this connection's character set and SQL mode ('...').
  std::string quote_string(std::string_view value) const;

  void mark_broken() noexcept { broken_ = true; }
  bool is_broken() const noexcept { return broken_; }

 private:
  struct Io;
  MysqlConnection(st_mysql* m, std::unique_ptr<Io> io);
  // Waits for what the library asked for; the ready bits, or -1 when the wait failed.
  Task<int> wait(int status);
  Task<std::expected<void, ClientError>> free_result(st_mysql_res* res);
  Task<std::expected<void, ClientError>> drain_more_results();
  ClientError last_error();
  // The error of a failed prepared-statement step.
  ClientError stmt_error(st_mysql_stmt* stmt);
  // Reads one result set's rows: at most max_rows kept, the rest counted as truncation.
  // With Keep, a truncated result is left pending instead of read.
  Task<std::expected<FetchedResult, ClientError>> read_result_set(std::optional<std::uint64_t> max_rows,
                                                                  LimitMode mode, std::size_t max_bytes,
                                                                  bool convert);
  // The error of a failed command; clears `busy` when the connection stayed usable.
  ClientError command_error();
  // Shuts the socket so that nothing the library does afterwards can block.
  void shut_socket() noexcept;

  st_mysql* m_;
  st_mysql_res* pending_ = nullptr;  // a result left unread under LimitMode::MayStop
  std::unique_ptr<Io> io_;
  bool broken_ = false;
};

}  // namespace lumvex::mysql
