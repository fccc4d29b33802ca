#pragma once
#include <cstdint>
#include <vector>

#include "lumvex/oracle_thin/buffer/write.hpp"
#include "lumvex/oracle_thin/capabilities.hpp"
#include "lumvex/oracle_thin/statement.hpp"
#include "lumvex/oracle_thin/types/value.hpp"

namespace lumvex::oracle_thin {

inline constexpr std::uint8_t kFunctionExecute = 94;
inline constexpr std::uint8_t kFunctionReexecuteAndFetch = 78;
inline constexpr std::uint8_t kFunctionReexecute = 4;

struct ExecuteOptions {
  std::uint32_t fetch_orientation = 0;
  std::uint32_t fetch_position = 0;
  std::uint32_t prefetch_rows = 0;
  std::uint32_t execution_count = 1;
  bool execute = false;
  bool fetch = false;
  bool commit = false;
  bool describe_only = false;
  bool batch_errors = false;
  bool dml_row_counts = false;
  bool scrollable = false;
  bool scroll_operation = false;

  static ExecuteOptions query() {
    ExecuteOptions o;
    o.prefetch_rows = 100;
    o.execute = o.fetch = true;
    return o;
  }
  static ExecuteOptions dml() {
    ExecuteOptions o;
    o.execute = true;
    return o;
  }
};

inline constexpr std::uint8_t kFunctionCloseCursors = 105;
inline constexpr std::uint8_t kMsgPiggyback = 17;

struct ExecuteRequest {
  std::vector<std::vector<OracleValue>> bind_rows;
  // Server cursors the client is done with, closed by a call riding ahead of this one.
  std::vector<std::uint16_t> close_cursors;
  std::uint8_t close_sequence = 0;
  const ThinStatement* statement = nullptr;
  ExecuteOptions options;
  std::uint8_t function_code = kFunctionExecute;
  std::uint8_t sequence_number = 1;
};

ExecuteRequest new_execute_request(const ThinStatement& statement, ExecuteOptions options);
void execute_request_set_single_row(ExecuteRequest& r, std::vector<OracleValue> row);

// The options words of a full execute, for the request and its tests.
std::uint32_t execute_options_word(const ThinStatement& s, const ExecuteOptions& o, std::uint32_t bind_count);
std::uint32_t execute_dml_options_word(const ThinStatement& s, const ExecuteOptions& o);

// One complete DATA packet; fails when a value cannot be bound, sending nothing.
ThinResult<Bytes> write_execute_message(const ExecuteRequest& r, const ProtocolCapabilities& caps, bool large_sdu);

// The bind form of one value inside a bind row.
ThinResult<void> write_bind_values(const OracleValue& v, WriteBuffer& w);

}  // namespace lumvex::oracle_thin
