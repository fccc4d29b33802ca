#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumvex/oracle_thin/connection_state.hpp"
#include "lumvex/oracle_thin/messages/execute.hpp"
#include "lumvex/oracle_thin/messages/response.hpp"
#include "lumvex/oracle_thin/statement.hpp"

namespace lumvex::oracle_thin {

// One statement's exchange as a state machine without I/O, like ConnectFlow: the caller
// holds the session's lock, writes what each step returns and feeds back every packet read.
// Uses the state's statement cache and sequence counter; re-executes with defines when the
// answer holds LOB, LONG, JSON or VECTOR columns.
// How many rows a query asks for in its one round trip, and whether a write commits.
struct StatementOptions {
  std::uint32_t prefetch_rows = 100;
  bool commit = false;
  // When set, a query's rows go straight into these cells, in `cell_style`, instead of the
  // result's values; they must outlive the statement.
  ResultRows* cells = nullptr;
  CellStyle cell_style;
  // The JSON size of the cells kept, or the wire size of the values, of one answer.
  std::size_t max_result_bytes = kResultByteLimit;
};

class StatementFlow {
 public:
  struct Step {
    std::vector<Bytes> send;
    bool done = false;
  };

  StatementFlow(ThinConnectionState& state, std::string sql, std::vector<OracleValue> binds = {},
                StatementOptions options = {});

  ThinResult<Step> start();
  // `packet`: one whole packet, header included.
  ThinResult<Step> on_packet(SharedBytes packet);

  bool is_query() const noexcept { return statement_.kind == StatementKind::Query; }
  const ThinQueryResult& result() const noexcept { return result_; }
  ThinQueryResult take_result() { return std::move(result_); }
  // The columns as described first (a CLOB stays a CLOB though it was read as LONG).
  const std::vector<ColumnInfo>& shown_columns() const noexcept { return shown_; }
  // Rows into cells: the answer held more than the byte limit, and the rest were dropped.
  bool cut_at_byte_limit() const noexcept { return cut_; }

 private:
  ThinResult<Step> send_request(const ThinStatement& s);
  std::uint32_t prefetch_rows() const noexcept { return options_.prefetch_rows == 0 ? 1 : options_.prefetch_rows; }
  // The rows of the first answer are dropped when the define copy runs: cells start empty.
  void start_reader(std::vector<ColumnInfo> columns);
  ThinResult<Step> finish_query();
  // What follows the first answer: the define request, or the end.
  ThinResult<Step> after_first_answer(ThinQueryResult first);
  // Collection columns name their type but not its element type: each unknown type is looked
  // up once per connection, and the images the first answer kept are then decoded with it.
  ThinResult<Step> next_lookup();
  ThinResult<Step> lookup_answered(ThinResult<Step> step);
  bool apply_element_types();
  ThinResult<void> decode_collections(ThinQueryResult& first) const;
  ThinResult<Step> fail(ThinError e);
  void settle_cache(bool ok);
  void close_later(std::uint16_t cursor);

  ThinConnectionState& state_;
  std::string sql_;
  std::vector<OracleValue> binds_;
  StatementOptions options_;
  ThinStatement statement_;
  std::optional<ThinStatement> define_;
  bool from_cache_ = false;
  bool defining_ = false;
  bool awaiting_error_ = false;  // after a break and reset
  std::optional<QueryResponseReader> reader_;
  std::unique_ptr<StatementFlow> lookup_;
  std::vector<std::pair<std::string, std::string>> unknown_types_;  // owner and name, still to look up
  std::optional<ThinQueryResult> first_;                             // kept while the types are looked up
  ThinQueryResult result_;
  std::vector<ColumnInfo> shown_;
  bool cut_ = false;
};

}  // namespace lumvex::oracle_thin
