#pragma once
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumvex/core/query_result.hpp"
#include "lumvex/core/result_rows.hpp"
#include "lumvex/oracle_thin/buffer/read.hpp"
#include "lumvex/oracle_thin/capabilities.hpp"
#include "lumvex/oracle_thin/types/cell_style.hpp"
#include "lumvex/oracle_thin/types/value.hpp"

namespace lumvex::oracle_thin {

inline constexpr std::uint8_t kMsgError = 4;
inline constexpr std::uint8_t kMsgRowHeader = 6;
inline constexpr std::uint8_t kMsgRowData = 7;
inline constexpr std::uint8_t kMsgReturnParameters = 8;
inline constexpr std::uint8_t kMsgStatus = 9;
inline constexpr std::uint8_t kMsgWarning = 15;
inline constexpr std::uint8_t kMsgDescribeInfo = 16;
inline constexpr std::uint8_t kMsgBitVector = 21;
inline constexpr std::uint8_t kMsgServerPiggyback = 23;
inline constexpr std::uint8_t kMsgEndOfResponse = 29;

// The most columns one describe information may announce (Oracle's own limit with extended
// columns is 4,096).
inline constexpr std::uint32_t kMaxDescribedColumns = 4096;
// The most bytes of one value the client reads, as thick mode's LOB buffer.
inline constexpr std::size_t kMaxValueBytes = std::size_t{16} << 20;

struct ErrorInfo {
  std::uint32_t code = 0;
  std::optional<std::string> message;
  std::uint16_t cursor_id = 0;
  std::uint64_t row_count = 0;
};

struct ThinRow {
  std::vector<OracleValue> values;
  std::optional<std::vector<std::string>> column_names;
};

struct ThinQueryResult {
  std::vector<ColumnInfo> columns;
  std::vector<ThinRow> rows;
  std::uint64_t row_count = 0;
  std::uint16_t cursor_id = 0;
  bool more_rows = false;
};

// Message readers; the buffer stands just after the message type byte.
ThinResult<ErrorInfo> read_error_info(ReadBuffer& b);
ThinResult<ErrorInfo> read_call_error_info(ReadBuffer& b);
ThinResult<std::vector<ColumnInfo>> read_describe_info(ReadBuffer& b, std::uint8_t ttc_field_version);
ThinResult<void> skip_row_header(ReadBuffer& b);
ThinResult<ThinRow> read_row_data(ReadBuffer& b, const std::vector<ColumnInfo>& columns, std::uint8_t ttc_field_version,
                                  const std::optional<Bytes>& bit_vector, const std::vector<OracleValue>* previous);
ThinResult<OracleValue> read_column_value(ReadBuffer& b, const ColumnInfo& column, std::uint8_t ttc_field_version);
// One row straight into cells; repeated columns copy the previous row's cell of `out`.
ThinResult<void> read_row_cells(ReadBuffer& b, const std::vector<ColumnInfo>& columns, std::uint8_t ttc_field_version,
                                const std::optional<Bytes>& bit_vector, ResultRows& out,
                                const CellStyle& style = {});
ThinResult<void> read_warning(ReadBuffer& b);
ThinResult<std::optional<std::vector<std::uint64_t>>> read_return_parameters(ReadBuffer& b, bool want_row_counts);
ThinResult<void> read_server_piggyback(ReadBuffer& b);

// What one answer may hold before the reader refuses it, so that no server makes the client
// hold more than these whatever it sends.
struct ResponseLimits {
  // Rows the request asked for: one more is a server that does not follow the protocol.
  std::uint64_t max_rows = std::numeric_limits<std::uint64_t>::max();
  // The bytes of one value (a LONG, LOB or JSON image, or any value in the chunked form).
  std::size_t max_value_bytes = kMaxValueBytes;
  // Rows into cells: their compact JSON size, past which the rest are read and dropped (the
  // result is cut). Rows into values: their size on the wire, past which the answer fails.
  std::size_t max_result_bytes = kResultByteLimit;
};

// Reads one query answer as its packets arrive. A message, a column of the describe
// information and a cell of a row are each read once whole; a value that spans packets is
// gathered as its chunks arrive. A packet thus continues where the last one stopped.
class QueryResponseReader {
 public:
  QueryResponseReader(std::uint8_t ttc_field_version, std::vector<ColumnInfo> columns, ResponseLimits limits = {});
  // Rows go straight into `cells` (one CellSink call per value, as write_cell makes them in
  // `style`) instead of result().rows; the sink must outlive the reader.
  QueryResponseReader(std::uint8_t ttc_field_version, std::vector<ColumnInfo> columns, ResultRows& cells,
                      CellStyle style = {}, ResponseLimits limits = {});
  QueryResponseReader(QueryResponseReader&&) noexcept;
  QueryResponseReader& operator=(QueryResponseReader&&) noexcept;
  ~QueryResponseReader();
  // `payload`: one DATA packet after its 8-byte header (its 2 data-flag bytes first).
  // True once the call's completion has been read; false when more packets are needed.
  ThinResult<bool> feed_packet(ByteView payload);
  // The same with the whole packet, header included.
  ThinResult<bool> feed_packet(SharedBytes packet);
  // The same without data flags, for callers that gather bytes themselves.
  ThinResult<bool> feed(ByteView bytes);
  bool complete() const noexcept { return complete_; }
  ThinQueryResult& result() noexcept { return result_; }
  ThinQueryResult take() { return std::move(result_); }
  // Bytes received and not yet read: part of a message, column or cell that has not all come.
  std::size_t pending_size() const noexcept;
  // The bytes so far stop inside a message.
  bool inside_message() const noexcept;
  // Rows into cells only: rows past the byte limit were read and dropped.
  bool cut_at_byte_limit() const noexcept { return cut_; }

 private:
  struct Progress;
  // Each reads on while the bytes last: true when its part is done, false when it waits.
  ThinResult<void> read_available();
  ThinResult<bool> read_message();
  ThinResult<bool> read_described_columns();
  ThinResult<bool> read_row();
  ThinResult<bool> read_cell(const ColumnInfo& column);
  void finish_row();
  bool fits_row(std::size_t json_bytes);
  ThinResult<void> keep_value(ThinResult<OracleValue> value);
  ThinResult<void> keep_bytes(const ColumnInfo& column);
  // A part read once all its bytes are there.
  template <class Read>
  ThinResult<bool> whole(Read&& read);

  std::uint8_t field_version_;
  ResponseLimits limits_;
  std::unique_ptr<Progress> at_;
  ThinQueryResult result_;
  std::optional<Bytes> bit_vector_;
  ResultRows* cells_ = nullptr;
  CellStyle style_;
  std::uint64_t rows_read_ = 0;
  std::size_t kept_bytes_ = 0;
  bool cut_ = false;
  bool complete_ = false;
  bool failed_ = false;
};

struct QueryResponse {
  ThinQueryResult result;
  bool complete = false;
};

// `payload`: the gathered bytes of the response, beginning with the data flags. A payload
// that ends inside a message fails with BufferUnderflow.
ThinResult<QueryResponse> parse_query_response(ByteView payload, const ProtocolCapabilities& caps,
                                               const std::vector<ColumnInfo>& columns);
ThinResult<ThinQueryResult> parse_dml_response(ByteView payload);
ThinError parse_error_response(ByteView payload);

}  // namespace lumvex::oracle_thin
