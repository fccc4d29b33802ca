#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "lumvex/core/cell_sink.hpp"
#include "lumvex/core/driver.hpp"
#include "lumvex/core/encoding.hpp"
#include "lumvex/oracle/factory.hpp"
#include "lumvex/oracle_thin/connection.hpp"
#include "lumvex/oracle_thin/error.hpp"
#include "lumvex/oracle_thin/types/value.hpp"

namespace lumvex::oracle {

inline constexpr std::string_view kThinTarget = "lumvexdb_driver_oracle::thin";

using ThinConnectionPtr = std::shared_ptr<oracle_thin::ThinConnection>;
// Opens one new session from a request: the first connect and every repair use it.
using ThinOpen = std::function<AsyncResult<ThinConnectionPtr>(const ConnectRequest& request)>;

struct ThinDriverConfig {
  const Clock* clock = &SystemClock::instance();  // the other-schema listing cache
  oracle_thin::CloseTimes close_times;
  bool server_mode = false;
  std::optional<oracle_thin::HostFacts> host_facts;  // default: gathered from the process
  ThinOpen open;                                     // default: thin_connect
  // The JSON size of the rows one statement's result keeps; rows past it are cut.
  std::size_t result_byte_limit = kResultByteLimit;
};

// The request's thin parameters: TLS settings prepared (files on the blocking pool), proxy
// authentication over plain TCP refused unless the host is loopback.
AsyncResult<oracle_thin::ConnectParams> prepare_thin_params(const ConnectRequest& request, bool server_mode);
// prepare_thin_params, then the handshake and logon, bounded by the request's connect time-out.
AsyncResult<ThinConnectionPtr> thin_connect(const ConnectRequest& request, const ThinDriverConfig& config);

AppError thin_classify_error(const oracle_thin::ThinError& e);
// A failed connect: a server error there (ORA-28000 locked account, ORA-28001 expired
// password) is a connection failure with the server's text, never a failed query.
AppError thin_classify_connect_error(const oracle_thin::ThinError& e);
void write_thin_cell(const oracle_thin::OracleValue& v, CellSink& sink);
CellValue thin_value_to_cell(const oracle_thin::OracleValue& v);
std::optional<std::int64_t> thin_value_as_i64(const oracle_thin::OracleValue& v);

DriverPtr new_oracle_thin_driver(ThinConnectionPtr connection, std::string default_schema,
                                 std::shared_ptr<const ConnectRequest> request, ThinDriverConfig config = {});

// The factory's thin back-end: the session's schema is asked for, then the driver is built.
ThinBackend make_thin_backend(ThinDriverConfig config = {});

}  // namespace lumvex::oracle
