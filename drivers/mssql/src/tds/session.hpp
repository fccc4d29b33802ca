#pragma once
// One MS-TDS session over TCP (plain or TLS): the set-up sequence, batches, RPCs,
// ATTENTION, and the checks the pool runs.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "lumvex/core/async.hpp"
#include "lumvex/core/async/pool.hpp"
#include "lumvex/core/error_classify.hpp"
#include "lumvex/core/query_result.hpp"
#include "lumvex/core/secret_string.hpp"
#include "tds/token_reader.hpp"
#include "tds/tokens.hpp"

namespace lumvex::mssql {

enum class TdsEncryptionLevel : std::uint8_t { Off = 0, On = 1, NotSupported = 2, Required = 3 };
enum class TdsTrustPolicy : std::uint8_t { TrustAll, SystemDefault };

struct TdsAuthentication {
  enum class Kind : std::uint8_t { None, SqlServerLogin, WindowsNtlm, EntraAccessToken };
  Kind kind = Kind::None;
  std::string user;
  std::optional<std::string> domain;
  SecretString secret;  // password, or the access token
};

struct TdsSessionConfig {
  std::string host;
  std::uint16_t port = 1433;
  std::optional<std::string> database;
  TdsAuthentication authentication;
  TdsEncryptionLevel encryption = TdsEncryptionLevel::Required;
  TdsTrustPolicy trust = TdsTrustPolicy::SystemDefault;
  // Trust anchors for tests; the factory never sets it.
  std::optional<std::string> ca_file;
};

// Builders of core's TdsError with the display texts users see.
namespace tds_errors {
TdsError io(IoFailureKind kind, std::string text);
TdsError protocol(std::string text);
TdsError tls(std::string text);
TdsError server(const tds::ServerMessage& m);
TdsError routing(std::string host, std::uint16_t port);
// A failure to speak TDS with the peer (it answered with something else).
bool is_protocol(const TdsError& e);
}  // namespace tds_errors

struct TdsResultSet {
  std::vector<tds::ColumnDesc> columns;
  std::vector<tds::RowValues> rows;
};

// Informational messages and DONE counts kept per request: a PRINT loop can send millions.
inline constexpr std::size_t kKeptMessages = 64;

struct TdsBatchResult {
  std::vector<TdsResultSet> sets;
  std::vector<std::uint64_t> counts;  // the last DONE row counts that carry the count bit
  std::uint64_t affected = 0;         // the sum of all of them
  std::size_t dropped_counts = 0;
  std::vector<tds::ServerMessage> infos;  // the last informational messages
  std::size_t dropped_infos = 0;
  std::optional<tds::ServerMessage> error;  // the first ERROR of the batch
  bool cancelled = false;  // an ATTENTION from attention() stopped it
  bool stopped = false;    // the reader stopped it: row limit, a sink, or the kept-row bounds
  bool limited = false;    // stopped because the kept rows passed TdsReadLimits
};

// Bounds of what one request may keep. Kept rows (those not handed to a sink) past either
// bound stop the statement; a value past max_value_bytes is dropped and its row clipped.
struct TdsReadLimits {
  std::size_t max_rows = SIZE_MAX;
  std::size_t max_bytes = kResultByteLimit;
  std::size_t max_value_bytes = kResultByteLimit;
};

// One typed input parameter of sp_executesql; a value of monostate is NULL.
struct TdsParameter {
  tds::TypeInfo type;
  tds::Value value;
  std::string declaration;  // its type in the parameter list, such as "int"

  static TdsParameter nvarchar(std::optional<std::string> v);
  static TdsParameter int32(std::optional<std::int32_t> v);
  static TdsParameter int64(std::optional<std::int64_t> v);
  static TdsParameter bit(std::optional<bool> v);
  static TdsParameter float64(std::optional<double> v);
  static TdsParameter varbinary(std::optional<tds::Bytes> v);
  // Precision 1..38; the value's own scale must equal `scale`.
  static TdsParameter decimal(std::optional<tds::Decimal> v, std::uint8_t precision, std::uint8_t scale);
};

// Receives rows as they are decoded instead of keeping them. The row's storage is the
// reader's and is reused for the next row; on_row answering false stops the statement.
struct TdsRowSink {
  std::function<void(const std::vector<tds::ColumnDesc>&)> on_columns;
  std::function<bool(const std::vector<tds::ColumnDesc>&, tds::Row&)> on_row;
};

struct TdsSessionState;

// Sends ATTENTION to a session's running request from anywhere; does nothing once the
// session is gone.
class TdsAttention {
 public:
  TdsAttention() = default;
  Task<void> send() const;

 private:
  friend class TdsSession;
  std::weak_ptr<TdsSessionState> target_;
};

class TdsSession final : public async::PoolConnection {
 public:
  using Result = std::expected<std::unique_ptr<TdsSession>, TdsError>;
  // TCP to (host, port), no-delay, then the set-up sequence; gives up at the deadline
  // with a timed-out I/O failure. "." is dialled as localhost. `tcp_failed` tells whether
  // a failure came from the TCP step.
  static Task<Result> open(boost::asio::any_io_executor ex, TdsSessionConfig config,
                           std::chrono::steady_clock::time_point deadline, bool* tcp_failed = nullptr);
  ~TdsSession() override;

  // Runs a batch; with `row_limit`, stops the statement with ATTENTION once that many rows
  // have been read and drains what is left.
  Task<std::expected<TdsBatchResult, TdsError>> batch(std::string_view sql, std::size_t row_limit = SIZE_MAX,
                                                      const TdsRowSink* sink = nullptr, TdsReadLimits limits = {});
  // sp_executesql with NVARCHAR parameters @P1, @P2, ...
  Task<std::expected<TdsBatchResult, TdsError>> execute_sql(std::string_view sql,
                                                            const std::vector<std::optional<std::string>>& params,
                                                            TdsReadLimits limits = {}, const TdsRowSink* sink = nullptr);
  // sp_executesql with typed parameters @P1, @P2, ...
  Task<std::expected<TdsBatchResult, TdsError>> execute_sql(std::string_view sql, std::vector<TdsParameter> params,
                                                            TdsReadLimits limits = {}, const TdsRowSink* sink = nullptr);
  // "SELECT 1", with RESETCONNECTION once the session has been used.
  Task<std::expected<void, TdsError>> validate();

  // Stops the running request: the reader then drains to the server's acknowledgement and
  // answers `cancelled`. While the request is still being sent, ATTENTION follows it. Does
  // nothing when no request is running.
  Task<void> attention();
  TdsAttention attention_handle() const;

  Task<bool> ping() override;
  // The validity check, with the TdsError as the failure's detail.
  Task<std::expected<void, async::PoolError>> check() override;
  bool reusable() const override;
  Task<void> close() override;

  bool in_transaction() const;
  // Never reused: the pool closes it when it goes back. A running request can still be
  // cancelled. Safe from any thread.
  void discard();
  bool broken() const;
  std::uint64_t transaction_descriptor() const;
  const std::string& server_program() const;

  using Impl = TdsSessionState;

 private:
  explicit TdsSession(std::shared_ptr<Impl> p);
  // Shared with the requests running on the strand and reached weakly by TdsAttention, so
  // neither outlives what it uses.
  std::shared_ptr<Impl> p_;
};

// The NTLM workstation name: COMPUTERNAME, else a placeholder.
std::string ntlm_workstation();

}  // namespace lumvex::mssql
