#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "lumvex/core/async/channel.hpp"
#include "lumvex/core/async/pool.hpp"
#include "lumvex/core/connection.hpp"
#include "lumvex/core/error_classify.hpp"
#include "lumvex/core/secret_string.hpp"
#include "sql.hpp"
#include "values.hpp"

struct pg_conn;
struct pg_result;

namespace lumvex::postgres {

struct ResultDeleter {
  void operator()(pg_result* r) const noexcept;
};
using ResultPtr = std::unique_ptr<pg_result, ResultDeleter>;

// What one connection needs; every option libpq would otherwise take from the
// environment or a password file is given explicitly.
struct ConnectParams {
  std::string host;
  std::uint16_t port = 5432;
  std::string user;
  SecretString password;
  std::string database;
  SslMode ssl_mode = SslMode::Prefer;
  std::uint32_t connect_timeout_secs = 30;
  // The server options sent at start-up; empty keeps this driver's own session settings.
  std::string session_options;
  // Certificate files; empty means none. With a root certificate and verify_server_name
  // the server's certificate chain and host name are checked (sslmode verify-full).
  std::string ssl_root_cert;
  std::string ssl_cert;
  std::string ssl_key;
  bool verify_server_name = false;
  // Empty sends no application name.
  std::string application_name = "lumvexdb";
};

// The error of the client layer as the core classifiers read it.
using ClientError = SqlClientError;
ClientError client_error_from_text(std::string_view libpq_message);
ClientError client_error_from_result(const pg_result* r);
ClientError pool_client_error(const async::PoolError& e);

// One libpq connection in non-blocking mode, driven on its Asio socket. Used by one
// task at a time (its owner: a pool lease or a pinned connection).
class PgConnection final : public async::PoolConnection {
 public:
  // Resolves the host with Asio and opens the connection, giving up at the deadline.
  static Task<std::expected<std::unique_ptr<PgConnection>, ClientError>> connect(boost::asio::any_io_executor ex,
                                                                                   const ConnectParams& params,
                                                                                   std::chrono::steady_clock::time_point deadline);
  ~PgConnection() override;

  Task<bool> ping() override;
  bool reusable() const override;
  Task<void> close() override;

  // One statement through the extended protocol, all its rows in one result.
  // Parameters without types are read as their place asks; `types` fixes them.
  Task<std::expected<ResultPtr, ClientError>> query(std::string_view sql, const Params& params,
                                                    WireFormat format = WireFormat::Text,
                                                    std::vector<Oid> types = {});
  Task<std::expected<void, ClientError>> execute(std::string_view sql, const Params& params = {});
  // A COPY ... FROM STDIN text, then `data` in the COPY form and the copy's end; the
  // command's result, or the error that ended the copy.
  Task<std::expected<ResultPtr, ClientError>> copy_in(std::string_view sql, std::string_view data);
  // Several statements of the extended protocol in one round trip (pipeline mode), with
  // one result each, in order; the first failure is the answer.
  struct PipelineStatement {
    std::string_view sql;
    const Params* params = nullptr;
  };
  Task<std::expected<std::vector<ResultPtr>, ClientError>> query_pipeline(std::vector<PipelineStatement> statements,
                                                                           WireFormat format = WireFormat::Text);

  // Streaming: sends a text through the simple protocol (rows one at a time when
  // single_row), then hands out its results; none at the end.
  Task<std::expected<void, ClientError>> start_simple(std::string_view sql, bool single_row);
  // The same through the extended protocol: one statement with its parameters (typed as in
  // query), its rows in the given format.
  Task<std::expected<void, ClientError>> start_query(std::string_view sql, const Params& params, WireFormat format,
                                                     bool single_row, std::vector<Oid> types = {});
  Task<std::expected<ResultPtr, ClientError>> next_result();
  // The next row of a single-row stream when it has already arrived, without suspending;
  // null otherwise (then next_result gives what comes next).
  ResultPtr ready_row();
  // Stops reading the running statement: asks the server to cancel it, and the rest is
  // drained before the next statement on this connection (or the connection is closed
  // when it goes back to the pool).
  void abandon_result();
  // Reads what is left of an abandoned statement, its cancel error among it, so that the
  // connection is idle again.
  Task<std::expected<void, ClientError>> drain();

  std::int32_t backend_pid() const noexcept;
  bool is_broken() const noexcept { return broken_; }
  void mark_broken() noexcept { broken_ = true; }
  bool has_unread() const noexcept { return unread_; }
  // A transaction is open (or failed and not yet ended) on the connection.
  bool in_transaction() const noexcept;

  // The display name of a result column's type: built-in names, then names this
  // connection learned, else "?".
  std::string type_name(Oid oid) const;
  // Looks up the catalogue names of the types that are neither built in nor learned.
  Task<void> learn_types(const std::vector<Oid>& oids);

 private:
  struct Io;
  PgConnection(pg_conn* c, std::unique_ptr<Io> io);
  void follow(const boost::asio::any_io_executor& ex);
  Task<std::expected<void, ClientError>> flush();
  Task<std::expected<void, ClientError>> wait_readable();
  ClientError connection_error();

  pg_conn* conn_;
  std::unique_ptr<Io> io_;
  bool broken_ = false;
  bool unread_ = false;  // a result stream was left unread (drain before reuse)
  // Set while a cancel request for the abandoned statement is on its way; the drain
  // waits for it, so that a late cancel cannot hit the next statement.
  std::shared_ptr<async::Channel<bool>> cancel_sent_;
  std::unordered_map<Oid, std::string> learned_types_;
  // A result ready_row took that was not a row; next_result hands it out first.
  ResultPtr stashed_;
  bool has_stash_ = false;
};

}  // namespace lumvex::postgres
