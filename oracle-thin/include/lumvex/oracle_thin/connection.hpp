#pragma once
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "lumvex/core/async.hpp"
#include "lumvex/oracle_thin/connect_params.hpp"
#include "lumvex/oracle_thin/connection_state.hpp"
#include "lumvex/oracle_thin/crypto.hpp"
#include "lumvex/oracle_thin/host_facts.hpp"
#include "lumvex/oracle_thin/messages/response.hpp"
#include "lumvex/oracle_thin/query_flow.hpp"

namespace lumvex::oracle_thin {

struct StatementOutcome {
  ThinQueryResult result;
  std::vector<ColumnInfo> shown;  // the columns as first described
  bool is_query = false;
  bool cut_at_byte_limit = false;  // rows into cells: the last ones were read and dropped
};

// Resolves the host, opens TCP (no delay) or TLS, then runs the handshake and logon; the
// logon's key work runs on the blocking pool. The caller bounds it in time; an abandoned
// attempt closes its socket and sends nothing more. Tests may inject the random source.
Task<ThinResult<std::shared_ptr<ThinConnection>>> thin_connection_connect(ConnectParams params, HostFacts facts,
                                                                          RandomSource random = {});

// One statement under the session lock. Failures of the transport mark the connection closed.
Task<ThinResult<StatementOutcome>> thin_connection_run(ThinConnection& c, std::string sql,
                                                       std::vector<OracleValue> binds, StatementOptions options);

// A server that keeps breaking a call without ever sending its error gets this many markers.
inline constexpr int kMaxBreakMarkers = 16;

struct CloseTimes {
  std::chrono::milliseconds logoff_reply{5000};
  std::chrono::milliseconds drain{30000};
};
// Sends LOGOFF once (the first close only), marks the connection closed and takes its stream
// out; the shutdown and drain run after the session lock is released, in the background.
// True when this call closed it.
Task<bool> thin_connection_close(ThinConnection& c, CloseTimes times = {});

}  // namespace lumvex::oracle_thin
